// The vehicle's altitudes by their references: barometric, above sea level, local,
// above home and above the terrain.
#pragma once

#include "mavlink_main.h"
#include "mavlink_stream.h"

#include <uORB/Subscription.hpp>
#include <uORB/topics/home_position.h>
#include <uORB/topics/vehicle_air_data.h>
#include <uORB/topics/vehicle_local_position.h>

#include <math.h>

// Merges barometer, local position and home into one message of altitudes. send() copies the
// latest records whether or not they are new, decides whether they suffice, and passes content() a
// null pointer for each one it can't use. content() reads no subscription and keeps no state, so
// its result depends on its arguments alone. The local z axis points down, which is why z is
// negated or subtracted throughout.
class MavlinkStreamAltitude : public MavlinkStreamOf<MavlinkStreamAltitude>
{
public:
	static constexpr const char *NAME = "ALTITUDE";
	static constexpr uint16_t ID = MAVLINK_MSG_ID_ALTITUDE;
	unsigned get_size() override
	{
		return _local_pos_sub.advertised() || _air_data_sub.advertised() ? MAVLINK_MSG_ID_ALTITUDE_LEN
		       + MAVLINK_NUM_NON_PAYLOAD_BYTES : 0;
	}

	// Null for a missing source (a local position only when its z is valid); every
	// altitude without a source is NaN.
	static mavlink_altitude_t content(const vehicle_air_data_s *air_data, const vehicle_local_position_s *lpos,
					  const home_position_s *home, hrt_abstime now)
	{
		mavlink_altitude_t msg{};
		msg.time_usec = now;
		msg.altitude_monotonic = air_data != nullptr ? air_data->baro_alt_meter : NAN;
		msg.altitude_amsl = NAN;
		msg.altitude_local = NAN;
		msg.altitude_relative = NAN;
		msg.altitude_terrain = NAN;
		msg.bottom_clearance = NAN;

		if (lpos != nullptr) {
			// With ref_alt at 488 m and z at -10 m this gives 498 m. Without a global reference
			// the barometric altitude stands in, which is itself NaN when there is no air data.
			msg.altitude_amsl = lpos->z_global ? lpos->ref_alt - lpos->z : msg.altitude_monotonic;
			msg.altitude_local = -lpos->z;
			// Both z values share the local origin: home at -2 m and the vehicle at -10 m give 8
			// m. Without a valid home altitude the height above the local origin is used.
			msg.altitude_relative = home != nullptr && home->valid_alt ? home->z - lpos->z : -lpos->z;

			if (lpos->dist_bottom_valid) {
				msg.bottom_clearance = lpos->dist_bottom;
				// This is the ground's height above the local origin, not above sea level: z at
				// -10 m with 12 m to the ground gives -2 m.
				msg.altitude_terrain = -lpos->z - lpos->dist_bottom;
			}
		}

		return msg;
	}

private:
	static constexpr hrt_abstime LOCAL_POSITION_STALE_US = 10000;

	friend class MavlinkStreamOf<MavlinkStreamAltitude>;
	explicit MavlinkStreamAltitude(Mavlink *mavlink) : MavlinkStreamOf(mavlink) {}

	bool send() override
	{
		const hrt_abstime now = hrt_absolute_time();
		vehicle_local_position_s lpos;
		vehicle_air_data_s air_data;
		home_position_s home;
		const bool have_lpos = _local_pos_sub.copy(&lpos);
		const bool have_air_data = _air_data_sub.copy(&air_data);
		const bool lpos_z = have_lpos && lpos.z_valid;
		// have_lpos is tested first because lpos is uninitialised when the copy fails. Adding the
		// limit to the timestamp, instead of subtracting the timestamp from now, avoids an
		// unsigned wrap if the record is newer than now.
		const bool lpos_stale = !have_lpos || now > lpos.timestamp + LOCAL_POSITION_STALE_US;

		// A valid z is enough by itself. Air data alone is enough only once the local position is
		// missing or over 10 ms old; a fresh position with an invalid z holds the message back.
		if (!lpos_z && !(have_air_data && lpos_stale)) {
			return false;
		}

		const bool have_home = _home_sub.copy(&home);
		const mavlink_altitude_t msg = content(have_air_data ? &air_data : nullptr, lpos_z ? &lpos : nullptr,
						       have_home ? &home : nullptr, now);
		mavlink_msg_altitude_send_struct(_mavlink->get_channel(), &msg);
		return true;
	}

	uORB::Subscription _local_pos_sub{ORB_ID(vehicle_local_position)};
	uORB::Subscription _air_data_sub{ORB_ID(vehicle_air_data)};
	uORB::Subscription _home_sub{ORB_ID(home_position)};
};
