// The selected manual control input, with the mode switches as buttons.
#pragma once

#include "field_conversions.hpp"
#include "mavlink_main.h"
#include "mavlink_stream.h"

#include <uORB/Subscription.hpp>
#include <uORB/topics/manual_control_setpoint.h>
#include <uORB/topics/manual_control_switches.h>

// Each new manual_control_setpoint makes send() build one message through content(), which scales
// the sticks with axis() and packs the switches. The switches are only sampled at that moment, so
// a switch change alone sends nothing and shows up with the next setpoint.
class MavlinkStreamManualControl : public MavlinkStreamOf<MavlinkStreamManualControl>
{
public:
	static constexpr const char *NAME = "MANUAL_CONTROL";
	static constexpr uint16_t ID = MAVLINK_MSG_ID_MANUAL_CONTROL;
	unsigned get_size() override
	{
		return _setpoint_sub.advertised() ? MAVLINK_MSG_ID_MANUAL_CONTROL_LEN + MAVLINK_NUM_NON_PAYLOAD_BYTES : 0;
	}

	// Sticks of -1..1 as -1000..1000; each switch position (two bits) at its own place in
	// the buttons when switches exist.
	static mavlink_manual_control_t content(const manual_control_setpoint_s &sp, const manual_control_switches_s *switches,
						uint8_t target)
	{
		mavlink_manual_control_t msg{};
		msg.target = target;
		// Pitch goes to x and roll to y, so the order differs from the usual roll, pitch.
		msg.x = axis(sp.pitch);
		msg.y = axis(sp.roll);
		msg.z = axis(sp.throttle);
		msg.r = axis(sp.yaw);

		if (switches != nullptr) {
			// Return takes bits 2-3, loiter 6-7, offboard 10-11 and kill 12-13. The mask keeps a
			// larger value out of the neighbouring bits. Loiter 1 with return 3 gives 64 + 12 =
			// 76.
			msg.buttons = (uint16_t)((switches->loiter_switch & 3u) << 6 | (switches->return_switch & 3u) << 2
						 | (switches->offboard_switch & 3u) << 10 | (switches->kill_switch & 3u) << 12);
		}

		return msg;
	}

private:
	friend class MavlinkStreamOf<MavlinkStreamManualControl>;
	explicit MavlinkStreamManualControl(Mavlink *mavlink) : MavlinkStreamOf(mavlink) {}

	static int16_t axis(float value)
	{
		// 0.5 becomes 500, while 1.2 becomes 1200 and is then limited to 1000.
		const int16_t v = mavlink_fields::round_to<int16_t>(value * 1000.0f);
		return v > 1000 ? 1000 : (v < -1000 ? -1000 : v);
	}

	bool send() override
	{
		manual_control_setpoint_s sp;

		if (!_setpoint_sub.update(&sp)) {
			return false;
		}

		manual_control_switches_s switches;
		// copy() takes the latest switches even if already read; without them a null pointer
		// leaves the buttons 0.
		const bool have_switches = _switches_sub.copy(&switches);
		const mavlink_manual_control_t msg = content(sp, have_switches ? &switches : nullptr, Mavlink::get_system_id());
		mavlink_msg_manual_control_send_struct(_mavlink->get_channel(), &msg);
		return true;
	}

	uORB::Subscription _setpoint_sub{ORB_ID(manual_control_setpoint)};
	uORB::Subscription _switches_sub{ORB_ID(manual_control_switches)};
};
