/*
 * Filters the yaw stick into a rate and derives the heading hold from it; the caller's
 * yaw_setpoint carries the lock between cycles.
 */
#include "StickYaw.hpp"

#include <mathlib/math/Limits.hpp>

#include <float.h>
#include <math.h>

StickYaw::StickYaw(ModuleParams *parent) : ModuleParams(parent) {}

void StickYaw::generateYawSetpoint(float &yawspeed_setpoint, float &yaw_setpoint, float stick_yaw, float yaw,
				   bool is_yaw_good_for_control, float deltatime)
{
	_yawspeed_filter.setParameters(deltatime, _param_mpc_man_y_tau.get());
	yawspeed_setpoint = _yawspeed_filter.update(stick_yaw * math::radians(_param_mpc_man_y_max.get()));
	yaw_setpoint = updateYawLock(yaw, yawspeed_setpoint, yaw_setpoint, is_yaw_good_for_control);
}

float StickYaw::updateYawLock(float yaw, float yawspeed_setpoint, float yaw_setpoint, bool is_yaw_good_for_control)
{
	// Tests the filtered rate, so the heading locks after the rate has decayed, not at stick
	// release.
	if ((fabsf(yawspeed_setpoint) > FLT_EPSILON) || !is_yaw_good_for_control) {
		return NAN;
	}

	return isfinite(yaw_setpoint) ? yaw_setpoint : yaw;
}
