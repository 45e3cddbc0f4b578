/*
 * Builds the setpoint from columns of the normalized mix, then shifts it along one column at a
 * time to pull actuators back into range. Shifting along a column changes mainly that axis, so the
 * order of the calls decides which demand gives way first. Every mode starts from mixAxes(); the
 * two that leave yaw out there add it last through mixYaw().
 */
#include "ControlAllocationSequentialDesaturation.hpp"

#include <math.h>

namespace
{
// Actuators with a smaller share of an axis do not steer its desaturation.
constexpr float MIN_DESATURATION_SHARE = 0.2f;
// Yaw may push motors this far above their range before thrust is lowered.
constexpr float YAW_HEADROOM = 0.15f;
}

ControlAllocation::ActuatorVector ControlAllocationSequentialDesaturation::mixColumn(int axis) const
{
	ActuatorVector column;

	for (int i = 0; i < _num_actuators; i++) {
		column(i) = _mix(i, axis);
	}

	return column;
}

void ControlAllocationSequentialDesaturation::allocate()
{
	updatePseudoInverse();
	_prev_actuator_sp = _actuator_sp;

	// Any value other than 1 or 2 selects mixing without air mode.
	switch (_param_mc_airmode.get()) {
	case 1:
		mixAirmodeRP();
		break;

	case 2:
		mixAirmodeRPY();
		break;

	default:
		mixAirmodeDisabled();
		break;
	}
}

float ControlAllocationSequentialDesaturation::computeDesaturationGain(const ActuatorVector &desaturation_vector,
		const ActuatorVector &actuator_sp) const
{
	float k_min = 0.f;
	float k_max = 0.f;

	for (int i = 0; i < _num_actuators; i++) {
		// Skipping small shares also prevents division by zero and keeps the gain within five
		// times the range violation.
		if (fabsf(desaturation_vector(i)) < MIN_DESATURATION_SHARE) {
			continue;
		}

		if (actuator_sp(i) < _actuator_min(i)) {
			const float k = (_actuator_min(i) - actuator_sp(i)) / desaturation_vector(i);
			k_min = fminf(k_min, k);
			k_max = fmaxf(k_max, k);
		}

		if (actuator_sp(i) > _actuator_max(i)) {
			const float k = (_actuator_max(i) - actuator_sp(i)) / desaturation_vector(i);
			k_min = fminf(k_min, k);
			k_max = fmaxf(k_max, k);
		}
	}

	// With violations on one side only, one term is zero and the other clears the worst of them:
	// at 1.2 with maximum 1 and share -1, k is 0.2. With opposing violations the two gains partly
	// cancel.
	return k_min + k_max;
}

void ControlAllocationSequentialDesaturation::desaturateActuators(ActuatorVector &actuator_sp,
		const ActuatorVector &desaturation_vector, bool increase_only) const
{
	float gain = computeDesaturationGain(desaturation_vector, actuator_sp);

	// Thrust entries are negative for lifting rotors: a negative gain on the
	// thrust column would raise thrust.
	if (increase_only && gain < 0.f) {
		return;
	}

	actuator_sp += gain * desaturation_vector;

	// A second pass at half gain centres what saturation remains.
	gain = 0.5f * computeDesaturationGain(desaturation_vector, actuator_sp);
	// For setpoints 1.2 and -0.1, range 0 to 1 and shares of -1, the first gain of 0.1 gives 1.1
	// and -0.2; the second of -0.05 gives 1.15 and -0.15, equally far out on both sides.
	actuator_sp += gain * desaturation_vector;
}

void ControlAllocationSequentialDesaturation::mixAxes(bool with_yaw)
{
	const matrix::Vector<float, NUM_AXES> delta = _control_sp - _control_trim;
	_actuator_sp = _actuator_trim;

	for (int axis = 0; axis < NUM_AXES; axis++) {
		if (with_yaw || axis != ControlAxis::YAW) {
			_actuator_sp += mixColumn(axis) * delta(axis);
		}
	}
}

void ControlAllocationSequentialDesaturation::mixYaw()
{
	const ActuatorVector yaw = mixColumn(ControlAxis::YAW);
	_actuator_sp += yaw * (_control_sp(ControlAxis::YAW) - _control_trim(ControlAxis::YAW));

	// Room above the range for yaw, taken back by lowering thrust below.
	const ActuatorVector max_prev = _actuator_max;
	// computeDesaturationGain() reads the member limits, so the maximum is raised in place and
	// must be restored before the thrust step. A range of 0 to 1 becomes 0 to 1.15.
	_actuator_max += (_actuator_max - _actuator_min) * YAW_HEADROOM;
	desaturateActuators(_actuator_sp, yaw);
	_actuator_max = max_prev;

	desaturateActuators(_actuator_sp, mixColumn(ControlAxis::THRUST_Z), true);
}

void ControlAllocationSequentialDesaturation::mixAirmodeDisabled()
{
	mixAxes(false);

	desaturateActuators(_actuator_sp, mixColumn(ControlAxis::THRUST_Z), true);
	// What lowering thrust could not resolve, such as motors below their minimum, is taken out of
	// roll and then pitch.
	desaturateActuators(_actuator_sp, mixColumn(ControlAxis::ROLL));
	desaturateActuators(_actuator_sp, mixColumn(ControlAxis::PITCH));

	mixYaw();
}

void ControlAllocationSequentialDesaturation::mixAirmodeRP()
{
	mixAxes(false);

	// Thrust may move either way here, and roll and pitch are not reduced afterwards.
	desaturateActuators(_actuator_sp, mixColumn(ControlAxis::THRUST_Z));

	mixYaw();
}

void ControlAllocationSequentialDesaturation::mixAirmodeRPY()
{
	// Yaw is mixed in before the thrust step, so thrust also makes room for it; only the
	// saturation left after that reduces yaw.
	mixAxes(true);

	desaturateActuators(_actuator_sp, mixColumn(ControlAxis::THRUST_Z));
	desaturateActuators(_actuator_sp, mixColumn(ControlAxis::YAW));
}
