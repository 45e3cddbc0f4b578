// The home position: set on the ground at the current position from the
// estimator or a good GNSS fix, following the vehicle only when it has
// clearly moved, kept while flying, completed in the air, set by command,
// and the home-set feedback the first time.
#include "HomePosition.hpp"
#include "feedback.hpp"

#include <emulation/clock.h>
#include <geo/geo.h>
#include <tav_test/topic_bus.h>
#include <uORB/Publication.hpp>
#include <uORB/topics/led_control.h>
#include <uORB/topics/tune_control.h>

#include <gtest/gtest.h>

#include <cmath>

namespace
{

constexpr double lat0 = 47.1234567;
constexpr double lon0 = 8.7654321;
// Altitude of the local origin. The GNSS fix of publishGps() reports 490 m instead, so the
// altitude of a home shows which source it came from.
constexpr float ref_alt = 488.f;

// Starts with a valid local and global estimate at the local origin. Tests change flags, lpos and
// gpos in place, and the change takes effect with the next cycle().
struct Home : public ::testing::Test {
	Home()
	{
		feedback::buzzer_init();
		flags.local_position_invalid = false;
		flags.global_position_invalid = false;
		lpos.xy_valid = lpos.z_valid = true;
		lpos.xy_global = lpos.z_global = true;
		lpos.ref_lat = lat0;
		lpos.ref_lon = lon0;
		lpos.ref_alt = ref_alt;
		lpos.eph = 1.f;
		lpos.epv = 2.f;
		lpos.heading = 0.5f;
		gpos.lat = lat0;
		gpos.lon = lon0;
		gpos.alt = ref_alt;
		gpos.eph = 1.f;
		gpos.epv = 2.f;
		homes.records();
		tunes.records();
	}

	// The vehicle at local (x, y, z), with the matching global position.
	void moveTo(float x, float y, float z)
	{
		// z points down, so a vehicle 0.5 m above the origin has z = -0.5 and a global altitude of
		// 488.5 m.
		lpos.x = x;
		lpos.y = y;
		lpos.z = z;
		MapProjection(lat0, lon0, 0).reproject(x, y, gpos.lat, gpos.lon);
		gpos.alt = ref_alt - z;
	}

	void publishPositions()
	{
		// Each sample gets a new time, and both positions share it.
		emu::clock_advance(10000);
		lpos.timestamp = gpos.timestamp = hrt_absolute_time();
		lpos_pub.publish(lpos);
		gpos_pub.publish(gpos);
	}

	void publishGps(float eph, uint8_t fix_type = 3)
	{
		sensor_gps_s gps{};
		gps.timestamp = hrt_absolute_time();
		// The message holds degrees times 1e7 and millimetres, so 490000 is 490 m.
		gps.lat = static_cast<int32_t>(lat0 * 1e7);
		gps.lon = static_cast<int32_t>(lon0 * 1e7);
		gps.alt = 490000;
		gps.eph = eph;
		gps.epv = 3.f;
		gps.s_variance_m_s = 0.3f;
		gps.fix_type = fix_type;
		gps_pub.publish(gps);
	}

	// One commander cycle on the ground (disarmed and landed) or in flight.
	void cycle(bool on_ground)
	{
		// Published first, so that update() works on the positions of this cycle.
		publishPositions();
		home.update(true, on_ground);
	}

