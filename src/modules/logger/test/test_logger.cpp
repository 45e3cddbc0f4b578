// The logger module on an in-process board with its card: when logs start
// and stop, what a log holds (read back by the independent reader), the
// mission log, vehicle commands, the verbs and the status.

#include "logger_board.h"
#include "reader.h"

#include <emulation/vfs/sdcard.h>
#include <nuttx/sched.h>
#include <tav_platform/cpuload.h>
#include <parameters/param.h>
#include <peer_process.h>
#include <tav_platform_common/posix.h>
#include <uORB/Publication.hpp>
#include <uORB/Subscription.hpp>
#include <uORB/topics/log_message.h>
#include <uORB/topics/parameter_update.h>
#include <uORB/topics/sensor_combined.h>
#include <uORB/topics/vehicle_attitude.h>
#include <uORB/topics/vehicle_command.h>
#include <uORB/topics/vehicle_command_ack.h>
#include <uORB/topics/vehicle_global_position.h>
#include <uORB/topics/vehicle_status.h>

#include <gtest/gtest.h>

#include <fstream>
#include <string>

using logger_test::LoggerBoard;

namespace
{

::testing::Environment *const g_env = ::testing::AddGlobalTestEnvironment(new LoggerBoard("logger_module"));

// 64 bits wide, so a product such as 1024 * kMiB (1 GiB) is worked out in 64 bits even where
// size_t has 32.
constexpr uint64_t kMiB = 1024 * 1024;

// The search resumes one character after each hit, so overlapping matches count as well: "aa"
// occurs twice in "aaa". The tests run it over the raw bytes of a log, where a std::string may
// hold zeros.
size_t count_of(const std::string &hay, const std::string &needle)
{
	size_t n = 0;

	for (size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1)) {
		n++;
	}

	return n;
}

// All tests share the one board that g_env sets up for the whole program. Each test starts its own
// logger on it, and the fixture puts card, console and parameters back between tests.
class LoggerTest : public ::testing::Test
{
protected:
	void SetUp() override
	{
		// The tests name sess100/log100.ulg outright, which holds only when no session of an
		// earlier test is left on the card.
		LoggerBoard::clear_card(1024 * kMiB);
		// Takes away console lines from before the test, so that logged() does not find a text an
		// earlier test produced.
		LoggerBoard::take_log();
	}

	void TearDown() override
	{
		// The logger is stopped here even when an ASSERT left the test early, because gtest calls
		// TearDown() in that case too. The next test can then start its own.
		LoggerBoard::run("logger stop", 200000);
		// Undoes what the tests set, for instance SDLOG_MISSION or MC_ROLL_P, before it can change
		// the next test's logs.
		param_reset_all();
	}

	// Publishes one vehicle_status, the only way the tests arm or disarm. The 1 merely has to
	// differ from ARMING_STATE_ARMED.
	void set_armed(bool armed)
	{
		vehicle_status_s s{};
		s.timestamp = hrt_absolute_time();
		s.arming_state = armed ? vehicle_status_s::ARMING_STATE_ARMED : 1;
		_status_pub.publish(s);
	}

	// Publishes the attitude and sensors every 4 ms for `us`.
	void fly(uint64_t us)
	{
		// The emulated clock moves only by the clock_advance() in this loop, so the number of
		// records is exact: fly(2000000) publishes 500 pairs. A time that is no multiple of 4000
		// is rounded up, as fly(5000) makes two rounds and takes 8 ms.
		for (uint64_t t = 0; t < us; t += 4000) {
			sensor_combined_s sc{};
			sc.timestamp = hrt_absolute_time();
			sc.gyro_rad[0] = 0.1f;
			_sensor_pub.publish(sc);
			vehicle_attitude_s att{};
			// The attitude carries the time of the sensor sample it goes with.
			att.timestamp = sc.timestamp;
			att.q[0] = 1.f;
			_attitude_pub.publish(att);
			emu::clock_advance(4000);
		}
	}

	// Reads a log of the card with the independent reader and checks what
	// every log must satisfy.
	logger_test::ReadLog read(const std::string &card_path)
	{
		// Uses EXPECT and not ASSERT, since gtest allows ASSERT only in functions that return
		// void. A log that cannot be opened is therefore still returned, and callers must check
		// the topic pointers before they use them.
		logger_test::ReadLog r = logger_test::read_log_bytes(LoggerBoard::card_file(card_path));
		EXPECT_TRUE(r.opened) << card_path << ": " << r.error;
		EXPECT_EQ(logger_test::data_size_fault(r), "") << card_path;
		EXPECT_EQ(r.unknown, 0) << card_path;
		return r;
	}

