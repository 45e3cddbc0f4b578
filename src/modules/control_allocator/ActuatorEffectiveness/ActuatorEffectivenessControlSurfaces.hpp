#pragma once

// Control surfaces (CA_SV_CS%u_*): one servo column each with its torque,
// its trim, and the flap and spoiler offsets added every cycle.

#include "ActuatorEffectiveness.hpp"

#include <parameters/module_params.h>

class ActuatorEffectivenessControlSurfaces : public ModuleParams, public ActuatorEffectiveness
{
public:
	static constexpr int MAX_COUNT = 8;

	enum class Type : int32_t {
		LeftAileron = 1,
		RightAileron = 2,
		Elevator = 3,
		Rudder = 4,
		LeftElevon = 5,
		RightElevon = 6,
		LeftVTail = 7,
		RightVTail = 8,
		LeftFlap = 9,
		RightFlap = 10,
		Airbrake = 11,
		Custom = 12,
		LeftATail = 13,
		RightATail = 14,
		SingleChannelAileron = 15,
		SteeringWheel = 16,
		LeftSpoiler = 17,
		RightSpoiler = 18,
	};

	struct Params {
		Type type;
		matrix::Vector3f torque;
		float trim;
		float scale_flap;
		float scale_spoiler;
	};

	explicit ActuatorEffectivenessControlSurfaces(ModuleParams *parent);

	bool getEffectivenessMatrix(Configuration &configuration, EffectivenessUpdateReason external_update) override;

	const char *name() const override { return "Control Surfaces"; }

	bool addActuators(Configuration &configuration);

	int count() const { return _count; }
	const Params &config(int idx) const { return _params[idx]; }

	// Moves the slewed flap (spoiler) value towards the setpoint in [0, 1]
	// and adds its share to each surface from `first_actuator_idx` on.
	void applyFlaps(float flaps_control, int first_actuator_idx, float dt, ActuatorVector &actuator_sp);
	void applySpoilers(float spoilers_control, int first_actuator_idx, float dt, ActuatorVector &actuator_sp);

protected:
	void updateParamsImpl() override;

private:
	// A value that follows its setpoint at most `rate` per second.
	struct Slewed {
		float value{0.f};
		float update(float setpoint, float dt);
	};

	Params _params[MAX_COUNT] {};
	int _count{0};
	Slewed _flaps_setpoint_with_slewrate;
	Slewed _spoilers_setpoint_with_slewrate;
};
