// Navigation states: names, custom modes, event values, controller flags
// and the requirement masks per state.
#include "mode_util.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace
{

using vs = vehicle_status_s;
using events::tav::enums::navigation_mode_t;

struct StateRow {
	uint8_t state;
	const char *name;
	uint8_t event_mode;
	uint8_t main_mode;
	uint8_t sub_mode;
	int decoded;    // state the custom mode selects again, -1: none
};

const StateRow state_rows[] = {
	{0, "MANUAL", 0, 1, 0, 0},
	{1, "ALTCTL", 1, 2, 0, 1},
	{2, "POSCTL", 2, 3, 0, 2},
	{3, "AUTO_MISSION", 3, 4, 4, 3},
	{4, "AUTO_LOITER", 4, 4, 3, 4},
	{5, "AUTO_RTL", 5, 4, 5, 5},
	{6, "6: unallocated", 255, 0, 0, -1},
	{7, "7: unallocated", 255, 0, 0, -1},
	{8, "AUTO_LANDENGFAIL", 255, 0, 0, -1},
	{9, "9: unallocated", 255, 0, 0, -1},
	{10, "ACRO", 6, 5, 0, 10},
	{11, "11: UNUSED", 255, 0, 0, -1},
	{12, "DESCEND", 255, 4, 6, 18},        // shares its custom mode with AUTO_LAND
	{13, "TERMINATION", 255, 1, 0, 0},     // shares its custom mode with MANUAL
	{14, "OFFBOARD", 7, 6, 0, 14},
	{15, "STAB", 8, 7, 0, 15},
	{16, "16: UNUSED2", 255, 0, 0, -1},
	{17, "AUTO_TAKEOFF", 10, 4, 2, 17},
	{18, "AUTO_LAND", 11, 4, 6, 18},
	{19, "AUTO_FOLLOW_TARGET", 12, 4, 8, 19},
	{20, "AUTO_PRECLAND", 13, 4, 9, 20},
	{21, "ORBIT", 14, 3, 1, 2},             // main mode 3 always selects POSCTL
	{22, "AUTO_VTOL_TAKEOFF", 15, 4, 10, -1},
};

TEST(ModeUtil, NamesEventValuesAndCustomModesOfEveryState)
{
	static_assert(sizeof(state_rows) / sizeof(state_rows[0]) == vs::NAVIGATION_STATE_MAX, "one row per state");

	for (const StateRow &r : state_rows) {
		SCOPED_TRACE(r.name);
		EXPECT_STREQ(mode_util::nav_state_names[r.state], r.name);
		EXPECT_STREQ(mode_util::navStateName(r.state), r.name);
		EXPECT_EQ(static_cast<uint8_t>(mode_util::navigationModeEvent(r.state)), r.event_mode);

		const uint32_t custom = mode_util::getCustomMode(r.state);
		EXPECT_EQ(custom & 0xffffu, 0u);
		EXPECT_EQ((custom >> 16) & 0xffu, r.main_mode);
		EXPECT_EQ(custom >> 24, r.sub_mode);

		uint8_t decoded = 0xff;
		const bool ok = mode_util::navStateFromCustomMode(static_cast<uint8_t>(custom >> 16),
				static_cast<uint8_t>(custom >> 24), decoded);
		EXPECT_EQ(ok, r.decoded >= 0);

		if (ok) {
			EXPECT_EQ(decoded, r.decoded);
		}

		EXPECT_EQ(static_cast<uint32_t>(mode_util::getModeGroup(r.state)), 1u << r.state);
	}

	EXPECT_STREQ(mode_util::navStateName(vs::NAVIGATION_STATE_MAX), "Unknown");
	EXPECT_EQ(mode_util::getCustomMode(200), 0u);
	EXPECT_EQ(mode_util::navigationModeEvent(200), navigation_mode_t::unknown);
	EXPECT_EQ(mode_util::getModeGroup(32), NavModes::None);
	EXPECT_EQ(mode_util::getCustomMode(vs::NAVIGATION_STATE_AUTO_MISSION), 0x04040000u);
}

TEST(ModeUtil, CustomModesThatSelectNoState)
{
	const struct {
		uint8_t main_mode, sub_mode;
		int state;
	} cases[] = {
		{0, 0, -1}, {8, 0, -1}, {255, 0, -1},
		{4, 0, vs::NAVIGATION_STATE_AUTO_MISSION}, {4, 1, -1}, {4, 7, -1}, {4, 10, -1}, {4, 255, -1},
		{2, 9, vs::NAVIGATION_STATE_ALTCTL}, {7, 3, vs::NAVIGATION_STATE_STAB},
	};

	for (const auto &c : cases) {
		uint8_t state = 0xee;
		const bool ok = mode_util::navStateFromCustomMode(c.main_mode, c.sub_mode, state);
		EXPECT_EQ(ok, c.state >= 0) << int(c.main_mode) << "/" << int(c.sub_mode);
		EXPECT_EQ(state, ok ? c.state : 0xee) << "a failed decode leaves the state alone";
	}
}

// Flags as letters: m manual, a auto, o offboard, R rates, A attitude,
// c acceleration, v velocity, p position, h altitude, z climb rate,
// t termination, M multicopter position control.
std::string flags(const vehicle_control_mode_s &m)
{
	std::string s;
	const struct {
		bool on;
		char c;
	} f[] = {
		{m.flag_control_manual_enabled, 'm'}, {m.flag_control_auto_enabled, 'a'},
		{m.flag_control_offboard_enabled, 'o'}, {m.flag_control_rates_enabled, 'R'},
		{m.flag_control_attitude_enabled, 'A'}, {m.flag_control_acceleration_enabled, 'c'},
		{m.flag_control_velocity_enabled, 'v'}, {m.flag_control_position_enabled, 'p'},
		{m.flag_control_altitude_enabled, 'h'}, {m.flag_control_climb_rate_enabled, 'z'},
		{m.flag_control_termination_enabled, 't'}, {m.flag_multicopter_position_control_enabled, 'M'},
	};

	for (const auto &x : f) {
			if (x.on) { s += x.c; }
		}

	return s;
}

TEST(ModeUtil, ControlFlagsPerState)
{
	const struct {
		uint8_t state;
		const char *rotary_wing;
		const char *fixed_wing;
	} cases[] = {
		{0, "mRA", "m"},
		{1, "mRAhzM", "mRAhz"},
		{2, "mRAvphzM", "mRAvphz"},
		{3, "aRAvphzM", "aRAvphz"}, {4, "aRAvphzM", "aRAvphz"}, {5, "aRAvphzM", "aRAvphz"},
		{17, "aRAvphzM", "aRAvphz"}, {18, "aRAvphzM", "aRAvphz"}, {20, "aRAvphzM", "aRAvphz"},
		{22, "aRAvphzM", "aRAvphz"},
		{19, "RAvphzM", "RAvphz"}, {21, "RAvphzM", "RAvphz"},
		{10, "mR", "mR"},
		{12, "aRAzM", "aRAz"},
		{13, "t", "t"},
		{14, "o", "o"},         // offboard without any setpoint kind
		{15, "mRA", "mRA"},
		{6, "", ""}, {7, "", ""}, {8, "", ""}, {9, "", ""}, {11, "", ""}, {16, "", ""}, {99, "", ""},
	};
	const offboard_control_mode_s no_offboard{};

	for (const auto &c : cases) {
		vehicle_control_mode_s m{};
		m.flag_control_termination_enabled = true;   // stale flags are cleared
		m.timestamp = 77;
		mode_util::getVehicleControlMode(true, c.state, vs::VEHICLE_TYPE_ROTARY_WING, no_offboard, m);
		EXPECT_EQ(flags(m), c.rotary_wing) << int(c.state);
		EXPECT_TRUE(m.flag_armed);
		EXPECT_EQ(m.timestamp, 77u);
		mode_util::getVehicleControlMode(false, c.state, vs::VEHICLE_TYPE_FIXED_WING, no_offboard, m);
		EXPECT_EQ(flags(m), c.fixed_wing) << int(c.state);
		EXPECT_FALSE(m.flag_armed);
	}
}

TEST(ModeUtil, OffboardFlagsFollowTheMostDemandingSetpoint)
{
	const struct {
		bool position, velocity, acceleration, attitude, body_rate;
		const char *expected;
	} cases[] = {
		{true, true, true, true, true, "oRAcvphzM"},
		{false, true, true, false, false, "oRAcvhzM"},
		{false, false, true, true, false, "oRAcM"},
		{false, false, false, true, true, "oRA"},
		{false, false, false, false, true, "oR"},
	};

	for (const auto &c : cases) {
		offboard_control_mode_s o{};
		o.position = c.position;
		o.velocity = c.velocity;
		o.acceleration = c.acceleration;
		o.attitude = c.attitude;
		o.body_rate = c.body_rate;
		vehicle_control_mode_s m{};
		mode_util::getVehicleControlMode(false, vs::NAVIGATION_STATE_OFFBOARD, vs::VEHICLE_TYPE_ROTARY_WING, o, m);
		EXPECT_EQ(flags(m), c.expected);
	}
}

// Requirements of one state as letters: w angular velocity, A attitude,
// h local altitude, L local position, l relaxed local position, G global
// position, m mission, o offboard signal, H home, W wind and flight time,
// X prevents arming, S manual control.
std::string requirements(const failsafe_flags_s &f, uint8_t state)
{
	const uint32_t b = 1u << state;
	std::string s;
	const struct {
		uint32_t mask;
		char c;
	} r[] = {
		{f.mode_req_angular_velocity, 'w'}, {f.mode_req_attitude, 'A'}, {f.mode_req_local_alt, 'h'},
		{f.mode_req_local_position, 'L'}, {f.mode_req_local_position_relaxed, 'l'},
		{f.mode_req_global_position, 'G'}, {f.mode_req_mission, 'm'}, {f.mode_req_offboard_signal, 'o'},
		{f.mode_req_home_position, 'H'}, {f.mode_req_wind_and_flight_time_compliance, 'W'},
		{f.mode_req_prevent_arming, 'X'}, {f.mode_req_manual_control, 'S'}, {f.mode_req_other, '?'},
	};

	for (const auto &x : r) {
			if (x.mask & b) { s += x.c; }
		}

	return s;
}

TEST(ModeUtil, RequirementsPerState)
{
	const char *const rotary_wing[vs::NAVIGATION_STATE_MAX] = {
		/* MANUAL */ "S", /* ALTCTL */ "wAhS", /* POSCTL */ "wAhlS", /* AUTO_MISSION */ "wAhLGmW",
		/* AUTO_LOITER */ "wAhLGW", /* AUTO_RTL */ "wAhLGHX", "", "", "", "", /* ACRO */ "wS", "",
		/* DESCEND */ "wAhX", /* TERMINATION */ "X", /* OFFBOARD */ "wAo", /* STAB */ "wAS", "",
		/* AUTO_TAKEOFF */ "wAhL", /* AUTO_LAND */ "wAhLX", /* AUTO_FOLLOW_TARGET */ "wAhLWX",
		/* AUTO_PRECLAND */ "wAhLX", /* ORBIT */ "wAhLWX", /* AUTO_VTOL_TAKEOFF */ "wAhL",
	};

	failsafe_flags_s f{};
	memset(&f, 0xff, sizeof(f));   // every mask is written
	mode_util::getModeRequirements(vs::VEHICLE_TYPE_ROTARY_WING, f);

	for (uint8_t s = 0; s < vs::NAVIGATION_STATE_MAX; s++) {
		EXPECT_EQ(requirements(f, s), rotary_wing[s]) << mode_util::navStateName(s);
	}

	EXPECT_EQ(f.mode_req_local_alt >> vs::NAVIGATION_STATE_MAX, 0u);

	// A fixed-wing vehicle needs a global position for POSCTL; nothing else differs.
	mode_util::getModeRequirements(vs::VEHICLE_TYPE_FIXED_WING, f);

	for (uint8_t s = 0; s < vs::NAVIGATION_STATE_MAX; s++) {
		EXPECT_EQ(requirements(f, s), s == vs::NAVIGATION_STATE_POSCTL ? "wAhlGS" : rotary_wing[s])
				<< mode_util::navStateName(s);
	}
}

} // namespace
