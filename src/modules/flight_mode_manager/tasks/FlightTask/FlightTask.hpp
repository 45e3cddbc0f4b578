#pragma once

// The common base of the flight tasks: each cycle it reads the local and home
// position and the position controller's setpoint feedback, keeps the
// setpoint fields the task fills, hands estimator resets to the task and
// tells whether the setpoints ask for a take-off. The flight mode manager
// builds one task at a time in place and drives it through this interface.

#include <drivers/drv_hrt.h>
#include <geo/geo.h>
#include <matrix/math.hpp>
#include <parameters/module_params.h>
#include <uORB/Subscription.hpp>
#include <uORB/SubscriptionData.hpp>
#include <uORB/topics/home_position.h>
#include <uORB/topics/landing_gear.h>
#include <uORB/topics/trajectory_setpoint.h>
#include <uORB/topics/vehicle_command.h>
#include <uORB/topics/vehicle_constraints.h>
#include <uORB/topics/vehicle_local_position.h>
#include <uORB/topics/vehicle_local_position_setpoint.h>
#include <uORB/topics/vehicle_trajectory_waypoint.h>

#include <math.h>
#include <stdint.h>

// The estimator reset counters last handled.
struct ekf_reset_counters_s {
	uint8_t xy;
	uint8_t vxy;
	uint8_t z;
	uint8_t vz;
	uint8_t heading;
};

class FlightTask : public ModuleParams
{
public:
	FlightTask();
	~FlightTask() override = default;

	FlightTask(const FlightTask &) = delete;
	FlightTask &operator=(const FlightTask &) = delete;

	// Starts the task from the setpoint of the task before; false if it cannot run.
	virtual bool activate(const trajectory_setpoint_s &last_setpoint);

	// Starts the task again at the current state, keeping the vertical velocity demand.
	virtual void reActivate();

	// A vehicle command for the task; true if the task handled it, with
	// success telling whether it could carry it out.
	virtual bool applyCommandParameters(const vehicle_command_s &command, bool &success);

	// Reads the state for this cycle; false if the task cannot run on it.
	virtual bool updateInitialize();

	// Computes this cycle's setpoints; false on failure.
	virtual bool update();

	virtual void overrideCruiseSpeed(float cruise_speed_m_s);

	// The setpoints, stamped now.
	trajectory_setpoint_s getTrajectorySetpoint();

	const vehicle_constraints_s &getConstraints() const { return _constraints; }
	const landing_gear_s &getGear() const { return _gear; }
	const ekf_reset_counters_s &getResetCounters() const { return _reset_counters; }
	void setResetCounters(const ekf_reset_counters_s &counters) { _reset_counters = counters; }

	static const trajectory_setpoint_s empty_trajectory_setpoint;
	static const vehicle_constraints_s empty_constraints;
	static const landing_gear_s empty_landing_gear_default_keep;

protected:
	static constexpr hrt_abstime POSITION_TIMEOUT_US = 500000;

	virtual void _setDefaultConstraints();

	// Whether the setpoints ask the vehicle to leave the ground.
	virtual bool _checkTakeoff();

	// Estimator reset handlers; the base ignores the resets.
	virtual void _ekfResetHandlerPositionXY(const matrix::Vector2f &delta_xy) { (void)delta_xy; }
	virtual void _ekfResetHandlerVelocityXY(const matrix::Vector2f &delta_vxy) { (void)delta_vxy; }
	virtual void _ekfResetHandlerPositionZ(float delta_z) { (void)delta_z; }
	virtual void _ekfResetHandlerVelocityZ(float delta_vz) { (void)delta_vz; }
	virtual void _ekfResetHandlerHeading(float delta_psi) { (void)delta_psi; }

	void _resetSetpoints();

	uORB::SubscriptionData<vehicle_local_position_s> _sub_vehicle_local_position{ORB_ID(vehicle_local_position)};
	uORB::SubscriptionData<home_position_s> _sub_home_position{ORB_ID(home_position)};
	uORB::Subscription _vehicle_local_position_setpoint_sub{ORB_ID(vehicle_local_position_setpoint)};

	MapProjection _geo_projection;
	float _global_local_alt0{NAN};

	float _deltatime{0.f};
	hrt_abstime _time_stamp_activate{0};
	hrt_abstime _time_stamp_current{0};
	hrt_abstime _time_stamp_last{0};

	matrix::Vector3f _position;
	matrix::Vector3f _velocity;
	float _yaw{NAN};
	bool _is_yaw_good_for_control{false};
	float _dist_to_bottom{NAN};
	float _dist_to_ground{NAN};

	matrix::Vector3f _position_setpoint;
	matrix::Vector3f _velocity_setpoint;
	matrix::Vector3f _velocity_setpoint_feedback;
	matrix::Vector3f _acceleration_setpoint;
	matrix::Vector3f _acceleration_setpoint_feedback;
	matrix::Vector3f _jerk_setpoint;
	float _yaw_setpoint{NAN};
	float _yawspeed_setpoint{NAN};

	ekf_reset_counters_s _reset_counters{};
	vehicle_constraints_s _constraints{empty_constraints};
	landing_gear_s _gear{empty_landing_gear_default_keep};
	vehicle_trajectory_waypoint_s _desired_waypoint{};

	DEFINE_PARAMETERS(
		(ParamFloat<tav::params::MPC_XY_VEL_MAX>) _param_mpc_xy_vel_max,
		(ParamFloat<tav::params::MPC_Z_VEL_MAX_DN>) _param_mpc_z_vel_max_dn,
		(ParamFloat<tav::params::MPC_Z_VEL_MAX_UP>) _param_mpc_z_vel_max_up
	)

private:
	void _evaluateVehicleLocalPosition();
	void _evaluateVehicleLocalPositionSetpoint();
	void _evaluateDistanceToGround();
	void _checkEkfResetCounters();
};
