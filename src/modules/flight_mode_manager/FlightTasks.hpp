#pragma once

// The flight tasks the manager can run, their indices and the storage area
// that holds the one active task.

#include <Auto/FlightTaskAuto.hpp>
#include <Descend/FlightTaskDescend.hpp>
#include <Failsafe/FlightTaskFailsafe.hpp>
#include <ManualAcceleration/FlightTaskManualAcceleration.hpp>
#include <ManualAltitude/FlightTaskManualAltitude.hpp>
#include <ManualAltitudeSmoothVel/FlightTaskManualAltitudeSmoothVel.hpp>
#include <ManualPosition/FlightTaskManualPosition.hpp>
#include <ManualPositionSmoothVel/FlightTaskManualPositionSmoothVel.hpp>
#include <Transition/FlightTaskTransition.hpp>

#include <stdint.h>

enum class FlightTaskIndex : int8_t {
	None = -1,
	Auto = 0,
	Descend,
	Failsafe,
	ManualAcceleration,
	ManualAltitude,
	ManualAltitudeSmoothVel,
	ManualPosition,
	ManualPositionSmoothVel,
	Transition,
	Count
};

enum class FlightTaskError : int {
	NoError = 0,
	InvalidTask = -1,
	ActivationFailed = -2
};

struct flight_task_t {
	FlightTask *task;
	FlightTaskIndex index;
};

// Room for exactly one task object; members are built and destroyed by hand.
union TaskUnion {
	TaskUnion() {}
	~TaskUnion() {}

	FlightTaskAuto autonomous;
	FlightTaskDescend descend;
	FlightTaskFailsafe failsafe;
	FlightTaskManualAcceleration manual_acceleration;
	FlightTaskManualAltitude manual_altitude;
	FlightTaskManualAltitudeSmoothVel manual_altitude_smooth_vel;
	FlightTaskManualPosition manual_position;
	FlightTaskManualPositionSmoothVel manual_position_smooth_vel;
	FlightTaskTransition transition;
};
