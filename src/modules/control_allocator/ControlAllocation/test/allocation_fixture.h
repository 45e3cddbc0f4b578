#pragma once

// Effectiveness matrices of rotors on a ring, for the allocation tests and
// the benchmark: n rotors evenly spaced at radius r, spinning alternately,
// thrust 6.5 per unit command upwards and drag moment 0.05.

#include <ControlAllocation.hpp>

#include <math.h>

inline matrix::Matrix<float, ControlAllocation::NUM_AXES, ControlAllocation::NUM_ACTUATORS>
ring_effectiveness(int n, float first_arm_deg = 45.f, float r = 0.25f)
{
	matrix::Matrix<float, ControlAllocation::NUM_AXES, ControlAllocation::NUM_ACTUATORS> e;
	const float ct = 6.5f;
	const float km = 0.05f;

	for (int i = 0; i < n; ++i) {
		const float a = (first_arm_deg + 360.f * (float)i / (float)n) * (float)M_PI / 180.f;
		const float x = r * cosf(a);
		const float y = r * sinf(a);
		const float spin = (i % 2 == 0) ? 1.f : -1.f;
		// Thrust (0, 0, -ct) at (x, y, 0): torque = p x F plus the drag moment.
		e(0, i) = -y * ct;
		e(1, i) = x * ct;
		e(2, i) = spin * km * ct;
		e(5, i) = -ct;
	}

	return e;
}
