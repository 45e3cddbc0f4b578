// The remote identification's system message: the operator at the home position.
#pragma once

#include "field_conversions.hpp"
#include "mavlink_main.h"
#include "mavlink_stream.h"

#include <uORB/Subscription.hpp>
#include <uORB/topics/home_position.h>
#include <uORB/topics/sensor_gps.h>

class MavlinkStreamOpenDroneIdSystem : public MavlinkStreamOf<MavlinkStreamOpenDroneIdSystem>
{
public:
	static constexpr const char *NAME = "OPEN_DRONE_ID_SYSTEM";
	static constexpr uint16_t ID = MAVLINK_MSG_ID_OPEN_DRONE_ID_SYSTEM;
	unsigned get_size() override
	{
		return _gps_sub.advertised() ? MAVLINK_MSG_ID_OPEN_DRONE_ID_SYSTEM_LEN + MAVLINK_NUM_NON_PAYLOAD_BYTES : 0;
	}

	// Seconds from 1 January 1970 to 1 January 2019, the epoch of the message's time.
	static constexpr uint64_t EPOCH_2019_S = 1546300800;

	// The UTC time in whole seconds since 2019, computed in integers (a float cannot hold
	// today's seconds since 1970 to the second); a time before 2019 gives 0.
	static mavlink_open_drone_id_system_t content(const home_position_s &home, const sensor_gps_s &gps)
	{
		using mavlink_fields::round_to;
		mavlink_open_drone_id_system_t msg{};
		msg.operator_latitude = round_to<int32_t>(home.lat * 1e7);
		msg.operator_longitude = round_to<int32_t>(home.lon * 1e7);
		msg.operator_altitude_geo = home.alt;
		msg.area_count = 1;
		msg.area_ceiling = -1000.0f;
		msg.area_floor = -1000.0f;
		const uint64_t utc_s = gps.time_utc_usec / 1000000;
		const uint64_t since_2019 = utc_s > EPOCH_2019_S ? utc_s - EPOCH_2019_S : 0;
		msg.timestamp = since_2019 > UINT32_MAX ? UINT32_MAX : (uint32_t)since_2019;
		return msg;
	}

private:
	friend class MavlinkStreamOf<MavlinkStreamOpenDroneIdSystem>;
	explicit MavlinkStreamOpenDroneIdSystem(Mavlink *mavlink) : MavlinkStreamOf(mavlink) {}

	bool send() override
	{
		sensor_gps_s gps;
		home_position_s home;

		if (!_gps_sub.update(&gps) || !_home_sub.copy(&home) || !home.valid_hpos || gps.fix_type <= 2) {
			return false;
		}

		const mavlink_open_drone_id_system_t msg = content(home, gps);
		mavlink_msg_open_drone_id_system_send_struct(_mavlink->get_channel(), &msg);
		return true;
	}

	uORB::Subscription _gps_sub{ORB_ID(vehicle_gps_position)};
	uORB::Subscription _home_sub{ORB_ID(home_position)};
};
