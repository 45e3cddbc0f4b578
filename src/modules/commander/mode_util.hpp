#pragma once
// Navigation states: their printed names, their MAVLink custom modes and
// event values, the controller flags each one sets, and the per-mode
// requirement masks that the health checks and the failsafe read.
#include "commander_enums.hpp"

#include <stdint.h>
#include <uORB/topics/failsafe_flags.h>
#include <uORB/topics/offboard_control_mode.h>
#include <uORB/topics/vehicle_control_mode.h>
#include <uORB/topics/vehicle_status.h>

// A set of navigation-state group bits (bit n: navigation state n).
enum class NavModes : uint32_t {
	None = 0,
	Manual = 1u << vehicle_status_s::NAVIGATION_STATE_MANUAL,
	PositionControl = 1u << vehicle_status_s::NAVIGATION_STATE_POSCTL,
	Mission = 1u << vehicle_status_s::NAVIGATION_STATE_AUTO_MISSION,
	Stabilized = 1u << vehicle_status_s::NAVIGATION_STATE_STAB,
	Takeoff = 1u << vehicle_status_s::NAVIGATION_STATE_AUTO_TAKEOFF,
	All = 0xffffffffu,
};

constexpr NavModes operator|(NavModes a, NavModes b)
{
	return static_cast<NavModes>(static_cast<uint32_t>(a) | static_cast<uint32_t>(b));
}

constexpr NavModes operator&(NavModes a, NavModes b)
{
	return static_cast<NavModes>(static_cast<uint32_t>(a) & static_cast<uint32_t>(b));
}

constexpr NavModes operator~(NavModes a)
{
	return static_cast<NavModes>(~static_cast<uint32_t>(a));
}

namespace mode_util
{

// Printed names, indexed by navigation state.
extern const char *const nav_state_names[vehicle_status_s::NAVIGATION_STATE_MAX];

// The printed name; "Unknown" for a value outside the states.
const char *navStateName(uint8_t nav_state);

// The state's group bit; none for states of 32 and more.
constexpr NavModes getModeGroup(uint8_t nav_state)
{
	return nav_state < 32 ? static_cast<NavModes>(1u << nav_state) : NavModes::None;
}

// The value sent for the state in events (unknown for states without one).
events::tav::enums::navigation_mode_t navigationModeEvent(uint8_t nav_state);

// MAVLink custom mode: main mode in bits 16-23, sub mode in bits 24-31.
constexpr uint32_t customMode(uint8_t main_mode, uint8_t sub_mode)
{
	return (static_cast<uint32_t>(main_mode) << 16) | (static_cast<uint32_t>(sub_mode) << 24);
}

// The custom mode reported for a navigation state; 0 for states without one.
uint32_t getCustomMode(uint8_t nav_state);

// The navigation state a ground station selects with a custom main and sub
// mode. False for combinations that select none; main modes other than the
// automatic one ignore the sub mode.
bool navStateFromCustomMode(uint8_t main_mode, uint8_t sub_mode, uint8_t &nav_state);

// Fills the controller flags for the state (offboard: from the latest
// offboard_control_mode). The time stamp is left to the caller.
void getVehicleControlMode(bool armed, uint8_t nav_state, uint8_t vehicle_type,
			   const offboard_control_mode_s &offboard_control_mode,
			   vehicle_control_mode_s &vehicle_control_mode);

// Writes the mode_req_* masks of the failsafe flags for the vehicle type.
void getModeRequirements(uint8_t vehicle_type, failsafe_flags_s &flags);

} // namespace mode_util
