/*
 * Plans and plays back a velocity change on one axis. updateDurations snapshots the state, picks
 * the sign of the first jerk and solves for T1, T2 and T3. updateTraj then accumulates elapsed
 * time and evaluates the phases from that snapshot, not from the previous step.
 * timeSynchronization re-solves the shorter of several planned axes, so it belongs between those
 * two calls.
 */
#include "VelocitySmoothing.hpp"

#include <mathlib/math/Limits.hpp>

#include <float.h>
#include <math.h>

VelocitySmoothing::VelocitySmoothing(float initial_accel, float initial_vel, float initial_pos)
{
	reset(initial_accel, initial_vel, initial_pos);
}

// Durations, direction and elapsed time keep their old values, so updateDurations has to run
// before the next updateTraj.
void VelocitySmoothing::reset(float accel, float vel, float pos)
{
	_state = Trajectory{0.f, accel, vel, pos};
	_state_init = _state;
}

// j_max is signed, so either limit can be hit. With a0 = 2, j_max = 8, T1 = 0.3 and a_max = 3 the
// peak would be 4.4, so T1 becomes (3 - 2) / 8 = 0.125.
float VelocitySmoothing::saturateT1ForAccel(float a0, float j_max, float T1, float a_max)
{
	const float accel_T1 = a0 + j_max * T1;

	if (accel_T1 > a_max) {
		return (a_max - a0) / j_max;

	} else if (accel_T1 < -a_max) {
		return (-a_max - a0) / j_max;
	}

	return T1;
}

float VelocitySmoothing::computeT1(float a0, float v3, float j_max, float a_max) const
{
	// Solves for T1 as if T2 were zero and the acceleration ended at zero. If saturation then
	// shortens T1, computeT2 makes up the missing velocity.
	const float delta = 2.f * a0 * a0 + 4.f * j_max * v3;

	if (delta < 0.f) {
		return 0.f;
	}

	const float sqrt_delta = sqrtf(delta);
	const float candidates[2] = {(-a0 + 0.5f * sqrt_delta) / j_max, (-a0 - 0.5f * sqrt_delta) / j_max};
	float T1 = 0.f;

	for (float candidate : candidates) {
		const float T3 = a0 / j_max + candidate;

		if ((candidate >= 0.f) && (T3 >= 0.f)) {
			T1 = candidate;
			break;
		}
	}

	// A start already beyond the limit yields a negative time, hence the floor at zero.
	return math::max(saturateT1ForAccel(a0, j_max, T1, a_max), 0.f);
}

float VelocitySmoothing::computeT1(float T123, float a0, float v3, float j_max, float a_max) const
{
	// Here T2 is replaced by T123 - T1 - T3. From rest, gaining 1 m/s in 1 s at jerk 10 gives
	// delta = 60 and roots 0.113 and 0.887; only the first leaves room for an equal T3.
	const float a = -j_max;
	const float b = j_max * T123 - a0;
	const float delta = T123 * T123 * j_max * j_max + 2.f * T123 * a0 * j_max - a0 * a0 - 4.f * j_max * v3;

	if (delta < 0.f) {
		return 0.f;
	}

	const float sqrt_delta = sqrtf(delta);
	const float denominator_inv = 1.f / (2.f * a);
	const float T1_plus = math::max((-b + sqrt_delta) * denominator_inv, 0.f);
	const float T1_minus = math::max((-b - sqrt_delta) * denominator_inv, 0.f);
	const float candidates[2] = {T1_plus, T1_minus};
	float T1 = 0.f;

	for (float candidate : candidates) {
		const float T3 = a0 / j_max + candidate;

		if ((T3 >= 0.f) && (candidate + T3 <= T123)) {
			T1 = candidate;
			break;
		}
	}

	return saturateT1ForAccel(a0, j_max, T1, a_max);
}

float VelocitySmoothing::computeT3(float T1, float a0, float j_max)
{
	return math::max(a0 / j_max + T1, 0.f);
}

float VelocitySmoothing::computeT2(float T1, float T3, float a0, float v3, float j_max) const
{
	// Acceleration held during T2; at zero it could not change the velocity, so T2 stays zero.
	const float den = a0 + j_max * T1;
	float T2 = 0.f;

	if (fabsf(den) > FLT_EPSILON) {
		T2 = (v3 - a0 * T1 - 0.5f * j_max * T1 * T1 - j_max * T1 * T3 - a0 * T3 + 0.5f * j_max * T3 * T3) / den;
	}

	return math::max(T2, 0.f);
}

