#pragma once

// The body-rate control law: per axis a PID on the rate error with the
// derivative taken on the measured angular acceleration, a feed-forward of
// the setpoint, and an integrator that stops growing toward an axis the
// control allocation reports saturated. Vectors are roll, pitch, yaw.

#include <matrix/math.hpp>
#include <uORB/topics/rate_ctrl_status.h>

class RateControl
{
public:
	RateControl() = default;

	void setGains(const matrix::Vector3f &P, const matrix::Vector3f &I, const matrix::Vector3f &D);

	// Absolute limit of each integrator state (normalized torque).
	void setIntegratorLimit(const matrix::Vector3f &integrator_limit) { _lim_int = integrator_limit; }

	void setFeedForwardGain(const matrix::Vector3f &FF) { _gain_ff = FF; }

	// Axes where the allocator could not produce the torque asked for, by
	// direction: positive first.
	void setSaturationStatus(const matrix::Vector3<bool> &saturation_positive,
				 const matrix::Vector3<bool> &saturation_negative);

	// The torque for the measured rate and angular acceleration and the
	// rate setpoint (rad/s, rad/s^2); dt in seconds. While landed the
	// integrator holds its value.
	matrix::Vector3f update(const matrix::Vector3f &rate, const matrix::Vector3f &rate_sp,
				const matrix::Vector3f &angular_accel, const float dt, const bool landed);

	void resetIntegral() { _rate_int.zero(); }

	// Writes the integrator states; the record's other fields are untouched.
	void getRateControlStatus(rate_ctrl_status_s &rate_ctrl_status) const;

	const matrix::Vector3f &getIntegral() const { return _rate_int; }

private:
	void updateIntegral(matrix::Vector3f &rate_error, const float dt);

	matrix::Vector3f _gain_p;
	matrix::Vector3f _gain_i;
	matrix::Vector3f _gain_d;
	matrix::Vector3f _lim_int;
	matrix::Vector3f _gain_ff;

	matrix::Vector3f _rate_int;

	bool _control_allocator_saturation_negative[3] {};
	bool _control_allocator_saturation_positive[3] {};
};