	// Declared before `home`, which is constructed from it and follows later changes of the flags.
	failsafe_flags_s flags{};
	HomePosition home{flags};
	vehicle_local_position_s lpos{};
	vehicle_global_position_s gpos{};
	uORB::Publication<vehicle_local_position_s> lpos_pub{ORB_ID(vehicle_local_position)};
	uORB::Publication<vehicle_global_position_s> gpos_pub{ORB_ID(vehicle_global_position)};
	uORB::Publication<sensor_gps_s> gps_pub{ORB_ID(vehicle_gps_position)};
	tav_test::TopicReader<home_position_s> homes{ORB_ID(home_position)};
	tav_test::TopicReader<tune_control_s> tunes{ORB_ID(tune_control)};
	tav_test::TopicReader<led_control_s> leds{ORB_ID(led_control)};
};

TEST_F(Home, IsSetOnTheGroundAtTheCurrentPositionWithTheHomeSetTuneOnce)
{
	moveTo(3.f, -4.f, -0.5f);
	cycle(true);

	auto published = homes.records();
	ASSERT_EQ(published.size(), 1u);
	const home_position_s &h = published[0];
	EXPECT_DOUBLE_EQ(h.lat, gpos.lat);
	EXPECT_DOUBLE_EQ(h.lon, gpos.lon);
	EXPECT_FLOAT_EQ(h.alt, ref_alt + 0.5f);
	EXPECT_FLOAT_EQ(h.x, 3.f);
	EXPECT_FLOAT_EQ(h.y, -4.f);
	EXPECT_FLOAT_EQ(h.z, -0.5f);
	EXPECT_FLOAT_EQ(h.yaw, 0.5f);
	EXPECT_TRUE(h.valid_hpos && h.valid_alt && h.valid_lpos);
	EXPECT_FALSE(h.manual_home);
	// The clock stands still after the cycle, so the time of the publication can be compared
	// exactly.
	EXPECT_EQ(h.timestamp, hrt_absolute_time());
	EXPECT_TRUE(home.valid());

	auto played = tunes.records();
	ASSERT_EQ(played.size(), 1u);
	EXPECT_EQ(played[0].tune_id, tune_control_s::TUNE_ID_HOME_SET);
	EXPECT_EQ(played[0].volume, 20);
	auto blinks = leds.records();
	// The fixture does not drain this reader, so only the last request is looked at.
	ASSERT_FALSE(blinks.empty());
	EXPECT_EQ(blinks.back().color, led_control_s::COLOR_GREEN);
	EXPECT_EQ(blinks.back().mode, led_control_s::MODE_BLINK_FAST);

	// Standing still: no new home. Set again: silent.
	for (int i = 0; i < 50; i++) {
		cycle(true);
	}

	EXPECT_TRUE(homes.records().empty());
	// An explicit set publishes even though the vehicle has not moved. The tune belongs to the
	// first home, so none follows.
	EXPECT_TRUE(home.setHomePosition());
	EXPECT_EQ(homes.records().size(), 1u);
	emu::clock_advance(1000000);
	EXPECT_TRUE(tunes.records().empty());
}

// Home moves beyond 2 m sideways (twice the eph of 1 m) or 4 m in height (twice the epv of 2 m).
// The cases lie 0.1 m on either side of each limit.
TEST_F(Home, FollowsTheVehicleOnTheGroundOnlyBeyondTwiceTheAccuracy)
{
	const struct {
		const char *name;
		float dx, dz;      // from the current home (eph 1 m, epv 2 m)
		bool moves;
	} cases[] = {
		{"1.9 m sideways", 1.9f, 0.f, false},
		{"2.1 m sideways", 2.1f, 0.f, true},
		{"3.9 m up", 0.f, -3.9f, false},
		{"4.1 m up", 0.f, -4.1f, true},
	};

	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		moveTo(0.f, 0.f, 0.f);
		cycle(true);
		// Puts home exactly at the origin whatever the previous case left; relying on the cycle
		// alone would leave it where it was if the distance were within the limit.
		ASSERT_TRUE(home.setHomePosition());
		homes.records();

		moveTo(c.dx, 0.f, c.dz);
		cycle(true);
		auto published = homes.records();
		ASSERT_EQ(published.size(), c.moves ? 1u : 0u);

		if (c.moves) {
			EXPECT_FLOAT_EQ(published[0].x, c.dx);
			EXPECT_FLOAT_EQ(published[0].z, c.dz);
		}
	}
}

TEST_F(Home, StaysWhileFlyingAndIsSetAgainByCommand)
{
	moveTo(0.f, 0.f, 0.f);
	cycle(true);
	ASSERT_EQ(homes.records().size(), 1u);

	// Armed and in the air: the loop no longer lets home follow.
	moveTo(50.f, 20.f, -30.f);

	for (int i = 0; i < 20; i++) {
		cycle(false);
	}

	EXPECT_TRUE(homes.records().empty());
	// Reading the stored home as well shows that it was not changed silently, without a
	// publication.
	EXPECT_FLOAT_EQ(home.get().x, 0.f);

	// A forced set takes the vehicle's position even in the air: 30 m above the origin gives an
	// altitude of 518 m.
	ASSERT_TRUE(home.setHomePosition(true));
	auto published = homes.records();
	ASSERT_EQ(published.size(), 1u);
	EXPECT_FLOAT_EQ(published[0].x, 50.f);
	EXPECT_FLOAT_EQ(published[0].alt, ref_alt + 30.f);
}

