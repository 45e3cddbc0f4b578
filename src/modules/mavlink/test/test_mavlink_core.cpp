// The parts of a link that need no port: stream scheduling, the forwarding ring,
// receive statistics, command conversions, command targets and the heartbeat content.

#include "mavlink_command_conversion.h"
#include "mavlink_component_states.h"
#include "mavlink_heartbeat.h"
#include "mavlink_log_list.h"
#include "mavlink_message_ring.h"
#include "mavlink_modes.h"
#include "mavlink_stream.h"

#include <tav_test/hrt_fixture.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

namespace
{

// A stream that records when it was sent; send() can be made to fail.
class FakeStream : public MavlinkStream
{
public:
	// The base class gets a null link, which suffices because this send() only writes to the
	// stream's own members.
	explicit FakeStream(bool const_rate = false) : MavlinkStream(nullptr), _const_rate(const_rate) {}
	const char *get_name() const override { return "FAKE"; }
	uint16_t get_id() override { return 1; }
	bool const_rate() override { return _const_rate; }
	unsigned get_size() override { return 10; }

	// Holds the value of `now` at each successful send, not the time passed to update(). A test
	// therefore sets `now` before it calls update(), or the recorded times are stale.
	std::vector<hrt_abstime> sent;
	bool fail{false};
	hrt_abstime now{0};

private:
	// Returning false leaves no entry in `sent`, so a failed attempt shows up only through the
	// return value of update() and the time of the next send.
	bool send() override
	{
		if (fail) {
			return false;
		}

		sent.push_back(now);
		return true;
	}

