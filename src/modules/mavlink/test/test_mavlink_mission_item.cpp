// Mission items between MAVLink and the store: each command and frame in integer and
// float mode, what is refused, and the way back.

#include "mavlink_mission_item.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>
#include <vector>

namespace
{

// Builds an item without scaling anything, so the caller passes x and y in the unit of the mode
// under test: degrees for a float item, degrees times 10^7 for an integer one. Arguments left out
// are zero.
MissionWireItem wire(uint16_t command, uint8_t frame, float p1 = 0, float p2 = 0, float p3 = 0, float p4 = 0,
		     double x = 0, double y = 0, float z = 0)
{
	MissionWireItem w;
	w.command = command;
	w.frame = frame;
	w.param1 = p1;
	w.param2 = p2;
	w.param3 = p3;
	w.param4 = p4;
	w.x = x;
	w.y = y;
	w.z = z;
	w.autocontinue = 1;
	return w;
}

constexpr double LAT = 47.1234567, LON = 8.7654321;
// The same place in integer units: 47.1234567 degrees times 10^7 is 471234567. A double holds such
// whole numbers exactly, which lets the round trips compare them with EXPECT_EQ.
constexpr double LAT_E7 = 471234567, LON_E7 = 87654321;

TEST(MissionItemConversion, ResultsByCommandAndFrame)
{
	struct Case {
		const char *name;
		MissionWireItem in;
		bool int_mode;
		uint8_t result;
		// 0 means that the stored command is not checked. The refused rows that give a number
		// expect nav_cmd to be written in spite of the refusal.
		uint16_t nav_cmd;
	};
	// The third argument of wire() is param1, which is the mode in the roi rows. Mode 3 is
	// accepted with frame 3 but refused with frame 2, and commands 80 and 201 are both stored as
	// 201.
	const Case cases[] = {
		{"waypoint, integer, relative", wire(16, 6, 0, 0, 0, 0, LAT_E7, LON_E7, 20), true, MAV_MISSION_ACCEPTED, 16},
		{"waypoint, float, global", wire(16, 0, 0, 0, 0, 0, LAT, LON, 500), false, MAV_MISSION_ACCEPTED, 16},
		{"integer frame in a float item", wire(16, 5, 0, 0, 0, 0, LAT, LON, 500), false, MAV_MISSION_UNSUPPORTED_FRAME, 0},
		{"local frame", wire(16, 1), true, MAV_MISSION_UNSUPPORTED_FRAME, 0},
		{"terrain frame", wire(16, 10), true, MAV_MISSION_UNSUPPORTED_FRAME, 0},
		{"roi location at a position", wire(201, 3, 3), true, MAV_MISSION_ACCEPTED, 201},
		{"legacy roi none at a position", wire(80, 3, 0), true, MAV_MISSION_ACCEPTED, 201},
		{"roi of a waypoint at a position", wire(201, 3, 1), true, MAV_MISSION_INVALID_PARAM1, 201},
		{"roi in the mission frame", wire(80, 2, 2), false, MAV_MISSION_ACCEPTED, 201},
		{"roi mode 3 in the mission frame", wire(201, 2, 3), false, MAV_MISSION_INVALID_PARAM1, 201},
		{"roi without a mode in the mission frame", wire(201, 2, NAN), false, MAV_MISSION_INVALID_PARAM1, 201},
		{"speed change at a position", wire(178, 3), true, MAV_MISSION_UNSUPPORTED, NAV_CMD_INVALID},
		{"camera zoom", wire(531, 2), true, MAV_MISSION_UNSUPPORTED, NAV_CMD_INVALID},
		{"unknown command", wire(9999, 2), true, MAV_MISSION_UNSUPPORTED, NAV_CMD_INVALID},
		{"speed change", wire(178, 2, 1, 5, -1), true, MAV_MISSION_ACCEPTED, 178},
		{"winch", wire(42600, 2), true, MAV_MISSION_ACCEPTED, 42600},
		{"gate", wire(4501, 0), false, MAV_MISSION_ACCEPTED, 4501},
		{"rally point", wire(5100, 6), true, MAV_MISSION_ACCEPTED, 5100},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		mission_item_s item;
		EXPECT_EQ(parse_mavlink_mission_item(c.in, c.int_mode, item), c.result);

		if (c.nav_cmd != 0) {
			EXPECT_EQ(item.nav_cmd, c.nav_cmd);
		}
	}
}

TEST(MissionItemConversion, FieldsOfPositionItems)
{
	mission_item_s item;

	// Integer mode: degrees × 10^7, relative altitude, yaw wrapped into [0, 2π).
	ASSERT_EQ(parse_mavlink_mission_item(wire(16, 6, 3, 2.5f, 0, -90, LAT_E7, LON_E7, 20), true, item), 0);
	// Scaling back by 10^7 may round in the last bits, so this comparison allows a few units in
	// the last place.
	EXPECT_DOUBLE_EQ(item.lat, LAT);
	EXPECT_DOUBLE_EQ(item.lon, LON);
	EXPECT_EQ(item.altitude, 20.0f);
	EXPECT_TRUE(item.altitude_is_relative);
	EXPECT_EQ(item.frame, 6);
	EXPECT_EQ(item.time_inside, 3.0f);
	EXPECT_EQ(item.acceptance_radius, 2.5f);
	// -90 degrees wraps to 270, which is 3π/2 or about 4.712 rad.
	EXPECT_NEAR(item.yaw, 3.0f * (float)M_PI / 2.0f, 1e-5f);
	EXPECT_TRUE(item.autocontinue);
	EXPECT_EQ(item.origin, ORIGIN_MAVLINK);

	// Float mode: degrees as they are, absolute altitude; no heading stays none.
	ASSERT_EQ(parse_mavlink_mission_item(wire(22, 0, 0, 0, 0, NAN, LAT, LON, 510), false, item), 0);
	EXPECT_DOUBLE_EQ(item.lat, LAT);
	// The item is reused and the parse before left this flag true, so the parser has to write
	// false and not just skip the field.
	EXPECT_FALSE(item.altitude_is_relative);
	EXPECT_TRUE(std::isnan(item.yaw));

	// The four parameters here are the time, the heading flag, the radius and the exit flag. The
	// radius keeps its sign.
	ASSERT_EQ(parse_mavlink_mission_item(wire(19, 3, 30, 1, -15, 1, LAT, LON), false, item), 0);
	EXPECT_EQ(item.time_inside, 30.0f);
	EXPECT_TRUE(item.force_heading);
	EXPECT_EQ(item.loiter_radius, -15.0f);
	EXPECT_TRUE(item.loiter_exit_xtrack);

	ASSERT_EQ(parse_mavlink_mission_item(wire(21, 3, 0, 2, 0, 0, LAT, LON), false, item), 0);
	EXPECT_EQ(item.land_precision, 2);

	// The count arrives as a float: 4.4 is stored as 4. The circle radius below stays a float and
	// keeps its half metre.
	ASSERT_EQ(parse_mavlink_mission_item(wire(5001, 5, 4.4f, 0, 0, 0, LAT_E7, LON_E7), true, item), 0);
	EXPECT_EQ(item.vertex_count, 4);
	ASSERT_EQ(parse_mavlink_mission_item(wire(5004, 5, 120.5f, 0, 0, 0, LAT_E7, LON_E7), true, item), 0);
	EXPECT_EQ(item.circle_radius, 120.5f);

	// Command items keep their seven parameters; a jump its target and repeats.
	ASSERT_EQ(parse_mavlink_mission_item(wire(206, 2, 1, 2, 3, 4, 5, 6, 7), true, item), 0);

	for (int i = 0; i < 7; i++) {
		// x and y were 5 and 6 in integer mode and must come out as 5 and 6: with the mission
		// frame they are plain parameters, not coordinates to divide by 10^7.
		EXPECT_EQ(item.params[i], (float)(i + 1));
	}

	EXPECT_EQ(item.frame, NAV_FRAME_MISSION);
	ASSERT_EQ(parse_mavlink_mission_item(wire(177, 2, 4, 3), true, item), 0);
	EXPECT_EQ(item.do_jump_mission_index, 4);
	EXPECT_EQ(item.do_jump_repeat_count, 3);
	// The count of jumps done starts at 0, whatever the item held before.
	EXPECT_EQ(item.do_jump_current_count, 0);
}

// Numbers a ground station may send that no integer field can hold end bounded.
TEST(MissionItemConversion, OutOfRangeNumbersAreBounded)
{
	mission_item_s item;
	// 1e9 is above the 32767 of an int16_t and -5 is below zero for the unsigned repeat count.
	// Casting such floats directly is undefined in C++, so the bounds have to come before the
	// cast.
	ASSERT_EQ(parse_mavlink_mission_item(wire(177, 2, 1e9f, -5), true, item), 0);
	EXPECT_EQ(item.do_jump_mission_index, INT16_MAX);
	EXPECT_EQ(item.do_jump_repeat_count, 0);
	// NaN compares false with both limits, so a plain range check would let it through; it has to
	// end as 0. 1e30 ends at 65535.
	ASSERT_EQ(parse_mavlink_mission_item(wire(177, 2, NAN, 1e30f), true, item), 0);
	EXPECT_EQ(item.do_jump_mission_index, 0);
	EXPECT_EQ(item.do_jump_repeat_count, UINT16_MAX);
	ASSERT_EQ(parse_mavlink_mission_item(wire(5001, 5, NAN), true, item), 0);
	EXPECT_EQ(item.vertex_count, 0);

	// A float item far off the globe, asked for as an integer one.
	ASSERT_EQ(parse_mavlink_mission_item(wire(16, 0, 0, 0, 0, 0, 1e30, -1e30), false, item), 0);
	MissionWireItem out;
	// Parsing accepts the 1e30 degrees. Times 10^7 that is 1e37, far above the 2147483647 that the
	// integer message can hold, so the value is limited on the way out.
	format_mavlink_mission_item(item, true, out);
	const mavlink_mission_item_int_t m = mission_item_int_message(out);
	EXPECT_EQ(m.x, INT32_MAX);
	EXPECT_EQ(m.y, INT32_MIN);
}

// What goes up comes back down as it went, in both modes.
TEST(MissionItemConversion, RoundTrips)
{
	struct Case {
		const char *name;
		MissionWireItem in;
		bool int_mode;
	};
	const Case cases[] = {
		{"waypoint, integer", wire(16, 6, 3, 2.5f, 0, 45, LAT_E7, LON_E7, 20), true},
		{"waypoint, float", wire(16, 0, 3, 2.5f, 0, 45, LAT, LON, 500), false},
		{"loiter unlimited", wire(17, 5, 0, 0, 25, 90, LAT_E7, LON_E7, 30), true},
		{"loiter time", wire(19, 6, 10, 1, -20, 1, LAT_E7, LON_E7, 30), true},
		{"loiter to altitude", wire(31, 3, 1, 40, 0, 1, LAT, LON, 60), false},
		{"land", wire(21, 6, 0, 1, 0, 180, LAT_E7, LON_E7, 0), true},
		{"takeoff", wire(22, 6, 0, 0, 0, 270, LAT_E7, LON_E7, 10), true},
		{"vtol land", wire(85, 6, 0, 0, 0, 10, LAT_E7, LON_E7, 0), true},
		{"roi location", wire(201, 6, 3, 0, 0, 0, LAT_E7, LON_E7, 15), true},
		{"roi location of the old command", wire(195, 3, 0, 0, 0, 0, LAT, LON, 15), false},
		{"fence vertex", wire(5002, 5, 5, 0, 0, 0, LAT_E7, LON_E7, 0), true},
		{"fence circle", wire(5003, 6, 300, 0, 0, 0, LAT_E7, LON_E7, 0), true},
		{"do jump", wire(177, 2, 4, 3), true},
		{"camera trigger, float", wire(206, 2, 1.5f, 2, 3, 4, 5.5, 6.5, 7), false},
		{"camera trigger, integer", wire(206, 2, 1.5f, 2, 3, 4, 5, 6, 7), true},
		{"speed change", wire(178, 2, 1, 12, -1, 0), true},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		mission_item_s item;
		ASSERT_EQ(parse_mavlink_mission_item(c.in, c.int_mode, item), 0);
		MissionWireItem out;
		format_mavlink_mission_item(item, c.int_mode, out);
		EXPECT_EQ(out.command, c.in.command == 80 ? 201 : c.in.command);
		EXPECT_EQ(out.frame, c.in.frame);
		EXPECT_EQ(out.autocontinue, 1);
		EXPECT_NEAR(out.param1, c.in.param1, 1e-4f);
		EXPECT_NEAR(out.param2, c.in.param2, 1e-4f);
		EXPECT_NEAR(out.param3, c.in.param3, 1e-4f);
		// A heading is kept in radians and turned back into degrees, hence a wider tolerance than
		// for the other parameters.
		EXPECT_NEAR(out.param4, c.in.param4, 1e-3f);
		// Exact on purpose: if the way back to integer units cut off the fraction of
		// 471234566.9999999 instead of rounding it, the result would be off by one.
		EXPECT_EQ(out.x, c.in.x);
		EXPECT_EQ(out.y, c.in.y);
		EXPECT_EQ(out.z, c.in.z);
	}

	// A float item's coordinates survive in the float message.
	mission_item_s item;
	// The float message has 32-bit coordinates, whose steps near 47 degrees are about 4e-6
	// degrees. Narrowing the input first makes the exact comparison below possible.
	ASSERT_EQ(parse_mavlink_mission_item(wire(16, 0, 0, 0, 0, 0, (float)LAT, (float)LON, 1), false, item), 0);
	MissionWireItem out;
	format_mavlink_mission_item(item, false, out);
	const mavlink_mission_item_t m = mission_item_message(out);
	EXPECT_EQ(m.x, (float)LAT);
	EXPECT_EQ(m.y, (float)LON);

	// Stored from the integer message, read as a float one: the same place.
	ASSERT_EQ(parse_mavlink_mission_item(wire(16, 6, 0, 0, 0, 0, LAT_E7, LON_E7, 1), true, item), 0);
	format_mavlink_mission_item(item, false, out);
	// Frame 6 belongs to integer items, so a float reader gets its counterpart 3. Read as an
	// integer item below, it is 6 again.
	EXPECT_EQ(out.frame, 3);
	EXPECT_DOUBLE_EQ(out.x, LAT);
	const mavlink_mission_item_int_t mi = mission_item_int_message([&] { MissionWireItem w; format_mavlink_mission_item(item, true, w); return w; }());
	EXPECT_EQ(mi.x, (int32_t)LAT_E7);
	EXPECT_EQ(mi.frame, 6);
}

// Links trying for the transfer at once: never two hold it, and each gives back only
// its own.
TEST(MissionTransferMark, OneHolderAtATime)
{
	tav::atomic_bool shared{false};
	std::atomic<int> holders{0};
	std::atomic<int> overlaps{0};
	std::atomic<int> wins{0};
	std::vector<std::thread> links;

	for (int i = 0; i < 4; i++) {
		links.emplace_back([&] {
			// One mark per thread over the same flag: the mark remembers whether it is the holder,
			// the flag just says that somebody is.
			MissionTransferMark mark(shared);

			for (int n = 0; n < 20000; n++) {
				if (mark.take()) {
					// fetch_add returns the count before the addition, so anything but 0 means
					// that another thread is between take and release.
					overlaps += holders.fetch_add(1) != 0 ? 1 : 0;
					EXPECT_FALSE(mark.take());   // held already
					wins++;
					// Must come before the release. The other way round, the next holder could
					// count itself while this one is still counted, and a false overlap would be
					// recorded.
					holders--;
					mark.release();
					// Another thread may hold the mark by now. A release that cleared the flag
					// regardless would let a third one in, which the overlap count would show.
					mark.release();   // a second release frees nothing
				}
			}
		});
	}

	for (std::thread &t : links) {
		t.join();
	}

	EXPECT_EQ(overlaps.load(), 0);
	// Without this the test would also pass if no take ever succeeded.
	EXPECT_GT(wins.load(), 0);
	EXPECT_FALSE(shared.load());

	// A holder that ends without releasing gives the mark back.
	{
		MissionTransferMark a(shared);
		ASSERT_TRUE(a.take());
		// Declared after a, so it is destroyed first. It holds nothing, and its end must leave the
		// flag for a to clear.
		MissionTransferMark b(shared);
		EXPECT_FALSE(b.take());
		b.release();
		EXPECT_TRUE(shared.load());
	}

	EXPECT_FALSE(shared.load());
}

} // namespace
