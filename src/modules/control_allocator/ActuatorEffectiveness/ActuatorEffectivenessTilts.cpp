/*
 * Reads the tilt servos and gives each a column holding only the sign of its yaw and pitch torque.
 * The parameters alone leave these torques at zero; updateTorqueSign() fills them from the rotor
 * geometry and has to run before addActuators(), which passes them on. Reading the parameters
 * again clears the signs, so they must then be set anew.
 */
#include "ActuatorEffectivenessTilts.hpp"

#include <parameters/param.h>
#include <tav_platform_common/log.h>

#include <math.h>

using matrix::Vector3f;

namespace
{
constexpr float DEG_TO_RAD = 0.017453292f;
}

ActuatorEffectivenessTilts::ActuatorEffectivenessTilts(ModuleParams *parent) : ModuleParams(parent)
{
	updateParamsImpl();
}

void ActuatorEffectivenessTilts::updateParamsImpl()
{
	if (!param_get_count("CA_SV_TL_COUNT", MAX_COUNT, &_count)) {
		return;
	}

	for (int i = 0; i < _count; ++i) {
		int32_t control = (int32_t)Control::Yaw;
		float direction = 0.f;
		float min_angle = 0.f;
		float max_angle = 90.f;
		param_get_indexed("CA_SV_TL%u_CT", i, &control);
		param_get_indexed("CA_SV_TL%u_TD", i, &direction);
		param_get_indexed("CA_SV_TL%u_MINA", i, &min_angle);
		param_get_indexed("CA_SV_TL%u_MAXA", i, &max_angle);
		_params[i].control = (Control)control;
		_params[i].tilt_direction = direction;
		_params[i].min_angle = min_angle * DEG_TO_RAD;
		_params[i].max_angle = max_angle * DEG_TO_RAD;
		_torque[i] = Vector3f();
	}
}

bool ActuatorEffectivenessTilts::addActuators(Configuration &configuration)
{
	for (int i = 0; i < _count; ++i) {
		configuration.addActuator(ActuatorType::SERVOS, _torque[i], Vector3f());
	}

	return true;
}

bool ActuatorEffectivenessTilts::getEffectivenessMatrix(Configuration &configuration,
		EffectivenessUpdateReason external_update)
{
	if (external_update == EffectivenessUpdateReason::NO_EXTERNAL_UPDATE) {
		return false;
	}

	return addActuators(configuration);
}

bool ActuatorEffectivenessTilts::hasYawControl() const
{
	for (int i = 0; i < _count; ++i) {
		// Looks only at the control setting, not at whether a rotor uses the tilt.
		if (_params[i].control == Control::Yaw || _params[i].control == Control::YawAndPitch) {
			return true;
		}
	}

	return false;
}

void ActuatorEffectivenessTilts::updateTorqueSign(const ActuatorEffectivenessRotors::Geometry &geometry,
		bool disable_pitch)
{
	for (int i = 0; i < geometry.num_rotors; ++i) {
		const int tilt_index = geometry.rotors[i].tilt_index;

		// Rotors without a tilt, or with one beyond the configured count, contribute no sign.
		if (tilt_index == -1 || tilt_index >= _count) {
			continue;
		}

		const Params &tilt = _params[tilt_index];

		if (tilt.control == Control::Yaw || tilt.control == Control::YawAndPitch) {
			// The rotor position seen from the tilt direction: a rotor left of
			// it yaws positive when tilting.
			const float d = tilt.tilt_direction * DEG_TO_RAD;
			const Vector3f &p = geometry.rotors[i].position;
			// A rear rotor at (-0.3, 0) tilting towards 90 degrees gives y = 0.3, hence negative
			// yaw. Within 0.01 of the tilt line there is hardly any lever arm, and the sign stays
			// as it was.
			const float y = -sinf(d) * p(0) + cosf(d) * p(1);

			if (y < -0.01f) {
				_torque[tilt_index](2) = 1.f;

			} else if (y > 0.01f) {
				_torque[tilt_index](2) = -1.f;
			}
		}

		if (!disable_pitch && (tilt.control == Control::Pitch || tilt.control == Control::YawAndPitch)) {
			// Tilting towards the front counts as nose-down torque, so the pitch sign is -1; a
			// direction from 90 to 270 degrees gives 1.
			const bool forwards = tilt.tilt_direction < 90.f || tilt.tilt_direction > 270.f;
			_torque[tilt_index](1) = forwards ? -1.f : 1.f;
		}
	}
}
