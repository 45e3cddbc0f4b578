/*
 * Reads the pilot's sticks into raw and shaped vectors and keeps their availability as state
 * between messages. A new message decides availability afresh; without one, only a reported signal
 * loss withdraws it. The static helpers change the caller's vector in place and use no members.
 */
#include "Sticks.hpp"

#include <mathlib/math/Functions.hpp>

#include <math.h>

using matrix::Vector2f;

Sticks::Sticks(ModuleParams *parent) : ModuleParams(parent) {}

bool Sticks::checkAndUpdateStickInputs()
{
	manual_control_setpoint_s manual{};

	if (_manual_control_setpoint_sub.update(&manual)) {
		_positions(0) = manual.pitch;
		_positions(1) = manual.roll;
		_positions(2) = -manual.throttle;
		_positions(3) = manual.yaw;

		const float dz = _param_mpc_hold_dz.get();
		_positions_expo(0) = math::expo_deadzone(_positions(0), _param_mpc_xy_man_expo.get(), dz);
		_positions_expo(1) = math::expo_deadzone(_positions(1), _param_mpc_xy_man_expo.get(), dz);
		_positions_expo(2) = math::expo_deadzone(_positions(2), _param_mpc_z_man_expo.get(), dz);
		_positions_expo(3) = math::expo_deadzone(_positions(3), _param_mpc_yaw_expo.get(), dz);

		_input_available = manual.valid && _positions.isAllFinite();

	} else {
		failsafe_flags_s failsafe_flags{};

		// A cleared loss flag does not restore the input; that takes a valid stick message.
		if (_failsafe_flags_sub.update(&failsafe_flags) && failsafe_flags.manual_control_signal_lost) {
			_input_available = false;
		}
	}

	if (!_input_available) {
		_positions.setZero();
		_positions_expo.setZero();
	}

	return _input_available;
}

void Sticks::limitStickUnitLengthXY(Vector2f &v)
{
	const float length = v.norm();

	if (length > 1.f) {
		v = v / length;
	}
}

void Sticks::rotateIntoHeadingFrameXY(Vector2f &v, float yaw, float yaw_setpoint)
{
	const float angle = isfinite(yaw_setpoint) ? yaw_setpoint : yaw;
	const float c = cosf(angle);
	const float s = sinf(angle);
	// With an angle of pi/2, forward (1, 0) becomes (0, 1), which is east.
	v = Vector2f(c * v(0) - s * v(1), s * v(0) + c * v(1));
}
