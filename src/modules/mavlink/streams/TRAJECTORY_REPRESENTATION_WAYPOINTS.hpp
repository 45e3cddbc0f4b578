// The desired trajectory as up to five waypoints.
#pragma once

#include "record_stream.hpp"

#include <uORB/topics/position_setpoint.h>
#include <uORB/topics/vehicle_trajectory_waypoint.h>

// Converts a desired trajectory record into the message's parallel arrays, in which index i
// describes the same waypoint throughout. MavlinkRecordStream gets the topic, length, send
// function and conversion from here. The conversion is static and uses only the record.
class MavlinkStreamTrajectoryRepresentationWaypoints :
	public MavlinkRecordStream<MavlinkStreamTrajectoryRepresentationWaypoints, vehicle_trajectory_waypoint_s, mavlink_trajectory_representation_waypoints_t>
{
public:
	static constexpr const char *NAME = "TRAJECTORY_REPRESENTATION_WAYPOINTS";
	static constexpr uint16_t ID = MAVLINK_MSG_ID_TRAJECTORY_REPRESENTATION_WAYPOINTS;
	static constexpr unsigned LEN = MAVLINK_MSG_ID_TRAJECTORY_REPRESENTATION_WAYPOINTS_LEN;
	static constexpr auto SEND_MESSAGE = &mavlink_msg_trajectory_representation_waypoints_send_struct;
	// The topic is the desired trajectory, which uses the record type
	// vehicle_trajectory_waypoint_s.
	static const orb_metadata *topic() { return ORB_ID(vehicle_trajectory_waypoint_desired); }

	static mavlink_trajectory_representation_waypoints_t content(const vehicle_trajectory_waypoint_s &traj)
	{
		mavlink_trajectory_representation_waypoints_t msg{};
		msg.time_usec = traj.timestamp;
		uint8_t valid = 0;

		// Points are copied whether valid or not, so that they keep their index. NUMBER_POINTS
		// must not exceed the length of the message's arrays, which is five.
		for (unsigned i = 0; i < vehicle_trajectory_waypoint_s::NUMBER_POINTS; i++) {
			const trajectory_waypoint_s &p = traj.waypoints[i];
			msg.pos_x[i] = p.position[0];
			msg.pos_y[i] = p.position[1];
			msg.pos_z[i] = p.position[2];
			msg.vel_x[i] = p.velocity[0];
			msg.vel_y[i] = p.velocity[1];
			msg.vel_z[i] = p.velocity[2];
			msg.acc_x[i] = p.acceleration[0];
			msg.acc_y[i] = p.acceleration[1];
			msg.acc_z[i] = p.acceleration[2];
			msg.pos_yaw[i] = p.yaw;
			msg.vel_yaw[i] = p.yaw_speed;
			msg.command[i] = command_of(p.type);
			// A count, not a mask: with points 0 and 2 valid it is 2, which does not say which
			// ones they are.
			valid += p.point_valid ? 1 : 0;
		}

		msg.valid_points = valid;
		return msg;
	}

private:
	friend class MavlinkStreamOf<MavlinkStreamTrajectoryRepresentationWaypoints>;
	explicit MavlinkStreamTrajectoryRepresentationWaypoints(Mavlink *mavlink) : MavlinkRecordStream(mavlink) {}

	// Translates a setpoint type into the matching MAVLink command. Types without a case, such as
	// a plain position, give UINT16_MAX, which stands for no command.
	static uint16_t command_of(uint8_t setpoint_type)
	{
		switch (setpoint_type) {
		case position_setpoint_s::SETPOINT_TYPE_TAKEOFF: return MAV_CMD_NAV_TAKEOFF;

		case position_setpoint_s::SETPOINT_TYPE_LAND: return MAV_CMD_NAV_LAND;

		case position_setpoint_s::SETPOINT_TYPE_LOITER: return MAV_CMD_NAV_LOITER_UNLIM;

		default: return UINT16_MAX;
		}
	}

};
