#pragma once

// Horizontal setpoints from the pitch/roll sticks in the default position
// mode: the stick commands an acceleration, a speed-dependent drag brings the
// vehicle to rest (boosted while the sticks are centred), the acceleration is
// jerk and tilt limited, and the position locks once the velocity is zero.

#include <matrix/math.hpp>
#include <mathlib/math/filter/AlphaFilter.hpp>
#include <parameters/module_params.h>
#include <slew_rate/SlewRate.hpp>
#include <uORB/Subscription.hpp>
#include <uORB/topics/takeoff_status.h>

#include <math.h>

class StickAccelerationXY : public ModuleParams
{
public:
	explicit StickAccelerationXY(ModuleParams *parent);
	~StickAccelerationXY() override = default;

	void resetPosition() { _position_setpoint.setNaN(); }
	void resetPosition(const matrix::Vector2f &position) { _position_setpoint = position; }

	// Both only when every component is finite.
	void resetVelocity(const matrix::Vector2f &velocity);
	void resetAcceleration(const matrix::Vector2f &acceleration);

	// The highest horizontal speed (m/s) the sticks may command.
	void setVelocityConstraint(float velocity) { _velocity_constraint = velocity; }

	// One cycle of dt (s): stick_xy the shaped pitch/roll sticks, yaw and
	// yaw_sp the heading and its setpoint (rad), position the vehicle's
	// (NED, m), vel_sp_feedback the velocity the controller last used.
	void generateSetpoints(matrix::Vector2f stick_xy, float yaw, float yaw_sp, const matrix::Vector3f &position,
			       const matrix::Vector2f &vel_sp_feedback, float dt);

	// Writes x and y of the three setpoints; z stays as it is.
	void getSetpoints(matrix::Vector3f &pos_sp, matrix::Vector3f &vel_sp, matrix::Vector3f &acc_sp) const;

	// The side (roll) and backward (negative pitch) stick share scaled by
	// the given maximum speeds against vel_manual; a negative maximum means
	// the same speed as forward.
	static void scaleSideAndBack(matrix::Vector2f &stick_xy, float vel_manual, float vel_side, float vel_back);

private:
	matrix::Vector2f calculateDrag(const matrix::Vector2f &drag_coefficient, float dt, const matrix::Vector2f &stick_xy,
				       const matrix::Vector2f &vel_sp);
	void applyJerkLimit(float dt);
	void applyTiltLimit(matrix::Vector2f &acceleration);
	void lockPosition(const matrix::Vector3f &pos, const matrix::Vector2f &vel_sp_feedback);

	uORB::Subscription _takeoff_status_sub{ORB_ID(takeoff_status)};

	SlewRate<float> _acceleration_slew_rate_x{};
	SlewRate<float> _acceleration_slew_rate_y{};
	AlphaFilter<float> _brake_boost_filter{};

	matrix::Vector2f _position_setpoint{NAN, NAN};
	matrix::Vector2f _velocity_setpoint{};
	matrix::Vector2f _acceleration_setpoint{};
	matrix::Vector2f _acceleration_setpoint_prev{};

	float _velocity_constraint{INFINITY};

	DEFINE_PARAMETERS(
		(ParamFloat<tav::params::MPC_VEL_MANUAL>) _param_mpc_vel_manual,
		(ParamFloat<tav::params::MPC_VEL_MAN_SIDE>) _param_mpc_vel_man_side,
		(ParamFloat<tav::params::MPC_VEL_MAN_BACK>) _param_mpc_vel_man_back,
		(ParamFloat<tav::params::MPC_ACC_HOR>) _param_mpc_acc_hor,
		(ParamFloat<tav::params::MPC_JERK_MAX>) _param_mpc_jerk_max
	)
};