	uORB::Publication<vehicle_status_s> _status_pub{ORB_ID(vehicle_status)};
	uORB::Publication<sensor_combined_s> _sensor_pub{ORB_ID(sensor_combined)};
	uORB::Publication<vehicle_attitude_s> _attitude_pub{ORB_ID(vehicle_attitude)};
};

TEST_F(LoggerTest, ArmingLogsTheFlightAndDisarmingEndsItASecondLater)
{
	fly(4000); // the topics exist before the logger starts
	LoggerBoard::run("logger start -m file -b 8", 100000);
	EXPECT_TRUE(LoggerBoard::logged("logger started (mode=file)"));
	set_armed(true);
	// Two seconds of armed flight. With the 1 s the log runs on after disarming, this gives the
	// roughly 3 s that the counts at the end rely on.
	fly(2000000);
	EXPECT_TRUE(LoggerBoard::logged("[logger] /fs/microsd/log/sess100/log100.ulg"));
	const std::string status = LoggerBoard::run("logger status", 50000);
	EXPECT_NE(status.find("Full File Logging Running:"), std::string::npos) << status;
	EXPECT_NE(status.find("Log file: /fs/microsd/log/sess100/log100.ulg"), std::string::npos) << status;
	EXPECT_NE(status.find("Since last status: dropouts: 0"), std::string::npos) << status;

	set_armed(false);
	// The two status calls lie on either side of the one-second tail: 0.5 s after disarming the
	// file is still open, 1.5 s after it is closed.
	fly(500000);
	EXPECT_TRUE(LoggerBoard::run("logger status", 20000).find("Full File Logging Running:") != std::string::npos);
	fly(1000000);
	EXPECT_NE(LoggerBoard::run("logger status", 20000).find("Not logging"), std::string::npos);

	// The performance texts are looked up in the raw bytes by their label. Preflight and
	// postflight must both be there, so the log has to be written to at its start and again before
	// it closes.
	const std::string raw = LoggerBoard::card_file("/fs/microsd/log/sess100/log100.ulg");
	EXPECT_GT(count_of(raw, "perf_counter_preflight"), 0u);
	EXPECT_GT(count_of(raw, "perf_counter_postflight"), 0u);
	EXPECT_GT(count_of(raw, "perf_top_postflight"), 0u);

	const logger_test::ReadLog r = read("/fs/microsd/log/sess100/log100.ulg");
	EXPECT_EQ(r.info_text("ver_hw"), "CORVEL_HALDEN_F4");
	EXPECT_EQ(r.info_text("sys_name"), "TAV");
	EXPECT_TRUE(r.info.count("time_ref_utc"));
	EXPECT_TRUE(r.info.count("sys_uuid"));
	EXPECT_TRUE(r.parameters.count("SDLOG_PROFILE"));
	EXPECT_TRUE(r.formats.count("position_setpoint")); // nested in a logged topic
	const logger_test::ReadTopic *att = r.topic("vehicle_attitude");
	const logger_test::ReadTopic *sc = r.topic("sensor_combined");
	// These two must stop the test, because the counts below go through the pointers.
	ASSERT_NE(att, nullptr);
	ASSERT_NE(sc, nullptr);
	// sensor_combined at every update, the attitude every 50 ms, for about 3 s.
	EXPECT_GT(sc->count, 600);
	// Three seconds at 50 ms make about 60 attitude records, so 51 to 69 pass. For
	// sensor_combined, 3 s at 4 ms make about 750, and the bound of 600 leaves room for the start
	// and the end.
	EXPECT_GT(att->count, 50);
	EXPECT_LT(att->count, 70);
}

TEST_F(LoggerTest, ReArmingWithinTheSecondStartsANewFileAtOnce)
{
	LoggerBoard::run("logger start -m file", 100000);
	set_armed(true);
	fly(500000);
	set_armed(false);
	// Only 0.3 s pass, so the first log is still in its one-second tail when the vehicle arms
	// again. The second arming must open log101 and not carry on with log100.
	fly(300000);
	LoggerBoard::take_log();
	set_armed(true);
	fly(500000);
	EXPECT_TRUE(LoggerBoard::logged("[logger] /fs/microsd/log/sess100/log101.ulg"));
	set_armed(false);
	// Longer than the one-second tail, so that the second file is closed before it is read. Both
	// files must read back whole, also the one cut short by the new arming.
	fly(1500000);
	read("/fs/microsd/log/sess100/log100.ulg");
	read("/fs/microsd/log/sess100/log101.ulg");
}

