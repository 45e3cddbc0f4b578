#include "WeatherVane.hpp"

#include <matrix/math.hpp>
#include <mathlib/math/Limits.hpp>

#include <math.h>

using matrix::Vector3f;

WeatherVane::WeatherVane(ModuleParams *parent) : ModuleParams(parent) {}

void WeatherVane::update()
{
	vehicle_control_mode_s control_mode{};

	if (_vehicle_control_mode_sub.update(&control_mode)) {
		_flag_control_manual_enabled = control_mode.flag_control_manual_enabled;
		_flag_control_position_enabled = control_mode.flag_control_position_enabled;
	}

	// In a manual mode only with position control; in the automatic modes
	// unless the navigator turns it off.
	const bool mode_allows = _flag_control_manual_enabled ? _flag_control_position_enabled : !_navigator_force_disabled;
	_is_active = _param_wv_en.get() && mode_allows;
}

float WeatherVane::getWeathervaneYawrate()
{
	vehicle_attitude_setpoint_s attitude_setpoint{};
	vehicle_local_position_s local_position{};
	_vehicle_attitude_setpoint_sub.copy(&attitude_setpoint);
	_vehicle_local_position_sub.copy(&local_position);

	// The desired body z axis in the world frame (third column of q_d's rotation).
	const float *q = attitude_setpoint.q_d;
	const Vector3f body_z_sp(2.f * (q[0] * q[2] + q[1] * q[3]), 2.f * (q[2] * q[3] - q[0] * q[1]),
				 q[0] * q[0] - q[1] * q[1] - q[2] * q[2] + q[3] * q[3]);

	// Into the heading frame: rotated about z by -heading.
	const float c = cosf(-local_position.heading);
	const float s = sinf(-local_position.heading);
	Vector3f rotated(c * body_z_sp(0) - s * body_z_sp(1), s * body_z_sp(0) + c * body_z_sp(1), body_z_sp(2));
	rotated = rotated.unit_or_zero();

	const float roll_sp = -asinf(math::constrain(rotated(1), -1.f, 1.f));
	const float roll_min = math::radians(_param_wv_roll_min.get());
	float roll_exceeding = 0.f;

	if (roll_sp > roll_min) {
		roll_exceeding = roll_sp - roll_min;

	} else if (roll_sp < -roll_min) {
		roll_exceeding = roll_sp + roll_min;
	}

	const float yawrate_max = math::radians(_param_wv_yrate_max.get());
	return math::constrain(roll_exceeding * _param_wv_gain.get(), -yawrate_max, yawrate_max);
}