TEST_F(Home, AManualHomeIsKeptUntilAForcedSet)
{
	moveTo(0.f, 0.f, 0.f);
	cycle(true);
	ASSERT_EQ(homes.records().size(), 1u);
	// 0.001 degrees of latitude are about 111.2 m on the ground, which is the x expected below.
	const double lat = lat0 + 0.001;
	ASSERT_TRUE(home.setManually(lat, lon0, 500.f, 1.f));
	auto published = homes.records();
	ASSERT_EQ(published.size(), 1u);
	const home_position_s &h = published[0];
	EXPECT_TRUE(h.manual_home);
	EXPECT_NEAR(h.x, 111.2f, 0.5f);
	EXPECT_NEAR(h.y, 0.f, 0.01f);
	// The local height follows from the given altitude: 488 - 500 = -12, which is 12 m above the
	// origin.
	EXPECT_FLOAT_EQ(h.z, ref_alt - 500.f);
	EXPECT_FLOAT_EQ(h.yaw, 1.f);

	// 10 m is well beyond the 2 m at which an automatic home would follow, yet neither the cycle
	// nor an unforced set replaces a manual one.
	moveTo(10.f, 0.f, 0.f);
	cycle(true);
	EXPECT_FALSE(home.setHomePosition());
	EXPECT_TRUE(homes.records().empty());
	EXPECT_TRUE(home.get().manual_home);

	// A forced set takes the vehicle's position and clears the manual mark, so home can follow
	// again.
	EXPECT_TRUE(home.setHomePosition(true));
	EXPECT_FALSE(home.get().manual_home);
	EXPECT_FLOAT_EQ(home.get().x, 10.f);
}

TEST_F(Home, AManualHomeNeedsAGlobalFrameAndAPlaceOnEarth)
{
	moveTo(0.f, 0.f, 0.f);
	cycle(true);
	homes.records();

	// Each row breaks one condition and keeps the others valid, so a refusal can only come from
	// that one.
	const struct {
		const char *name;
		double lat, lon;
		float alt;
		bool xy_global;
	} bad[] = {
		{"no global origin", lat0, lon0, 500.f, false},
		{"latitude beyond the pole", 91.0, lon0, 500.f, true},
		{"longitude out of range", lat0, 181.0, 500.f, true},
		{"altitude not a number", lat0, lon0, NAN, true},
	};

	for (const auto &b : bad) {
		SCOPED_TRACE(b.name);
		// Written for each row, so the missing origin of the first does not carry over to the
		// rest.
		lpos.xy_global = b.xy_global;
		publishPositions();
		// With false, home takes in the new local frame without following the vehicle, so a
		// publication could only come from setManually().
		home.update(true, false);
		EXPECT_FALSE(home.setManually(b.lat, b.lon, b.alt, 0.f));
		EXPECT_TRUE(homes.records().empty());
		EXPECT_FALSE(home.get().manual_home);
	}
}

TEST_F(Home, WithoutAnEstimateAGoodGnssFixSetsHome)
{
	flags.local_position_invalid = true;
	flags.global_position_invalid = true;
	lpos = vehicle_local_position_s{};
	gpos = vehicle_global_position_s{};   // invalid, and nowhere near

	// An eph of 6 m is refused and 2 m is accepted below, with the same fix type.
	publishGps(6.f);   // too coarse
	cycle(true);
	EXPECT_TRUE(homes.records().empty());
	EXPECT_FALSE(home.valid());

	publishGps(2.f, 1);   // no fix
	cycle(true);
	EXPECT_TRUE(homes.records().empty());

	publishGps(2.f);
	cycle(true);
	auto published = homes.records();
	ASSERT_EQ(published.size(), 1u);
	// 1e-7 degrees is the resolution of the message, so the position may differ by one unit.
	EXPECT_NEAR(published[0].lat, lat0, 1e-7);
	// 490 m is the altitude of the fix; the local origin is at 488 m.
	EXPECT_FLOAT_EQ(published[0].alt, 490.f);
	EXPECT_TRUE(published[0].valid_hpos);
	EXPECT_FALSE(published[0].valid_lpos);
	EXPECT_TRUE(home.valid());

	// Standing still on that fix: home stays, whatever the (invalid)
	// global position says.
	for (int i = 0; i < 20; i++) {
		// The global position is all zeros, thousands of kilometres from this home. Were it
		// compared despite its invalid flag, home would jump on the next cycle.
		publishGps(2.f);
		cycle(true);
	}

	EXPECT_TRUE(homes.records().empty());
}