TEST_F(LoggerTest, OnAndOffLogWhileDisarmed)
{
	LoggerBoard::run("logger start -m file", 100000);
	LoggerBoard::run("logger on");
	// The status sent after each verb says disarmed, so only the verb can have started the log or
	// kept it going.
	set_armed(false);
	fly(300000);
	EXPECT_NE(LoggerBoard::run("logger status").find("Full File Logging Running:"), std::string::npos);
	LoggerBoard::run("logger off");
	set_armed(false);
	// Waits longer than the one-second tail before "Not logging" is expected.
	fly(1500000);
	EXPECT_NE(LoggerBoard::run("logger status").find("Not logging"), std::string::npos);
	read("/fs/microsd/log/sess100/log100.ulg");
}

TEST_F(LoggerTest, ChangedParametersAndLogTextGoIntoTheRunningLog)
{
	LoggerBoard::run("param set MC_PITCH_P 6.0", 100000); // the board has announced a change before
	param_find("MC_ROLL_P"); // in use: in the log's parameters from its start
	LoggerBoard::run("logger start -m file", 100000);
	set_armed(true);
	fly(300000);
	LoggerBoard::run("param set MC_ROLL_P 7.5", 100000);
	uORB::Publication<log_message_s> log_pub{ORB_ID(log_message)};
	log_message_s m{};
	m.timestamp = hrt_absolute_time();
	m.severity = 6;
	snprintf(m.text, sizeof(m.text), "a line of the console");
	log_pub.publish(m);
	fly(300000);
	set_armed(false);
	fly(1500000);
	const std::string raw = LoggerBoard::card_file("/fs/microsd/log/sess100/log100.ulg");
	// Counted in the raw bytes because the reader keeps parameters in a map by name, which cannot
	// tell one record from two.
	EXPECT_EQ(count_of(raw, "float MC_ROLL_P"), 2u); // at the start, and once changed
	const logger_test::ReadLog r = read("/fs/microsd/log/sess100/log100.ulg");
	bool found = false;

	// The log may hold other text lines too, so the line is searched for and its position does not
	// matter.
	for (const std::string &l : r.logs) {
		found = found || l == "a line of the console";
	}

	EXPECT_TRUE(found);
}

TEST_F(LoggerTest, TheMissionLogHoldsOnlyItsTopics)
{
	const int32_t complete = 1;
	// Set before the logger starts, so that it is in place when the start reads its settings.
	param_set(param_find("SDLOG_MISSION"), &complete);
	uORB::Publication<vehicle_global_position_s> gpos{ORB_ID(vehicle_global_position)};
	// An empty record, published so that the topic exists when the logger starts.
	gpos.publish(vehicle_global_position_s{});
	LoggerBoard::run("logger start -m file", 100000);
	set_armed(true);

	// Thirty rounds of 100 ms make 3 s with ten positions a second. The mission log has to thin
	// these out to about one a second, hence 2 to 4 records further down. The status is repeated
	// in each round, so vehicle_status has updates to log as well.
	for (int i = 0; i < 30; i++) {
		vehicle_global_position_s p{};
		p.timestamp = hrt_absolute_time();
		gpos.publish(p);
		set_armed(true);
		fly(100000);
	}

	set_armed(false);
	fly(1500000);
	const logger_test::ReadLog m = read("/fs/microsd/mission_log/sess001/log100.ulg");
	EXPECT_EQ(m.info_text("log_type"), "mission");

	// Checks that no other topic got in. A topic of this list may be absent without failing here;
	// only vehicle_global_position is required, just below.
	for (const logger_test::ReadTopic &t : m.topics) {
		EXPECT_TRUE(t.name == "camera_capture" || t.name == "mission_result" || t.name == "vehicle_global_position"
			    || t.name == "vehicle_status" || t.name == "event") << t.name;
	}

	const logger_test::ReadTopic *g = m.topic("vehicle_global_position");
	ASSERT_NE(g, nullptr);
	EXPECT_GE(g->count, 2);
	EXPECT_LE(g->count, 4); // once a second over about 3 s
	// The full log is written next to the mission log, and it must be readable too.
	read("/fs/microsd/log/sess100/log100.ulg");
}

