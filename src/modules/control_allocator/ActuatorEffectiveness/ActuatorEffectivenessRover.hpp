/*
 * Gives both rovers a fixed effectiveness matrix with no parameters to read: forward thrust in the
 * x row and turning as torque about z. The mask of stoppable motors is set while the matrix is
 * built, so getEffectivenessMatrix() has to run before the mask is valid.
 */
#pragma once

// Rovers: a drive motor with a steering servo (Ackermann), or a left and a
// right drive motor (differential). Motors stop while their setpoint is zero.

#include "ActuatorEffectiveness.hpp"

class ActuatorEffectivenessRoverAckermann : public ActuatorEffectivenessStoppableMotors
{
public:
	bool getEffectivenessMatrix(Configuration &configuration, EffectivenessUpdateReason external_update) override
	{
		if (external_update == EffectivenessUpdateReason::NO_EXTERNAL_UPDATE) {
			return false;
		}

		// The motor goes first because the configuration refuses a motor added after a servo.
		configuration.addActuator(ActuatorType::MOTORS, matrix::Vector3f(), matrix::Vector3f(1.f, 0.f, 0.f));
		_stoppable_motors_mask = 1u;
		configuration.addActuator(ActuatorType::SERVOS, matrix::Vector3f(0.f, 0.f, 1.f), matrix::Vector3f());
		return true;
	}

	const char *name() const override { return "Rover (Ackermann)"; }
};

class ActuatorEffectivenessRoverDifferential : public ActuatorEffectivenessStoppableMotors
{
public:
	bool getEffectivenessMatrix(Configuration &configuration, EffectivenessUpdateReason external_update) override
	{
		if (external_update == EffectivenessUpdateReason::NO_EXTERNAL_UPDATE) {
			return false;
		}

		// Each side carries half. Setpoints of 1 and 1 give thrust 1 and no yaw, while 1 and -1
		// give yaw 1 and no thrust.
		configuration.addActuator(ActuatorType::MOTORS, matrix::Vector3f(0.f, 0.f, 0.5f), matrix::Vector3f(0.5f, 0.f, 0.f));
		configuration.addActuator(ActuatorType::MOTORS, matrix::Vector3f(0.f, 0.f, -0.5f), matrix::Vector3f(0.5f, 0.f, 0.f));
		_stoppable_motors_mask = 0b11u;
		return true;
	}

	const char *name() const override { return "Rover (Differential)"; }
};
