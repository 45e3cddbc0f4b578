#pragma once

// The common part of the allocation methods: the effectiveness matrix, the
// actuator limits, trims and slew times, and the setpoints of one matrix.

#include <matrix/math.hpp>

#include <stdint.h>

class ControlAllocation
{
public:
	ControlAllocation();
	virtual ~ControlAllocation() = default;

	static constexpr uint8_t NUM_ACTUATORS = 16;
	static constexpr uint8_t NUM_AXES = 6;

	using ActuatorVector = matrix::Vector<float, NUM_ACTUATORS>;

	enum ControlAxis { ROLL = 0, PITCH, YAW, THRUST_X, THRUST_Y, THRUST_Z };

	// Computes the actuator setpoint of the current control setpoint.
	virtual void allocate() = 0;

	virtual void setEffectivenessMatrix(const matrix::Matrix<float, NUM_AXES, NUM_ACTUATORS> &effectiveness,
					    const ActuatorVector &actuator_trim, const ActuatorVector &linearization_point,
					    int num_actuators, bool update_normalization_scale);

	virtual void updateParameters() {}

	const matrix::Matrix<float, NUM_AXES, NUM_ACTUATORS> &getEffectivenessMatrix() const { return _effectiveness; }

	void setControlSetpoint(const matrix::Vector<float, NUM_AXES> &control) { _control_sp = control; }
	const matrix::Vector<float, NUM_AXES> &getControlSetpoint() const { return _control_sp; }

	// The control the current actuator setpoint produces, without the trim's.
	matrix::Vector<float, NUM_AXES> getAllocatedControl() const;

	void setActuatorSetpoint(const ActuatorVector &actuator_sp);
	const ActuatorVector &getActuatorSetpoint() const { return _actuator_sp; }

	void setActuatorMin(const ActuatorVector &actuator_min) { _actuator_min = actuator_min; }
	const ActuatorVector &getActuatorMin() const { return _actuator_min; }

	void setActuatorMax(const ActuatorVector &actuator_max) { _actuator_max = actuator_max; }
	const ActuatorVector &getActuatorMax() const { return _actuator_max; }

	void setSlewRateLimit(const ActuatorVector &slew_rate_limit) { _actuator_slew_rate_limit = slew_rate_limit; }
	const ActuatorVector &getSlewRateLimit() const { return _actuator_slew_rate_limit; }

	const ActuatorVector &getActuatorTrim() const { return _actuator_trim; }
	const matrix::Vector<float, NUM_AXES> &getControlTrim() const { return _control_trim; }
	const matrix::Vector<float, NUM_AXES> &getControlAllocationScale() const { return _control_allocation_scale; }

	void setNormalizeRPY(bool normalize_rpy) { _normalize_rpy = normalize_rpy; }
	void setHadActuatorFailure(bool failure) { _had_actuator_failure = failure; }

	int numConfiguredActuators() const { return _num_actuators; }

	// Limits the configured actuators to their range (to the trim when the
	// range is empty); the entries beyond them stay as they are.
	void clipActuatorSetpoint(ActuatorVector &actuator) const;

	// Limits each configured actuator's change since the previous
	// allocation to its range over its slew time.
	void applySlewRateLimit(float dt);

protected:
	matrix::Matrix<float, NUM_AXES, NUM_ACTUATORS> _effectiveness;
	matrix::Vector<float, NUM_AXES> _control_allocation_scale;
	ActuatorVector _actuator_trim;
	ActuatorVector _actuator_min;
	ActuatorVector _actuator_max;
	ActuatorVector _actuator_slew_rate_limit;
	ActuatorVector _prev_actuator_sp;
	ActuatorVector _actuator_sp;
	matrix::Vector<float, NUM_AXES> _control_sp;
	matrix::Vector<float, NUM_AXES> _control_trim;
	int _num_actuators{0};
	bool _normalize_rpy{false};
	bool _had_actuator_failure{false};
};
