/*
 * Limits, smooths and rotates the stick vector in turn, then scales it to an acceleration.
 */
#include "StickTiltXY.hpp"

#include "Sticks.hpp"

#include <mathlib/math/Limits.hpp>

#include <math.h>

using matrix::Vector2f;

namespace
{
constexpr float GRAVITY = 9.80665f;
}

StickTiltXY::StickTiltXY(ModuleParams *parent) : ModuleParams(parent) {}

Vector2f StickTiltXY::generateAccelerationSetpoints(Vector2f stick_xy, float dt, float yaw, float yaw_setpoint)
{
	Sticks::limitStickUnitLengthXY(stick_xy);
	_man_input_filter.setParameters(dt, _param_mc_man_tilt_tau.get());
	// Filtered before the rotation, so the filter state stays in the stick frame and a heading
	// change takes effect undelayed.
	stick_xy = _man_input_filter.update(stick_xy);
	Sticks::rotateIntoHeadingFrameXY(stick_xy, yaw, yaw_setpoint);
	return stick_xy * (tanf(math::radians(_param_mpc_man_tilt_max.get())) * GRAVITY);
}
