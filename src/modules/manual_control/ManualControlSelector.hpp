#pragma once

// Chooses one pilot input among the candidates (RC, MAVLink sources): the
// chosen source keeps the choice while its samples stay fresh; only after
// it times out may another source take over, and COM_RC_IN_MODE limits which
// sources count at all.

#include <drivers/drv_hrt.h>
#include <uORB/topics/manual_control_setpoint.h>

#include <stdint.h>

class ManualControlSelector
{
public:
	void setRcInMode(int32_t rc_in_mode) { _rc_in_mode = rc_in_mode; }
	void setTimeout(uint64_t timeout) { _timeout = timeout; }

	// Drops the chosen input once it is no longer valid.
	void updateValidityOfChosenInput(uint64_t now);

	// Takes the sample of instance `instance` when it is valid and either no
	// valid input is chosen or it comes from the chosen source.
	void updateWithNewInputSample(uint64_t now, const manual_control_setpoint_s &input, int instance);

	manual_control_setpoint_s &setpoint() { return _setpoint; }
	int instance() const { return _instance; }

private:
	bool isInputValid(const manual_control_setpoint_s &input, uint64_t now) const;

	manual_control_setpoint_s _setpoint{};
	uint64_t _timeout{0};
	int32_t _rc_in_mode{0};
	int _instance{-1};
	uint8_t _first_valid_source{manual_control_setpoint_s::SOURCE_UNKNOWN};
};
