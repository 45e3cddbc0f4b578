#pragma once
// The commander's standing indication of the vehicle state: the tune for
// arming, the battery and failsafes, and the status LED's colour and
// pattern (with the board LED flashing on CPU overload). Called once per
// commander cycle, after the state has been published.
#include <drivers/drv_hrt.h>
#include <parameters/module_params.h>
#include <stdint.h>
#include <uORB/Subscription.hpp>
#include <uORB/topics/cpuload.h>

class StatusFeedback : public ModuleParams
{
public:
	struct VehicleState {
		uint8_t arming_state{0};          // ARMING_STATE_*
		uint8_t battery_warning{0};       // BATTERY_WARNING_*
		bool failsafe{false};             // a failsafe action other than None
		bool usb_connected{false};
		bool hil{false};
		bool pre_flight_checks_pass{false};
		bool home_valid{false};
		bool global_position_valid{false};
	};

	explicit StatusFeedback(ModuleParams *parent) : ModuleParams(parent) {}
	~StatusFeedback() override = default;

	// The tune of the state.
	void updateTunes(const VehicleState &state);

	// The status LED; `changed`: the state changed in this cycle.
	void controlStatusLeds(hrt_abstime now, const VehicleState &state, bool changed);

	bool overloaded() const { return _overload_start != 0; }

private:
	uORB::Subscription _cpuload_sub{ORB_ID(cpuload)};
	hrt_abstime _overload_start{0};
	hrt_abstime _led_overload_toggle{0};
	bool _last_overload{false};
	bool _arm_tune_played{false};

	DEFINE_PARAMETERS(
		(ParamFloat<tav::params::COM_CPU_MAX>) _param_com_cpu_max
	)
};
