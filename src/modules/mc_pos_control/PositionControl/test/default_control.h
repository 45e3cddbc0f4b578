/*
 * Readies a controller for its first update, as its limits and hover thrust start at zero.
 */
#pragma once

// The control law with the module's default gains and limits.

#include <PositionControl.hpp>

#include <cmath>

inline void set_default_gains_and_limits(PositionControl &control)
{
	control.setPositionGains(matrix::Vector3f(0.95f, 0.95f, 1.f));
	control.setVelocityGains(matrix::Vector3f(1.8f, 1.8f, 4.f), matrix::Vector3f(0.4f, 0.4f, 2.f),
				 matrix::Vector3f(0.2f, 0.2f, 0.f));
	control.setVelocityLimits(12.f, 3.f, 1.5f);
	control.setThrustLimits(0.12f, 1.f);
	// With horizontal demand of 0.3 or more, full climb leaves sqrt(1 - 0.09) = 0.954 for z.
	control.setHorizontalThrustMargin(0.3f);
	control.setTiltLimit(static_cast<float>(45. * M_PI / 180.));
	control.setHoverThrust(0.5f);
}
