#pragma once

// The common interface of the actuator effectiveness models: how each
// actuator changes the body torque (roll, pitch, yaw) and the body thrust
// (x, y, z), as one or two 6 x 16 matrices, plus the per-cycle adjustments a
// model makes to the allocated actuator setpoints.

#include <matrix/math.hpp>
#include <uORB/topics/control_allocator_status.h>

#include <stdint.h>

enum class AllocationMethod {
	NONE = -1,
	PSEUDO_INVERSE = 0,
	SEQUENTIAL_DESATURATION = 1,
	AUTO = 2,
};

enum class ActuatorType {
	MOTORS = 0,
	SERVOS = 1,

	COUNT = 2
};

enum class EffectivenessUpdateReason {
	NO_EXTERNAL_UPDATE = 0,
	CONFIGURATION_UPDATE = 1,
	MOTOR_ACTIVATION_UPDATE = 2,
};

class ActuatorEffectiveness
{
public:
	ActuatorEffectiveness() = default;
	virtual ~ActuatorEffectiveness() = default;

	static constexpr int NUM_ACTUATORS = 16;
	static constexpr int NUM_AXES = 6;
	static constexpr int MAX_NUM_MATRICES = 2;

	enum ControlAxis { ROLL = 0, PITCH, YAW, THRUST_X, THRUST_Y, THRUST_Z };

	enum class FlightPhase {
		HOVER_FLIGHT = 0,
		FORWARD_FLIGHT = 1,
		TRANSITION_HF_TO_FF = 2,
		TRANSITION_FF_TO_HF = 3
	};

	using EffectivenessMatrix = matrix::Matrix<float, NUM_AXES, NUM_ACTUATORS>;
	using ActuatorVector = matrix::Vector<float, NUM_ACTUATORS>;

	// What a model hands to the allocator: the matrices, the actuators in
	// adding order (motors first, then servos) with the matrix of each, and
	// the per-column trims.
	struct Configuration {
		// Adds one actuator column to the selected matrix; the column index,
		// or -1 when the matrix is full or a motor comes after a servo.
		int addActuator(ActuatorType type, const matrix::Vector3f &torque, const matrix::Vector3f &thrust);

		// Books `count` columns already written into the selected matrix.
		void actuatorsAdded(ActuatorType type, int count);

		int totalNumActuators() const { return num_actuators_matrix[0] + num_actuators_matrix[1]; }

		EffectivenessMatrix effectiveness_matrices[MAX_NUM_MATRICES];
		int num_actuators_matrix[MAX_NUM_MATRICES] {};
		ActuatorVector trim[MAX_NUM_MATRICES];
		ActuatorVector linearization_point[MAX_NUM_MATRICES];
		int selected_matrix{0};
		uint8_t matrix_selection_indexes[NUM_ACTUATORS * 2] {};
		int num_actuators[(int)ActuatorType::COUNT] {};
	};

	virtual void setFlightPhase(const FlightPhase &flight_phase) { _flight_phase = flight_phase; }

	virtual int numMatrices() const { return 1; }

	virtual void getDesiredAllocationMethod(AllocationMethod allocation_method_out[MAX_NUM_MATRICES]) const
	{
		for (int i = 0; i < MAX_NUM_MATRICES; ++i) {
			allocation_method_out[i] = AllocationMethod::PSEUDO_INVERSE;
		}
	}

	virtual void getNormalizeRPY(bool normalize[MAX_NUM_MATRICES]) const
	{
		for (int i = 0; i < MAX_NUM_MATRICES; ++i) {
			normalize[i] = false;
		}
	}

	// Fills the configuration; false when nothing changed (the allocator
	// then keeps its matrices).
	virtual bool getEffectivenessMatrix(Configuration &configuration, EffectivenessUpdateReason external_update)
	{
		(void)configuration;
		(void)external_update;
		return false;
	}

	virtual const char *name() const = 0;

	virtual void allocateAuxilaryControls(const float dt, int matrix_index, ActuatorVector &actuator_sp)
	{
		(void)dt;
		(void)matrix_index;
		(void)actuator_sp;
	}

	virtual void updateSetpoint(const matrix::Vector<float, NUM_AXES> &control_sp, int matrix_index,
				    ActuatorVector &actuator_sp, const ActuatorVector &actuator_min, const ActuatorVector &actuator_max)
	{
		(void)control_sp;
		(void)matrix_index;
		(void)actuator_sp;
		(void)actuator_min;
		(void)actuator_max;
	}

	virtual uint32_t getStoppedMotors() const { return _stopped_motors_mask; }

	virtual void getUnallocatedControl(int matrix_index, control_allocator_status_s &status)
	{
		(void)matrix_index;
		(void)status;
	}

	// Marks the masked actuators whose setpoint is (near) zero as stopped.
	void stopMaskedMotorsWithZeroThrust(uint32_t stoppable_motors_mask, ActuatorVector &actuator_sp);

protected:
	FlightPhase _flight_phase{FlightPhase::HOVER_FLIGHT};
	uint32_t _stopped_motors_mask{0};
};

// A model whose motors in `_stoppable_motors_mask` stop while their
// setpoint is (near) zero.
class ActuatorEffectivenessStoppableMotors : public ActuatorEffectiveness
{
public:
	void updateSetpoint(const matrix::Vector<float, NUM_AXES> &control_sp, int matrix_index,
			    ActuatorVector &actuator_sp, const ActuatorVector &actuator_min,
			    const ActuatorVector &actuator_max) override
	{
		(void)control_sp;
		(void)matrix_index;
		(void)actuator_min;
		(void)actuator_max;
		stopMaskedMotorsWithZeroThrust(_stoppable_motors_mask, actuator_sp);
	}

protected:
	uint32_t _stoppable_motors_mask{0};
};

// Reads a count parameter, limited to [0, max] with a warning when above;
// false (count unchanged) when it cannot be read.
bool param_get_count(const char *name, int max, int *count);

// Reads the parameter named by `format` with `index` filled in; false when
// it does not exist or cannot be read (val is left unchanged then).
bool param_get_indexed(const char *format, unsigned index, float *val);
bool param_get_indexed(const char *format, unsigned index, int32_t *val);
