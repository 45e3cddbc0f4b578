/*
 * Reads the rotor geometry from parameters and computes from it one torque and thrust column per
 * rotor. The enable switches only set flags in _geometry that computeEffectivenessMatrix() looks
 * at, so they have to be set before addActuators(). updateAxisFromTilts() overwrites the stored
 * axes in the same geometry, which changes later matrices and the upward and forward motor masks.
 * Reading the parameters again sets the axes back to their configured values.
 */
#include "ActuatorEffectivenessRotors.hpp"
#include "ActuatorEffectivenessTilts.hpp"

#include <parameters/param.h>
#include <tav_platform_common/log.h>

#include <float.h>
#include <math.h>

using matrix::Vector3f;

ActuatorEffectivenessRotors::ActuatorEffectivenessRotors(ModuleParams *parent, AxisConfiguration axis_config,
		bool tilt_support) :
	ModuleParams(parent), _axis_config(axis_config), _tilt_support(tilt_support)
{
	updateParamsImpl();
}

void ActuatorEffectivenessRotors::updateParamsImpl()
{
	int32_t count = 0;

	if (param_get(param_find("CA_ROTOR_COUNT"), &count) != 0) {
		TAV_ERR("param_get failed");
		return;
	}

	// Clamped to the table size, so the loops over the rotors stay within NUM_ROTORS_MAX; a
	// negative count means no rotors.
	_geometry.num_rotors = count < 0 ? 0 : (count > NUM_ROTORS_MAX ? NUM_ROTORS_MAX : (int)count);

	for (int i = 0; i < _geometry.num_rotors; ++i) {
		RotorGeometry &rotor = _geometry.rotors[i];
		rotor.position = Vector3f();
		rotor.axis = Vector3f(0.f, 0.f, -1.f);
		rotor.thrust_coef = 6.5f;
		rotor.moment_ratio = 0.05f;
		rotor.tilt_index = -1;

		param_get_indexed("CA_ROTOR%u_PX", i, &rotor.position(0));
		param_get_indexed("CA_ROTOR%u_PY", i, &rotor.position(1));
		param_get_indexed("CA_ROTOR%u_PZ", i, &rotor.position(2));

		switch (_axis_config) {
		case AxisConfiguration::Configurable:
			param_get_indexed("CA_ROTOR%u_AX", i, &rotor.axis(0));
			param_get_indexed("CA_ROTOR%u_AY", i, &rotor.axis(1));
			param_get_indexed("CA_ROTOR%u_AZ", i, &rotor.axis(2));
			break;

		case AxisConfiguration::FixedForward:
			rotor.axis = Vector3f(1.f, 0.f, 0.f);
			break;

		case AxisConfiguration::FixedUpwards:
			rotor.axis = Vector3f(0.f, 0.f, -1.f);
			break;
		}

		param_get_indexed("CA_ROTOR%u_CT", i, &rotor.thrust_coef);
		param_get_indexed("CA_ROTOR%u_KM", i, &rotor.moment_ratio);

		if (_tilt_support) {
			int32_t tilt = 0;
			param_get_indexed("CA_ROTOR%u_TILT", i, &tilt);
			// The parameter counts tilts from 1 and 0 means none: 0 becomes -1, and 1 becomes tilt
			// index 0.
			rotor.tilt_index = (int)tilt - 1;
		}
	}
}

bool ActuatorEffectivenessRotors::isUpwards(const Vector3f &axis)
{
	// Z points down, so an upward axis has a negative z. The axis is compared as given, without
	// normalizing: (0, 0, -0.4) does not count as upward.
	return fabsf(axis(0)) < 0.1f && fabsf(axis(1)) < 0.1f && axis(2) < -0.5f;
}

