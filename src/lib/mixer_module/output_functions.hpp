#pragma once

// The output functions a channel can be assigned by its FUNC parameter.

#include <stdint.h>

enum class OutputFunction : int32_t {
	Disabled = 0,
	Constant_Min = 1,
	Constant_Max = 2,

	Motor1 = 101,
	MotorMax = 112,

	Servo1 = 201,
	ServoMax = 208,

	Offboard_Actuator_Set1 = 301,
	Offboard_Actuator_Set6 = 306,

	Landing_Gear = 400,
	Parachute = 401,
	RC_Roll = 402,
	RC_Pitch = 403,
	RC_Throttle = 404,
	RC_Yaw = 405,
	RC_Flaps = 406,
	RC_AUX1 = 407,
	RC_AUX6 = 412,
	Gimbal_Roll = 420,
	Gimbal_Pitch = 421,
	Gimbal_Yaw = 422,
	Gripper = 430,
	Landing_Gear_Wheel = 440,

	// These have no provider: a channel with one of them outputs nothing.
	Camera_Trigger = 2000,
	Camera_Capture = 2032,
	PPS_Input = 2064,
};

inline constexpr int32_t function_index(OutputFunction f, OutputFunction first)
{
	return static_cast<int32_t>(f) - static_cast<int32_t>(first);
}

inline constexpr bool is_motor(OutputFunction f)
{
	return f >= OutputFunction::Motor1 && f <= OutputFunction::MotorMax;
}

inline constexpr bool is_servo(OutputFunction f)
{
	return f >= OutputFunction::Servo1 && f <= OutputFunction::ServoMax;
}