TEST_F(LoggerTest, LoggingCommandsAreAnswered)
{
	LoggerBoard::run("logger start -m file", 100000);
	uORB::Publication<vehicle_command_s> cmd_pub{ORB_ID(vehicle_command)};
	uORB::Subscription ack_sub{ORB_ID(vehicle_command_ack)};
	struct Case {
		uint32_t command;
		float param1;
		uint8_t result;
	};
	// The logger runs with -m file, so it has no stream to start. A param1 of 1 is refused as
	// unsupported, while 0.2 gets another answer, a temporary rejection; the test with -m mavlink
	// has a start with param1 0 accepted. A stop is accepted although no stream is running.
	const Case cases[] = {
		{vehicle_command_s::VEHICLE_CMD_LOGGING_START, 1.f, vehicle_command_s::VEHICLE_CMD_RESULT_UNSUPPORTED},
		{vehicle_command_s::VEHICLE_CMD_LOGGING_START, 0.2f, vehicle_command_s::VEHICLE_CMD_RESULT_TEMPORARILY_REJECTED},
		{vehicle_command_s::VEHICLE_CMD_LOGGING_STOP, 0.f, vehicle_command_s::VEHICLE_CMD_RESULT_ACCEPTED},
	};

	for (const Case &c : cases) {
		vehicle_command_s cmd{};
		cmd.timestamp = hrt_absolute_time();
		cmd.command = c.command;
		cmd.param1 = c.param1;
		cmd.source_system = 255;
		cmd.source_component = 190;
		cmd_pub.publish(cmd);
		// The answer has to come within 20 ms of emulated time.
		emu::clock_advance(20000);
		vehicle_command_ack_s ack{};
		// Each round takes one acknowledgement. If an earlier answer were still waiting, the
		// comparison of the command or the result would show it.
		ASSERT_TRUE(ack_sub.update(&ack));
		EXPECT_EQ(ack.command, c.command);
		EXPECT_EQ(ack.result, c.result);
		// The answer goes back to the sender: source 255/190 of the command becomes the target of
		// the acknowledgement.
		EXPECT_EQ(ack.target_system, 255);
		EXPECT_EQ(ack.target_component, 190);
	}
}

TEST_F(LoggerTest, StreamsTheLogToAGroundStationThatAcknowledges)
{
	// Set up before the logger starts, so that it can acknowledge the stream from the first chunk
	// on.
	logger_test::FakeGroundStation gcs;
	fly(4000);
	LoggerBoard::run("logger start -m mavlink", 100000);
	uORB::Publication<vehicle_command_s> cmd_pub{ORB_ID(vehicle_command)};
	uORB::Subscription ack_sub{ORB_ID(vehicle_command_ack)};
	vehicle_command_s cmd{};
	cmd.command = vehicle_command_s::VEHICLE_CMD_LOGGING_START;
	cmd.timestamp = hrt_absolute_time();
	cmd_pub.publish(cmd);
	// Gives the stream time for its opening sequence, which waits for acknowledgements, and for a
	// stretch of data after it.
	fly(1500000);
	vehicle_command_ack_s ack{};
	ASSERT_TRUE(ack_sub.update(&ack));
	EXPECT_EQ(ack.result, vehicle_command_s::VEHICLE_CMD_RESULT_ACCEPTED);
	EXPECT_TRUE(LoggerBoard::logged("Start mavlink log"));
	EXPECT_NE(LoggerBoard::run("logger status").find("Mavlink Logging Running (Full log)"), std::string::npos);

	cmd.command = vehicle_command_s::VEHICLE_CMD_LOGGING_STOP;
	cmd.timestamp = hrt_absolute_time();
	cmd_pub.publish(cmd);
	fly(200000);
	// Stopping gives two answers, read from the subscription in the order they were sent: first in
	// progress, then accepted once the stream has ended.
	ASSERT_TRUE(ack_sub.update(&ack));
	EXPECT_EQ(ack.result, vehicle_command_s::VEHICLE_CMD_RESULT_IN_PROGRESS);
	ASSERT_TRUE(ack_sub.update(&ack));
	EXPECT_EQ(ack.result, vehicle_command_s::VEHICLE_CMD_RESULT_ACCEPTED);

	// Every chunk in order; the opening sequence was acknowledged chunk by chunk.
	const std::vector<ulog_stream_s> chunks = gcs.chunks();
	ASSERT_GT(chunks.size(), 100u);

	for (size_t i = 0; i < chunks.size(); i++) {
		// The cast lets the expected number wrap as the 16-bit sequence does: chunk 65536 would
		// carry 0 again.
		ASSERT_EQ(chunks[i].msg_sequence, (uint16_t)i);
	}

	// The first chunk belongs to the opening sequence, so it asks for an acknowledgement. Its
	// offset of 0 says that a message begins at its first byte.
	EXPECT_EQ(chunks[0].flags, ulog_stream_s::FLAGS_NEED_ACK);
	EXPECT_EQ(chunks[0].first_message_offset, 0);
	// Put together again, the chunks must form a log that passes the same checks as a file.
	const std::string stream = logger_test::FakeGroundStation::reassemble(chunks);
	const logger_test::ReadLog r = logger_test::read_log_bytes(stream);
	ASSERT_TRUE(r.opened) << r.error;
	EXPECT_EQ(logger_test::data_size_fault(r), "");
	EXPECT_EQ(r.info_text("ver_hw"), "CORVEL_HALDEN_F4");
	const logger_test::ReadTopic *att = r.topic("vehicle_attitude");
	ASSERT_NE(att, nullptr);
	// About 30 records would fit into 1.5 s at one every 50 ms. The bound of 20 leaves room for
	// the opening sequence.
	EXPECT_GT(att->count, 20);
	EXPECT_GT(count_of(stream, "perf_counter_postflight"), 0u);
}

