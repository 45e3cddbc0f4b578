#pragma once

// A navigator built in the test's own thread on an in-process board: the
// test publishes the vehicle's state, runs one cycle of the main loop at a
// time on the simulated clock, and reads what the navigator publishes.

#include "navigator.h"

#include <emulation/clock.h>
#include <geo/geo.h>
#include <parameters/param.h>
#include <uORB/topics/home_position.h>
#include <uORB/topics/vehicle_global_position.h>
#include <uORB/topics/vehicle_land_detected.h>
#include <uORB/topics/vehicle_local_position.h>
#include <uORB/topics/vehicle_status.h>

#include <gtest/gtest.h>
#include <tav_test/module_board.h>
#include <tav_test/module_command.h>

#include <math.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace nav_test
{

// One in-process board for the whole test program, with an SD card (for
// the geofence file).
class NavigatorBoard : public tav_test::ModuleBoard
{
public:
	NavigatorBoard() : ModuleBoard("navigator") {}

	void SetUp() override
	{
		ModuleBoard::SetUp();
		mount_card();
	}
};

inline ::testing::Environment *const g_board = ::testing::AddGlobalTestEnvironment(new NavigatorBoard());

constexpr double kHomeLat = 47.1234567;
constexpr double kHomeLon = 8.7654321;
constexpr float kHomeAlt = 488.f;
constexpr hrt_abstime ms = 1000;
constexpr hrt_abstime second = 1000000;

// Where the vehicle is and how it flies.
struct VehicleState {
	uint8_t vehicle_type{vehicle_status_s::VEHICLE_TYPE_ROTARY_WING};
	uint8_t nav_state{vehicle_status_s::NAVIGATION_STATE_POSCTL};
	bool armed{true};
	bool landed{false};
	float north_m{0.f};     // from home
	float east_m{0.f};
	float height_m{10.f};   // above home
	float vx{0.f};          // north, east (m/s)
	float vy{0.f};
	float heading{0.f};     // rad
	bool heading_good{true};
	bool home_valid{true};
	bool new_global_position{true};   // false: the last one stays, aging
};

// Whether a log line contains the text, and the lines in one string for a failure message.
inline bool logged(const std::vector<std::string> &lines, const std::string &text)
{
	return std::any_of(lines.begin(), lines.end(), [&](const std::string & l) { return l.find(text) != std::string::npos; });
}

inline std::string joined(const std::vector<std::string> &lines)
{
	std::string s;

	for (const std::string &l : lines) { s += l + "|"; }

	return s;
}

// The position north and east of home (m).
inline void offset_from_home(float north_m, float east_m, double &lat, double &lon)
{
	MapProjection ref(kHomeLat, kHomeLon, 1);
	ref.reproject(north_m, east_m, lat, lon);
}

// How far north and east of home (m) a position is.
inline void from_home(double lat, double lon, float &north_m, float &east_m)
{
	MapProjection(kHomeLat, kHomeLon, 1).project(lat, lon, north_m, east_m);
}

// A mission item north and east of home (m) at a height above home.
inline mission_item_s mission_item(uint16_t cmd, float north_m = 0.f, float east_m = 0.f, float height_m = 20.f)
{
	mission_item_s i{};
	i.nav_cmd = cmd;
	offset_from_home(north_m, east_m, i.lat, i.lon);
	i.altitude = height_m;
	i.altitude_is_relative = true;
	i.frame = NAV_FRAME_GLOBAL_RELATIVE_ALT;
	i.autocontinue = true;
	i.yaw = NAN;
	return i;
}

class NavigatorFixture : public ::testing::Test
{
protected:
	void SetUp() override
	{
		param_reset_all();
		emu::clock_advance(10 * ms);
		_navigator.reset(new Navigator());
		_navigator->params_update();
		tav_test::ModuleBoard::take_log();
	}

	void TearDown() override
	{
		_navigator.reset();
		emu::clock_advance(10 * ms);
	}

	// Publishes the vehicle's state (with a valid home) and runs one cycle.
	void fly(const VehicleState &v)
	{
		const hrt_abstime now = hrt_absolute_time();
		vehicle_status_s status{};
		status.timestamp = now;
		status.vehicle_type = v.vehicle_type;
		status.nav_state = v.nav_state;
		status.arming_state = v.armed ? vehicle_status_s::ARMING_STATE_ARMED : vehicle_status_s::ARMING_STATE_STANDBY;
		status.system_id = 1;
		status.component_id = 1;
		tav_test::publish_record(ORB_ID(vehicle_status), status);

		home_position_s home{};
		home.timestamp = now;
		home.lat = kHomeLat;
		home.lon = kHomeLon;
		home.alt = kHomeAlt;
		home.valid_alt = v.home_valid;
		home.valid_hpos = v.home_valid;
		tav_test::publish_record(ORB_ID(home_position), home);

		if (v.new_global_position) {
			vehicle_global_position_s global{};
			global.timestamp = now;
			offset_from_home(v.north_m, v.east_m, global.lat, global.lon);
			global.alt = kHomeAlt + v.height_m;
			tav_test::publish_record(ORB_ID(vehicle_global_position), global);
		}

		vehicle_local_position_s local{};
		local.timestamp = now;
		local.x = v.north_m;
		local.y = v.east_m;
		local.z = -v.height_m;
		local.vx = v.vx;
		local.vy = v.vy;
		local.heading = v.heading;
		local.heading_good_for_control = v.heading_good;
		local.xy_valid = true;
		local.z_valid = true;
		tav_test::publish_record(ORB_ID(vehicle_local_position), local);

		vehicle_land_detected_s land{};
		land.timestamp = now;
		land.landed = v.landed;
		land.maybe_landed = v.landed;
		tav_test::publish_record(ORB_ID(vehicle_land_detected), land);

		_navigator->cycle();
	}

	static void set_param(const char *name, float value)
	{
		ASSERT_EQ(param_set(param_find(name), &value), 0) << name;
	}

	static void set_param(const char *name, int32_t value)
	{
		ASSERT_EQ(param_set(param_find(name), &value), 0) << name;
	}

	std::unique_ptr<Navigator> _navigator;
};

} // namespace nav_test
