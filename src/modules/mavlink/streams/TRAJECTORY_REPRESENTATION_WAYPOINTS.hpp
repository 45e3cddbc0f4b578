// The desired trajectory as up to five waypoints.
#pragma once

#include "mavlink_main.h"
#include "mavlink_stream.h"

#include <uORB/Subscription.hpp>
#include <uORB/topics/position_setpoint.h>
#include <uORB/topics/vehicle_trajectory_waypoint.h>

class MavlinkStreamTrajectoryRepresentationWaypoints :
	public MavlinkStreamOf<MavlinkStreamTrajectoryRepresentationWaypoints>
{
public:
	static constexpr const char *NAME = "TRAJECTORY_REPRESENTATION_WAYPOINTS";
	static constexpr uint16_t ID = MAVLINK_MSG_ID_TRAJECTORY_REPRESENTATION_WAYPOINTS;
	unsigned get_size() override
	{
		return _traj_sub.advertised() ? MAVLINK_MSG_ID_TRAJECTORY_REPRESENTATION_WAYPOINTS_LEN
		       + MAVLINK_NUM_NON_PAYLOAD_BYTES : 0;
	}

	static mavlink_trajectory_representation_waypoints_t content(const vehicle_trajectory_waypoint_s &traj)
	{
		mavlink_trajectory_representation_waypoints_t msg{};
		msg.time_usec = traj.timestamp;
		uint8_t valid = 0;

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
			valid += p.point_valid ? 1 : 0;
		}

		msg.valid_points = valid;
		return msg;
	}

private:
	friend class MavlinkStreamOf<MavlinkStreamTrajectoryRepresentationWaypoints>;
	explicit MavlinkStreamTrajectoryRepresentationWaypoints(Mavlink *mavlink) : MavlinkStreamOf(mavlink) {}

	static uint16_t command_of(uint8_t setpoint_type)
	{
		switch (setpoint_type) {
		case position_setpoint_s::SETPOINT_TYPE_TAKEOFF: return MAV_CMD_NAV_TAKEOFF;

		case position_setpoint_s::SETPOINT_TYPE_LAND: return MAV_CMD_NAV_LAND;

		case position_setpoint_s::SETPOINT_TYPE_LOITER: return MAV_CMD_NAV_LOITER_UNLIM;

		default: return UINT16_MAX;
		}
	}

	bool send() override
	{
		vehicle_trajectory_waypoint_s traj;

		if (!_traj_sub.update(&traj)) {
			return false;
		}

		const mavlink_trajectory_representation_waypoints_t msg = content(traj);
		mavlink_msg_trajectory_representation_waypoints_send_struct(_mavlink->get_channel(), &msg);
		return true;
	}

	uORB::Subscription _traj_sub{ORB_ID(vehicle_trajectory_waypoint_desired)};
};
