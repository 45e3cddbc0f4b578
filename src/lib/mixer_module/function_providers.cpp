/*
 * Maps an output function to a row of a fixed table and creates the provider for that row. A
 * caller first gets the row from find_row() and then passes it to allocate(), which calls the
 * row's create function.
 */
#include "function_providers.hpp"

#include "functions/FunctionActuatorSet.hpp"
#include "functions/FunctionConstant.hpp"
#include "functions/FunctionGimbal.hpp"
#include "functions/FunctionGripper.hpp"
#include "functions/FunctionLandingGear.hpp"
#include "functions/FunctionManualRC.hpp"
#include "functions/FunctionMotors.hpp"
#include "functions/FunctionServos.hpp"

#include <new>
#include <type_traits>

namespace function_providers
{
namespace
{

using Context = FunctionProviderBase::Context;

// Lets one function pointer type serve both kinds of provider: those that take the context and
// those with a default constructor. The branch that does not fit T is discarded at compile time.
template<class T>
FunctionProviderBase *create(const Context &context)
{
	if constexpr (std::is_constructible_v<T, const Context &>) {
		return new (std::nothrow) T(context);

	} else {
		(void)context;
		return new (std::nothrow) T();
	}
}

struct Row {
	OutputFunction first;
	OutputFunction last;
	FunctionProviderBase *(*create)(const Context &);
};

// Fewer entries than NUM_ROWS would still compile and leave rows with a null create pointer, so
// keep the two in step.
const Row rows[NUM_ROWS] {
	{OutputFunction::Constant_Min, OutputFunction::Constant_Min, &create<FunctionConstantMin>},
	{OutputFunction::Constant_Max, OutputFunction::Constant_Max, &create<FunctionConstantMax>},
	{OutputFunction::Motor1, OutputFunction::MotorMax, &create<FunctionMotors>},
	{OutputFunction::Servo1, OutputFunction::ServoMax, &create<FunctionServos>},
	{OutputFunction::Offboard_Actuator_Set1, OutputFunction::Offboard_Actuator_Set6, &create<FunctionActuatorSet>},
	{OutputFunction::Landing_Gear, OutputFunction::Landing_Gear, &create<FunctionLandingGear>},
	{OutputFunction::Landing_Gear_Wheel, OutputFunction::Landing_Gear_Wheel, &create<FunctionLandingGearWheel>},
	{OutputFunction::Parachute, OutputFunction::Parachute, &create<FunctionParachute>},
	{OutputFunction::Gripper, OutputFunction::Gripper, &create<FunctionGripper>},
	{OutputFunction::RC_Roll, OutputFunction::RC_AUX6, &create<FunctionManualRC>},
	{OutputFunction::Gimbal_Roll, OutputFunction::Gimbal_Yaw, &create<FunctionGimbal>},
};

} // namespace

int find_row(OutputFunction func)
{
	for (int row = 0; row < NUM_ROWS; ++row) {
		// Both ends are inclusive; a single function has first equal to last.
		if (func >= rows[row].first && func <= rows[row].last) {
			return row;
		}
	}

	return -1;
}

// The row is not checked, so a -1 from find_row() must be handled before.
FunctionProviderBase *allocate(int row, const Context &context)
{
	return rows[row].create(context);
}

} // namespace function_providers