TEST_F(Home, AnAltitudeAloneComesFromTheVehicleNotTheOrigin)
{
	// The horizontal global position is missing, but the local frame still has a global altitude
	// reference.
	flags.global_position_invalid = true;
	moveTo(0.f, 0.f, -2.f);   // 2 m above the origin
	cycle(true);
	auto published = homes.records();
	ASSERT_EQ(published.size(), 1u);
	EXPECT_TRUE(published[0].valid_alt);
	EXPECT_FALSE(published[0].valid_hpos);
	// The altitude of the origin less z, 488 + 2 = 490 m. Taking the origin's altitude alone would
	// put home 2 m too low.
	EXPECT_FLOAT_EQ(published[0].alt, ref_alt + 2.f);
	EXPECT_FLOAT_EQ(published[0].z, -2.f);
	// An altitude is not enough for a valid home. It is published all the same, but the home-set
	// tune is not played for it.
	EXPECT_FALSE(home.valid());
	EXPECT_TRUE(tunes.records().empty());
}

TEST_F(Home, InTheAirALocalHomeGetsItsGlobalPositionFromTheVehicle)
{
	// Without any global reference the first home has local coordinates only, here the origin.
	flags.global_position_invalid = true;
	lpos.z_global = false;
	lpos.xy_global = false;
	moveTo(0.f, 0.f, 0.f);
	cycle(true);
	ASSERT_TRUE(home.get().valid_lpos);
	ASSERT_FALSE(home.get().valid_hpos);

	// Flying 100 m north and 50 m up, the global position arrives.
	flags.global_position_invalid = false;
	moveTo(100.f, 0.f, -50.f);
	// Lets home read the new positions without following the vehicle, so the local home stays at
	// the origin.
	cycle(false);
	homes.records();
	ASSERT_TRUE(home.setInAirHomePosition());
	const home_position_s &h = home.get();
	// The vehicle's global position less its local offset from home: 100 m back south gives lat0,
	// and 538 m less 50 m gives 488 m. The frame itself has no global origin here, so it cannot
	// supply these values.
	EXPECT_NEAR(h.lat, lat0, 1e-6);
	EXPECT_NEAR(h.lon, lon0, 1e-6);
	EXPECT_NEAR(h.alt, ref_alt, 0.01f);
	EXPECT_TRUE(h.valid_hpos && h.valid_alt && h.valid_lpos);
	EXPECT_EQ(homes.records().size(), 1u);
	EXPECT_TRUE(home.valid());

	// Complete: nothing more to do.
	EXPECT_FALSE(home.setInAirHomePosition());
}

TEST_F(Home, InTheAirAGlobalHomeGetsItsLocalPosition)
{
	flags.local_position_invalid = true;
	flags.global_position_invalid = true;
	lpos = vehicle_local_position_s{};
	publishGps(2.f);
	cycle(true);
	ASSERT_TRUE(home.get().valid_hpos);
	ASSERT_FALSE(home.get().valid_lpos);

	flags.local_position_invalid = false;
	lpos.xy_valid = lpos.z_valid = lpos.xy_global = lpos.z_global = true;
	// The origin lies 0.001 degrees south of home, so home is about 111.2 m north in the new
	// frame.
	lpos.ref_lat = lat0 - 0.001;
	lpos.ref_lon = lon0;
	lpos.ref_alt = ref_alt;
	cycle(false);
	ASSERT_TRUE(home.setInAirHomePosition());
	EXPECT_NEAR(home.get().x, 111.2f, 0.5f);
	// 488 - 490 = -2: home is 2 m above the origin of the frame.
	EXPECT_NEAR(home.get().z, ref_alt - 490.f, 1e-3f);
	EXPECT_TRUE(home.get().valid_lpos);
	// A GNSS fix gave this home no heading, and completing the local position does not invent one.
	EXPECT_TRUE(std::isnan(home.get().yaw));
}

TEST_F(Home, AHeadingResetTurnsHomeWithTheFrame)
{
	moveTo(0.f, 0.f, 0.f);
	cycle(true);
	homes.records();

	// A new counter value announces that the frame has turned by delta_heading, so the stored yaw
	// must turn by the same angle.
	lpos.heading_reset_counter = 1;
	lpos.delta_heading = 3.f;
	cycle(false);
	auto published = homes.records();
	ASSERT_EQ(published.size(), 1u);
	// 0.5 + 3 = 3.5 rad is beyond pi, so the yaw wraps to about -2.78.
	EXPECT_NEAR(published[0].yaw, 3.5f - 2.f * static_cast<float>(M_PI), 1e-5f);

	// The counter is unchanged, so the same turn is not applied a second time.
	cycle(false);
	EXPECT_TRUE(homes.records().empty());
}

} // namespace
