// VFR_HUD: the head-up display values: speeds, heading, throttle, altitude and climb.
#pragma once

#include "stream_fields.hpp"

#include "../mavlink_main.h"
#include "../mavlink_stream.h"

#include <math.h>
#include <matrix/math.hpp>
#include <uORB/Subscription.hpp>
#include <uORB/SubscriptionMultiArray.hpp>
#include <uORB/topics/actuator_armed.h>
#include <uORB/topics/airspeed_validated.h>
#include <uORB/topics/vehicle_air_data.h>
#include <uORB/topics/vehicle_local_position.h>
#include <uORB/topics/vehicle_thrust_setpoint.h>

// Gathers the display values from several topics into one message. Only a new local position or
// airspeed triggers it; the arming state, air data and thrust are just read at that moment. The
// records start zeroed, so a topic without data leaves zeros or, for the altitude, leads to
// another source.
class MavlinkStreamVfrHud : public MavlinkStreamOf<MavlinkStreamVfrHud>
{
public:
	static constexpr const char *NAME = "VFR_HUD";
	static constexpr uint16_t ID = MAVLINK_MSG_ID_VFR_HUD;
	unsigned get_size() override
	{
		return (_lpos_sub.advertised() || _airspeed_sub.advertised()) ?
		       MAVLINK_MSG_ID_VFR_HUD_LEN + stream_fields::FRAME_OVERHEAD : 0;
	}

private:
	friend class MavlinkStreamOf<MavlinkStreamVfrHud>;
	explicit MavlinkStreamVfrHud(Mavlink *mavlink) : MavlinkStreamOf(mavlink) {}

	bool send() override
	{
		// updated() only looks; the copies below take the records and clear the news.
		const bool lpos_news = _lpos_sub.updated();
		const bool airspeed_news = _airspeed_sub.updated();

		if (!lpos_news && !airspeed_news) {
			return false;
		}

		vehicle_local_position_s lpos{};
		airspeed_validated_s airspeed{};
		actuator_armed_s armed{};
		vehicle_air_data_s air{};
		_lpos_sub.copy(&lpos);
		_airspeed_sub.copy(&airspeed);
		_armed_sub.copy(&armed);
		const bool have_air = _air_sub.copy(&air);

		mavlink_vfr_hud_t msg{};
		msg.airspeed = airspeed.calibrated_airspeed_m_s;
		// Horizontal speed only: 3 m/s north and 4 m/s east give 5.
		msg.groundspeed = sqrtf(lpos.vx * lpos.vx + lpos.vy * lpos.vy);
		msg.heading = stream_fields::degrees_2pi(lpos.heading);

		// While disarmed the throttle stays 0, whatever thrust is still published.
		if (armed.armed) {
			float thrust = 0.0f;

			for (uORB::Subscription &s : _thrust_subs) {
				vehicle_thrust_setpoint_s sp;

				if (s.copy(&sp)) {
					// The largest thrust of the two instances counts, not their sum: magnitudes of
					// 0.2 and 0.6 give a throttle of 60 percent. Using the norm makes the
					// direction of the thrust irrelevant.
					thrust = fmaxf(thrust, matrix::Vector3f(sp.xyz).norm());
				}
			}

			msg.throttle = stream_fields::saturate<uint16_t>(thrust * 100.0f);
		}

		// z points down, so it is subtracted: a reference at 488 m and z = -12 give 500 m. That
		// needs both a valid z and a known reference altitude; otherwise the barometric altitude
		// serves, and without that the field stays 0.
		if (lpos.z_valid && lpos.z_global) {
			msg.alt = lpos.ref_alt - lpos.z;

		} else if (have_air) {
			msg.alt = air.baro_alt_meter;
		}

		// The sign turns from down to up: vz = -1.5 is a climb of 1.5 m/s.
		msg.climb = lpos.v_z_valid ? -lpos.vz : 0.0f;
		mavlink_msg_vfr_hud_send_struct(_mavlink->get_channel(), &msg);
		return true;
	}

	uORB::Subscription _lpos_sub{ORB_ID(vehicle_local_position)};
	uORB::Subscription _airspeed_sub{ORB_ID(airspeed_validated)};
	uORB::Subscription _armed_sub{ORB_ID(actuator_armed)};
	uORB::Subscription _air_sub{ORB_ID(vehicle_air_data)};
	uORB::SubscriptionMultiArray<vehicle_thrust_setpoint_s, 2> _thrust_subs{ORB_ID::vehicle_thrust_setpoint};
};
