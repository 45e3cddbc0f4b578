/*
 * Builds the HEARTBEAT content from the vehicle status, the control mode flags and the arming
 * record. The mode is told twice: roughly as bits in base_mode, and exactly as a main and sub mode
 * pair that a table lookup packs into custom_mode. The system status is a single value, picked by
 * a chain of conditions in which the first match wins.
 */
#include "mavlink_heartbeat.h"

namespace
{
constexpr uint8_t AUTOPILOT = 12;

struct ModePair {
	uint8_t nav_state;
	uint8_t main_mode;
	uint8_t sub_mode;
};

// Some states share a pair, such as DESCEND and AUTO_LAND (4, 6), so a receiver cannot tell them
// apart by custom_mode.
constexpr ModePair MODES[] = {
	{vehicle_status_s::NAVIGATION_STATE_MANUAL, 1, 0},
	{vehicle_status_s::NAVIGATION_STATE_TERMINATION, 1, 0},
	{vehicle_status_s::NAVIGATION_STATE_ALTCTL, 2, 0},
	{vehicle_status_s::NAVIGATION_STATE_POSCTL, 3, 0},
	{vehicle_status_s::NAVIGATION_STATE_ORBIT, 3, 1},
	{vehicle_status_s::NAVIGATION_STATE_AUTO_MISSION, 4, 4},
	{vehicle_status_s::NAVIGATION_STATE_AUTO_LOITER, 4, 3},
	{vehicle_status_s::NAVIGATION_STATE_AUTO_RTL, 4, 5},
	{vehicle_status_s::NAVIGATION_STATE_DESCEND, 4, 6},
	{vehicle_status_s::NAVIGATION_STATE_AUTO_LAND, 4, 6},
	{vehicle_status_s::NAVIGATION_STATE_AUTO_TAKEOFF, 4, 2},
	{vehicle_status_s::NAVIGATION_STATE_AUTO_FOLLOW_TARGET, 4, 8},
	{vehicle_status_s::NAVIGATION_STATE_AUTO_PRECLAND, 4, 9},
	{vehicle_status_s::NAVIGATION_STATE_AUTO_VTOL_TAKEOFF, 4, 10},
	{vehicle_status_s::NAVIGATION_STATE_ACRO, 5, 0},
	{vehicle_status_s::NAVIGATION_STATE_OFFBOARD, 6, 0},
	{vehicle_status_s::NAVIGATION_STATE_STAB, 7, 0},
};
} // namespace

uint32_t heartbeat_custom_mode(uint8_t nav_state)
{
	for (const ModePair &m : MODES) {
		if (m.nav_state == nav_state) {
			// AUTO_RTL (4, 5) gives 0x05040000. The casts keep the shifts unsigned.
			return (uint32_t)m.main_mode << 16 | (uint32_t)m.sub_mode << 24;
		}
	}

	// A state without a table row gives 0, which no row produces, as every main mode is at least
	// 1.
	return 0;
}

mavlink_heartbeat_t heartbeat_content(const vehicle_status_s &status, const vehicle_control_mode_s &control_mode,
				      const actuator_armed_s &armed, uint8_t mav_type)
{
	mavlink_heartbeat_t hb{};
	hb.type = mav_type;
	hb.autopilot = AUTOPILOT;
	hb.mavlink_version = 3;

	uint8_t base_mode = MAV_MODE_FLAG_CUSTOM_MODE_ENABLED;

	// This bit follows the arming record, while system_status below follows status.arming_state.
	if (armed.armed) {
		base_mode |= MAV_MODE_FLAG_SAFETY_ARMED;
	}

	if (status.hil_state == vehicle_status_s::HIL_STATE_ON) {
		base_mode |= MAV_MODE_FLAG_HIL_ENABLED;
	}

	if (control_mode.flag_control_manual_enabled) {
		base_mode |= MAV_MODE_FLAG_MANUAL_INPUT_ENABLED;
	}

	if (control_mode.flag_control_attitude_enabled) {
		base_mode |= MAV_MODE_FLAG_STABILIZE_ENABLED;
	}

	if (control_mode.flag_control_auto_enabled) {
		// Auto control implies stabilization, so that bit is set here even if the attitude flag is
		// off.
		base_mode |= MAV_MODE_FLAG_AUTO_ENABLED | MAV_MODE_FLAG_GUIDED_ENABLED | MAV_MODE_FLAG_STABILIZE_ENABLED;
	}

	hb.base_mode = base_mode;
	hb.custom_mode = heartbeat_custom_mode(status.nav_state);

	// Tested first so that neither calibration nor an armed state hides it. The termination state
	// has the same custom mode as manual, so this value is what sets it apart.
	if (armed.force_failsafe || armed.lockdown || armed.manual_lockdown
	    || status.nav_state == vehicle_status_s::NAVIGATION_STATE_TERMINATION) {
		hb.system_status = MAV_STATE_FLIGHT_TERMINATION;

	} else if (status.calibration_enabled) {
		hb.system_status = MAV_STATE_CALIBRATING;

	} else if (status.arming_state == vehicle_status_s::ARMING_STATE_ARMED) {
		// The failsafe flag only shows while armed; in standby it changes nothing here.
		hb.system_status = status.failsafe ? MAV_STATE_CRITICAL : MAV_STATE_ACTIVE;

	} else if (status.arming_state == vehicle_status_s::ARMING_STATE_SHUTDOWN) {
		hb.system_status = MAV_STATE_POWEROFF;

	} else if (status.arming_state == vehicle_status_s::ARMING_STATE_STANDBY) {
		hb.system_status = MAV_STATE_STANDBY;

	} else {
		hb.system_status = MAV_STATE_UNINIT;
	}

	return hb;
}
