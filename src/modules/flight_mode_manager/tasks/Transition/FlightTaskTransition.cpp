/*
 * Flies the transition with a horizontal acceleration and a vertical speed, leaving position free.
 * activate() seeds the vertical velocity filter and picks the gear position once; update() then
 * turns the cruise pitch into an acceleration along the heading and lets the filter decay toward
 * zero.
 */
#include "FlightTaskTransition.hpp"

#include <mathlib/math/Limits.hpp>

namespace
{
constexpr float CONSTANTS_ONE_G = 9.80665f;
constexpr float DT_MIN = 0.01f;
constexpr float DT_MAX = 0.1f;
} // namespace

FlightTaskTransition::FlightTaskTransition()
{
	_param_handle_pitch_cruise_degrees = param_find("FW_PSP_OFF");
	updateParametersFromStorage();
}

void FlightTaskTransition::updateParametersFromStorage()
{
	// If the parameter does not exist the pitch stays 0, which gives no horizontal acceleration.
	if (_param_handle_pitch_cruise_degrees != PARAM_INVALID) {
		param_get(_param_handle_pitch_cruise_degrees, &_param_pitch_cruise_degrees);
	}
}

bool FlightTaskTransition::updateInitialize()
{
	if (_parameter_update_sub.updated()) {
		parameter_update_s p{};
		_parameter_update_sub.copy(&p);
		updateParametersFromStorage();
	}

	return FlightTask::updateInitialize();
}

void FlightTaskTransition::updateVerticalVelocityFilter()
{
	// Bounds the filter's step: a gap of 0.5 s counts as 0.1 s.
	const float dt = math::constrain(_deltatime, DT_MIN, DT_MAX);
	_vel_z_filter.setParameters(dt, VERTICAL_VELOCITY_TIME_CONSTANT);
}

bool FlightTaskTransition::activate(const trajectory_setpoint_s &last_setpoint)
{
	const bool ret = FlightTask::activate(last_setpoint);

	updateVerticalVelocityFilter();
	_vel_z_filter.reset(isfinite(last_setpoint.velocity[2]) ? last_setpoint.velocity[2] : _velocity(2));
	_velocity_setpoint(2) = _vel_z_filter.getState();

	_sub_vehicle_status.update();
	const vehicle_status_s &status = _sub_vehicle_status.get();
	_gear.landing_gear = (status.in_transition_mode && status.in_transition_to_fw)
			     ? landing_gear_s::GEAR_UP : landing_gear_s::GEAR_DOWN;
	return ret;
}

bool FlightTaskTransition::update()
{
	const bool ret = FlightTask::update();

	_position_setpoint.setNaN();

	const float pitch = math::radians(_param_pitch_cruise_degrees);
	const float tilt = tanf(pitch) * CONSTANTS_ONE_G;
	// At yaw 0 a pitch of 5 degrees gives 0.087 * 9.81 = 0.86 m/s² toward the south, the tilt that
	// raises a nose pointing north.
	_acceleration_setpoint(0) = -cosf(_yaw) * tilt;
	_acceleration_setpoint(1) = -sinf(_yaw) * tilt;

	updateVerticalVelocityFilter();
	_velocity_setpoint(2) = _vel_z_filter.update(0.f);

	_yaw_setpoint = NAN;
	return ret;
}
