#pragma once

// Keeps a 360-degree obstacle map around the vehicle, fused from distance
// sensors and obstacle-distance messages, and limits a horizontal velocity
// setpoint so that the vehicle can always stop before an obstacle; the
// setpoint may be steered to a freer direction nearby. Without fresh data
// the vehicle stops, and after a longer outage it is switched to loiter.

#include <drivers/drv_hrt.h>
#include <matrix/math.hpp>
#include <parameters/module_params.h>
#include <uORB/Publication.hpp>
#include <uORB/Subscription.hpp>
#include <uORB/topics/collision_constraints.h>
#include <uORB/topics/distance_sensor.h>
#include <uORB/topics/obstacle_distance.h>
#include <uORB/topics/vehicle_attitude.h>
#include <uORB/topics/vehicle_command.h>

#include <stdint.h>

class CollisionPrevention : public ModuleParams
{
public:
	explicit CollisionPrevention(ModuleParams *parent);
	~CollisionPrevention() override = default;

	// Active when CP_DIST > 0.
	bool is_active();

	// Limits original_setpoint (horizontal velocity, m/s, north and east) for
	// the task's max_speed, position and velocity; publishes both.
	void modifySetpoint(matrix::Vector2f &original_setpoint, float max_speed, const matrix::Vector2f &curr_pos,
			    const matrix::Vector2f &curr_vel);

	// The last call changed the setpoint noticeably.
	bool isInterfering() const { return _interfering; }

	const obstacle_distance_s &getObstacleMap() const { return _obstacle_map_body_frame; }

protected:
	static constexpr int BIN_COUNT = 36;              // bins of the fused map
	static constexpr int BIN_COUNT_MAX = 72;          // entries of an obstacle message
	static constexpr float BIN_SIZE = 10.f;           // degrees per bin
	static constexpr uint16_t NO_DATA = UINT16_MAX;
	static constexpr uint64_t RANGE_STREAM_TIMEOUT_US = 500000;
	static constexpr uint64_t TIMEOUT_HOLD_US = 5000000;

	// Time can be substituted by tests.
	virtual hrt_abstime getTime() { return hrt_absolute_time(); }
	virtual hrt_abstime getElapsedTime(const uint64_t *ptr) { return getTime() - *ptr; }

	obstacle_distance_s _obstacle_map_body_frame{};
	bool _data_fov[BIN_COUNT_MAX] {};
	uint64_t _data_timestamps[BIN_COUNT_MAX] {};
	uint16_t _data_maxranges[BIN_COUNT_MAX] {};

	void _calculateConstrainedSetpoint(matrix::Vector2f &setpoint, const matrix::Vector2f &curr_pos,
					   const matrix::Vector2f &curr_vel);
	void _updateObstacleMap();
	void _addDistanceSensorData(const distance_sensor_s &distance_sensor, const matrix::Quatf &vehicle_attitude);
	void _addObstacleSensorData(const obstacle_distance_s &obstacle, float vehicle_yaw);
	bool _enterData(int map_index, float sensor_range, float sensor_reading);
	void _adaptSetpointDirection(matrix::Vector2f &setpoint_dir, int &setpoint_index, float vehicle_yaw);
	float _sensorOrientationToYawOffset(const distance_sensor_s &distance_sensor, float angle_offset) const;
	void _publishVehicleCmdDoLoiter();

private:
	bool _interfering{false};
	bool _was_active{false};

	orb_advert_t _mavlink_log_pub{nullptr};
	uORB::Publication<collision_constraints_s, 1> _constraints_pub{ORB_ID(collision_constraints)};
	uORB::Publication<obstacle_distance_s, 1> _obstacle_distance_pub{ORB_ID(obstacle_distance_fused)};
	uORB::Publication<vehicle_command_s, 8> _vehicle_command_pub{ORB_ID(vehicle_command)};

	uORB::Subscription _sub_obstacle_distance{ORB_ID(obstacle_distance)};
	uORB::Subscription _sub_vehicle_attitude{ORB_ID(vehicle_attitude)};
	uORB::Subscription _sub_distance_sensor[4] {
		uORB::Subscription{ORB_ID(distance_sensor), 0}, uORB::Subscription{ORB_ID(distance_sensor), 1},
		uORB::Subscription{ORB_ID(distance_sensor), 2}, uORB::Subscription{ORB_ID(distance_sensor), 3}};
	obstacle_distance_s _obstacle_distance{};
	vehicle_attitude_s _vehicle_attitude{};

	hrt_abstime _last_timeout_warning{0};
	hrt_abstime _time_activated{0};

	DEFINE_PARAMETERS(
		(ParamFloat<tav::params::CP_DIST>) _param_cp_dist,
		(ParamFloat<tav::params::CP_DELAY>) _param_cp_delay,
		(ParamFloat<tav::params::CP_GUIDE_ANG>) _param_cp_guide_ang,
		(ParamBool<tav::params::CP_GO_NO_DATA>) _param_cp_go_nodata,
		(ParamFloat<tav::params::MPC_XY_P>) _param_mpc_xy_p,
		(ParamFloat<tav::params::MPC_JERK_MAX>) _param_mpc_jerk_max,
		(ParamFloat<tav::params::MPC_ACC_HOR>) _param_mpc_acc_hor,
		(ParamInt<tav::params::MAV_SYS_ID>) _param_mav_sys_id,
		(ParamInt<tav::params::MAV_COMP_ID>) _param_mav_comp_id
	)
};