float VelocitySmoothing::computeVelAtZeroAcc() const
{
	float vel_zero_acc = _state.v;

	if (fabsf(_state.a) > FLT_EPSILON) {
		const float j_zero_acc = -math::sign(_state.a) * _max_jerk;
		const float t_zero_acc = -_state.a / j_zero_acc;
		vel_zero_acc = _state.v + _state.a * t_zero_acc + 0.5f * j_zero_acc * t_zero_acc * t_zero_acc;
	}

	return vel_zero_acc;
}

int VelocitySmoothing::computeDirection() const
{
	// Compares with the velocity left once the present acceleration has been ramped out. At v = 0,
	// a = 3 and jerk 8 that is 0.56, so a target of 0.2 needs direction -1 although it lies above
	// v.
	const float delta = _vel_sp - computeVelAtZeroAcc();
	int direction = math::sign(delta);

	if (direction == 0) {
		// The target is reached as the acceleration ends: keep its direction.
		direction = math::sign(_state.a);
	}

	return direction;
}

void VelocitySmoothing::updateDurations(float vel_setpoint)
{
	_vel_sp = math::constrain(vel_setpoint, -_max_vel, _max_vel);
	_local_time = 0.f;
	// Snapshot and zeroed clock belong together: updateTraj measures _local_time from _state_init.
	_state_init = _state;
	_direction = computeDirection();

	if (_direction == 0) {
		_T1 = _T2 = _T3 = 0.f;
		return;
	}

	const float jerk_max_T1 = static_cast<float>(_direction) * _max_jerk;
	const float delta_v = _vel_sp - _state.v;
	_T1 = computeT1(_state.a, delta_v, jerk_max_T1, _max_accel);
	_T3 = computeT3(_T1, _state.a, jerk_max_T1);
	_T2 = computeT2(_T1, _T3, _state.a, delta_v, jerk_max_T1);
}

// Relies on the target and direction of the last updateDurations and restarts neither clock nor
// snapshot, so call it before updateTraj moves the state.
void VelocitySmoothing::updateDurationsGivenTotalTime(float t_total)
{
	if (_direction == 0) {
		// Nothing to change: there is no profile to stretch.
		_T1 = _T2 = _T3 = 0.f;
		return;
	}

	const float jerk_max_T1 = static_cast<float>(_direction) * _max_jerk;
	const float delta_v = _vel_sp - _state.v;
	_T1 = computeT1(t_total, _state.a, delta_v, jerk_max_T1, _max_accel);
	_T3 = computeT3(_T1, _state.a, jerk_max_T1);
	_T2 = math::max(t_total - _T1 - _T3, 0.f);
}

Trajectory VelocitySmoothing::evaluatePoly(float j, float a0, float v0, float x0, float t, int d)
{
	const float jt = static_cast<float>(d) * j;
	Trajectory traj;
	traj.j = jt;
	traj.a = a0 + jt * t;
	traj.v = v0 + a0 * t + 0.5f * jt * t * t;
	traj.x = x0 + v0 * t + 0.5f * a0 * t * t + (1.f / 6.f) * jt * t * t * t;
	return traj;
}

void VelocitySmoothing::updateTraj(float dt, float time_stretch)
{
	_local_time += dt * time_stretch;
	const float t_remain = _local_time;

	const float t1 = math::min(t_remain, _T1);
	_state = evaluatePoly(_max_jerk, _state_init.a, _state_init.v, _state_init.x, t1, _direction);
	float rest = t_remain - t1;

	if (rest > 0.f) {
		const float t2 = math::min(rest, _T2);
		_state = evaluatePoly(0.f, _state.a, _state.v, _state.x, t2, 0);
		rest -= t2;
	}

	if (rest > 0.f) {
		const float t3 = math::min(rest, _T3);
		_state = evaluatePoly(_max_jerk, _state.a, _state.v, _state.x, t3, -_direction);
		rest -= t3;
	}

	if (rest > 0.f) {
		// Past the end the velocity is held, and acceleration is set to exactly zero to drop
		// rounding residue.
		_state = evaluatePoly(0.f, 0.f, _state.v, _state.x, rest, 0);
	}
}

void VelocitySmoothing::timeSynchronization(VelocitySmoothing *traj, int n_traj)
{
	float desired_time = 0.f;
	int longest = 0;

	for (int i = 0; i < n_traj; i++) {
		const float total = traj[i].getTotalTime();

		if (total > desired_time) {
			desired_time = total;
			longest = i;
		}
	}

	if (desired_time > FLT_EPSILON) {
		for (int i = 0; i < n_traj; i++) {
			if ((i != longest) && (traj[i].getTotalTime() < desired_time)) {
				traj[i].updateDurationsGivenTotalTime(desired_time);
			}
		}
	}
}
