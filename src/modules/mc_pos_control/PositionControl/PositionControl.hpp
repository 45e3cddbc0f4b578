#pragma once

// The multicopter position and velocity control law. Each axis of the
// setpoint may give a position, a velocity and/or an acceleration (NaN where
// not given): a P loop turns the position error into velocity, a PID loop
// with anti-windup turns the velocity error into acceleration, and that
// becomes a thrust vector within the tilt and thrust limits. Frames are local
// NED; thrust is normalized and points up with negative z.

#include <matrix/math.hpp>
#include <uORB/topics/trajectory_setpoint.h>
#include <uORB/topics/vehicle_attitude_setpoint.h>
#include <uORB/topics/vehicle_local_position_setpoint.h>

#include <math.h>

// The current state the control law works on; NaN where unknown.
struct PositionControlStates {
	matrix::Vector3f position;
	matrix::Vector3f velocity;
	matrix::Vector3f acceleration;
	float yaw;
};

class PositionControl
{
public:
	static constexpr float CONSTANTS_ONE_G = 9.80665f;  // m/s^2

	// Limits of the hover thrust.
	static constexpr float HOVER_THRUST_MIN = 0.05f;
	static constexpr float HOVER_THRUST_MAX = 0.9f;

	// A setpoint that commands nothing.
	static const trajectory_setpoint_s empty_trajectory_setpoint;

	PositionControl() = default;
	~PositionControl() = default;

	void setPositionGains(const matrix::Vector3f &P) { _gain_pos_p = P; }
	void setVelocityGains(const matrix::Vector3f &P, const matrix::Vector3f &I, const matrix::Vector3f &D);

	// Horizontal, upward and downward speed limits (m/s, all positive).
	void setVelocityLimits(float vel_horizontal, float vel_up, float vel_down);

	// Collective thrust limits; the minimum is kept above 0 so that a thrust
	// direction, and with it an attitude, always remains.
	void setThrustLimits(float min, float max);

	// Horizontal thrust kept available when the vertical thrust saturates.
	void setHorizontalThrustMargin(float margin) { _lim_thr_xy_margin = margin; }

	void setTiltLimit(float tilt) { _lim_tilt = tilt; }

	// The collective thrust that holds altitude, clamped to its limits.
	void setHoverThrust(float hover_thrust);

	// Changes the hover thrust and moves the vertical integrator so that the
	// thrust output does not jump.
	void updateHoverThrust(float hover_thrust_new);

	void setState(const PositionControlStates &states);
	void setInputSetpoint(const trajectory_setpoint_s &setpoint);

	// One control step of dt seconds. False when the setpoint cannot be
	// followed with the states given (the outputs stay as they were) or the
	// result is not finite.
	bool update(float dt);

	void resetIntegral() { _vel_int.setZero(); }

	// The setpoints in use after the last update (timestamp left to the caller).
	void getLocalPositionSetpoint(vehicle_local_position_setpoint_s &local_position_setpoint) const;

	// The attitude and collective thrust of the last update.
	void getAttitudeSetpoint(vehicle_attitude_setpoint_s &attitude_setpoint) const;

	const matrix::Vector3f &getVelocityIntegral() const { return _vel_int; }
	float getHoverThrust() const { return _hover_thrust; }

private:
	bool _inputValid();

	void _positionControl();
	void _velocityControl(float dt);
	void _accelerationControl();

	matrix::Vector3f _gain_pos_p;
	matrix::Vector3f _gain_vel_p;
	matrix::Vector3f _gain_vel_i;
	matrix::Vector3f _gain_vel_d;

	float _lim_vel_horizontal{};
	float _lim_vel_up{};
	float _lim_vel_down{};

	float _lim_thr_min{};
	float _lim_thr_max{};
	float _lim_thr_xy_margin{};

	float _lim_tilt{};

	float _hover_thrust{};

	matrix::Vector3f _pos;
	matrix::Vector3f _vel;
	matrix::Vector3f _vel_dot;
	float _yaw{};

	matrix::Vector3f _vel_int;

	matrix::Vector3f _pos_sp;
	matrix::Vector3f _vel_sp;
	matrix::Vector3f _acc_sp;
	matrix::Vector3f _thr_sp;
	float _yaw_sp{};
	float _yawspeed_sp{};
};