int ActuatorEffectivenessRotors::computeEffectivenessMatrix(const Geometry &geometry,
		EffectivenessMatrix &effectiveness, int actuator_start_index)
{
	int num_actuators = 0;

	for (int i = 0; i < geometry.num_rotors && actuator_start_index + i < NUM_ACTUATORS; ++i) {
		// Counted before the checks that skip a rotor: a degenerate rotor still takes its column,
		// so column order keeps matching rotor order.
		++num_actuators;
		const int col = actuator_start_index + i;
		Vector3f axis = geometry.rotors[i].axis;
		const float axis_norm = axis.norm();

		if (axis_norm <= FLT_EPSILON) {
			continue;
		}

		axis /= axis_norm;

		const float ct = geometry.rotors[i].thrust_coef;
		float km = geometry.rotors[i].moment_ratio;

		if (geometry.propeller_torque_disabled) {
			km = 0.f;
		}

		if (geometry.propeller_torque_disabled_non_upwards && !isUpwards(axis)) {
			km = 0.f;
		}

		if (fabsf(ct) < FLT_EPSILON) {
			continue;
		}

		const Vector3f thrust = ct * axis;
		// For position (1, 1, 0), axis (0, 0, -1), ct 6.5 and km 0.05 the lever arm gives (-6.5,
		// 6.5, 0) and the drag term adds 0.325 of yaw.
		const Vector3f moment = ct * geometry.rotors[i].position.cross(axis) - ct * km * axis;

		for (int j = 0; j < 3; ++j) {
			effectiveness(j, col) = moment(j);
			effectiveness(j + 3, col) = thrust(j);
		}

		// Clears the whole yaw entry, lever arm and drag moment alike, so it has to come after the
		// column is written.
		if (geometry.yaw_by_differential_thrust_disabled) {
			effectiveness(2, col) = 0.f;
		}

		// Only the thrust is flattened to -z; the torque rows still come from the real axis.
		if (geometry.three_dimensional_thrust_disabled) {
			effectiveness(3, col) = 0.f;
			effectiveness(4, col) = 0.f;
			effectiveness(5, col) = -ct;
		}
	}

	return num_actuators;
}

bool ActuatorEffectivenessRotors::addActuators(Configuration &configuration)
{
	if (configuration.num_actuators[(int)ActuatorType::SERVOS] > 0) {
		TAV_ERR("Wrong actuator ordering: servos need to be after motors");
		return false;
	}

	const int selected = configuration.selected_matrix;
	const int num_actuators = computeEffectivenessMatrix(_geometry, configuration.effectiveness_matrices[selected],
				  configuration.num_actuators_matrix[selected]);
	configuration.actuatorsAdded(ActuatorType::MOTORS, num_actuators);
	return true;
}

bool ActuatorEffectivenessRotors::getEffectivenessMatrix(Configuration &configuration,
		EffectivenessUpdateReason external_update)
{
	if (external_update == EffectivenessUpdateReason::NO_EXTERNAL_UPDATE) {
		return false;
	}

	return addActuators(configuration);
}

Vector3f ActuatorEffectivenessRotors::tiltedAxis(float tilt_angle, float tilt_direction)
{
	// A tilt angle of 0 gives (0, 0, -1) for every direction; 90 degrees with direction 0 gives
	// (1, 0, 0).
	return Vector3f(cosf(tilt_direction) * sinf(tilt_angle), sinf(tilt_direction) * sinf(tilt_angle), -cosf(tilt_angle));
}

uint32_t ActuatorEffectivenessRotors::updateAxisFromTilts(const ActuatorEffectivenessTilts &tilts,
		float collective_tilt_control)
{
	// An invalid control is taken as -1, which stands for the minimum tilt angle.
	if (!isfinite(collective_tilt_control)) {
		collective_tilt_control = -1.f;
	}

	uint32_t untilted = 0;

	for (int i = 0; i < _geometry.num_rotors; ++i) {
		const int tilt_index = _geometry.rotors[i].tilt_index;

		// Such a rotor keeps its axis and is reported in the returned mask.
		if (tilt_index == -1 || tilt_index >= tilts.count()) {
			untilted |= 1u << i;
			continue;
		}

		const ActuatorEffectivenessTilts::Params &tilt = tilts.config(tilt_index);
		// Maps -1 to min_angle and 1 to max_angle: for 0 to 90 degrees a control of 0 gives 45
		// degrees.
		const float angle = tilt.min_angle + (tilt.max_angle - tilt.min_angle) * (collective_tilt_control + 1.f) / 2.f;
		const float direction = tilt.tilt_direction * 0.017453292f;
		_geometry.rotors[i].axis = tiltedAxis(angle, direction);
	}

	return untilted;
}

uint32_t ActuatorEffectivenessRotors::getMotors() const
{
	uint32_t motors = 0;

	for (int i = 0; i < _geometry.num_rotors; ++i) {
		motors |= 1u << i;
	}

	return motors;
}

uint32_t ActuatorEffectivenessRotors::getUpwardsMotors() const
{
	uint32_t motors = 0;

	for (int i = 0; i < _geometry.num_rotors; ++i) {
		if (isUpwards(_geometry.rotors[i].axis)) {
			motors |= 1u << i;
		}
	}

	return motors;
}

uint32_t ActuatorEffectivenessRotors::getForwardsMotors() const
{
	uint32_t motors = 0;

	for (int i = 0; i < _geometry.num_rotors; ++i) {
		const Vector3f &axis = _geometry.rotors[i].axis;

		if (axis(0) > 0.5f && fabsf(axis(1)) < 0.1f && fabsf(axis(2)) < 0.1f) {
			motors |= 1u << i;
		}
	}

	return motors;
}