	bool _const_rate;
};

class StreamSchedule : public HrtTest {};

// Drives the stream with a send-loop pass every `loop_us` from `start` for `duration`.
std::vector<hrt_abstime> passes(FakeStream &s, hrt_abstime start, hrt_abstime duration, unsigned loop_us,
				float rate_mult = 1.0f)
{
	// The pacing carries the loop period as well as the rate multiplier, because the period
	// decides how early a send may happen.
	const StreamPacing pacing{rate_mult, loop_us};

	// The end is exclusive: start 1, duration 10000000 and a 10000 us loop give passes at 1, 10001
	// and so on up to 9990001, which is 1000 passes.
	for (hrt_abstime t = start; t < start + duration; t += loop_us) {
		s.now = t;
		s.update(t, pacing);
	}

	return s.sent;
}

TEST_F(StreamSchedule, IntervalsOfRates)
{
	// The interval is 1000000 / rate in whole microseconds, cut off rather than rounded up. A rate
	// of 0.000001 would need 10^12 us, more than a 32-bit int holds, and gives 0 just as rate 0
	// does. A negative rate becomes -1, the value for an unlimited stream.
	EXPECT_EQ(stream_interval_of_rate(3.0f), 333333);
	EXPECT_EQ(stream_interval_of_rate(0.000001f), 0);
	EXPECT_EQ(stream_interval_of_rate(0.0f), 0);
	EXPECT_EQ(stream_interval_of_rate(-1.0f), -1);
	EXPECT_EQ(stream_interval_of_rate(50.0f), 20000);
}

TEST_F(StreamSchedule, FiftyHertzOnATenMillisecondLoopKeepsItsCadence)
{
	FakeStream s;
	s.set_interval(20000);
	// With multiplier 1 the interval stays 20000 us. 30 % of the 10000 us loop is 3000 us, so a
	// pass sends once more than 17000 us have gone by since the scheduled time.
	const StreamPacing pacing{1.0f, 10000};
	// The first pass after creation (last sent = creation time, here 0) sends at once.
	s.now = 1000000;
	s.update(1000000, pacing);
	ASSERT_EQ(s.sent.size(), 1u);

	// Up to 30 % of a loop early: not at dt = 17000, at dt = 17001.
	s.now = 1017000;
	EXPECT_EQ(s.update(1017000, pacing), -1);
	s.now = 1017001;
	EXPECT_EQ(s.update(1017001, pacing), 0);
	// The cadence moved by exactly one interval (1020000), so the next is due from 1037000.
	s.now = 1037000;
	// The base is 1020000 and not the real send time 1017001. Counting from the real time would
	// make 1034001 enough here, and the stream would creep towards one send per 17 ms instead of
	// 20 ms.
	EXPECT_EQ(s.update(1037000, pacing), -1);
	s.now = 1037001;
	EXPECT_EQ(s.update(1037001, pacing), 0);
	// After a pause of 1.5 intervals or more the schedule restarts from now: no catch-up.
	s.now = 1100000;
	// The last slot was 1040000, so the gap is 60000 us against a limit of 30000. The base becomes
	// 1100000, which is why 1110000 is too early and 1117001 is due.
	EXPECT_EQ(s.update(1100000, pacing), 0);
	s.now = 1110000;
	EXPECT_EQ(s.update(1110000, pacing), -1);
	s.now = 1117001;
	EXPECT_EQ(s.update(1117001, pacing), 0);
	// The five sends are those at 1000000, 1017001, 1037001, 1100000 and 1117001.
	EXPECT_EQ(s.sent.size(), 5u);
}

TEST_F(StreamSchedule, RatesOverTenSeconds)
{
	struct Case {
		const char *name;
		int interval_us;
		unsigned loop_us;
		float rate_mult;
		bool const_rate;
		size_t sends;   // in 10 s, after the first send at the start
	};
	// The multiplier scales the rate, so the interval is divided by it: 250000 / 0.25 is 1000000
	// us, or 10 sends in 10 s, and 66666 / 0.5 is 133332 us, or 75. An interval shorter than the
	// loop is bounded by the number of passes: 10 s / 10 ms is 1000. Unlimited streams ignore the
	// multiplier, so 0.05 still gives 2000.
	const Case cases[] = {
		{"500 Hz on a 10 ms loop: every pass", 2000, 10000, 1.0f, false, 1000},
		{"4 Hz at multiplier 0.25 is 1 Hz", 250000, 10000, 0.25f, false, 10},
		{"a constant-rate stream keeps 4 Hz at 0.25", 250000, 10000, 0.25f, true, 40},
		{"15 Hz at multiplier 0.5", 66666, 3472, 0.5f, false, 75},
		{"unlimited: every pass", -1, 5000, 0.05f, false, 2000},
		{"interval 0: only on request", 0, 5000, 1.0f, false, 0},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		// A new stream per case starts with an empty `sent` and no earlier schedule.
		FakeStream s(c.const_rate);
		s.set_interval(c.interval_us);
		// The first pass comes one interval after the stream was made (at time 0 here).
		passes(s, 1, 10000000, c.loop_us, c.rate_mult);
		// The empty case is handled apart because size() is unsigned, and 0 - 1 would wrap to a
		// huge count.
		const size_t after_first = s.sent.empty() ? 0 : s.sent.size() - 1;
		// The tolerance is 2 % plus one send, for effects at both ends of the window: 1000
		// expected sends may differ by 21, 10 by 1.2.
		EXPECT_NEAR((double)after_first, (double)c.sends, c.sends / 50.0 + 1.0);
	}
}

TEST_F(StreamSchedule, AFailedSendKeepsTheSchedule)
{
	FakeStream s;
	s.set_interval(100000);
	const StreamPacing pacing{1.0f, 10000};
	s.now = 500000;
	s.update(500000, pacing);   // first send at 500000
	s.fail = true;

	// The stream is due once more than 97000 us have passed since 500000, so the passes at 600000,
	// 610000 and 620000 try to send and fail. Had a failure moved the schedule to 600000, the pass
	// at 630000 would return -1.
	for (hrt_abstime t = 510000; t <= 620000; t += 10000) {
		s.now = t;
		s.update(t, pacing);
	}

	s.fail = false;
	s.now = 630000;
	EXPECT_EQ(s.update(630000, pacing), 0);   // still due: tried again at the next pass
	ASSERT_EQ(s.sent.size(), 2u);
	EXPECT_EQ(s.sent[1], 630000u);
}

// ---- the forwarding ring ----

mavlink_message_t message(uint32_t msgid, uint8_t len, uint8_t seq)
{
	// Zeroing the whole struct leaves the fields not set below, such as the checksum, with defined
	// values.
	mavlink_message_t m{};
	m.magic = MAVLINK_STX;
	m.msgid = msgid;
	m.len = len;
	m.seq = seq;
	m.sysid = 255;
	m.compid = 190;

	for (uint8_t i = 0; i < len; i++) {
		// The pattern depends on both sequence and position, modulo 256: byte 3 of message 2 is
		// 35. A record cut short, shifted or mixed with its neighbour then fails the comparison.
		// Patterns repeat for sequences 16 apart, which same() tells apart by `seq`.
		_MAV_PAYLOAD_NON_CONST(&m)[i] = (uint8_t)(seq * 16 + i);
	}

	return m;
}

bool same(const mavlink_message_t &a, const mavlink_message_t &b)
{
	// The lengths are compared first, so memcmp() stays within the payload of both messages. Bytes
	// behind the payload do not take part.
	return a.len == b.len && a.msgid == b.msgid && a.seq == b.seq && a.sysid == b.sysid
	       && memcmp(_MAV_PAYLOAD(&a), _MAV_PAYLOAD(&b), a.len) == 0;
}

TEST(MessageRing, EveryQueuedMessageComesOutWholeAndInOrder)
{
	// Sizes that make later records wrap around the end of the 583-byte ring.
	MavlinkMessageRing ring;
	// One round is 1026 payload bytes, and with 12 bytes of overhead per record 1158, about twice
	// the ring. Six rounds are 66 messages, so the 8-bit sequence does not wrap.
	const uint8_t sizes[] = {33, 20, 255, 9, 140, 1, 200, 60, 11, 255, 42};
	std::vector<mavlink_message_t> queued;
	uint8_t seq = 0;

	for (int round = 0; round < 6; round++) {
		for (uint8_t len : sizes) {
			const mavlink_message_t m = message(76, len, seq++);

			// `queued` is a model of the ring's content. A refused push must leave no trace in the
			// ring, so the message is left out of the model too.
			if (ring.push(m)) {
				queued.push_back(m);
			}

			// Take one every other message, so the ring holds several at once.
			if (seq % 2 == 0) {
				mavlink_message_t out;
				// There is something to pop even if the last push was refused: the largest record,
				// 267 bytes, fits an empty ring, so a refusal means that older records are still
				// inside.
				ASSERT_TRUE(ring.pop(&out));
				ASSERT_TRUE(same(out, queued.front())) << "seq " << (int)queued.front().seq;
				queued.erase(queued.begin());
			}
		}
	}

	mavlink_message_t out;

	while (!queued.empty()) {
		ASSERT_TRUE(ring.pop(&out));
		ASSERT_TRUE(same(out, queued.front())) << "seq " << (int)queued.front().seq;
		queued.erase(queued.begin());
	}

	// The model has just run empty, so a further record would be a leftover or a duplicate.
	EXPECT_FALSE(ring.pop(&out));
}

TEST(MessageRing, ARecordThatDoesNotFitIsDroppedWhole)
{
	MavlinkMessageRing ring;
	ASSERT_TRUE(ring.push(message(1, 255, 1)));   // 267 bytes
	ASSERT_TRUE(ring.push(message(2, 255, 2)));   // 534
	// One of the 583 bytes stays unused, so the ring holds at most 582. Two records of 255 + 12
	// bytes leave 48.
	EXPECT_EQ(ring.free_space(), 583 - 534 - 1);
	EXPECT_FALSE(ring.push(message(3, 40, 3)));   // 52 bytes do not fit into 48
	// The refused push must not have used up part of the 48 bytes, or this record of 36 + 12 would
	// no longer fit.
	EXPECT_TRUE(ring.push(message(4, 36, 4)));    // 48 do
	EXPECT_EQ(ring.free_space(), 0);

	mavlink_message_t out;
	const uint8_t expected[] = {1, 2, 4};

	// Sequence 3 is missing because that push was refused; its neighbours come out undamaged.
	for (uint8_t seq : expected) {
		ASSERT_TRUE(ring.pop(&out));
		EXPECT_EQ(out.seq, seq);
	}

	EXPECT_TRUE(ring.empty());
}

// ---- receive statistics ----

TEST(ComponentStates, SequenceGapsCountAsLostAcrossTheWrap)
{
	MavlinkComponentStates s;
	// The first message of a component sets its sequence and counts no loss, whatever number it
	// starts with.
	EXPECT_EQ(s.update(255, 190, 250), MavlinkComponentStates::Result::New);
	// The gap is taken modulo 256: 251 was expected and 2 came, so 251 to 255, 0 and 1 are
	// missing.
	EXPECT_EQ(s.update(255, 190, 2), MavlinkComponentStates::Result::Counted);   // 251..1 lost: 7
	EXPECT_EQ(s.total_lost(), 7u);
	EXPECT_EQ(s.total_received(), 2u);

	// Another component has its own sequence.
	s.update(1, 1, 100);
	s.update(1, 1, 101);
	EXPECT_EQ(s.total_lost(), 7u);

	MavlinkComponentStates r;
	r.update(2, 1, 0);

	for (uint8_t seq = 1; seq < 90; seq++) {
		// The sequence jumps from 45 to 56, so 46 to 55 are lost. With the message before the
		// loop, 90 are received.
		r.update(2, 1, (uint8_t)(seq + (seq > 45 ? 10 : 0)));   // one gap of 10
	}

	EXPECT_EQ(r.total_received(), 90u);
	EXPECT_EQ(r.total_lost(), 10u);
	// The rate is lost over received, 10 / 90 = 0.111. Dividing by the 100 messages sent would
	// give 0.1 and fail here.
	EXPECT_NEAR(r.lost_rate(), 0.111f, 0.0005f);
}

TEST(ComponentStates, SeenComponentsAndFullTable)
{
	MavlinkComponentStates s;
	// The wildcard 0/0 needs at least one component in the table, so it is false while the table
	// is empty.
	EXPECT_FALSE(s.was_seen(0, 0));
	s.update(200, 1, 0);
	EXPECT_TRUE(s.was_seen(0, 0));       // system 0: any component
	EXPECT_TRUE(s.was_seen(200, 0));     // component 0: any of that system
	EXPECT_TRUE(s.was_seen(200, 1));
	EXPECT_FALSE(s.was_seen(200, 2));
	EXPECT_FALSE(s.was_seen(201, 0));

	// Together with component 1 these 15 fill the 16 entries of the table.
	for (uint8_t c = 2; c <= 16; c++) {
		EXPECT_EQ(s.update(200, c, 0), MavlinkComponentStates::Result::New);
	}

	EXPECT_EQ(s.count(), 16u);
	EXPECT_EQ(s.update(9, 9, 0), MavlinkComponentStates::Result::Full);
	EXPECT_FALSE(s.was_seen(9, 9));
	EXPECT_EQ(s.total_received(), 16u);   // the 17th counts neither as received nor as lost
}

// ---- commands ----

TEST(CommandConversion, CommandLong)
{
	mavlink_command_long_t in{};
	in.command = 400;
	in.param1 = 1.0f;
	in.param5 = 47.5f;
	in.param6 = 8.25f;
	in.param7 = 500.0f;
	in.target_system = 1;
	in.target_component = 1;
	in.confirmation = 2;
	vehicle_command_s out{};
	ASSERT_TRUE(vehicle_command_from_long(in, 255, 190, 1234, &out));
	EXPECT_EQ(out.timestamp, 1234u);
	EXPECT_EQ(out.command, 400u);
	EXPECT_EQ(out.param1, 1.0f);
	// 47.5 and 8.25 are exact in binary, so they survive the step from float to double and can be
	// compared without a tolerance.
	EXPECT_EQ(out.param5, 47.5);
	EXPECT_EQ(out.param6, 8.25);
	EXPECT_EQ(out.param7, 500.0f);
	EXPECT_EQ(out.source_system, 255);
	EXPECT_EQ(out.source_component, 190);
	EXPECT_EQ(out.target_system, 1);
	EXPECT_EQ(out.confirmation, 2);
	EXPECT_TRUE(out.from_external);

	// The integer maximum sent as a float in both param5 and param6 is refused.
	for (float v : {2147483520.0f, 2147483648.0f, 2147483904.0f}) {
		// 2147483647 has no exact float and rounds to 2147483648. The other two values are that
		// float's direct neighbours, 128 below and 256 above, so the check has to allow a margin
		// and not just test equality.
		in.param5 = v;
		in.param6 = v;
		EXPECT_FALSE(vehicle_command_from_long(in, 255, 190, 0, &out)) << v;
	}

	// One ordinary coordinate is enough for the command to be taken, although param5 still holds
	// the last refused value.
	in.param6 = 0.0f;
	EXPECT_TRUE(vehicle_command_from_long(in, 255, 190, 0, &out));
}

TEST(CommandConversion, CommandInt)
{
	mavlink_command_int_t in{};
	in.command = 179;
	in.x = 471234567;
	in.y = 87654321;
	in.z = 488.0f;
	vehicle_command_s out{};
	ASSERT_TRUE(vehicle_command_from_int(in, 255, 190, 0, &out));
	// Integer coordinates are degrees times 10^7. The tolerance of 1e-9 needs doubles: floats near
	// 47 are about 4e-6 apart.
	EXPECT_NEAR(out.param5, 47.1234567, 1e-9);
	EXPECT_NEAR(out.param6, 8.7654321, 1e-9);
	EXPECT_EQ(out.param7, 488.0f);
	// COMMAND_INT carries no confirmation count on the wire, so the result is 0.
	EXPECT_EQ(out.confirmation, 0);
	EXPECT_TRUE(out.from_external);

	in.x = in.y = 2147483647;   // no position
	ASSERT_TRUE(vehicle_command_from_int(in, 255, 190, 0, &out));
	EXPECT_TRUE(std::isnan(out.param5));
	EXPECT_TRUE(std::isnan(out.param6));

	in.x = in.y = 0x7FF80000;   // NaN sent as integers
	// As a plain number this would be about 214.7 degrees, so it is refused rather than passed on
	// as a position.
	EXPECT_FALSE(vehicle_command_from_int(in, 255, 190, 0, &out));
}

TEST(CommandTarget, WhoseCommandsThisVehicleTakes)
{
	struct Case {
		uint32_t command;
		uint8_t system;
		uint8_t component;
		bool ok;
	};
	// The vehicle is 1/1. Command 400 needs system 1, with component 1 or the wildcard 0. Commands
	// 519 and 520 are also taken when sent to system 0, and 520 even when another component is
	// named. Another system's number is refused for 519 too.
	const Case cases[] = {
		{400, 1, 1, true},   {400, 1, 0, true},   {400, 0, 0, false},  {400, 2, 1, false},
		{400, 1, 2, false},  {520, 0, 0, true},   {520, 0, 7, true},   {519, 0, 0, true},
		{519, 2, 0, false},  {520, 1, 5, true},
	};

	for (const Case &c : cases) {
		EXPECT_EQ(command_target_ok(c.command, c.system, c.component, 1, 1), c.ok)
				<< c.command << " to " << (int)c.system << "/" << (int)c.component;
	}
}

// ---- heartbeat ----

TEST(Heartbeat, ModesAndStates)
{
	struct ModeCase {
		uint8_t nav_state;
		uint32_t custom_mode;
	};
	// The main mode sits in bits 16 to 23 and the sub-mode in bits 24 to 31: mission is 4 and 4,
	// or 0x04040000. Termination is reported like manual, and a state without a mapping gives 0.
	const ModeCase modes[] = {
		{vehicle_status_s::NAVIGATION_STATE_MANUAL, 1u << 16},
		{vehicle_status_s::NAVIGATION_STATE_TERMINATION, 1u << 16},
		{vehicle_status_s::NAVIGATION_STATE_ORBIT, 3u << 16 | 1u << 24},
		{vehicle_status_s::NAVIGATION_STATE_AUTO_MISSION, 4u << 16 | 4u << 24},
		{vehicle_status_s::NAVIGATION_STATE_DESCEND, 4u << 16 | 6u << 24},
		{vehicle_status_s::NAVIGATION_STATE_AUTO_VTOL_TAKEOFF, 4u << 16 | 10u << 24},
		{vehicle_status_s::NAVIGATION_STATE_STAB, 7u << 16},
		{vehicle_status_s::NAVIGATION_STATE_UNUSED, 0},
	};

	for (const ModeCase &m : modes) {
		EXPECT_EQ(heartbeat_custom_mode(m.nav_state), m.custom_mode) << (int)m.nav_state;
	}

	vehicle_status_s status{};
	vehicle_control_mode_s mode{};
	actuator_armed_s armed{};
	status.arming_state = vehicle_status_s::ARMING_STATE_ARMED;
	armed.armed = true;
	mode.flag_control_manual_enabled = true;
	mode.flag_control_attitude_enabled = true;
	mavlink_heartbeat_t hb = heartbeat_content(status, mode, armed, 2);
	EXPECT_EQ(hb.type, 2);
	EXPECT_EQ(hb.autopilot, 12);
	EXPECT_EQ(hb.mavlink_version, 3);
	// The sum is custom mode 1, armed 128, manual input 64 and stabilized 16, or 209.
	EXPECT_EQ(hb.base_mode, 1 + 128 + 64 + 16);
	EXPECT_EQ(hb.system_status, MAV_STATE_ACTIVE);

	// Clearing the control mode removes the manual and attitude flags, so 64 must vanish from the
	// base mode below.
	mode = {};
	mode.flag_control_auto_enabled = true;
	status.hil_state = vehicle_status_s::HIL_STATE_ON;
	status.failsafe = true;
	hb = heartbeat_content(status, mode, armed, 2);
	// Simulation adds 32. Automatic control adds 28, which is stabilized 16, guided 8 and auto 4.
	EXPECT_EQ(hb.base_mode, 1 + 128 + 32 + 28);
	EXPECT_EQ(hb.system_status, MAV_STATE_CRITICAL);

	// The failsafe flag is still set, so this also shows that lockdown outranks the critical
	// state.
	armed.manual_lockdown = true;
	EXPECT_EQ(heartbeat_content(status, mode, armed, 2).system_status, MAV_STATE_FLIGHT_TERMINATION);

	armed = {};
	status = {};
	status.calibration_enabled = true;
	status.arming_state = vehicle_status_s::ARMING_STATE_STANDBY;
	// The arming state is already standby; calibration takes precedence until its flag is cleared.
	EXPECT_EQ(heartbeat_content(status, mode, armed, 2).system_status, MAV_STATE_CALIBRATING);
	status.calibration_enabled = false;
	EXPECT_EQ(heartbeat_content(status, mode, armed, 2).system_status, MAV_STATE_STANDBY);
	status.arming_state = vehicle_status_s::ARMING_STATE_SHUTDOWN;
	EXPECT_EQ(heartbeat_content(status, mode, armed, 2).system_status, MAV_STATE_POWEROFF);
	status.arming_state = vehicle_status_s::ARMING_STATE_INIT;
	EXPECT_EQ(heartbeat_content(status, mode, armed, 2).system_status, MAV_STATE_UNINIT);
}

// ---- modes ----

TEST(Modes, NamesWordsAndDefaults)
{
	MAVLINK_MODE m;
	EXPECT_FALSE(mavlink_mode_of_word("normal", &m));
	ASSERT_TRUE(mavlink_mode_of_word("camera", &m));
	EXPECT_EQ(m, MAVLINK_MODE_ONBOARD);
	EXPECT_STREQ(mavlink_mode_name(MAVLINK_MODE_ONBOARD_LOW_BANDWIDTH), "OnboardLowBandwidth");
	// A number outside the known modes gives a printable name, not a null pointer.
	EXPECT_STREQ(mavlink_mode_name(13), "Unknown");

	auto count = [](unsigned mode) {
		size_t n = 0;

		// The end of a mode's list is a null pointer, and so is the first entry of a mode without
		// default streams. The count is thus the first index past the list.
		while (mavlink_mode_default_stream(mode, n) != nullptr) {
			n++;
		}

		return n;
	};
	EXPECT_EQ(count(MAVLINK_MODE_NORMAL), 43u);
	EXPECT_STREQ(mavlink_mode_default_stream(MAVLINK_MODE_NORMAL, 2)->name, "ATTITUDE");
	EXPECT_EQ(mavlink_mode_default_stream(MAVLINK_MODE_NORMAL, 2)->rate_hz, 15.0f);
	// ExtVision is HIGHRES_IMU unlimited, then the ExtVisionMin list.
	EXPECT_EQ(count(MAVLINK_MODE_EXTVISION), count(MAVLINK_MODE_EXTVISIONMIN) + 1);
	// The extra entry comes first, so index 1 here is where the shared list begins.
	EXPECT_STREQ(mavlink_mode_default_stream(MAVLINK_MODE_EXTVISION, 0)->name, "HIGHRES_IMU");
	EXPECT_EQ(mavlink_mode_default_stream(MAVLINK_MODE_EXTVISION, 0)->rate_hz, -1.0f);
	EXPECT_STREQ(mavlink_mode_default_stream(MAVLINK_MODE_EXTVISION, 1)->name, "TIMESYNC");
	EXPECT_EQ(count(MAVLINK_MODE_MAGIC), 0u);
	EXPECT_EQ(count(13), 0u);
}

} // namespace

