#pragma once
// Enumerations the commander sends as event arguments. Their values are
// part of what the ground station decodes, so they never change.
#include <stdint.h>

namespace events
{
namespace tav
{
namespace enums
{

enum class arm_disarm_reason_t : uint8_t {
	transition_to_standby = 0,
	rc_stick = 1,
	rc_switch = 2,
	command_internal = 3,
	command_external = 4,
	mission_start = 5,
	auto_disarm_land = 6,
	auto_disarm_preflight = 7,
	kill_switch = 8,
	lockdown = 9,
	failure_detector = 10,
	shutdown = 11,
	unit_test = 12,
	rc_button = 13,
	failsafe = 14,
};

enum class arming_state_t : uint8_t {
	init = 0,
	standby = 1,
	armed = 2,
	standby_error = 3,
	shutdown = 4,
	inair_restore = 5,
};

enum class navigation_mode_t : uint8_t {
	manual = 0,
	altctl = 1,
	posctl = 2,
	auto_mission = 3,
	auto_loiter = 4,
	auto_rtl = 5,
	acro = 6,
	offboard = 7,
	stab = 8,
	auto_takeoff = 10,
	auto_land = 11,
	auto_follow_target = 12,
	auto_precland = 13,
	orbit = 14,
	auto_vtol_takeoff = 15,
	unknown = 255,
};

// The failsafe's actions, ordered by severity.
enum class failsafe_action_t : uint8_t {
	none = 0,
	warn = 1,
	fallback_posctrl = 2,
	fallback_altctrl = 3,
	fallback_stabilized = 4,
	hold = 5,
	rtl = 6,
	land = 7,
	descend = 8,
	disarm = 9,
	terminate = 10,
};

// Why a failsafe action was taken.
enum class failsafe_cause_t : uint8_t {
	generic = 0,
	manual_control_loss = 1,
	gcs_connection_loss = 2,
	battery_low = 3,
	battery_critical = 4,
	battery_emergency = 5,
};

} // namespace enums
} // namespace tav
} // namespace events

namespace events
{
namespace tav
{
namespace enums
{

// Health components, as a set of bits.
enum class health_component_t : uint32_t {
	none = 1u << 0,
	absolute_pressure = 1u << 1,
	differential_pressure = 1u << 2,
	gps = 1u << 3,
	optical_flow = 1u << 4,
	vision_position = 1u << 5,
	distance_sensor = 1u << 6,
	remote_control = 1u << 7,
	motors_escs = 1u << 8,
	utm = 1u << 9,
	logging = 1u << 10,
	battery = 1u << 11,
	communication_links = 1u << 12,
	rate_controller = 1u << 13,
	attitude_controller = 1u << 14,
	position_controller = 1u << 15,
	attitude_estimate = 1u << 16,
	local_position_estimate = 1u << 17,
	mission = 1u << 18,
	avoidance = 1u << 19,
	system = 1u << 20,
	camera = 1u << 21,
	gimbal = 1u << 22,
	payload = 1u << 23,
	global_position_estimate = 1u << 24,
	storage = 1u << 25,
	parachute = 1u << 26,
	magnetometer = 1u << 27,
	accel = 1u << 28,
	gyro = 1u << 29,
};

} // namespace enums
} // namespace tav
} // namespace events
