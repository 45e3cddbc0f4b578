// The fused distances to obstacles around the vehicle, by sector.
#pragma once

#include "field_conversions.hpp"
#include "mavlink_main.h"
#include "mavlink_stream.h"

#include <uORB/Subscription.hpp>
#include <uORB/topics/obstacle_distance.h>

#include <string.h>

class MavlinkStreamObstacleDistance : public MavlinkStreamOf<MavlinkStreamObstacleDistance>
{
public:
	static constexpr const char *NAME = "OBSTACLE_DISTANCE";
	static constexpr uint16_t ID = MAVLINK_MSG_ID_OBSTACLE_DISTANCE;
	unsigned get_size() override
	{
		return _obstacle_sub.advertised() ? MAVLINK_MSG_ID_OBSTACLE_DISTANCE_LEN + MAVLINK_NUM_NON_PAYLOAD_BYTES : 0;
	}

	// The whole-degree sector width is the float one rounded (a receiver uses increment_f
	// when it is non-zero).
	static mavlink_obstacle_distance_t content(const obstacle_distance_s &obstacle)
	{
		mavlink_obstacle_distance_t msg{};
		msg.time_usec = obstacle.timestamp;
		msg.sensor_type = obstacle.sensor_type;
		static_assert(sizeof(msg.distances) == sizeof(obstacle.distances), "72 sectors on both sides");
		memcpy(msg.distances, obstacle.distances, sizeof(msg.distances));
		msg.increment = mavlink_fields::round_to<uint8_t>(obstacle.increment);
		msg.min_distance = obstacle.min_distance;
		msg.max_distance = obstacle.max_distance;
		msg.increment_f = obstacle.increment;
		msg.angle_offset = obstacle.angle_offset;
		msg.frame = obstacle.frame;
		return msg;
	}

private:
	friend class MavlinkStreamOf<MavlinkStreamObstacleDistance>;
	explicit MavlinkStreamObstacleDistance(Mavlink *mavlink) : MavlinkStreamOf(mavlink) {}

	bool send() override
	{
		obstacle_distance_s obstacle;

		if (!_obstacle_sub.update(&obstacle)) {
			return false;
		}

		const mavlink_obstacle_distance_t msg = content(obstacle);
		mavlink_msg_obstacle_distance_send_struct(_mavlink->get_channel(), &msg);
		return true;
	}

	uORB::Subscription _obstacle_sub{ORB_ID(obstacle_distance_fused)};
};
