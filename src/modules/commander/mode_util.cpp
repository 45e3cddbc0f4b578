/*
 * Translates a navigation state into its name, event value and custom mode by table lookup, and
 * into controller flags and requirement masks by explicit rules. The functions keep no state
 * between calls; they return a value or fill the structure they are given. The lookups check the
 * state against NAVIGATION_STATE_MAX first, so an out-of-range number gets a fallback instead of
 * reading past the table. The controller flags and the requirement masks are written out
 * separately, so a change to what a mode controls usually has to be considered in both.
 */
#include "mode_util.hpp"

using events::tav::enums::navigation_mode_t;
using vs = vehicle_status_s;

namespace mode_util
{

namespace
{

// One row per navigation state; main_mode and sub_mode are the pair that customMode packs, and
// main mode 0 stands for a state without a custom mode.
struct NavStateInfo {
	const char *name;
	navigation_mode_t event_mode;
	uint8_t main_mode;
	uint8_t sub_mode;
};

// The position in the table is the navigation state's number, so rows must not be reordered or
// removed, and unused numbers need a filler row. If NAVIGATION_STATE_MAX grew without a new row,
// the missing one would be zero-filled and its name would be a null pointer.
constexpr NavStateInfo nav_state_info[vs::NAVIGATION_STATE_MAX] = {
	{"MANUAL", navigation_mode_t::manual, 1, 0},
	{"ALTCTL", navigation_mode_t::altctl, 2, 0},
	{"POSCTL", navigation_mode_t::posctl, 3, 0},
	{"AUTO_MISSION", navigation_mode_t::auto_mission, 4, 4},
	{"AUTO_LOITER", navigation_mode_t::auto_loiter, 4, 3},
	{"AUTO_RTL", navigation_mode_t::auto_rtl, 4, 5},
	{"6: unallocated", navigation_mode_t::unknown, 0, 0},
	{"7: unallocated", navigation_mode_t::unknown, 0, 0},
	{"AUTO_LANDENGFAIL", navigation_mode_t::unknown, 0, 0},
	{"9: unallocated", navigation_mode_t::unknown, 0, 0},
	{"ACRO", navigation_mode_t::acro, 5, 0},
	{"11: UNUSED", navigation_mode_t::unknown, 0, 0},
	{"DESCEND", navigation_mode_t::unknown, 4, 6},
	{"TERMINATION", navigation_mode_t::unknown, 1, 0},
	{"OFFBOARD", navigation_mode_t::offboard, 6, 0},
	{"STAB", navigation_mode_t::stab, 7, 0},
	{"16: UNUSED2", navigation_mode_t::unknown, 0, 0},
	{"AUTO_TAKEOFF", navigation_mode_t::auto_takeoff, 4, 2},
	{"AUTO_LAND", navigation_mode_t::auto_land, 4, 6},
	{"AUTO_FOLLOW_TARGET", navigation_mode_t::auto_follow_target, 4, 8},
	{"AUTO_PRECLAND", navigation_mode_t::auto_precland, 4, 9},
	{"ORBIT", navigation_mode_t::orbit, 3, 1},
	{"AUTO_VTOL_TAKEOFF", navigation_mode_t::auto_vtol_takeoff, 4, 10},
};

// Valid for states below 32 only, as a larger shift of a 32-bit value is undefined. State 5, for
// example, gives 0x20.
constexpr uint32_t bit(uint8_t nav_state) { return 1u << nav_state; }

} // namespace

// Listed by hand from the table above, so a new state needs an entry here too; otherwise its name
// is null.
const char *const nav_state_names[vs::NAVIGATION_STATE_MAX] = {
	nav_state_info[0].name, nav_state_info[1].name, nav_state_info[2].name, nav_state_info[3].name,
	nav_state_info[4].name, nav_state_info[5].name, nav_state_info[6].name, nav_state_info[7].name,
	nav_state_info[8].name, nav_state_info[9].name, nav_state_info[10].name, nav_state_info[11].name,
	nav_state_info[12].name, nav_state_info[13].name, nav_state_info[14].name, nav_state_info[15].name,
	nav_state_info[16].name, nav_state_info[17].name, nav_state_info[18].name, nav_state_info[19].name,
	nav_state_info[20].name, nav_state_info[21].name, nav_state_info[22].name,
};

const char *navStateName(uint8_t nav_state)
{
	return nav_state < vs::NAVIGATION_STATE_MAX ? nav_state_names[nav_state] : "Unknown";
}

navigation_mode_t navigationModeEvent(uint8_t nav_state)
{
	return nav_state < vs::NAVIGATION_STATE_MAX ? nav_state_info[nav_state].event_mode : navigation_mode_t::unknown;
}

// AUTO_LOITER, with main mode 4 and sub mode 3, gives 0x03040000. Filler rows hold 0 and 0, which
// also packs to 0, the same answer as for a state out of range.
uint32_t getCustomMode(uint8_t nav_state)
{
	if (nav_state >= vs::NAVIGATION_STATE_MAX) {
		return 0;
	}

	return customMode(nav_state_info[nav_state].main_mode, nav_state_info[nav_state].sub_mode);
}

// Not an exact inverse of getCustomMode, because several states share a pair or differ only in an
// ignored sub mode. DESCEND is reported as 4 and 6, which selects AUTO_LAND here; ORBIT is
// reported as 3 and 1, which selects POSCTL. On false, nav_state keeps its old value, so the
// caller must test the result before using it.
bool navStateFromCustomMode(uint8_t main_mode, uint8_t sub_mode, uint8_t &nav_state)
{
	switch (main_mode) {
	case 1: nav_state = vs::NAVIGATION_STATE_MANUAL; return true;

	case 2: nav_state = vs::NAVIGATION_STATE_ALTCTL; return true;

	case 3: nav_state = vs::NAVIGATION_STATE_POSCTL; return true;

	case 5: nav_state = vs::NAVIGATION_STATE_ACRO; return true;

	case 6: nav_state = vs::NAVIGATION_STATE_OFFBOARD; return true;

	case 7: nav_state = vs::NAVIGATION_STATE_STAB; return true;

	case 4:
		switch (sub_mode) {
		// Automatic mode without a sub mode selects the mission, the same as sub mode 4.
		case 0:
		case 4: nav_state = vs::NAVIGATION_STATE_AUTO_MISSION; return true;

		case 2: nav_state = vs::NAVIGATION_STATE_AUTO_TAKEOFF; return true;

		case 3: nav_state = vs::NAVIGATION_STATE_AUTO_LOITER; return true;

		case 5: nav_state = vs::NAVIGATION_STATE_AUTO_RTL; return true;

		case 6: nav_state = vs::NAVIGATION_STATE_AUTO_LAND; return true;

		case 8: nav_state = vs::NAVIGATION_STATE_AUTO_FOLLOW_TARGET; return true;

		case 9: nav_state = vs::NAVIGATION_STATE_AUTO_PRECLAND; return true;

		default: return false;
		}

	default:
		return false;
	}
}

// Clears the whole structure and then sets only what the state needs, so no flag survives from the
// previous mode. A state that has no case ends with all controllers off and only the time stamp
// and flag_armed carried in.
void getVehicleControlMode(bool armed, uint8_t nav_state, uint8_t vehicle_type,
			   const offboard_control_mode_s &offboard_control_mode,
			   vehicle_control_mode_s &m)
{
	// Saved across the reset below, which would otherwise zero the caller's time stamp.
	const uint64_t timestamp = m.timestamp;
	m = vehicle_control_mode_s{};
	m.timestamp = timestamp;
	m.flag_armed = armed;

	const bool rotary_wing = vehicle_type == vs::VEHICLE_TYPE_ROTARY_WING;

	// The full cascade from position down to rates. It leaves out the acceleration flag and the
	// manual, auto and offboard flags, which each case sets for itself.
	auto set_full = [&m]() {
		m.flag_control_rates_enabled = true;
		m.flag_control_attitude_enabled = true;
		m.flag_control_velocity_enabled = true;
		m.flag_control_position_enabled = true;
		m.flag_control_altitude_enabled = true;
		m.flag_control_climb_rate_enabled = true;
	};

	switch (nav_state) {
	case vs::NAVIGATION_STATE_MANUAL:
		m.flag_control_manual_enabled = true;
		// Only a rotary wing is stabilised in MANUAL; for other vehicle types no controller flag
		// is set besides the manual one.
		m.flag_control_rates_enabled = rotary_wing;
		m.flag_control_attitude_enabled = rotary_wing;
		break;

	case vs::NAVIGATION_STATE_ALTCTL:
		m.flag_control_manual_enabled = true;
		m.flag_control_rates_enabled = true;
		m.flag_control_attitude_enabled = true;
		m.flag_control_altitude_enabled = true;
		m.flag_control_climb_rate_enabled = true;
		break;

	case vs::NAVIGATION_STATE_POSCTL:
		m.flag_control_manual_enabled = true;
		set_full();
		break;

	case vs::NAVIGATION_STATE_AUTO_MISSION:
	case vs::NAVIGATION_STATE_AUTO_LOITER:
	case vs::NAVIGATION_STATE_AUTO_RTL:
	case vs::NAVIGATION_STATE_AUTO_TAKEOFF:
	case vs::NAVIGATION_STATE_AUTO_LAND:
	case vs::NAVIGATION_STATE_AUTO_PRECLAND:
	case vs::NAVIGATION_STATE_AUTO_VTOL_TAKEOFF:
		m.flag_control_auto_enabled = true;
		set_full();
		break;

	// These two run the full cascade with neither the manual nor the auto flag set.
	case vs::NAVIGATION_STATE_AUTO_FOLLOW_TARGET:
	case vs::NAVIGATION_STATE_ORBIT:
		set_full();
		break;

	case vs::NAVIGATION_STATE_ACRO:
		m.flag_control_manual_enabled = true;
		m.flag_control_rates_enabled = true;
		break;

	// Holds a climb rate and an attitude without altitude, velocity or position control, so it
	// demands no horizontal position.
	case vs::NAVIGATION_STATE_DESCEND:
		m.flag_control_auto_enabled = true;
		m.flag_control_rates_enabled = true;
		m.flag_control_attitude_enabled = true;
		m.flag_control_climb_rate_enabled = true;
		break;

	case vs::NAVIGATION_STATE_TERMINATION:
		m.flag_control_termination_enabled = true;
		break;

	// Each setpoint type switches on its own controller and those below it, so the conditions
	// widen from position to body rate. A velocity setpoint alone enables velocity, altitude,
	// climb rate, acceleration, attitude and rates but not position; an attitude setpoint alone
	// enables only attitude and rates. With none of the five set, only the offboard flag is on.
	case vs::NAVIGATION_STATE_OFFBOARD: {
			const offboard_control_mode_s &o = offboard_control_mode;
			m.flag_control_offboard_enabled = true;

			if (o.position || o.velocity || o.acceleration || o.attitude || o.body_rate) {
				m.flag_control_rates_enabled = true;
			}

			if (o.position || o.velocity || o.acceleration || o.attitude) {
				m.flag_control_attitude_enabled = true;
			}

			if (o.position || o.velocity || o.acceleration) {
				m.flag_control_acceleration_enabled = true;
			}

			if (o.position || o.velocity) {
				m.flag_control_velocity_enabled = true;
				m.flag_control_altitude_enabled = true;
				m.flag_control_climb_rate_enabled = true;
			}

			m.flag_control_position_enabled = o.position;
			break;
		}

	case vs::NAVIGATION_STATE_STAB:
		m.flag_control_manual_enabled = true;
		m.flag_control_rates_enabled = true;
		m.flag_control_attitude_enabled = true;
		break;

	default:
		break;
	}

	// Derived from the flags set above, so it has to stay after the switch. Offboard acceleration
	// alone is enough to enable it on a rotary wing, while STAB and ACRO leave it off.
	m.flag_multicopter_position_control_enabled = rotary_wing
			&& (m.flag_control_altitude_enabled || m.flag_control_climb_rate_enabled
			    || m.flag_control_position_enabled || m.flag_control_velocity_enabled
			    || m.flag_control_acceleration_enabled);
}

// Assigns each mask it handles afresh, so it can be called again when the vehicle type changes;
// fields it does not name keep their values. In each mask, bit n set means that navigation state n
// has the requirement.
void getModeRequirements(uint8_t vehicle_type, failsafe_flags_s &flags)
{
	// The masks nest: modes that hold a position also need an altitude,
	// those need an attitude, and those an angular velocity.
	const uint32_t auto_positioning = bit(vs::NAVIGATION_STATE_AUTO_MISSION) | bit(vs::NAVIGATION_STATE_AUTO_LOITER)
					  | bit(vs::NAVIGATION_STATE_AUTO_RTL) | bit(vs::NAVIGATION_STATE_AUTO_TAKEOFF)
					  | bit(vs::NAVIGATION_STATE_AUTO_LAND) | bit(vs::NAVIGATION_STATE_AUTO_FOLLOW_TARGET)
					  | bit(vs::NAVIGATION_STATE_AUTO_PRECLAND) | bit(vs::NAVIGATION_STATE_ORBIT)
					  | bit(vs::NAVIGATION_STATE_AUTO_VTOL_TAKEOFF);
	const uint32_t local_alt = auto_positioning | bit(vs::NAVIGATION_STATE_ALTCTL) | bit(vs::NAVIGATION_STATE_POSCTL)
				   | bit(vs::NAVIGATION_STATE_DESCEND);
	// OFFBOARD joins at this level, so it asks for an attitude but for no altitude or position
	// estimate.
	const uint32_t attitude = local_alt | bit(vs::NAVIGATION_STATE_OFFBOARD) | bit(vs::NAVIGATION_STATE_STAB);

	flags.mode_req_angular_velocity = attitude | bit(vs::NAVIGATION_STATE_ACRO);
	flags.mode_req_attitude = attitude;
	flags.mode_req_local_alt = local_alt;
	flags.mode_req_local_position = auto_positioning;
	// POSCTL has the relaxed position requirement instead of the strict one, which is why it is
	// missing from auto_positioning.
	flags.mode_req_local_position_relaxed = bit(vs::NAVIGATION_STATE_POSCTL);
	flags.mode_req_global_position = bit(vs::NAVIGATION_STATE_AUTO_MISSION) | bit(vs::NAVIGATION_STATE_AUTO_LOITER)
					 | bit(vs::NAVIGATION_STATE_AUTO_RTL);

	if (vehicle_type == vs::VEHICLE_TYPE_FIXED_WING) {
		// Adds to the mask assigned just before; moved above that assignment, the bit would be
		// overwritten.
		flags.mode_req_global_position |= bit(vs::NAVIGATION_STATE_POSCTL);
	}

	flags.mode_req_mission = bit(vs::NAVIGATION_STATE_AUTO_MISSION);
	flags.mode_req_offboard_signal = bit(vs::NAVIGATION_STATE_OFFBOARD);
	flags.mode_req_home_position = bit(vs::NAVIGATION_STATE_AUTO_RTL);
	flags.mode_req_wind_and_flight_time_compliance = bit(vs::NAVIGATION_STATE_AUTO_MISSION)
			| bit(vs::NAVIGATION_STATE_AUTO_LOITER) | bit(vs::NAVIGATION_STATE_AUTO_FOLLOW_TARGET)
			| bit(vs::NAVIGATION_STATE_ORBIT);
	// Modes that may be flown but not armed in. Mission, loiter and both takeoff modes are absent,
	// so this mask does not stop arming there.
	flags.mode_req_prevent_arming = bit(vs::NAVIGATION_STATE_AUTO_RTL) | bit(vs::NAVIGATION_STATE_DESCEND)
					| bit(vs::NAVIGATION_STATE_TERMINATION) | bit(vs::NAVIGATION_STATE_AUTO_LAND)
					| bit(vs::NAVIGATION_STATE_AUTO_FOLLOW_TARGET) | bit(vs::NAVIGATION_STATE_AUTO_PRECLAND)
					| bit(vs::NAVIGATION_STATE_ORBIT);
	// The same five states for which getVehicleControlMode sets the manual flag; keep the two in
	// step.
	flags.mode_req_manual_control = bit(vs::NAVIGATION_STATE_MANUAL) | bit(vs::NAVIGATION_STATE_ALTCTL)
					| bit(vs::NAVIGATION_STATE_POSCTL) | bit(vs::NAVIGATION_STATE_ACRO)
					| bit(vs::NAVIGATION_STATE_STAB);
	flags.mode_req_other = 0;
}

} // namespace mode_util
