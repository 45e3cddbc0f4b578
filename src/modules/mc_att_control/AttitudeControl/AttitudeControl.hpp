#pragma once

// The attitude control law: a proportional controller on the quaternion
// attitude error that gives roll and pitch priority over yaw. The setpoint
// is split into the tilt that brings the thrust axis onto the desired one
// (the reduced attitude) and the remaining rotation about it, of which only
// the yaw-weight fraction is demanded.

#include <matrix/math.hpp>

#include <math.h>

class AttitudeControl
{
public:
	AttitudeControl() = default;

	// Gains roll, pitch, yaw (1/s) and the yaw weight in [0, 1]; the yaw
	// gain is stored divided by the weight so that the weighted yaw error
	// still sees the configured gain near the setpoint.
	void setProportionalGain(const matrix::Vector3f &proportional_gain, const float yaw_weight);

	// Maximum body rates (rad/s) per axis.
	void setRateLimit(const matrix::Vector3f &rate_limit) { _rate_limit = rate_limit; }

	// The attitude setpoint (normalised here) and the yaw rate feed-forward
	// about the earth z axis (rad/s, NaN for none).
	void setAttitudeSetpoint(const matrix::Quatf &qd, const float yawspeed_setpoint)
	{
		_attitude_setpoint_q = qd;
		_attitude_setpoint_q.normalize();
		_yawspeed_setpoint = yawspeed_setpoint;
	}

	// Moves the setpoint with an estimator reset of the attitude by q_delta.
	void adaptAttitudeSetpoint(const matrix::Quatf &q_delta)
	{
		_attitude_setpoint_q = q_delta * _attitude_setpoint_q;
		_attitude_setpoint_q.normalize();
	}

	// The body-rate setpoint (rad/s) for the current attitude q.
	matrix::Vector3f update(const matrix::Quatf &q) const;

private:
	matrix::Vector3f _proportional_gain;
	matrix::Vector3f _rate_limit;
	float _yaw_w{0.f};

	matrix::Quatf _attitude_setpoint_q;
	float _yawspeed_setpoint{NAN};
};
