/*
 * Turns the control surface parameters into servo columns and, each cycle, into flap and spoiler
 * offsets. updateParamsImpl() fills _params, addActuators() passes torque and trim from there to
 * the configuration, and applyFlaps() and applySpoilers() later add scaled offsets to the
 * allocated setpoints. Surface i sits at first_actuator_idx + i, so the caller has to pass the
 * index its first surface was given.
 */
#include "ActuatorEffectivenessControlSurfaces.hpp"

#include <parameters/param.h>
#include <tav_platform_common/log.h>


using matrix::Vector3f;

namespace
{
constexpr float FLAP_SPOILER_SLEW_RATE = 0.5f; // full range in 2 s
}

ActuatorEffectivenessControlSurfaces::ActuatorEffectivenessControlSurfaces(ModuleParams *parent) :
	ModuleParams(parent)
{
	updateParamsImpl();
}

void ActuatorEffectivenessControlSurfaces::updateParamsImpl()
{
	if (!param_get_count("CA_SV_CS_COUNT", MAX_COUNT, &_count)) {
		return;
	}

	for (int i = 0; i < _count; ++i) {
		Params &p = _params[i];
		int32_t type = 0;
		// Starts from zeros so that a re-read keeps no torque, trim or scale of the previous
		// configuration.
		p = Params{};
		param_get_indexed("CA_SV_CS%u_TYPE", i, &type);
		param_get_indexed("CA_SV_CS%u_TRQ_R", i, &p.torque(0));
		param_get_indexed("CA_SV_CS%u_TRQ_P", i, &p.torque(1));
		param_get_indexed("CA_SV_CS%u_TRQ_Y", i, &p.torque(2));
		param_get_indexed("CA_SV_CS%u_TRIM", i, &p.trim);
		param_get_indexed("CA_SV_CS%u_FLAP", i, &p.scale_flap);
		param_get_indexed("CA_SV_CS%u_SPOIL", i, &p.scale_spoiler);
		p.type = (Type)type;

		switch (p.type) {
		case Type::LeftFlap:
		case Type::RightFlap:
		case Type::Airbrake:
		case Type::SteeringWheel:
		case Type::LeftSpoiler:
		case Type::RightSpoiler:
			// Not for attitude control: moved only by their own setpoints.
			p.torque = Vector3f();
			break;

		default:
			break;
		}
	}
}

bool ActuatorEffectivenessControlSurfaces::addActuators(Configuration &configuration)
{
	for (int i = 0; i < _count; ++i) {
		const int idx = configuration.addActuator(ActuatorType::SERVOS, _params[i].torque, Vector3f());

		// A negative index means the actuator was refused, so there is no trim entry to write for
		// it.
		if (idx >= 0) {
			configuration.trim[configuration.selected_matrix](idx) = _params[i].trim;
		}
	}

	return true;
}

bool ActuatorEffectivenessControlSurfaces::getEffectivenessMatrix(Configuration &configuration,
		EffectivenessUpdateReason external_update)
{
	if (external_update == EffectivenessUpdateReason::NO_EXTERNAL_UPDATE) {
		return false;
	}

	return addActuators(configuration);
}

float ActuatorEffectivenessControlSurfaces::Slewed::update(float setpoint, float dt)
{
	// At dt = 0.01 s a step is at most 0.005, so going from 0 to 1 takes 200 calls. The last call
	// adds only the remaining delta, which avoids overshoot.
	const float step = FLAP_SPOILER_SLEW_RATE * dt;
	const float delta = setpoint - value;
	value += delta > step ? step : (delta < -step ? -step : delta);
	return value;
}

void ActuatorEffectivenessControlSurfaces::applyFlaps(float flaps_control, int first_actuator_idx, float dt,
		ActuatorVector &actuator_sp)
{
	const float flaps = _flaps_setpoint_with_slewrate.update(flaps_control, dt);

	for (int i = 0; i < _count && first_actuator_idx + i < NUM_ACTUATORS; ++i) {
		// [0, 1] maps to [-1, 1]
		actuator_sp(first_actuator_idx + i) += (2.f * flaps - 1.f) * _params[i].scale_flap;
	}
}

void ActuatorEffectivenessControlSurfaces::applySpoilers(float spoilers_control, int first_actuator_idx, float dt,
		ActuatorVector &actuator_sp)
{
	// Unlike flaps, spoilers are not remapped: 0 adds nothing, and 0.6 with a scale of 0.5 adds
	// 0.3.
	const float spoilers = _spoilers_setpoint_with_slewrate.update(spoilers_control, dt);

	for (int i = 0; i < _count && first_actuator_idx + i < NUM_ACTUATORS; ++i) {
		actuator_sp(first_actuator_idx + i) += spoilers * _params[i].scale_spoiler;
	}
}
