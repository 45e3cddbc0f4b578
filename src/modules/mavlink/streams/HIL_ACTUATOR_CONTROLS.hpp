// HIL_ACTUATOR_CONTROLS: the outputs for a simulator, with the vehicle's mode.
#pragma once

#include "stream_fields.hpp"

#include "../mavlink_main.h"
#include "../mavlink_stream.h"

#include <uORB/Subscription.hpp>
#include <uORB/topics/actuator_outputs.h>
#include <uORB/topics/vehicle_control_mode.h>
#include <uORB/topics/vehicle_status.h>

// Forwards the simulated actuator outputs, paced by new records of actuator_outputs_sim. Status
// and control mode do not trigger a message: send() reads them as they stand, and mode_of() packs
// them into the mode bits. The output values are passed on unscaled.
class MavlinkStreamHilActuatorControls : public MavlinkStreamOf<MavlinkStreamHilActuatorControls>
{
public:
	static constexpr const char *NAME = "HIL_ACTUATOR_CONTROLS";
	static constexpr uint16_t ID = MAVLINK_MSG_ID_HIL_ACTUATOR_CONTROLS;
	unsigned get_size() override
	{
		return _outputs_sub.advertised() ? MAVLINK_MSG_ID_HIL_ACTUATOR_CONTROLS_LEN + stream_fields::FRAME_OVERHEAD : 0;
	}

	// The mode bits (MAV_MODE_FLAG) of a status and control mode.
	static uint8_t mode_of(const vehicle_status_s &status, const vehicle_control_mode_s &control_mode)
	{
		// The custom-mode bit is set whatever the inputs; the others are added one by one. Armed
		// in manual control with attitude control, and no other condition met, gives 1 + 64 + 16 +
		// 128 = 209.
		uint8_t mode = MAV_MODE_FLAG_CUSTOM_MODE_ENABLED;
		mode |= control_mode.flag_control_auto_enabled ? MAV_MODE_FLAG_AUTO_ENABLED : 0;
		mode |= control_mode.flag_control_manual_enabled ? MAV_MODE_FLAG_MANUAL_INPUT_ENABLED : 0;
		mode |= control_mode.flag_control_attitude_enabled ? MAV_MODE_FLAG_STABILIZE_ENABLED : 0;
		mode |= status.arming_state == vehicle_status_s::ARMING_STATE_ARMED ? MAV_MODE_FLAG_SAFETY_ARMED : 0;
		mode |= status.hil_state == vehicle_status_s::HIL_STATE_ON ? MAV_MODE_FLAG_HIL_ENABLED : 0;
		mode |= status.nav_state == vehicle_status_s::NAVIGATION_STATE_AUTO_MISSION ? MAV_MODE_FLAG_GUIDED_ENABLED : 0;
		return mode;
	}

private:
	friend class MavlinkStreamOf<MavlinkStreamHilActuatorControls>;
	explicit MavlinkStreamHilActuatorControls(Mavlink *mavlink) : MavlinkStreamOf(mavlink) {}

	bool send() override
	{
		actuator_outputs_s outputs;

		if (!_outputs_sub.update(&outputs)) {
			return false;
		}

		// Zeroed because the copies below may fail: without a control-mode record its three flags
		// read false and add no bits.
		vehicle_status_s status{};
		vehicle_control_mode_s control_mode{};
		_status_sub.copy(&status);
		_control_mode_sub.copy(&control_mode);

		mavlink_hil_actuator_controls_t msg{};
		// The time of the output record, not of the sending.
		msg.time_usec = outputs.timestamp;

		// The loop relies on msg.controls having at least NUM_ACTUATOR_OUTPUTS elements. The
		// MAVLink field has 16, so a larger constant would write past its end.
		for (int i = 0; i < actuator_outputs_s::NUM_ACTUATOR_OUTPUTS; i++) {
			msg.controls[i] = outputs.output[i];
		}

		// The mode bits go in `mode`, where the message defines them; `flags` has only
		// its lockstep bit.
		msg.mode = mode_of(status, control_mode);
		msg.flags = HIL_ACTUATOR_CONTROLS_FLAGS_LOCKSTEP;
		mavlink_msg_hil_actuator_controls_send_struct(_mavlink->get_channel(), &msg);
		return true;
	}

	uORB::Subscription _outputs_sub{ORB_ID(actuator_outputs_sim)};
	uORB::Subscription _status_sub{ORB_ID(vehicle_status)};
	uORB::Subscription _control_mode_sub{ORB_ID(vehicle_control_mode)};
};
