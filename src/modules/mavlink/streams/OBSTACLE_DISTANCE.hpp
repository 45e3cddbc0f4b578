// The fused distances to obstacles around the vehicle, by sector.
#pragma once

#include "field_conversions.hpp"
#include "record_stream.hpp"

#include <uORB/topics/obstacle_distance.h>

#include <string.h>

// Describes to the MavlinkRecordStream base how one obstacle record becomes one message: the topic
// to read, the message length, the send function and the conversion in content(). It keeps no
// state and defines no send() of its own.
class MavlinkStreamObstacleDistance :
	public MavlinkRecordStream<MavlinkStreamObstacleDistance, obstacle_distance_s, mavlink_obstacle_distance_t>
{
public:
	static constexpr const char *NAME = "OBSTACLE_DISTANCE";
	static constexpr uint16_t ID = MAVLINK_MSG_ID_OBSTACLE_DISTANCE;
	static constexpr unsigned LEN = MAVLINK_MSG_ID_OBSTACLE_DISTANCE_LEN;
	static constexpr auto SEND_MESSAGE = &mavlink_msg_obstacle_distance_send_struct;
	// The topic is the fused one although the record type is obstacle_distance_s, so topic and
	// type names differ.
	static const orb_metadata *topic() { return ORB_ID(obstacle_distance_fused); }

	// The whole-degree sector width is the float one rounded (a receiver uses increment_f
	// when it is non-zero).
	static mavlink_obstacle_distance_t content(const obstacle_distance_s &obstacle)
	{
		mavlink_obstacle_distance_t msg{};
		msg.time_usec = obstacle.timestamp;
		msg.sensor_type = obstacle.sensor_type;
		// Guards the raw copy below: if either array changed its size, the build would stop
		// instead of the copy reading past the source or leaving sectors unfilled.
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
	explicit MavlinkStreamObstacleDistance(Mavlink *mavlink) : MavlinkRecordStream(mavlink) {}
};
