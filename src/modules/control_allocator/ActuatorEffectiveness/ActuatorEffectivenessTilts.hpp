#pragma once

// Tilt servos that turn rotors (CA_SV_TL%u_*): one servo column each, with
// a yaw and pitch torque sign taken from the rotors they tilt.

#include "ActuatorEffectiveness.hpp"
#include "ActuatorEffectivenessRotors.hpp"

#include <parameters/module_params.h>

class ActuatorEffectivenessTilts : public ModuleParams, public ActuatorEffectiveness
{
public:
	static constexpr int MAX_COUNT = 4;

	enum class Control : int32_t {
		None = 0,
		Yaw = 1,
		Pitch = 2,
		YawAndPitch = 3,
	};

	enum class TiltDirection : int32_t {
		TowardsFront = 0,
		TowardsRight = 90,
	};

	struct Params {
		Control control;
		float min_angle; // rad
		float max_angle; // rad
		float tilt_direction; // degrees
	};

	explicit ActuatorEffectivenessTilts(ModuleParams *parent);

	bool getEffectivenessMatrix(Configuration &configuration, EffectivenessUpdateReason external_update) override;

	const char *name() const override { return "Tilts"; }

	// Appends one servo per tilt with its torque column.
	bool addActuators(Configuration &configuration);

	int count() const { return _count; }
	const Params &config(int idx) const { return _params[idx]; }

	bool hasYawControl() const;

	// Sets each tilt's yaw (and unless disabled, pitch) torque sign from the
	// position of the rotors it tilts.
	void updateTorqueSign(const ActuatorEffectivenessRotors::Geometry &geometry, bool disable_pitch = false);

protected:
	void updateParamsImpl() override;

private:
	Params _params[MAX_COUNT] {};
	int _count{0};
	matrix::Vector3f _torque[MAX_COUNT] {};
};