TEST_F(LoggerTest, TheWatchdogRaisesBothThreadsForAWhileAndLogsTheLoad)
{
	// Has to come before the logger starts: the watchdog looks both threads up in the CPU-load
	// table, and watchdog_update() does nothing until that table is initialized.
	cpuload_initialize_once();
	LoggerBoard::run("logger start -m file", 100000);
	set_armed(true);
	fly(200000);
	// Looks a thread's priority up by its name and gives -1 when no thread has it. The inner
	// lambda is handed over as a plain function and cannot capture, so the name and the result
	// travel through the Find struct.
	auto priority = [](const char *name) {
		struct Find {
			const char *name;
			int prio;
		} f{name, -1};
		nxsched_foreach([](struct tcb_s * tcb, void *arg) {
			Find *find = static_cast<Find *>(arg);

			if (strcmp(tcb->name, find->name) == 0) {
				find->prio = tcb->sched_priority;
			}
		}, &f);
		return f.prio;
	};
	EXPECT_EQ(priority("logger"), 230);
	EXPECT_EQ(priority("log_writer_file"), 60);
	LoggerBoard::take_log();
	LoggerBoard::run("logger trigger_watchdog", 20000);
	// 234 is WATCHDOG_PRIORITY. The writer climbs from 60 and the logger from 230, and both land
	// on the same value.
	EXPECT_EQ(priority("logger"), 234);
	EXPECT_EQ(priority("log_writer_file"), 234);
	fly(400000);
	EXPECT_TRUE(LoggerBoard::logged("Writing watchdog data"));
	// With the 0.4 s above, 1.6 s have passed since the trigger, more than the 1.5 s of
	// WATCHDOG_RAISE_TIME, so both threads must be back at their old priorities.
	fly(1200000);
	EXPECT_EQ(priority("logger"), 230);
	EXPECT_EQ(priority("log_writer_file"), 60);
	set_armed(false);
	fly(1500000);
	const std::string raw = LoggerBoard::card_file("/fs/microsd/log/sess100/log100.ulg");
	EXPECT_GT(count_of(raw, "perf_top_watchdog"), 0u);
	EXPECT_GT(count_of(raw, "perf_counter_watchdog"), 0u);
	read("/fs/microsd/log/sess100/log100.ulg");
}

TEST_F(LoggerTest, BadStartsAndAFullCardStartNothing)
{
	struct Case {
		const char *command;
		const char *error;
	};
	const Case cases[] = {
		{"logger start -m disk", "unknown mode: disk"},
		{"logger start -q", "unrecognized flag"},
		{"logger start -p no_such_topic", "Failed to find topic no_such_topic"},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.command);
		// Emptied for each case, so that an error text can only come from the command just run.
		LoggerBoard::take_log();
		LoggerBoard::run(c.command, 100000);
		EXPECT_TRUE(LoggerBoard::logged(c.error));
		// The verb finds no instance, which shows that the refused start left nothing running.
		EXPECT_NE(LoggerBoard::run("logger on").find("logger not running"), std::string::npos);
	}

	// Here the arguments are good and only the space is short. The message gives the free space in
	// MiB, hence 40 for 40 * kMiB bytes.
	emu::sd::set_free(40 * kMiB);
	LoggerBoard::take_log();
	LoggerBoard::run("logger start -m file", 200000);
	EXPECT_TRUE(LoggerBoard::logged("[logger] Not logging; SD almost full: 40 MiB"));
	EXPECT_NE(LoggerBoard::run("logger status").find("not running"), std::string::npos);
}

} // namespace
