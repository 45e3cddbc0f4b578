// What the position controller aims at and how far off it is.
#pragma once

#include "field_conversions.hpp"
#include "mavlink_main.h"
#include "mavlink_stream.h"

#include <uORB/Subscription.hpp>
#include <uORB/topics/position_controller_status.h>
#include <uORB/topics/tecs_status.h>
#include <uORB/topics/vehicle_global_position.h>

// Driven by position_controller_status: a new record makes send() sample the latest TECS and
// global position records and pass all three to content(). Those two only complete the message, so
// their own updates send nothing. The conversion works on its arguments alone.
class MavlinkStreamNavControllerOutput : public MavlinkStreamOf<MavlinkStreamNavControllerOutput>
{
public:
	static constexpr const char *NAME = "NAV_CONTROLLER_OUTPUT";
	static constexpr uint16_t ID = MAVLINK_MSG_ID_NAV_CONTROLLER_OUTPUT;
	unsigned get_size() override
	{
		return _pos_ctrl_sub.advertised() ? MAVLINK_MSG_ID_NAV_CONTROLLER_OUTPUT_LEN + MAVLINK_NUM_NON_PAYLOAD_BYTES : 0;
	}

	// Without a TECS record (a multicopter has none) the altitude and airspeed errors are
	// unknown and stay 0 rather than showing the whole altitude as an error.
	static mavlink_nav_controller_output_t content(const position_controller_status_s &status, const tecs_status_s *tecs,
			const vehicle_global_position_s &gpos)
	{
		using namespace mavlink_fields;
		mavlink_nav_controller_output_t msg{};
		msg.nav_roll = status.nav_roll * RAD_TO_DEG;
		msg.nav_pitch = status.nav_pitch * RAD_TO_DEG;
		// Bearings are whole degrees in the message, so -1.5708 rad is sent as -90; roll and pitch
		// above keep their fractions.
		msg.nav_bearing = round_to<int16_t>(status.nav_bearing * RAD_TO_DEG);
		msg.target_bearing = round_to<int16_t>(status.target_bearing * RAD_TO_DEG);
		// The distance loses its fraction here, while the cross-track error stays a float.
		msg.wp_dist = round_to<uint16_t>(status.wp_dist);
		msg.xtrack_error = status.xtrack_error;

		if (tecs != nullptr) {
			// The two errors have opposite senses. Altitude is setpoint minus actual: 120 against
			// 115 gives 5. Airspeed is actual minus setpoint: 14 against 15 gives -1.
			msg.alt_error = tecs->altitude_sp - gpos.alt;
			msg.aspd_error = tecs->true_airspeed_filtered - tecs->true_airspeed_sp;
		}

		return msg;
	}

private:
	friend class MavlinkStreamOf<MavlinkStreamNavControllerOutput>;
	explicit MavlinkStreamNavControllerOutput(Mavlink *mavlink) : MavlinkStreamOf(mavlink) {}

	bool send() override
	{
		position_controller_status_s status;

		if (!_pos_ctrl_sub.update(&status)) {
			return false;
		}

		tecs_status_s tecs;
		vehicle_global_position_s gpos{};
		// The result decides whether content() gets a pointer at all, because tecs is
		// uninitialised until a copy succeeds.
		const bool have_tecs = _tecs_sub.copy(&tecs);
		_gpos_sub.copy(&gpos);
		const mavlink_nav_controller_output_t msg = content(status, have_tecs ? &tecs : nullptr, gpos);
		mavlink_msg_nav_controller_output_send_struct(_mavlink->get_channel(), &msg);
		return true;
	}

	uORB::Subscription _pos_ctrl_sub{ORB_ID(position_controller_status)};
	uORB::Subscription _tecs_sub{ORB_ID(tecs_status)};
	uORB::Subscription _gpos_sub{ORB_ID(vehicle_global_position)};
};
