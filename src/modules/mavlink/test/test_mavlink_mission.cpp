// The mission protocol on an in-process board on the simulated clock: two links with a
// simulated ground station each, the mission store in RAM.

#include "mavlink_bridge.h"
#include "mavlink_mission.h"

#include <dataman/dataman.h>
#include <emulation/clock.h>
#include <uORB/Publication.hpp>
#include <uORB/Subscription.hpp>
#include <uORB/topics/mission.h>
#include <uORB/topics/mission_result.h>
#include <uORB/topics/vehicle_status.h>

#include <tav_test/module_board.h>

#include "mavlink_test_station.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace
{

using tav_test::ModuleBoard;

::testing::Environment *const g_env = ::testing::AddGlobalTestEnvironment(new ModuleBoard("mavlink_mission"));

// A lambda called on the spot, so the macro can be used as an expression. It fills the payload and
// the message id and leaves the other header fields zero. The message name is needed in both
// spellings, because the id uses upper case and the fill function lower case.
#define MSG(NAME, name, ...) \
	[&] { \
		mavlink_message_t m_{}; \
		_mav_msg_##name##_fill(_MAV_PAYLOAD_NON_CONST(&m_), __VA_ARGS__); \
		m_.msgid = MAVLINK_MSG_ID_##NAME; \
		return m_; \
	}()
// The minimum length, full length and CRC constant belong to the message type and are pasted from
// its name, so they cannot get out of step with the id.
#define SEND(station, NAME, name, ...) \
	(station).send(MSG(NAME, name, __VA_ARGS__), MAVLINK_MSG_ID_##NAME##_MIN_LEN, MAVLINK_MSG_ID_##NAME##_LEN, \
		       MAVLINK_MSG_ID_##NAME##_CRC)

// Looks for a part of a line, so prefixes or suffixes added to the logged text do not matter.
bool logged(const std::vector<std::string> &log, const std::string &text)
{
	for (const std::string &l : log) {
		if (l.find(text) != std::string::npos) {
			return true;
		}
	}

	return false;
}

// Keeps the order of arrival, so the size tells how many of one kind came and the last element is
// the latest.
std::vector<mavlink_message_t> named(const std::vector<mavlink_message_t> &msgs, uint32_t msgid)
{
	std::vector<mavlink_message_t> out;

	for (const mavlink_message_t &m : msgs) {
		if (m.msgid == msgid) {
			out.push_back(m);
		}
	}

	return out;
}

// Returns the result of each MISSION_ACK heard. Comparing this with a list of one checks two
// things: the result is right and no second ack was sent.
std::vector<uint8_t> ack_types(const std::vector<mavlink_message_t> &msgs)
{
	std::vector<uint8_t> out;

	for (const mavlink_message_t &m : named(msgs, MAVLINK_MSG_ID_MISSION_ACK)) {
		out.push_back(mavlink_msg_mission_ack_get_type(&m));
	}

	return out;
}

// The item a ground station plans at `seq`: waypoints, a jump and a camera command.
mavlink_mission_item_int_t planned_item(uint16_t seq, uint8_t type)
{
	mavlink_mission_item_int_t it{};
	it.target_system = 1;
	it.target_component = 1;
	it.seq = seq;
	it.mission_type = type;
	it.autocontinue = 1;
	// The position and height differ per item, so swapped or repeated items show up in a
	// comparison: item 3 has x 471234867, y 87654021 and z 13.
	it.x = 471234567 + seq * 100;
	it.y = 87654321 - seq * 100;
	it.z = 10.0f + (float)seq;

	if (type == MAV_MISSION_TYPE_FENCE) {
		// A square inclusion polygon, then an exclusion circle.
		it.frame = MAV_FRAME_GLOBAL_INT;
		// Items 0 to 3 are the corners and later ones circles, so a plan of five is one complete
		// polygon and one circle. param1 changes its meaning with the command: the number of
		// corners, 4, or the radius, 75.
		it.command = seq < 4 ? MAV_CMD_NAV_FENCE_POLYGON_VERTEX_INCLUSION : MAV_CMD_NAV_FENCE_CIRCLE_EXCLUSION;
		it.param1 = seq < 4 ? 4.0f : 75.0f;
		it.z = 0.0f;

	} else if (type == MAV_MISSION_TYPE_RALLY) {
		it.frame = MAV_FRAME_GLOBAL_RELATIVE_ALT_INT;
		it.command = MAV_CMD_NAV_RALLY_POINT;

	} else if (seq == 50) {
		// Items 50 and 51 exist only in plans longer than that. The jump goes back to item 10 and
		// repeats three times.
		it.frame = MAV_FRAME_MISSION;
		it.command = MAV_CMD_DO_JUMP;
		it.param1 = 10;
		it.param2 = 3;
		// The mission frame has no position, so the coordinates set above are cleared.
		it.x = it.y = 0;
		it.z = 0;

	} else if (seq == 51) {
		it.frame = MAV_FRAME_MISSION;
		it.command = MAV_CMD_DO_SET_CAM_TRIGG_DIST;
		it.param1 = 25;
		it.param3 = 1;
		it.x = it.y = 0;
		it.z = 0;

	} else {
		it.frame = MAV_FRAME_GLOBAL_RELATIVE_ALT_INT;
		it.command = seq == 0 ? MAV_CMD_NAV_TAKEOFF : MAV_CMD_NAV_WAYPOINT;
		it.param2 = seq == 0 ? 0.0f : 2.0f;
		// The angle runs through 0, 90, 180 and 270 degrees as the sequence grows.
		it.param4 = (float)(seq % 4) * 90.0f;
	}

	return it;
}

// One way a transfer on the first link ends.
struct Ending {
	const char *name;
	// A plain function pointer, so the lambdas capture nothing and reach the link through the
	// station they are given. Whether an ending advances the clock itself depends on the test that
	// uses it.
	void (*end)(Station &a);
};

// The store is started once for the suite and the two links anew for each test. Stored missions,
// fences and counters therefore carry over from one test to the next, which is why tests compare
// with values read beforehand instead of assuming an empty store.
class MissionLinks : public ::testing::Test
{
protected:
	static void SetUpTestSuite()
	{
		ModuleBoard::run("dataman start -r", 100000);
		// Static, so the publication outlives this function and the status stays advertised while
		// the tests run.
		static uORB::Publication<vehicle_status_s> status_pub{ORB_ID(vehicle_status)};
		vehicle_status_s s{};
		s.timestamp = hrt_absolute_time();
		// System 1, component 1 is the address the messages in these tests are sent to.
		s.system_id = 1;
		s.component_id = 1;
		status_pub.publish(s);
	}

	void SetUp() override
	{
		ModuleBoard::run("mavlink start -d /dev/ttyS4 -b 921600 -r 50000 -m custom", 100000);
		ModuleBoard::run("mavlink start -d /dev/ttyS5 -b 921600 -r 50000 -m custom", 100000);
		emu::clock_advance(200000);
		// What the links sent while starting up is thrown away, so a test counts only messages it
		// caused.
		a.take();
		b.take();
		mission_sub.subscribe();
		// Emptied last, so that a text found by logged() stems from the test and not from the
		// start of the links.
		ModuleBoard::take_log();
	}

	void TearDown() override
	{
		ModuleBoard::run("mavlink stop -d /dev/ttyS4", 300000);
		ModuleBoard::run("mavlink stop -d /dev/ttyS5", 300000);
		ModuleBoard::take_log();
		// The transfer state is shared by the links, hence the static call. With both links
		// stopped nothing may still hold it, or the next test could not begin a transfer.
		EXPECT_FALSE(MavlinkMissionManager::transfer_in_progress());
	}

	// Sends the fields as they are, so a test can alter the frame or type of a planned item and
	// have it arrive unchanged.
	static void send_item(Station &st, const mavlink_mission_item_int_t &it)
	{
		SEND(st, MISSION_ITEM_INT, mission_item_int, it.target_system, it.target_component, it.seq, it.frame,
		     it.command, it.current, it.autocontinue, it.param1, it.param2, it.param3, it.param4, it.x, it.y, it.z,
		     it.mission_type);
	}

	static void send_count(Station &st, uint16_t count, uint8_t type)
	{
		SEND(st, MISSION_COUNT, mission_count, 1, 1, count, type, 0);
	}

	// Uploads `items` as a ground station does (answering each request as it comes);
	// the acks heard.
	static std::vector<uint8_t> upload(Station &st, const std::vector<mavlink_mission_item_int_t> &items, uint8_t type)
	{
		send_count(st, (uint16_t)items.size(), type);
		std::vector<uint8_t> acks;

		// Gives up after 2000 steps of 5 ms, 10 s of simulated time, and then returns an empty
		// list. The batch that holds the first ack is still read to its end, so a second ack in it
		// is reported too.
		for (int step = 0; step < 2000 && acks.empty(); step++) {
			emu::clock_advance(5000);

			for (const mavlink_message_t &m : st.take()) {
				if (m.msgid == MAVLINK_MSG_ID_MISSION_REQUEST_INT) {
					// The vehicle leads the transfer: the station sends the item asked for, so a
					// repeated request gets the same item again.
					const uint16_t seq = mavlink_msg_mission_request_int_get_seq(&m);
					EXPECT_LT(seq, items.size());
					send_item(st, items[seq]);

				} else if (m.msgid == MAVLINK_MSG_ID_MISSION_ACK) {
					acks.push_back(mavlink_msg_mission_ack_get_type(&m));
				}
			}
		}

		return acks;
	}

	// Downloads every item of a type; empty when the count does not come.
	static std::vector<mavlink_mission_item_int_t> download(Station &st, uint8_t type)
	{
		// Asks for the list, then for one item at a time in rising order, and closes with an ack.
		// It must not run with an unread MISSION_COUNT waiting at the station, since exactly one
		// is expected.
		SEND(st, MISSION_REQUEST_LIST, mission_request_list, 1, 1, type);
		emu::clock_advance(30000);
		const std::vector<mavlink_message_t> counts = named(st.take(), MAVLINK_MSG_ID_MISSION_COUNT);
		std::vector<mavlink_mission_item_int_t> out;

		if (counts.size() != 1) {
			// ASSERT macros return without a value and cannot be used in a function that returns
			// one, so the failure is recorded by hand and what came so far is returned.
			ADD_FAILURE() << counts.size() << " MISSION_COUNT";
			return out;
		}

		const uint16_t count = mavlink_msg_mission_count_get_count(&counts[0]);

		for (uint16_t seq = 0; seq < count; seq++) {
			SEND(st, MISSION_REQUEST_INT, mission_request_int, 1, 1, seq, type);
			emu::clock_advance(20000);
			const std::vector<mavlink_message_t> items = named(st.take(), MAVLINK_MSG_ID_MISSION_ITEM_INT);

			if (items.size() != 1) {
				ADD_FAILURE() << "item " << seq << ": " << items.size() << " answers";
				return out;
			}

			mavlink_mission_item_int_t it;
			mavlink_msg_mission_item_int_decode(&items[0], &it);
			out.push_back(it);
		}

		// Tells the vehicle that the station has the whole list. Without it the link stays in the
		// download and refuses other requests as busy. An empty list is closed in the same way.
		SEND(st, MISSION_ACK, mission_ack, 1, 1, MAV_MISSION_ACCEPTED, type, 0);
		emu::clock_advance(20000);
		return out;
	}

	static std::vector<mavlink_mission_item_int_t> plan(uint16_t n, uint8_t type)
	{
		std::vector<mavlink_mission_item_int_t> items;

		for (uint16_t i = 0; i < n; i++) {
			items.push_back(planned_item(i, type));
		}

		return items;
	}

	static void expect_same(const std::vector<mavlink_mission_item_int_t> &sent,
				const std::vector<mavlink_mission_item_int_t> &got)
	{
		// A different size ends this function at once, because the loop uses the same index for
		// both lists.
		ASSERT_EQ(got.size(), sent.size());

		for (size_t i = 0; i < sent.size(); i++) {
			SCOPED_TRACE(i);
			EXPECT_EQ(got[i].seq, sent[i].seq);
			EXPECT_EQ(got[i].command, sent[i].command);
			EXPECT_EQ(got[i].frame, sent[i].frame);
			// Coordinates must come back to the last digit, so the way through the stored form and
			// back may not lose a unit of 10^-7 degrees. The params are floats and get a small
			// tolerance.
			EXPECT_EQ(got[i].x, sent[i].x);
			EXPECT_EQ(got[i].y, sent[i].y);
			EXPECT_EQ(got[i].z, sent[i].z);
			EXPECT_NEAR(got[i].param1, sent[i].param1, 1e-4f);
			EXPECT_NEAR(got[i].param2, sent[i].param2, 1e-4f);
			EXPECT_NEAR(got[i].param3, sent[i].param3, 1e-4f);
			EXPECT_NEAR(got[i].param4, sent[i].param4, 1e-3f);
			EXPECT_EQ(got[i].mission_type, sent[i].mission_type);
			// The target is not compared with what was sent: uploads go to system 1, downloads
			// come back addressed to the station, 255.
			EXPECT_EQ(got[i].target_system, 255);
		}
	}

	// The latest `mission` record published.
	mission_s latest_mission()
	{
		// Reads until nothing new is left, so older records are skipped. If nothing was published
		// since the last call, the record kept from then is returned.
		while (mission_sub.update(&last_mission)) {}

		return last_mission;
	}

	// The names match the devices started in SetUp(): `a` is the station on the first link, `b`
	// the one on the second.
	Station a{"ttyS4"};
	Station b{"ttyS5"};
	uORB::Subscription mission_sub{ORB_ID(mission)};
	mission_s last_mission{};
};

TEST_F(MissionLinks, MissionFenceAndRallyGoUpComeBackAndAreCleared)
{
	// A hundred items are enough to include the jump at 50 and the camera command at 51, which are
	// stored differently from waypoints.
	const std::vector<mavlink_mission_item_int_t> mission = plan(100, MAV_MISSION_TYPE_MISSION);
	EXPECT_EQ(upload(a, mission, MAV_MISSION_TYPE_MISSION), std::vector<uint8_t> {MAV_MISSION_ACCEPTED});

	// The new bank is active, in the store and on the topic the navigator reads.
	mission_s state{};
	ASSERT_EQ(dm_read(DM_KEY_MISSION_STATE, 0, &state, sizeof(state)), (ssize_t)sizeof(state));
	EXPECT_EQ(state.count, 100);
	// A fresh mission has no current item yet, and -1 says so.
	EXPECT_EQ(state.current_seq, -1);
	const uint8_t bank = state.dataman_id;
	EXPECT_TRUE(bank == DM_KEY_WAYPOINTS_OFFBOARD_0 || bank == DM_KEY_WAYPOINTS_OFFBOARD_1);
	const mission_s published = latest_mission();
	EXPECT_EQ(published.count, 100);
	EXPECT_EQ(published.dataman_id, bank);
	mission_item_s jump{};
	// Missions are stored with the item's sequence as the index. For a jump, param1 and param2 end
	// up in the target index and the repeat count.
	ASSERT_EQ(dm_read((dm_item_t)bank, 50, &jump, sizeof(jump)), (ssize_t)sizeof(jump));
	EXPECT_EQ(jump.nav_cmd, NAV_CMD_DO_JUMP);
	EXPECT_EQ(jump.do_jump_mission_index, 10);
	EXPECT_EQ(jump.do_jump_repeat_count, 3);

	// The other link announces the new mission to its ground station.
	emu::clock_advance(30000);
	// Reading the announcement here also clears it away before download(b), which would otherwise
	// find two counts.
	EXPECT_EQ(named(b.take(), MAVLINK_MSG_ID_MISSION_COUNT).size(), 1u);

	// Both links read the same store, so the second station gets exactly what the first one
	// uploaded.
	expect_same(mission, download(a, MAV_MISSION_TYPE_MISSION));
	expect_same(mission, download(b, MAV_MISSION_TYPE_MISSION));

	// A second upload goes to the other bank.
	EXPECT_EQ(upload(a, plan(3, MAV_MISSION_TYPE_MISSION), MAV_MISSION_TYPE_MISSION),
		  std::vector<uint8_t> {MAV_MISSION_ACCEPTED});
	// Because the new items go to the bank not in use, the active mission stays whole until the
	// upload is complete.
	EXPECT_NE(latest_mission().dataman_id, bank);

	// The fence and the rally points, stored as the geofence and the return read them.
	const std::vector<mavlink_mission_item_int_t> fence = plan(5, MAV_MISSION_TYPE_FENCE);
	const std::vector<mavlink_mission_item_int_t> rally = plan(3, MAV_MISSION_TYPE_RALLY);
	EXPECT_EQ(upload(a, fence, MAV_MISSION_TYPE_FENCE), std::vector<uint8_t> {MAV_MISSION_ACCEPTED});
	EXPECT_EQ(upload(b, rally, MAV_MISSION_TYPE_RALLY), std::vector<uint8_t> {MAV_MISSION_ACCEPTED});
	mission_stats_entry_s stats{};
	// Entry 0 of the fence and of the rally points holds the statistics, and the points follow
	// from entry 1. Item 0 is thus read from entry 1, and item 4, the circle, from entry 5.
	ASSERT_EQ(dm_read(DM_KEY_FENCE_POINTS, 0, &stats, sizeof(stats)), (ssize_t)sizeof(stats));
	EXPECT_EQ(stats.num_items, 5);
	// Kept to show later that clearing changes the counter as well as the number of points.
	const uint16_t fence_counter = stats.update_counter;
	mission_fence_point_s vertex{}, circle{};
	ASSERT_EQ(dm_read(DM_KEY_FENCE_POINTS, 1, &vertex, sizeof(vertex)), (ssize_t)sizeof(vertex));
	ASSERT_EQ(dm_read(DM_KEY_FENCE_POINTS, 5, &circle, sizeof(circle)), (ssize_t)sizeof(circle));
	EXPECT_EQ(vertex.nav_cmd, NAV_CMD_FENCE_POLYGON_VERTEX_INCLUSION);
	// param1 of the wire is stored as the corner count for a vertex and as the radius for a
	// circle.
	EXPECT_EQ(vertex.vertex_count, 4);
	EXPECT_DOUBLE_EQ(vertex.lat, 47.1234567);
	EXPECT_EQ(vertex.frame, NAV_FRAME_GLOBAL_INT);
	EXPECT_EQ(circle.nav_cmd, NAV_CMD_FENCE_CIRCLE_EXCLUSION);
	EXPECT_EQ(circle.circle_radius, 75.0f);
	ASSERT_EQ(dm_read(DM_KEY_SAFE_POINTS, 0, &stats, sizeof(stats)), (ssize_t)sizeof(stats));
	EXPECT_EQ(stats.num_items, 3);
	mission_safe_point_s safe{};
	ASSERT_EQ(dm_read(DM_KEY_SAFE_POINTS, 3, &safe, sizeof(safe)), (ssize_t)sizeof(safe));
	// The return reads a safe point's frame as global or relative: the integer variant
	// of the wire is not stored.
	EXPECT_EQ(safe.frame, NAV_FRAME_GLOBAL_RELATIVE_ALT);
	// Entry 3 is item 2, whose height is 10 + 2.
	EXPECT_EQ(safe.alt, 12.0f);

	expect_same(fence, download(b, MAV_MISSION_TYPE_FENCE));
	// The rally items were sent with the integer frame and must come back with it, so the download
	// has to undo the frame change made for storage.
	expect_same(rally, download(a, MAV_MISSION_TYPE_RALLY));

	// Clearing everything: nothing comes back, and readers of the fence reload.
	SEND(a, MISSION_CLEAR_ALL, mission_clear_all, 1, 1, MAV_MISSION_TYPE_ALL);
	emu::clock_advance(30000);
	// Clearing three lists with one message gives one ack, not three.
	EXPECT_EQ(ack_types(a.take()), std::vector<uint8_t> {MAV_MISSION_ACCEPTED});
	EXPECT_EQ(latest_mission().count, 0);
	ASSERT_EQ(dm_read(DM_KEY_FENCE_POINTS, 0, &stats, sizeof(stats)), (ssize_t)sizeof(stats));
	EXPECT_EQ(stats.num_items, 0);
	// With zero points left, the changed counter is what makes a reader that holds the old fence
	// load again.
	EXPECT_NE(stats.update_counter, fence_counter);
	EXPECT_EQ(named(b.take(), MAVLINK_MSG_ID_MISSION_COUNT).size(), 1u);   // the new, empty mission

	for (uint8_t type : {MAV_MISSION_TYPE_MISSION, MAV_MISSION_TYPE_FENCE, MAV_MISSION_TYPE_RALLY}) {
		// Each download still gets its MISSION_COUNT, with 0 in it; a missing answer would fail
		// inside download().
		EXPECT_TRUE(download(b, type).empty());
	}
}

// The fence file import writes the fence too; a fence uploaded after it must still be
// seen as new by the geofence, which reloads when the counter differs from its own.
TEST_F(MissionLinks, AnUploadAfterAnotherWriterTellsReadersToReload)
{
	mission_stats_entry_s stats{};
	// Zero bytes are accepted as well: if no statistics were written yet, the zeroed struct is the
	// starting point.
	ASSERT_GE(dm_read(DM_KEY_FENCE_POINTS, 0, &stats, sizeof(stats)), 0);
	// What the import leaves: its own next counter, which the reader has taken over.
	stats.update_counter = (uint16_t)(stats.update_counter + 1);
	ASSERT_EQ(dm_write(DM_KEY_FENCE_POINTS, 0, &stats, sizeof(stats)), (ssize_t)sizeof(stats));
	const uint16_t readers_counter = stats.update_counter;

	EXPECT_EQ(upload(a, plan(5, MAV_MISSION_TYPE_FENCE), MAV_MISSION_TYPE_FENCE),
		  std::vector<uint8_t> {MAV_MISSION_ACCEPTED});
	ASSERT_EQ(dm_read(DM_KEY_FENCE_POINTS, 0, &stats, sizeof(stats)), (ssize_t)sizeof(stats));
	EXPECT_EQ(stats.num_items, 5);
	// The upload has to count on from the stored value. If the store goes from 7 to 8 by the
	// import and the upload counted from a remembered 7, it would write 8 again, and the reader
	// would keep its old fence.
	EXPECT_NE(stats.update_counter, readers_counter);
}

TEST_F(MissionLinks, CountsOutOfRangeAndEmptyUploads)
{
	struct Case {
		const char *name;
		uint16_t count;
		uint8_t type;
		uint8_t result;
	};
	// A count that is too large is refused before a single item is asked for, with a result that
	// differs from that of an unknown type. A count of 0 is a complete upload in itself and is
	// accepted at once.
	const Case cases[] = {
		{"501 mission items", 501, MAV_MISSION_TYPE_MISSION, MAV_MISSION_NO_SPACE},
		{"64 fence points", 64, MAV_MISSION_TYPE_FENCE, MAV_MISSION_NO_SPACE},
		{"8 rally points", 8, MAV_MISSION_TYPE_RALLY, MAV_MISSION_NO_SPACE},
		{"an unknown type", 3, 7, MAV_MISSION_UNSUPPORTED},
		{"an empty mission", 0, MAV_MISSION_TYPE_MISSION, MAV_MISSION_ACCEPTED},
		{"an empty fence", 0, MAV_MISSION_TYPE_FENCE, MAV_MISSION_ACCEPTED},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		// Read afresh for each case, because an accepted empty mission changes the active bank.
		const uint8_t bank = latest_mission().dataman_id;
		send_count(a, c.count, c.type);
		emu::clock_advance(30000);
		const std::vector<mavlink_message_t> heard = a.take();
		EXPECT_EQ(ack_types(heard), std::vector<uint8_t> {c.result});
		EXPECT_TRUE(named(heard, MAVLINK_MSG_ID_MISSION_REQUEST_INT).empty());
		// Neither a refusal nor an empty upload may keep the store reserved, or the next case
		// would be turned away as busy.
		EXPECT_FALSE(MavlinkMissionManager::transfer_in_progress());

		if (c.count == 0 && c.type == MAV_MISSION_TYPE_MISSION) {
			mission_s state{};
			ASSERT_EQ(dm_read(DM_KEY_MISSION_STATE, 0, &state, sizeof(state)), (ssize_t)sizeof(state));
			EXPECT_EQ(state.count, 0);
			// An empty mission goes through the same switch of banks as a full one, instead of
			// shortening the active list in place.
			EXPECT_NE(state.dataman_id, bank);
		}
	}
}

TEST_F(MissionLinks, LostRequestsAreRepeatedAndSequencesChecked)
{
	const std::vector<mavlink_mission_item_int_t> items = plan(3, MAV_MISSION_TYPE_MISSION);
	send_count(a, 3, MAV_MISSION_TYPE_MISSION);
	emu::clock_advance(20000);
	ASSERT_EQ(named(a.take(), MAVLINK_MSG_ID_MISSION_REQUEST_INT).size(), 1u);

	// The station lost the request: it comes again after 250 ms, not before.
	emu::clock_advance(200000);
	EXPECT_TRUE(named(a.take(), MAVLINK_MSG_ID_MISSION_REQUEST_INT).empty());
	// The checks lie on both sides of the 250 ms: the first comes at about 220 ms after the count,
	// this one at about 290 ms.
	emu::clock_advance(70000);
	std::vector<mavlink_message_t> again = named(a.take(), MAVLINK_MSG_ID_MISSION_REQUEST_INT);
	ASSERT_EQ(again.size(), 1u);
	// The repeat asks for the same item, since nothing has arrived that would move the sequence
	// on.
	EXPECT_EQ(mavlink_msg_mission_request_int_get_seq(&again[0]), 0);

	send_item(a, items[0]);
	emu::clock_advance(20000);
	again = named(a.take(), MAVLINK_MSG_ID_MISSION_REQUEST_INT);
	ASSERT_EQ(again.size(), 1u);
	EXPECT_EQ(mavlink_msg_mission_request_int_get_seq(&again[0]), 1);

	// Item 0 again, or item 2 before 1: no answer; the request for 1 stands.
	send_item(a, items[0]);
	send_item(a, items[2]);
	emu::clock_advance(20000);
	// The 20 ms are well short of the next repeat, so silence here means that neither item set off
	// a request or an ack.
	EXPECT_TRUE(a.take().empty());

	// A station that does not speak the integer variant is asked with the other one.
	SEND(a, MISSION_ACK, mission_ack, 1, 1, MAV_MISSION_UNSUPPORTED, MAV_MISSION_TYPE_MISSION, 0);
	emu::clock_advance(20000);
	const std::vector<mavlink_message_t> heard = a.take();
	ASSERT_EQ(named(heard, MAVLINK_MSG_ID_MISSION_REQUEST).size(), 1u);
	// The switch of message keeps the place in the list: item 1 is still the one wanted.
	EXPECT_EQ(mavlink_msg_mission_request_get_seq(&named(heard, MAVLINK_MSG_ID_MISSION_REQUEST)[0]), 1);
	// Both items are sent without waiting for the request in between. The vehicle takes them
	// because they arrive in order.
	send_item(a, items[1]);
	send_item(a, items[2]);
	emu::clock_advance(20000);
	EXPECT_EQ(ack_types(a.take()), std::vector<uint8_t> {MAV_MISSION_ACCEPTED});

	// The last item once more after the end: the station missed the ack.
	send_item(a, items[2]);
	emu::clock_advance(20000);
	EXPECT_EQ(ack_types(a.take()), std::vector<uint8_t> {MAV_MISSION_ACCEPTED});

	// A download that asks out of turn ends with an error.
	SEND(a, MISSION_REQUEST_LIST, mission_request_list, 1, 1, MAV_MISSION_TYPE_MISSION);
	emu::clock_advance(20000);
	a.take();
	// The count has just been given, so item 0 is the one to be asked for. Item 2 ends the
	// download and is not sent.
	SEND(a, MISSION_REQUEST_INT, mission_request_int, 1, 1, 2, MAV_MISSION_TYPE_MISSION);
	emu::clock_advance(20000);
	const std::vector<mavlink_message_t> wrong = a.take();
	EXPECT_EQ(ack_types(wrong), std::vector<uint8_t> {MAV_MISSION_ERROR});
	EXPECT_TRUE(named(wrong, MAVLINK_MSG_ID_MISSION_ITEM_INT).empty());
	EXPECT_TRUE(logged(ModuleBoard::take_log(), "WPM: REJ. CMD: Req. WP was unexpected"));
}

// Only a completed upload has a last item to acknowledge again: after any other ending
// the station's item is answered as one without a transfer.
TEST_F(MissionLinks, AnUploadThatEndedEarlyIsNotAcceptedLater)
{
	const Ending endings[] = {
		{"cancel", [](Station & a) {
				SEND(a, MISSION_ACK, mission_ack, 1, 1, MAV_MISSION_OPERATION_CANCELLED, MAV_MISSION_TYPE_MISSION, 0);
			}},
		{"an invalid item", [](Station & a) {
				// Item 2 is exactly the one expected at this point, so it is the frame that gets
				// it refused and not its sequence.
				mavlink_mission_item_int_t bad = planned_item(2, MAV_MISSION_TYPE_MISSION);
				bad.frame = MAV_FRAME_LOCAL_NED;
				send_item(a, bad);
			}},
		{"the time-out", [](Station &) { emu::clock_advance(5200000); }},
	};

	for (const Ending &e : endings) {
		SCOPED_TRACE(e.name);
		// The count is 3 and two items follow, so each ending strikes when one item is still
		// missing.
		send_count(a, 3, MAV_MISSION_TYPE_MISSION);
		send_item(a, planned_item(0, MAV_MISSION_TYPE_MISSION));
		send_item(a, planned_item(1, MAV_MISSION_TYPE_MISSION));
		emu::clock_advance(20000);
		e.end(a);
		emu::clock_advance(20000);
		a.take();
		// The ending's own acks and texts are dropped here, so what is checked below can only be
		// the reply to the late item.
		ModuleBoard::take_log();
		ASSERT_FALSE(MavlinkMissionManager::transfer_in_progress());

		// The station, not knowing, sends item 1 again.
		send_item(a, planned_item(1, MAV_MISSION_TYPE_MISSION));
		emu::clock_advance(20000);
		// An accepted result would make the station believe that its mission is stored, although
		// the upload was given up.
		EXPECT_EQ(ack_types(a.take()), std::vector<uint8_t> {MAV_MISSION_ERROR});
		EXPECT_TRUE(logged(ModuleBoard::take_log(), "IGN MISSION_ITEM: No transfer"));
	}
}

// A second station on the same link does not disturb an upload, whatever it sends.
TEST_F(MissionLinks, ItemsOfAnotherSenderDuringAnUploadGetNoAnswer)
{
	send_count(a, 2, MAV_MISSION_TYPE_MISSION);
	emu::clock_advance(20000);
	a.take();

	// The same link now speaks as system 254, while the upload belongs to 255.
	a.set_ids(254, 190);
	// One item has the wrong type and the other would fit the upload. Both must be turned down by
	// the sender's id before their content matters, because an error ack could be taken by the
	// real partner as the end of its upload.
	send_item(a, planned_item(0, MAV_MISSION_TYPE_FENCE));
	send_item(a, planned_item(0, MAV_MISSION_TYPE_MISSION));
	emu::clock_advance(20000);
	EXPECT_TRUE(ack_types(a.take()).empty());
	EXPECT_TRUE(logged(ModuleBoard::take_log(), "WPM: REJ. CMD: partner id mismatch"));

	// Back to the station that began the transfer. It can finish with both items, so the stranger
	// did not end the upload.
	a.set_ids(255, 190);
	send_item(a, planned_item(0, MAV_MISSION_TYPE_MISSION));
	send_item(a, planned_item(1, MAV_MISSION_TYPE_MISSION));
	emu::clock_advance(20000);
	EXPECT_EQ(ack_types(a.take()), std::vector<uint8_t> {MAV_MISSION_ACCEPTED});
}

// A fence upload that ends early has overwritten some of the stored points: the old
// fence is gone, and the geofence must not read a mix of the two as one.
TEST_F(MissionLinks, AFenceUploadThatEndsEarlyLeavesNoHalfFence)
{
	EXPECT_EQ(upload(a, plan(5, MAV_MISSION_TYPE_FENCE), MAV_MISSION_TYPE_FENCE),
		  std::vector<uint8_t> {MAV_MISSION_ACCEPTED});
	mission_stats_entry_s before{};
	// The counter of the complete fence, to compare with after the cancelled upload.
	ASSERT_EQ(dm_read(DM_KEY_FENCE_POINTS, 0, &before, sizeof(before)), (ssize_t)sizeof(before));

	send_count(a, 5, MAV_MISSION_TYPE_FENCE);

	for (uint16_t seq = 0; seq < 2; seq++) {
		mavlink_mission_item_int_t moved = planned_item(seq, MAV_MISSION_TYPE_FENCE);
		// The corners are shifted by 0.005 degrees, so they differ from those in the store. Unlike
		// missions, the fence has no second bank to collect new items in.
		moved.x += 50000;
		send_item(a, moved);
	}

	emu::clock_advance(20000);
	SEND(a, MISSION_ACK, mission_ack, 1, 1, MAV_MISSION_OPERATION_CANCELLED, MAV_MISSION_TYPE_FENCE, 0);
	emu::clock_advance(20000);
	a.take();

	mission_stats_entry_s after{};
	ASSERT_EQ(dm_read(DM_KEY_FENCE_POINTS, 0, &after, sizeof(after)), (ssize_t)sizeof(after));
	// The statistics must say zero points even though entries with points remain behind them, and
	// the changed counter makes readers notice.
	EXPECT_EQ(after.num_items, 0);
	EXPECT_NE(after.update_counter, before.update_counter);
	EXPECT_TRUE(download(a, MAV_MISSION_TYPE_FENCE).empty());
}

// A link in a transfer answers what does not belong to it with its own text, and the
// transfer goes on.
TEST_F(MissionLinks, ABusyLinkTellsWhatItRefuses)
{
	// Gives the vehicle a valid list first, so that the later requests are refused for being busy
	// and not for want of a mission.
	EXPECT_EQ(upload(a, plan(3, MAV_MISSION_TYPE_MISSION), MAV_MISSION_TYPE_MISSION),
		  std::vector<uint8_t> {MAV_MISSION_ACCEPTED});

	struct Case {
		const char *name;
		void (*send)(Station &a);
		const char *text;
		bool error_ack;
	};
	// In these rows only the count is answered with an error ack; the other messages are refused
	// with a text alone. Item 1 in "set current" exists, so being busy is the sole reason to
	// refuse it.
	const Case uploading[] = {
		{"a count", [](Station & a) { send_count(a, 2, MAV_MISSION_TYPE_FENCE); }, "WPM: REJ. CMD: Busy", true},
		{"a request", [](Station & a) { SEND(a, MISSION_REQUEST_INT, mission_request_int, 1, 1, 0, MAV_MISSION_TYPE_MISSION); },
			"WPM: REJ. CMD: Busy", false},
		{"set current", [](Station & a) { SEND(a, MISSION_SET_CURRENT, mission_set_current, 1, 1, 1); },
			"WPM: IGN WP CURR CMD: Busy", false},
		{"clear", [](Station & a) { SEND(a, MISSION_CLEAR_ALL, mission_clear_all, 1, 1, MAV_MISSION_TYPE_ALL); },
			"WPM: IGN CLEAR CMD: Busy", false},
		{"a download", [](Station & a) { SEND(a, MISSION_REQUEST_LIST, mission_request_list, 1, 1, MAV_MISSION_TYPE_MISSION); },
			"Mission download request ignored, already active", false},
	};
	// A count and an item belong to an upload and get an error ack. Asking for the fence is
	// refused because the open download is of the mission; the same type again would restart it.
	const Case downloading[] = {
		{"a count", [](Station & a) { send_count(a, 2, MAV_MISSION_TYPE_MISSION); }, "WPM: IGN MISSION_COUNT: Busy", true},
		{"an item", [](Station & a) { send_item(a, planned_item(0, MAV_MISSION_TYPE_MISSION)); }, "IGN MISSION_ITEM: Busy", true},
		{"a download of the fence", [](Station & a) { SEND(a, MISSION_REQUEST_LIST, mission_request_list, 1, 1, MAV_MISSION_TYPE_FENCE); },
			"Mission download request ignored, already active", false},
	};

	auto check = [&](const Case & c) {
		SCOPED_TRACE(c.name);
		c.send(a);
		emu::clock_advance(20000);
		const std::vector<mavlink_message_t> heard = a.take();
		EXPECT_EQ(ack_types(heard), c.error_ack ? std::vector<uint8_t> {MAV_MISSION_ERROR} : std::vector<uint8_t> {});
		// A MISSION_COUNT would mean that the refused request had begun a download after all.
		EXPECT_TRUE(named(heard, MAVLINK_MSG_ID_MISSION_COUNT).empty());
		// Taking the log empties it, so each case can match only its own text.
		EXPECT_TRUE(logged(ModuleBoard::take_log(), c.text));
	};

	// An upload: a repeated count before the first item only repeats the request.
	send_count(a, 2, MAV_MISSION_TYPE_MISSION);
	emu::clock_advance(20000);
	a.take();
	send_count(a, 2, MAV_MISSION_TYPE_MISSION);
	emu::clock_advance(20000);
	std::vector<mavlink_message_t> heard = a.take();
	EXPECT_TRUE(ack_types(heard).empty());
	ASSERT_EQ(named(heard, MAVLINK_MSG_ID_MISSION_REQUEST_INT).size(), 1u);
	// With item 0 stored the upload has really begun, and a further count is now refused instead
	// of repeating the request.
	send_item(a, planned_item(0, MAV_MISSION_TYPE_MISSION));
	emu::clock_advance(20000);
	a.take();

	for (const Case &c : uploading) {
		check(c);
	}

	// Item 1 is still the next one wanted after the refused messages, and completes the upload.
	send_item(a, planned_item(1, MAV_MISSION_TYPE_MISSION));
	emu::clock_advance(20000);
	EXPECT_EQ(ack_types(a.take()), std::vector<uint8_t> {MAV_MISSION_ACCEPTED});

	// A download; asked for again, it starts over.
	SEND(a, MISSION_REQUEST_LIST, mission_request_list, 1, 1, MAV_MISSION_TYPE_MISSION);
	emu::clock_advance(20000);
	a.take();

	for (const Case &c : downloading) {
		check(c);
	}

	SEND(a, MISSION_REQUEST_LIST, mission_request_list, 1, 1, MAV_MISSION_TYPE_MISSION);
	emu::clock_advance(20000);
	EXPECT_EQ(named(a.take(), MAVLINK_MSG_ID_MISSION_COUNT).size(), 1u);
	// Closes the restarted download, so the link is idle when the test ends.
	SEND(a, MISSION_ACK, mission_ack, 1, 1, MAV_MISSION_ACCEPTED, MAV_MISSION_TYPE_MISSION, 0);
	emu::clock_advance(20000);
	a.take();
}

TEST_F(MissionLinks, AStalledUploadTimesOutAndKeepsTheMission)
{
	EXPECT_EQ(upload(a, plan(4, MAV_MISSION_TYPE_MISSION), MAV_MISSION_TYPE_MISSION),
		  std::vector<uint8_t> {MAV_MISSION_ACCEPTED});
	const mission_s active = latest_mission();
	send_count(a, 10, MAV_MISSION_TYPE_MISSION);
	// No item is sent, so the request comes at once and then at 250 ms steps up to 4.75 s: 20 in
	// all, with the time-out still 0.1 s away.
	emu::clock_advance(4900000);
	// Requests every 250 ms meanwhile.
	EXPECT_NEAR((double)named(a.take(), MAVLINK_MSG_ID_MISSION_REQUEST_INT).size(), 20.0, 1.0);
	EXPECT_TRUE(MavlinkMissionManager::transfer_in_progress());
	emu::clock_advance(200000);
	a.take();
	EXPECT_TRUE(logged(ModuleBoard::take_log(), "Operation timeout"));
	EXPECT_FALSE(MavlinkMissionManager::transfer_in_progress());
	// Two repeat periods of silence show that the requests stopped together with the transfer.
	emu::clock_advance(500000);
	EXPECT_TRUE(named(a.take(), MAVLINK_MSG_ID_MISSION_REQUEST_INT).empty());
	mission_s state{};
	ASSERT_EQ(dm_read(DM_KEY_MISSION_STATE, 0, &state, sizeof(state)), (ssize_t)sizeof(state));
	// The bank and the count are those from before, as the stalled upload never became the active
	// mission.
	EXPECT_EQ(state.dataman_id, active.dataman_id);
	EXPECT_EQ(state.count, 4);
}

// Only one link at a time writes the store; each way a transfer ends lets the next one in.
TEST_F(MissionLinks, OneTransferAtATimeAcrossLinks)
{
	// Each entry leaves link `a` without a transfer by the time it returns, so these advance the
	// clock themselves.
	const Ending endings[] = {
		{"completion", [](Station & a) {
				send_item(a, planned_item(0, MAV_MISSION_TYPE_MISSION));
				send_item(a, planned_item(1, MAV_MISSION_TYPE_MISSION));
				emu::clock_advance(20000);
			}},
		{"cancel", [](Station & a) {
				SEND(a, MISSION_ACK, mission_ack, 1, 1, MAV_MISSION_OPERATION_CANCELLED, MAV_MISSION_TYPE_MISSION, 0);
				emu::clock_advance(20000);
			}},
		{"an invalid item", [](Station & a) {
				mavlink_mission_item_int_t bad = planned_item(0, MAV_MISSION_TYPE_MISSION);
				bad.frame = MAV_FRAME_LOCAL_NED;
				send_item(a, bad);
				emu::clock_advance(20000);
			}},
		{"a fence command in a mission", [](Station & a) {
				// The vertex is valid as a fence item. Only its type is changed, so it must be
				// refused for the command that does not belong in a mission.
				mavlink_mission_item_int_t vertex = planned_item(0, MAV_MISSION_TYPE_FENCE);
				vertex.mission_type = MAV_MISSION_TYPE_MISSION;
				send_item(a, vertex);
				emu::clock_advance(20000);
			}},
		{"the time-out", [](Station &) { emu::clock_advance(5200000); }},
		{"the link ending", [](Station &) {
				ModuleBoard::run("mavlink stop -d /dev/ttyS4", 300000);
			}},
	};

	for (const Ending &e : endings) {
		SCOPED_TRACE(e.name);
		// Both stations start an upload in the same instant.
		send_count(a, 2, MAV_MISSION_TYPE_MISSION);
		send_count(b, 2, MAV_MISSION_TYPE_MISSION);
		emu::clock_advance(20000);
		std::vector<mavlink_message_t> heard_a = a.take(), heard_b = b.take();
		// Which link wins is left open. The sum shows that exactly one of them was let in.
		const size_t requests = named(heard_a, MAVLINK_MSG_ID_MISSION_REQUEST_INT).size()
					+ named(heard_b, MAVLINK_MSG_ID_MISSION_REQUEST_INT).size();
		EXPECT_EQ(requests, 1u);
		// The loser is told at once; a that lost is retried after b finished.
		std::vector<uint8_t> acks_a = ack_types(heard_a), acks_b = ack_types(heard_b);

		if (!acks_a.empty()) {
			EXPECT_EQ(acks_a, std::vector<uint8_t> {MAV_MISSION_ERROR});
			// If b won, it cancels and a starts again. From here on a is the uploading link in
			// either case, which the rest of the loop relies on.
			SEND(b, MISSION_ACK, mission_ack, 1, 1, MAV_MISSION_OPERATION_CANCELLED, MAV_MISSION_TYPE_MISSION, 0);
			emu::clock_advance(20000);
			send_count(a, 2, MAV_MISSION_TYPE_MISSION);
			emu::clock_advance(20000);
			heard_a = a.take();
			b.take();
			ASSERT_EQ(named(heard_a, MAVLINK_MSG_ID_MISSION_REQUEST_INT).size(), 1u);

		} else {
			EXPECT_EQ(acks_b, std::vector<uint8_t> {MAV_MISSION_ERROR});
		}

		// While a uploads, b can neither upload nor clear.
		send_count(b, 1, MAV_MISSION_TYPE_FENCE);
		SEND(b, MISSION_CLEAR_ALL, mission_clear_all, 1, 1, MAV_MISSION_TYPE_ALL);
		emu::clock_advance(20000);
		heard_b = b.take();
		// Two acks, one for the count and one for the clear. The extra parentheses keep the macro
		// from splitting the list at its comma.
		EXPECT_EQ(ack_types(heard_b), (std::vector<uint8_t> {MAV_MISSION_ERROR, MAV_MISSION_ERROR}));
		EXPECT_TRUE(named(heard_b, MAVLINK_MSG_ID_MISSION_REQUEST_INT).empty());

		e.end(a);
		a.take();
		// This must hold as soon as the ending is through, also when the link itself was stopped
		// in the middle of its upload.
		EXPECT_FALSE(MavlinkMissionManager::transfer_in_progress());

		// Now b gets its turn.
		send_count(b, 1, MAV_MISSION_TYPE_RALLY);
		emu::clock_advance(20000);
		// A request for the first item is the proof that b was let in; a busy store would have
		// given an error ack instead.
		EXPECT_EQ(named(b.take(), MAVLINK_MSG_ID_MISSION_REQUEST_INT).size(), 1u);
		// b does not finish its upload but cancels it, so the next ending starts with the store
		// free.
		SEND(b, MISSION_ACK, mission_ack, 1, 1, MAV_MISSION_OPERATION_CANCELLED, MAV_MISSION_TYPE_RALLY, 0);
		emu::clock_advance(20000);
		b.take();
		EXPECT_FALSE(MavlinkMissionManager::transfer_in_progress());

		// The last ending stops the first link. It is started again so that the fixture finds both
		// links as SetUp() left them.
		if (ModuleBoard::run("mavlink status").find("/dev/ttyS4") == std::string::npos) {
			ModuleBoard::run("mavlink start -d /dev/ttyS4 -b 921600 -r 50000 -m custom", 100000);
			emu::clock_advance(100000);
			a.take();
		}
	}
}

TEST_F(MissionLinks, ProgressCurrentItemAndItemsReached)
{
	EXPECT_EQ(upload(a, plan(8, MAV_MISSION_TYPE_MISSION), MAV_MISSION_TYPE_MISSION),
		  std::vector<uint8_t> {MAV_MISSION_ACCEPTED});

	// Set current: into the store and onto the topic; beyond the list refused.
	SEND(a, MISSION_SET_CURRENT, mission_set_current, 1, 1, 5);
	emu::clock_advance(20000);
	EXPECT_EQ(latest_mission().current_seq, 5);
	// Eight items have the sequences 0 to 7, so 8 is the first one outside the list.
	SEND(a, MISSION_SET_CURRENT, mission_set_current, 1, 1, 8);
	emu::clock_advance(20000);
	EXPECT_TRUE(logged(ModuleBoard::take_log(), "WPM: WP CURR CMD: Not in list"));
	// The refused message must leave the earlier choice in place.
	EXPECT_EQ(latest_mission().current_seq, 5);

	// The navigator reached item 4 and flies 5: the current item every 100 ms, item 4
	// reached once on the change and ten times more.
	uORB::Publication<mission_result_s> result_pub{ORB_ID(mission_result)};
	mission_result_s r{};
	r.timestamp = hrt_absolute_time();
	r.seq_reached = 4;
	r.seq_current = 5;
	r.seq_total = 8;
	result_pub.publish(r);
	// Clears the station's messages just before the measured 2 s, so that the counts below cover
	// that window alone.
	a.take();
	emu::clock_advance(2000000);
	const std::vector<mavlink_message_t> heard = a.take();
	const std::vector<mavlink_message_t> reached = named(heard, MAVLINK_MSG_ID_MISSION_ITEM_REACHED);
	// One message on the change and ten repeats take less than the 2 s, so exactly 11 shows that
	// the repeating also ends.
	EXPECT_EQ(reached.size(), 11u);

	for (const mavlink_message_t &m : reached) {
		EXPECT_EQ(mavlink_msg_mission_item_reached_get_seq(&m), 4);
	}

	const std::vector<mavlink_message_t> current = named(heard, MAVLINK_MSG_ID_MISSION_CURRENT);
	// 2 s at 100 ms are 20 messages, give or take one at the edges of the window.
	EXPECT_NEAR((double)current.size(), 20.0, 1.0);
	EXPECT_EQ(mavlink_msg_mission_current_get_seq(&current.back()), 5);
	EXPECT_EQ(mavlink_msg_mission_current_get_total(&current.back()), 8);
}

} // namespace