TEST(LogList, OnlyPathsInsideTheLogDirectoryAreTaken)
{
	struct Case {
		const char *line;
		bool taken;
		const char *path;
	};
	// A line is date, one space, size, one space, path; the path may itself contain spaces.
	// Refused are the components "." and "..", empty components, control characters, a doubled
	// space, a sign, and a size above 4294967295. "logs/" shows that the directory must match up
	// to its slash.
	const Case cases[] = {
		{"1700000000 1000 /fs/microsd/log/sess001/log004.ulg", true, "/fs/microsd/log/sess001/log004.ulg"},
		{"86640 7 /fs/microsd/log/2023-11-14/a b.ulg", true, "/fs/microsd/log/2023-11-14/a b.ulg"},
		{"1 2 /fs/microsd/log/../secret.txt", false, nullptr},
		{"1 2 /fs/microsd/log/sess001/../../etc/x", false, nullptr},
		{"1 2 /fs/microsd/log/./x.ulg", false, nullptr},
		{"1 2 /fs/microsd/log//x.ulg", false, nullptr},
		{"1 2 /fs/microsd/log/", false, nullptr},
		{"1 2 /fs/microsd/logs/x.ulg", false, nullptr},
		{"1 2 /fs/microsd/secret.txt", false, nullptr},
		{"1 2 /fs/microsd/log/x\nb.ulg", false, nullptr},
		{"1 2 /fs/microsd/log/x\x01.ulg", false, nullptr},
		{"1  2 /fs/microsd/log/x.ulg", false, nullptr},
		{"-1 2 /fs/microsd/log/x.ulg", false, nullptr},
		{"1 99999999999 /fs/microsd/log/x.ulg", false, nullptr},
		{"1 2", false, nullptr},
		{"", false, nullptr},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.line);
		uint32_t date = 0;
		uint32_t size = 0;
		char path[128] = "unchanged";
		ASSERT_EQ(log_list::parse_line(c.line, date, size, path, sizeof(path)), c.taken);
		// A refused line must leave the caller's path buffer untouched, which the preset text
		// reveals.
		EXPECT_STREQ(path, c.taken ? c.path : "unchanged");
	}

	// A path that does not fit the caller's buffer.
	char small[20];
	uint32_t date = 0;
	uint32_t size = 0;
	// The path needs 35 bytes with its terminator and the buffer has 20. It is refused rather than
	// shortened, since a cut path would name another file. The next one needs 18 and fits.
	EXPECT_FALSE(log_list::parse_line("1 2 /fs/microsd/log/sess001/log004.ulg", date, size, small, sizeof(small)));
	EXPECT_TRUE(log_list::parse_line("1 2 /fs/microsd/log/x", date, size, small, sizeof(small)));
	EXPECT_EQ(date, 1u);
	EXPECT_EQ(size, 2u);
}
