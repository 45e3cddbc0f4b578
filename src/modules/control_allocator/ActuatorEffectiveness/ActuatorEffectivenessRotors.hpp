#pragma once

// Rotor geometry from the CA_ROTOR%u_* parameters and the torque and thrust
// columns each rotor gives: thrust along the rotor axis, torque from the
// thrust's lever arm plus the propeller's drag moment.

#include "ActuatorEffectiveness.hpp"

#include <parameters/module_params.h>

class ActuatorEffectivenessTilts;

class ActuatorEffectivenessRotors : public ModuleParams, public ActuatorEffectiveness
{
public:
	static constexpr int NUM_ROTORS_MAX = 12;

	enum class AxisConfiguration {
		Configurable = 0, // axis from CA_ROTOR%u_AX/AY/AZ
		FixedForward = 1, // (1, 0, 0)
		FixedUpwards = 2, // (0, 0, -1)
	};

	struct RotorGeometry {
		matrix::Vector3f position;
		matrix::Vector3f axis;
		float thrust_coef;
		float moment_ratio;
		int tilt_index;
	};

	struct Geometry {
		RotorGeometry rotors[NUM_ROTORS_MAX];
		int num_rotors{0};
		bool propeller_torque_disabled{false};
		bool yaw_by_differential_thrust_disabled{false};
		bool propeller_torque_disabled_non_upwards{false};
		bool three_dimensional_thrust_disabled{false};
	};

	ActuatorEffectivenessRotors(ModuleParams *parent, AxisConfiguration axis_config = AxisConfiguration::Configurable,
				    bool tilt_support = false);

	void getDesiredAllocationMethod(AllocationMethod allocation_method_out[MAX_NUM_MATRICES]) const override
	{
		allocation_method_out[0] = AllocationMethod::SEQUENTIAL_DESATURATION;
	}

	void getNormalizeRPY(bool normalize[MAX_NUM_MATRICES]) const override { normalize[0] = true; }

	bool getEffectivenessMatrix(Configuration &configuration, EffectivenessUpdateReason external_update) override;

	const char *name() const override { return "Rotors"; }

	// Writes the rotor columns from `actuator_start_index` on; the number of
	// rotors walked (each takes a column, zero for a degenerate rotor).
	static int computeEffectivenessMatrix(const Geometry &geometry, EffectivenessMatrix &effectiveness,
					      int actuator_start_index = 0);

	// Appends the rotors as motors to the selected matrix; false if servos
	// were added before.
	bool addActuators(Configuration &configuration);

	// Points each tilted rotor's axis by its tilt servo's angle for the
	// collective tilt control c in [-1, 1]; the mask of untilted rotors.
	uint32_t updateAxisFromTilts(const ActuatorEffectivenessTilts &tilts, float collective_tilt_control);

	static matrix::Vector3f tiltedAxis(float tilt_angle, float tilt_direction);

	static bool isUpwards(const matrix::Vector3f &axis);

	uint32_t getMotors() const;
	uint32_t getUpwardsMotors() const;
	uint32_t getForwardsMotors() const;

	void enablePropellerTorque(bool enable) { _geometry.propeller_torque_disabled = !enable; }
	void enableYawByDifferentialThrust(bool enable) { _geometry.yaw_by_differential_thrust_disabled = !enable; }
	void enablePropellerTorqueNonUpwards(bool enable) { _geometry.propeller_torque_disabled_non_upwards = !enable; }
	void enableThreeDimensionalThrust(bool enable) { _geometry.three_dimensional_thrust_disabled = !enable; }

	const Geometry &geometry() const { return _geometry; }

protected:
	void updateParamsImpl() override;

private:
	const AxisConfiguration _axis_config;
	const bool _tilt_support;
	Geometry _geometry{};
};
