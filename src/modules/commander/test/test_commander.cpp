// The commander on an in-process board on the simulated clock, on its own
// task as the shell starts it, with the board's ICM-42688-P, BMP280 and
// BMM150 streaming through their drivers: what it publishes and how often,
// its status lines, arming through the arming state machine gated by the
// sensor checks, auto-disarm, and the link bookkeeping.
#include "Commander.hpp"

#include <emulation/clock.h>
#include <emulation/sim/board_chips.h>
#include <emulation/sim/icm42688p.h>
#include <parameters/flashparams/flashfs.h>
#include <parameters/param.h>
#include <tav_platform_common/board_common.h>
#include <uORB/topics/cpuload.h>
#include <uORB/topics/failsafe_flags.h>
#include <uORB/topics/health_report.h>
#include <uORB/topics/home_position.h>
#include <uORB/topics/mavlink_log.h>
#include <uORB/topics/sensor_accel.h>
#include <uORB/topics/sensor_gps.h>
#include <uORB/topics/sensor_gyro.h>
#include <uORB/topics/sensor_mag.h>
#include <uORB/topics/tune_control.h>
#include <uORB/topics/vehicle_local_position.h>

#include <gtest/gtest.h>
#include <tav_test/module_board.h>
#include <tav_test/module_command.h>
#include <tav_test/perf_events.h>
#include <tav_test/topic_bus.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <vector>

// The tests hand this entry point itself to module_command and module_stop, which gives them the
// verb's return code. Where the printed output matters they go through ModuleBoard::run with the
// whole command line instead.
extern "C" int commander_main(int argc, char *argv[]);

namespace
{

::testing::Environment *const g_env = ::testing::AddGlobalTestEnvironment(new tav_test::ModuleBoard("commander"));

using vs = vehicle_status_s;
using tav_test::TopicReader;
// hrt_abstime counts microseconds, so 20 * ms is 20000 and 3 * second is 3000000.
constexpr hrt_abstime ms = 1000;
constexpr hrt_abstime second = 1000000;

// Stands in for the command handling: carries an arm (param1 1) or disarm
// (param1 0) command to the commander's arm and disarm, on its task.
class ArmRequests : public CommandHandler
{
public:
	// Runs on the commander's task. Returning false leaves a command unclaimed, so only arm and
	// disarm commands are counted in handled. A param2 of up to 0.5 selects command_internal, so a
	// reason numbered 0 cannot be asked for this way.
	bool handleCommand(Commander &commander, const vehicle_command_s &cmd) override
	{
		if (cmd.command != vehicle_command_s::VEHICLE_CMD_COMPONENT_ARM_DISARM) {
			return false;
		}

		// param2: the reason, internal command by default.
		const arm_disarm_reason_t reason = cmd.param2 > 0.5f ? static_cast<arm_disarm_reason_t>(cmd.param2)
						   : arm_disarm_reason_t::command_internal;
		// The result is stored before the count goes up. request() looks at the count first, so
		// once it sees the new count the matching result is already there.
		result = cmd.param1 > 0.5f ? commander.arm(reason) : commander.disarm(reason);
		handled++;
		return true;
	}

	bool handleAction(Commander &, const action_request_s &) override { return false; }

	// 99 means that no command has been handled yet; request() returns the same number when its
	// command was not carried out exactly once. Both members are atomic because the commander's
	// task writes them and the test reads them.
	std::atomic<int> result{99};
	std::atomic<int> handled{0};
};

// What the commander shows and sounds, as it asks for it.
class RecordedFeedback : public StatusFeedback
{
public:
	// The equality operator is what lets a test compare the last recorded colour and mode with the
	// expected pair in one EXPECT_EQ.
	struct Led {
		uint8_t color, mode;
		bool operator==(const Led &o) const { return color == o.color && mode == o.mode; }
	};

	// The setters are called by the commander while the test reads the lists, so each access takes
	// the lock. Plain tunes and override tunes land in one list in the order they were asked for;
	// a test cannot tell the two apart here.
	void setTune(uint8_t tune_id) override { std::lock_guard<std::mutex> l(_lock); _tunes.push_back(tune_id); }
	void setTuneOverride(uint8_t tune_id) override { std::lock_guard<std::mutex> l(_lock); _tunes.push_back(tune_id); }
	void message(Message m) override { std::lock_guard<std::mutex> l(_lock); _messages.push_back(m); }
	Blink blinkState() override { return Blink::None; }
	void setStatusLed(uint8_t color, uint8_t mode) override { std::lock_guard<std::mutex> l(_lock); _leds.push_back({color, mode}); }
	void setBoardLed(bool on) override { std::lock_guard<std::mutex> l(_lock); _board_led.push_back(on); }

	// With nothing recorded yet it returns {99, 99} instead of reading the back of an empty
	// vector, so a comparison with an expected LED fails cleanly.
	Led lastLed() { std::lock_guard<std::mutex> l(_lock); return _leds.empty() ? Led{99, 99} : _leds.back(); }
	// Tunes other than "stop", messages and board LED states since the last call.
	std::vector<uint8_t> takeTunes()
	{
		std::lock_guard<std::mutex> l(_lock);
		std::vector<uint8_t> t;

		// The stop requests are left out of the result but cleared with the rest, so a test can
		// demand an exact list of tunes without counting how often silence was asked for.
		for (uint8_t id : _tunes) {
			if (id != tune_control_s::TUNE_ID_STOP) { t.push_back(id); }
		}

		_tunes.clear();
		return t;
	}
	// Swapping with an empty vector under the lock hands over the records and empties the list in
	// one step. A message that arrives meanwhile goes into the next call's result and is not lost.
	std::vector<Message> takeMessages() { std::lock_guard<std::mutex> l(_lock); std::vector<Message> m; m.swap(_messages); return m; }
	std::vector<bool> takeBoardLed() { std::lock_guard<std::mutex> l(_lock); std::vector<bool> b; b.swap(_board_led); return b; }

private:
	std::mutex _lock;
	std::vector<uint8_t> _tunes;
	std::vector<Message> _messages;
	std::vector<Led> _leds;
	std::vector<bool> _board_led;
};

// Subscribes afresh on each call and copies the topic's current record, whether or not it was read
// before. The result starts zeroed, so a topic without data reads as zeros; SetUp relies on this
// when it takes a device id of 0 as a sensor that does not publish.
template<typename T>
T latest(const orb_metadata *meta)
{
	T r{};
	uORB::Subscription sub{meta};
	sub.copy(&r);
	return r;
}

vehicle_status_s status() { return latest<vehicle_status_s>(ORB_ID(vehicle_status)); }

// For integer parameters only, since param_set receives the address of an int32_t. A failed
// assertion leaves just this helper: the test is marked failed but carries on with the next
// statement.
void setInt(const char *name, int32_t v) { ASSERT_EQ(param_set(param_find(name), &v), 0) << name; }
int32_t getInt(const char *name)
{
	int32_t v = 0;
	param_get(param_find(name), &v);
	return v;
}

// Texts sent to the ground station while the board runs.
class Texts
{
public:
	// Moves the records that arrived since the last call into _all. run() calls this after each 10
	// ms step; time that passes through emu::clock_advance alone is not followed by a call.
	void take()
	{
		for (const mavlink_log_s &t : _reader.records()) {
			_all.push_back(t.text);
		}
	}

	// Compares whole texts, so a trailing tab in an expected text must be given too. The list is
	// not emptied during a test: a text sent once stays found to the end, and checking that a text
	// is absent only means something before the first time it is expected.
	bool has(const std::string &text) const { return std::find(_all.begin(), _all.end(), text) != _all.end(); }
	// One string of all texts, for failure output and for searching a part of a text, which has()
	// cannot do.
	std::string joined() const
	{
		std::string s;

		for (const std::string &t : _all) { s += t + "|"; }

		return s;
	}

private:
	TopicReader<mavlink_log_s> _reader{ORB_ID(mavlink_log)};
	std::vector<std::string> _all;
};

// The sensor drivers are started once for a suite and keep running, while the commander is started
// in SetUp and stopped in TearDown for each test. Simulated time is not set back between tests, so
// tests must measure from their own start and not assume a time since boot.
class CommanderTest : public ::testing::Test
{
protected:
	// Starts the three drivers and learns the sensors' device ids from what they publish. gtest
	// calls this once per suite, so the derived fixtures run it again for themselves.
	static void SetUpTestSuite()
	{
		emu::sim::board_icm42688p().set_fifo_stopped(false);
		tav_test::console_run("icm42688p -R 0 -s start", 100 * ms);
		tav_test::console_run("bmp280 -s start", 100 * ms);
		tav_test::console_run("bmm150 -I -b 1 start", 100 * ms);
		// The drivers need simulated time to publish their first samples; the ids are read from
		// the topics afterwards and would be 0 without this wait.
		emu::clock_advance(second);
		_accel_id = latest<sensor_accel_s>(ORB_ID(sensor_accel)).device_id;
		_gyro_id = latest<sensor_gyro_s>(ORB_ID(sensor_gyro)).device_id;
		_mag_id = latest<sensor_mag_s>(ORB_ID(sensor_mag)).device_id;
	}

	// The order matters: the reset comes first because it would wipe the values set after it, and
	// the commander starts last so that it finds the vehicle type and the calibration in place.
	void SetUp() override
	{
		// An id of 0 means that the driver published nothing. The assertion then ends SetUp and
		// skips the test body, but TearDown still runs, which is one reason why it asks whether
		// the commander is running.
		ASSERT_NE(_accel_id, 0u);
		ASSERT_NE(_gyro_id, 0u);
		ASSERT_NE(_mag_id, 0u);
		param_reset_all();
		setInt("MAV_TYPE", 2);   // a quadrotor
		setInt("SYS_MC_EST_GROUP", 3);   // the attitude estimator, as the board starts it
		calibrate();
		emu::sim::board_icm42688p().set_fifo_stopped(false);
		emu::clock_advance(100 * ms);
		start({"start"});
		// Takes the output of the start and drops it, so that it is not mixed with what the test
		// itself causes.
		tav_test::ModuleBoard::take_log();
	}

	// Starts the commander with the test's command handler, and lets its
	// task run until it waits for the clock.
	void start(std::vector<std::string> words)
	{
		// The assertion also guards the next line: if the start fails, this helper returns before
		// it uses the instance.
		ASSERT_EQ(command(words), 0);
		// The handler can only be set on a running instance, so there is a short time after the
		// start in which the commander has no handler. CommandsFromBeforeTheStartAreNotCarriedOut
		// covers a command that is waiting at that moment.
		Commander::get_instance()->setCommandHandler(&_arm_requests);
		emu::clock_settle();
	}

	// Runs before the fixture's members are destroyed. The commander must be stopped here because
	// it holds a pointer to _arm_requests. Some tests stop it themselves, hence the question
	// first. The FIFO is then released and given time to run, so that a chip fault set by one test
	// does not reach the next.
	void TearDown() override
	{
		if (Commander::is_running()) {
			EXPECT_EQ(tav_test::module_stop(commander_main, "commander"), 0);
		}

		emu::sim::board_icm42688p().set_fifo_stopped(false);
		emu::clock_advance(100 * ms);
	}

	// A sensor counts as calibrated when a calibration slot names its device id, so writing the
	// live ids is enough and no offsets are needed. The ids are unsigned and are cast to fit the
	// int32 parameters. A priority of 0 instead of 50 would take the magnetometer out of the
	// count, which UncalibratedSensorsFailArming uses.
	static void calibrate()
	{
		setInt("CAL_ACC0_ID", static_cast<int32_t>(_accel_id));
		setInt("CAL_GYRO0_ID", static_cast<int32_t>(_gyro_id));
		setInt("CAL_MAG0_ID", static_cast<int32_t>(_mag_id));
		setInt("CAL_MAG0_PRIO", 50);
	}

	static int command(std::vector<std::string> words) { return tav_test::module_command(commander_main, "commander", words); }

	// Runs the board in 10 ms steps, collecting the texts.
	void run(hrt_abstime us)
	{
		// Goes in whole steps and rounds up: run(25 * ms) advances 30 ms. The step equals the
		// commander's cycle, so the texts are collected about once per cycle.
		for (hrt_abstime t = 0; t < us; t += 10 * ms) {
			emu::clock_advance(10 * ms);
			texts.take();
		}
	}

	// An arm (true) or disarm request as a vehicle_command; the commander's
	// answer through the arming state machine.
	int request(bool arm_it, arm_disarm_reason_t reason = arm_disarm_reason_t::command_internal)
	{
		// Counts on from the value before the request, since several requests are made in one
		// test.
		const int before = _arm_requests.handled;
		vehicle_command_s cmd{};
		cmd.timestamp = hrt_absolute_time();
		cmd.command = vehicle_command_s::VEHICLE_CMD_COMPONENT_ARM_DISARM;
		cmd.param1 = arm_it ? 1.f : 0.f;
		cmd.param2 = static_cast<float>(reason);
		// System 1, component 1 is the address the commander answers to in these tests; a command
		// for another component or system is left alone.
		cmd.target_system = 1;
		cmd.target_component = 1;
		tav_test::publish_record(ORB_ID(vehicle_command), cmd);
		// Two cycles of 10 ms: the commander's task has to run before there is an answer to read.
		run(20 * ms);
		// Only a count that rose by exactly one ties the stored result to this request. With the
		// commander's own handler in place of _arm_requests the count does not move and this
		// returns 99.
		return _arm_requests.handled == before + 1 ? _arm_requests.result.load() : 99;
	}

	// Runs until the vehicle is disarmed or `limit` has passed; the time it took.
	hrt_abstime runUntilDisarmed(hrt_abstime limit)
	{
		const hrt_abstime start = hrt_absolute_time();

		// Looks at the state every 10 ms, so the returned time is only that exact. It is 0 if the
		// vehicle is already disarmed and at least the limit if it never disarms; callers check
		// the arming state afterwards to tell these apart.
		while (status().arming_state == vs::ARMING_STATE_ARMED && hrt_absolute_time() - start < limit) {
			run(10 * ms);
		}

		return hrt_absolute_time() - start;
	}

	static void landed(bool is_landed)
	{
		// Publishes one record with the other fields zero. Nothing repeats it, so the landed state
		// holds until the next call.
		vehicle_land_detected_s l{};
		l.timestamp = hrt_absolute_time();
		l.landed = is_landed;
		tav_test::publish_record(ORB_ID(vehicle_land_detected), l);
	}

	Texts texts;
	ArmRequests _arm_requests;
	static uint32_t _accel_id, _gyro_id, _mag_id;
};

uint32_t CommanderTest::_accel_id = 0;
uint32_t CommanderTest::_gyro_id = 0;
uint32_t CommanderTest::_mag_id = 0;

// Intervals between consecutive time stamps.
std::vector<hrt_abstime> intervals(const std::vector<hrt_abstime> &t)
{
	std::vector<hrt_abstime> d;

	// Starting at 1 gives one interval fewer than stamps and an empty result for none or one.
	// Stamps of 1000, 1500 and 2010 ms give 500 and 510 ms. They must not decrease, as the
	// difference is unsigned.
	for (size_t i = 1; i < t.size(); i++) { d.push_back(t[i] - t[i - 1]); }

	return d;
}

TEST_F(CommanderTest, AtRestPublishesItsRecordsAtTheirRates)
{
	TopicReader<vehicle_status_s> status_reader{ORB_ID(vehicle_status)};
	TopicReader<actuator_armed_s> armed_reader{ORB_ID(actuator_armed)};
	TopicReader<vehicle_control_mode_s> mode_reader{ORB_ID(vehicle_control_mode)};
	TopicReader<health_report_s> health_reader{ORB_ID(health_report)};
	TopicReader<failsafe_flags_s> flags_reader{ORB_ID(failsafe_flags)};
	std::vector<hrt_abstime> st, ar, mo, he, fl;
	// The counter is read before and after because it may already stand above 0 from the
	// commander's start.
	const uint64_t cycles_before = tav_test::perf_events("commander: cycle");
	const hrt_abstime start = hrt_absolute_time();

	// Past the first health report (due 2 s after start), then at rest.
	for (int i = 0; i < 800; i++) {
		// 800 steps of 10 ms make 8 s. The readers are emptied after each step, so that few
		// records can pile up on any topic.
		emu::clock_advance(10 * ms);

		for (auto &r : status_reader.records()) { st.push_back(r.timestamp); }

		for (auto &r : armed_reader.records()) { ar.push_back(r.timestamp); }

		for (auto &r : mode_reader.records()) { mo.push_back(r.timestamp); }

		for (auto &r : health_reader.records()) { he.push_back(r.timestamp); }

		for (auto &r : flags_reader.records()) { fl.push_back(r.timestamp); }
	}

	// One cycle every 10 ms when no command waits.
	const uint64_t cycles = tav_test::perf_events("commander: cycle") - cycles_before;
	// 8 s at one cycle per 10 ms are 800 cycles; one more or less allows for where the first and
	// last cycle fall.
	EXPECT_GE(cycles, 799u);
	EXPECT_LE(cycles, 801u);

	// Unchanged records go out every 500 ms, all three in the same cycle.
	for (const auto *t : {&st, &ar, &mo, &fl}) {
		// At the longest interval of 510 ms, 8 s hold 15 records. This also keeps d.size() - 10
		// below from wrapping, as 15 stamps give 14 intervals.
		ASSERT_GE(t->size(), 15u);
		const std::vector<hrt_abstime> d = intervals(*t);

		// Only the last ten intervals are checked. Earlier ones may be shorter, because a change
		// such as the first health report sends records out ahead of time.
		for (size_t i = d.size() - 10; i < d.size(); i++) {
			EXPECT_GE(d[i], 500 * ms);
			// The commander looks once per 10 ms cycle, so a record that is due can go out up to
			// one cycle late.
			EXPECT_LE(d[i], 510 * ms);
		}
	}

	// Compares the stamps one by one, so both the number of records and the time of each must
	// agree. The failsafe flags are only held to the interval.
	EXPECT_EQ(st, ar);
	EXPECT_EQ(st, mo);

	// One report, as soon as 2 s have passed since boot; at rest nothing changes.
	ASSERT_EQ(he.size(), 1u);
	EXPECT_GE(he[0], 2 * second);
	// The report is due at 2 s since boot or at once if that has passed. A test that begins at 1.4
	// s allows up to 2.02 s; one that begins at 30 s, after other tests, allows up to 30.02 s.
	EXPECT_LE(he[0], std::max(start, 2 * second) + 20 * ms);

	const vehicle_status_s s = status();
	EXPECT_EQ(s.arming_state, vs::ARMING_STATE_STANDBY);
	EXPECT_EQ(s.nav_state, vs::NAVIGATION_STATE_AUTO_LOITER);
	EXPECT_EQ(s.vehicle_type, vs::VEHICLE_TYPE_ROTARY_WING);
	EXPECT_TRUE(s.pre_flight_checks_pass);
	const actuator_armed_s a = latest<actuator_armed_s>(ORB_ID(actuator_armed));
	EXPECT_TRUE(a.ready_to_arm);
	EXPECT_FALSE(a.armed);
	const vehicle_control_mode_s m = latest<vehicle_control_mode_s>(ORB_ID(vehicle_control_mode));
	EXPECT_TRUE(m.flag_control_auto_enabled);
	EXPECT_FALSE(m.flag_armed);
	const health_report_s h = latest<health_report_s>(ORB_ID(health_report));
	const uint64_t sensors = static_cast<uint64_t>(health_component_t::accel) | static_cast<uint64_t>(health_component_t::gyro)
				 | static_cast<uint64_t>(health_component_t::absolute_pressure)
				 | static_cast<uint64_t>(health_component_t::magnetometer);
	// Masked, since other components may be reported as present too; the error flags in the next
	// check must be zero for all components.
	EXPECT_EQ(h.health_is_present_flags & sensors, sensors);
	EXPECT_EQ(h.health_error_flags, 0u);
}

TEST_F(CommanderTest, StatusVerbAndUsage)
{
	run(200 * ms);
	const std::string out = tav_test::ModuleBoard::run("commander status");
	const char *const lines[] = {
		"INFO  [commander] Arm state: Standby\n",
		"INFO  [commander] navigation mode: AUTO_LOITER\n",
		"INFO  [commander] user intended navigation mode: AUTO_LOITER\n",
		"INFO  [commander] in failsafe: no\n",
		"commander: cycle: ",
		"commander: preflight check: ",
	};
	size_t at = 0;

	for (const char *line : lines) {
		// Each search begins where the previous line was found, so the lines must appear in this
		// order, while other output may stand between them.
		const size_t found = out.find(line, at);
		ASSERT_NE(found, std::string::npos) << line << " in order in\n" << out;
		at = found;
	}

	EXPECT_NE(tav_test::ModuleBoard::run("commander bogus").find("unknown command"), std::string::npos);
	EXPECT_NE(tav_test::ModuleBoard::run("commander start").find("Task already running"), std::string::npos);
	// After the stop the same unknown verb must give a different answer, and a start with an
	// unknown option must fail without leaving a task behind.
	ASSERT_EQ(tav_test::module_stop(commander_main, "commander"), 0);
	EXPECT_NE(tav_test::ModuleBoard::run("commander bogus").find("not running"), std::string::npos);
	EXPECT_NE(command({"start", "-x"}), 0);
	EXPECT_FALSE(Commander::is_running());
}

TEST_F(CommanderTest, CommandsFromBeforeTheStartAreNotCarriedOut)
{
	run(3 * second);
	// With the commander stopped nobody takes the command below, and it remains on the topic as
	// the latest record. A commander that starts up and reads the topic without care would find it
	// and arm.
	ASSERT_EQ(tav_test::module_stop(commander_main, "commander"), 0);
	vehicle_command_s cmd{};
	cmd.timestamp = hrt_absolute_time();
	cmd.command = vehicle_command_s::VEHICLE_CMD_COMPONENT_ARM_DISARM;
	cmd.param1 = 1.f;
	cmd.target_system = 1;
	cmd.target_component = 1;
	tav_test::publish_record(ORB_ID(vehicle_command), cmd);
	run(100 * ms);

	// Neither carried out nor answered, whether the handler is in place yet or not.
	TopicReader<vehicle_command_ack_s> acks{ORB_ID(vehicle_command_ack)};
	start({"start"});
	// Long enough for a late reaction to show, as the vehicle could also be armed once the checks
	// have passed.
	run(3 * second);
	EXPECT_EQ(_arm_requests.handled, 0);
	EXPECT_TRUE(acks.records().empty());
	EXPECT_EQ(status().arming_state, vs::ARMING_STATE_STANDBY);

	// One published after the start is.
	EXPECT_EQ(request(true), ArmStateMachine::TRANSITION_CHANGED);
}

TEST_F(CommanderTest, HilStartArmsWithoutChecksAndLocksTheOutputsDown)
{
	// SetUp has already started a commander, and a second start is refused while one is running.
	ASSERT_EQ(tav_test::module_stop(commander_main, "commander"), 0);
	setInt("CAL_ACC0_ID", 0);   // uncalibrated: only HIL may arm
	start({"start", "-h"});
	run(3 * second);
	EXPECT_EQ(status().hil_state, vs::HIL_STATE_ON);
	EXPECT_EQ(request(true), ArmStateMachine::TRANSITION_CHANGED);
	run(20 * ms);
	const actuator_armed_s a = latest<actuator_armed_s>(ORB_ID(actuator_armed));
	EXPECT_TRUE(a.armed);
	EXPECT_TRUE(a.lockdown);
	// In HIL the lockdown is on purpose: the kill time passes without a disarm.
	run(6 * second);
	// 6 s is also less than the 10 s of COM_DISARM_PRFLT, so the automatic disarm before a
	// take-off cannot end the flight and blur what is tested here.
	EXPECT_EQ(status().arming_state, vs::ARMING_STATE_ARMED);
}

TEST_F(CommanderTest, ChipFaultFailsTheChecksAndArmingIsRefused)
{
	// The first sensor report is due 2 s after boot, so 3 s make sure it is out. The passing
	// checks are asserted first, so that the failure below can only come from the stopped FIFO.
	run(3 * second);
	ASSERT_TRUE(status().pre_flight_checks_pass);

	// The IMU keeps sampling, but its FIFO takes nothing: the driver has no data.
	emu::sim::board_icm42688p().set_fifo_stopped(true);
	run(3 * second);
	EXPECT_TRUE(texts.has("Preflight Fail: No valid data from Accel 0")) << texts.joined();
	EXPECT_TRUE(texts.has("Preflight Fail: No valid data from Gyro 0")) << texts.joined();
	EXPECT_FALSE(status().pre_flight_checks_pass);
	const health_report_s h = latest<health_report_s>(ORB_ID(health_report));
	EXPECT_NE(h.health_error_flags & static_cast<uint64_t>(health_component_t::accel), 0u);
	EXPECT_NE(h.health_error_flags & static_cast<uint64_t>(health_component_t::gyro), 0u);
	// No mode at all may be armed in, unlike a fault that rules out just some of the modes.
	EXPECT_EQ(h.can_arm_mode_flags, 0u);

	EXPECT_EQ(request(true), ArmStateMachine::TRANSITION_DENIED);
	run(100 * ms);
	EXPECT_EQ(status().arming_state, vs::ARMING_STATE_STANDBY);
	EXPECT_FALSE(latest<actuator_armed_s>(ORB_ID(actuator_armed)).armed);
	// Since has() searches the whole test, this shows that nothing armed the vehicle so far, and
	// that the same text further down comes from the second request.
	EXPECT_FALSE(texts.has("Armed by internal command\t"));

	// Healthy again: the same request arms.
	emu::sim::board_icm42688p().set_fifo_stopped(false);
	run(3 * second);
	EXPECT_EQ(request(true), ArmStateMachine::TRANSITION_CHANGED);
	run(20 * ms);
	EXPECT_TRUE(texts.has("Armed by internal command\t")) << texts.joined();
	EXPECT_TRUE(latest<actuator_armed_s>(ORB_ID(actuator_armed)).armed);
}

TEST_F(CommanderTest, UncalibratedSensorsFailArming)
{
	// Two faults at once: an accelerometer whose slot names no device, and a magnetometer that is
	// calibrated but has priority 0.
	setInt("CAL_ACC0_ID", 0);
	setInt("CAL_MAG0_PRIO", 0);
	run(3 * second);
	EXPECT_TRUE(texts.has("Preflight Fail: Accel 0 uncalibrated")) << texts.joined();
	// The gyroscope's slot was left alone. This shows that the check looks at each sensor by
	// itself.
	EXPECT_FALSE(texts.has("Preflight Fail: Gyro 0 uncalibrated")) << texts.joined();
	EXPECT_FALSE(status().pre_flight_checks_pass);
	EXPECT_EQ(request(true), ArmStateMachine::TRANSITION_DENIED);

	// A calibrated accelerometer, but no magnetometer counts towards SYS_HAS_MAG.
	setInt("CAL_ACC0_ID", static_cast<int32_t>(_accel_id));
	run(3 * second);
	EXPECT_TRUE(texts.has("Preflight Fail: Found 0 compass (required: 1)")) << texts.joined();
	EXPECT_EQ(request(true), ArmStateMachine::TRANSITION_DENIED);
	// The magnetometer is still switched off; only the number required drops to 0. That arming now
	// works shows that the count was the last thing in the way.
	setInt("SYS_HAS_MAG", 0);
	run(3 * second);
	EXPECT_EQ(request(true), ArmStateMachine::TRANSITION_CHANGED);
}

TEST_F(CommanderTest, ArmingIsDeniedForThePilotsSticksAndMode)
{
	run(3 * second);

	// In the automatic mode the pilot arms only from a manual mode.
	EXPECT_EQ(request(true, arm_disarm_reason_t::rc_stick), ArmStateMachine::TRANSITION_DENIED);
	// The reason decides here: other tests arm from this same mode with command_internal. The
	// request for rc_stick is refused by the mode alone, as the sensor checks pass.
	run(20 * ms);
	EXPECT_TRUE(texts.has("Arming denied: switch to manual mode first\t")) << texts.joined();

	// Sticks without a mode switch put the vehicle in position control, where
	// the throttle must not be above centre.
	tav_test::publish_sticks(0.f, 0.f, 0.f, 0.5f);
	// The fourth stick value is the throttle, here 0.5 above centre. The wait gives the commander
	// time to notice the sticks and change the mode, which the next line makes sure of before the
	// throttle rule is tested.
	run(600 * ms);
	ASSERT_EQ(status().nav_state, vs::NAVIGATION_STATE_POSCTL);
	EXPECT_EQ(request(true, arm_disarm_reason_t::rc_stick), ArmStateMachine::TRANSITION_DENIED);
	run(20 * ms);
	EXPECT_TRUE(texts.has("Arming denied: throttle above center\t")) << texts.joined();

	// Exactly centred throttle is allowed: the rule refuses values above 0, not 0 itself.
	tav_test::publish_sticks(0.f, 0.f, 0.f, 0.f);
	run(20 * ms);
	EXPECT_EQ(request(true, arm_disarm_reason_t::rc_stick), ArmStateMachine::TRANSITION_CHANGED);
	run(20 * ms);
	EXPECT_TRUE(texts.has("Armed by RC\t")) << texts.joined();
	EXPECT_EQ(status().latest_arming_reason, vs::ARM_DISARM_REASON_RC_STICK);
}

TEST_F(CommanderTest, StatusLedAndTunesFollowTheState)
{
	using Led = RecordedFeedback::Led;
	using Message = StatusFeedback::Message;
	RecordedFeedback feedback;
	// The commander keeps the pointer and calls through it from its own task, so the recorder has
	// to stay alive until the pointer is taken back at the end of the test.
	Commander::get_instance()->setStatusFeedback(&feedback);
	// The indication alone: nothing on this board marks an estimate valid,
	// so once armed the failsafe would end the flight.
	Commander::get_instance()->setFailsafe(nullptr);
	run(3 * second);

	// Ready to arm without a home: breathing blue, no tune.
	EXPECT_EQ(feedback.lastLed(), (Led{led_control_s::COLOR_BLUE, led_control_s::MODE_BREATHE}));
	// Also empties the list, so that the check after arming sees only the tunes since then.
	EXPECT_TRUE(feedback.takeTunes().empty());

	// Failing checks: fast red.
	emu::sim::board_icm42688p().set_fifo_stopped(true);
	run(2 * second);
	EXPECT_EQ(feedback.lastLed(), (Led{led_control_s::COLOR_RED, led_control_s::MODE_BLINK_FAST}));
	EXPECT_EQ(request(true), ArmStateMachine::TRANSITION_DENIED);
	// Compares the whole list: the refusal gives one message and not one per cycle. Taking it
	// leaves the list empty for the check after the disarm.
	EXPECT_EQ(feedback.takeMessages(), std::vector<Message> {Message::Negative});
	emu::sim::board_icm42688p().set_fifo_stopped(false);
	run(2 * second);

	// Armed: steady, the arming warning once; disarmed: the neutral message.
	ASSERT_EQ(request(true), ArmStateMachine::TRANSITION_CHANGED);
	run(500 * ms);
	EXPECT_EQ(feedback.lastLed(), (Led{led_control_s::COLOR_BLUE, led_control_s::MODE_ON}));
	// The half second covers some 50 cycles in the armed state, so a tune repeated while armed
	// would show up as a second entry.
	EXPECT_EQ(feedback.takeTunes(), std::vector<uint8_t> {tune_control_s::TUNE_ID_ARMING_WARNING});
	ASSERT_EQ(request(false), ArmStateMachine::TRANSITION_CHANGED);
	run(100 * ms);
	EXPECT_EQ(feedback.takeMessages(), std::vector<Message> {Message::Neutral});
	EXPECT_EQ(feedback.lastLed(), (Led{led_control_s::COLOR_BLUE, led_control_s::MODE_BREATHE}));

	// A processor overload shows after 250 ms, by itself, and the board LED
	// flashes at most every 50 ms until it ends.
	feedback.takeBoardLed();
	cpuload_s load{};
	load.load = 0.99f;

	for (int i = 0; i < 5; i++) {
		// The load is sent again every 100 ms with a new time stamp, so that it stays current for
		// the whole half second.
		load.timestamp = hrt_absolute_time();
		tav_test::publish_record(ORB_ID(cpuload), load);
		run(100 * ms);

		// After the second round 200 ms have passed, short of the 250 ms, so the status LED must
		// still show the normal state.
		if (i == 1) {
			EXPECT_EQ(feedback.lastLed(), (Led{led_control_s::COLOR_BLUE, led_control_s::MODE_BREATHE}));
		}
	}

	EXPECT_EQ(feedback.lastLed(), (Led{led_control_s::COLOR_PURPLE, led_control_s::MODE_BLINK_FAST}));
	const std::vector<bool> flashes = feedback.takeBoardLed();
	// Five rounds of 100 ms at one change per 50 ms give 10 changes, or 9 depending on where the
	// first one falls. Within the 250 ms left after the delay only 5 would fit, so the board LED
	// starts with the load and does not wait like the status LED.
	EXPECT_GE(flashes.size(), 9u);
	EXPECT_LE(flashes.size(), 10u);

	// Neighbouring states must differ: each call has to switch the LED over, since repeating a
	// state would not flash.
	for (size_t i = 1; i < flashes.size(); i++) { EXPECT_NE(flashes[i], flashes[i - 1]); }

	load.load = 0.1f;
	load.timestamp = hrt_absolute_time();
	tav_test::publish_record(ORB_ID(cpuload), load);
	run(100 * ms);
	EXPECT_EQ(feedback.lastLed(), (Led{led_control_s::COLOR_BLUE, led_control_s::MODE_BREATHE}));
	const std::vector<bool> after = feedback.takeBoardLed();
	// At most one more call may come once the load is gone, and it must switch the LED off, so
	// that it is not left lit.
	EXPECT_TRUE(after.size() <= 1 && (after.empty() || !after[0]));

	// The recorder is local to this test, while the commander runs on until TearDown. It must let
	// go of the pointer before the recorder is destroyed.
	Commander::get_instance()->setStatusFeedback(nullptr);
}

TEST_F(CommanderTest, ArmedWhereNothingCanFlyTheFailsafeTerminatesForGood)
{
	// Both readers are made before arming, as the records they look for go out once, at the moment
	// of termination.
	TopicReader<vehicle_command_s> commands{ORB_ID(vehicle_command)};
	TopicReader<tune_control_s> tunes{ORB_ID(tune_control)};
	// The pilot's sticks, centred with the throttle low: position control.
	tav_test::publish_sticks(0.f, 0.f, 0.f, 0.f);
	run(3 * second);
	ASSERT_EQ(status().nav_state, vs::NAVIGATION_STATE_POSCTL);
	ASSERT_EQ(request(true), ArmStateMachine::TRANSITION_CHANGED);
	run(100 * ms);

	// Nothing marks the attitude or a position valid on this board: neither
	// position control nor its fall-backs, hold, return, land or descend can
	// run, so the flight is terminated.
	vehicle_status_s st = status();
	EXPECT_TRUE(st.failsafe);
	EXPECT_EQ(st.nav_state, vs::NAVIGATION_STATE_TERMINATION);
	// The mode the pilot chose is kept apart from the mode being flown: termination replaces
	// nav_state but not the intention.
	EXPECT_EQ(st.nav_state_user_intention, vs::NAVIGATION_STATE_POSCTL);
	EXPECT_TRUE(latest<actuator_armed_s>(ORB_ID(actuator_armed)).force_failsafe);
	EXPECT_TRUE(texts.has("Failsafe activated\t")) << texts.joined();

	int parachute = 0;

	for (const vehicle_command_s &c : commands.records()) {
		// The test's own arm request is on the same topic, so the records have to be filtered.
		if (c.command == 208) {
			parachute++;
			EXPECT_FLOAT_EQ(c.param1, 2.f);
			EXPECT_EQ(c.target_component, 161);
		}
	}

	// Exactly one, though the terminated state has lasted for several cycles by now: the command
	// belongs to the change into the state, not to the state.
	EXPECT_EQ(parachute, 1);
	bool release_tune = false;

	for (const tune_control_s &t : tunes.records()) {
		// Gathered over all records, because other tunes, such as the one for arming, may come
		// before or after it.
		release_tune |= t.tune_id == tune_control_s::TUNE_ID_PARACHUTE_RELEASE && t.tune_override;
	}

	EXPECT_TRUE(release_tune);

	// Terminated stays terminated, disarmed too.
	request(false);
	// The answer to the disarm request is not checked; what counts is that half a second later the
	// mode and the failsafe flag have not gone back.
	run(500 * ms);
	st = status();
	EXPECT_EQ(st.nav_state, vs::NAVIGATION_STATE_TERMINATION);
	EXPECT_TRUE(st.failsafe);
	EXPECT_NE(command({"status"}), -1);
}

TEST_F(CommanderTest, HomeIsSetOnTheGroundAndKeptAfterArming)
{
	TopicReader<tune_control_s> tunes{ORB_ID(tune_control)};
	sensor_gps_s gps{};
	// Latitude and longitude are whole numbers of 1e-7 degrees and the altitude is in millimetres:
	// 471234567 is 47.1234567 degrees and 488000 is 488 m, as the checks on the home position
	// expect.
	gps.lat = 471234567;
	gps.lon = 87654321;
	gps.alt = 488000;
	gps.eph = 1.f;
	gps.epv = 2.f;
	gps.s_variance_m_s = 0.2f;
	gps.fix_type = 3;
	// Sends the current fix every 100 ms, each time with a new stamp; fix(second) sends 10. It
	// refers to gps itself, so a change to gps.lat takes effect with the next call.
	auto fix = [&](hrt_abstime duration) {
		for (hrt_abstime t = 0; t < duration; t += 100 * ms) {
			gps.timestamp = hrt_absolute_time();
			tav_test::publish_record(ORB_ID(vehicle_gps_position), gps);
			run(100 * ms);
		}
	};

	fix(second);
	const home_position_s home = latest<home_position_s>(ORB_ID(home_position));
	ASSERT_TRUE(home.valid_hpos);
	// The tolerance is one step of the receiver's latitude, so home must be the fix itself and not
	// a rounded copy.
	EXPECT_NEAR(home.lat, 47.1234567, 1e-7);
	EXPECT_NEAR(home.lon, 8.7654321, 1e-7);
	EXPECT_FLOAT_EQ(home.alt, 488.f);
	EXPECT_FALSE(home.manual_home);
	const auto played = tunes.records();
	EXPECT_EQ(std::count_if(played.begin(), played.end(), [](const tune_control_s & t) {
		return t.tune_id == tune_control_s::TUNE_ID_HOME_SET;
	}), 1);

	// Carried 5 m on the ground, twice the accuracy away: home follows.
	gps.lat += 450;
	// 450 steps of 1e-7 degrees are 0.000045 degrees; at about 111 km per degree of latitude that
	// is 5 m.
	fix(second);
	const home_position_s moved = latest<home_position_s>(ORB_ID(home_position));
	EXPECT_NEAR(moved.lat, 47.1234567 + 450e-7, 1e-7);

	ASSERT_EQ(request(true), ArmStateMachine::TRANSITION_CHANGED);
	gps.lat += 9000;   // 100 m further while armed
	// 9000 steps are 0.0009 degrees or 100 m, far beyond the 5 m that moved home on the ground. If
	// home stays put now, it is because the vehicle is armed.
	fix(2 * second);
	const home_position_s after = latest<home_position_s>(ORB_ID(home_position));
	EXPECT_DOUBLE_EQ(after.lat, moved.lat);
	// The same stamp means that home was not published anew, not even with an unchanged position.
	EXPECT_EQ(after.timestamp, moved.timestamp);
	EXPECT_EQ(std::count_if(played.begin(), played.end(), [](const tune_control_s & t) {
		return t.tune_id == tune_control_s::TUNE_ID_HOME_SET;
	}), 1);
}

TEST_F(CommanderTest, AutoDisarmBeforeTakeoffAndFlightCount)
{
	run(3 * second);
	// Read before arming, so that the check works whatever number the parameter starts from.
	const int32_t flights = getInt("COM_FLIGHT_UUID");
	ASSERT_EQ(request(true), ArmStateMachine::TRANSITION_CHANGED);

	// COM_DISARM_PRFLT (10 s) without a take-off.
	const hrt_abstime armed_for = runUntilDisarmed(12 * second);
	const vehicle_status_s s = status();
	EXPECT_EQ(s.arming_state, vs::ARMING_STATE_STANDBY);
	// request() runs 20 ms of its own after publishing the command, so the vehicle may have been
	// armed that long before the measurement begins. The upper limit leaves a few 10 ms steps for
	// the cycle and the polling.
	EXPECT_GE(armed_for, 10 * second - 20 * ms);
	EXPECT_LE(armed_for, 10 * second + 40 * ms);
	EXPECT_EQ(s.latest_disarming_reason, vs::ARM_DISARM_REASON_AUTO_DISARM_PREFLIGHT);
	EXPECT_EQ(s.armed_time, 0u);
	EXPECT_TRUE(texts.has("Disarmed by auto preflight disarming\t")) << texts.joined();
	// The count goes up by one for the whole flight, once the vehicle is disarmed.
	EXPECT_EQ(getInt("COM_FLIGHT_UUID"), flights + 1);

	// A disarm request when disarmed changes nothing, and counts no flight.
	EXPECT_EQ(request(false), ArmStateMachine::TRANSITION_NOT_CHANGED);
	run(100 * ms);
	EXPECT_EQ(getInt("COM_FLIGHT_UUID"), flights + 1);
}

TEST_F(CommanderTest, AutoDisarmAfterLanding)
{
	// The vehicle is reported on the ground before it is armed, so that the later record is a real
	// change from landed to flying and counts as a take-off.
	landed(true);
	run(3 * second);
	ASSERT_EQ(request(true), ArmStateMachine::TRANSITION_CHANGED);
	run(500 * ms);
	landed(false);
	run(600 * ms);
	EXPECT_TRUE(texts.has("Takeoff detected\t")) << texts.joined();
	// takeoff_time is set while in the air and back at 0 after the disarm, as the last check of
	// this test shows.
	EXPECT_NE(status().takeoff_time, 0u);

	// In the air, the disarm request is refused.
	EXPECT_EQ(request(false), ArmStateMachine::TRANSITION_DENIED);
	EXPECT_TRUE(texts.has("Disarming denied! Not landed\t")) << texts.joined();

	// Longer in the air than COM_DISARM_PRFLT: no preflight disarm after a take-off.
	run(11 * second);
	EXPECT_EQ(status().arming_state, vs::ARMING_STATE_ARMED);

	// COM_DISARM_LAND (2 s) on the ground.
	landed(true);
	const hrt_abstime on_ground_for = runUntilDisarmed(3 * second);
	EXPECT_TRUE(texts.has("Landing detected\t")) << texts.joined();
	const vehicle_status_s s = status();
	EXPECT_EQ(s.arming_state, vs::ARMING_STATE_STANDBY);
	// The time is taken right after the landing record is published, before the commander can have
	// seen it. The 2 s therefore cannot appear shortened, and no allowance is needed below, unlike
	// in the test before a take-off.
	EXPECT_GE(on_ground_for, 2 * second);
	EXPECT_LE(on_ground_for, 2 * second + 40 * ms);
	EXPECT_EQ(s.latest_disarming_reason, vs::ARM_DISARM_REASON_AUTO_DISARM_LAND);
	EXPECT_EQ(s.takeoff_time, 0u);
}

TEST_F(CommanderTest, GroundStationLossAndUsbLinkGoingAway)
{
	run(3 * second);
	ASSERT_TRUE(status().gcs_connection_lost);   // none seen yet
	telemetry_status_s link{};
	link.type = telemetry_status_s::LINK_TYPE_USB;
	link.heartbeat_type_gcs = true;

	// Three heartbeats, 1 s apart. The last is followed by a full second, so the link is 1 s old
	// when the loop ends.
	for (int i = 0; i < 3; i++) {
		link.timestamp = hrt_absolute_time();
		tav_test::publish_record(ORB_ID(telemetry_status), link);
		run(second);
	}

	vehicle_status_s s = status();
	EXPECT_FALSE(s.gcs_connection_lost);
	EXPECT_TRUE(s.usb_connected);
	EXPECT_FALSE(texts.has("GCS connection regained\t")) << "no heartbeat had been seen before";

	// The link goes away: USB no longer counts as connected, and after
	// COM_DL_LOSS_T (10 s) the ground station is lost.
	run(4 * second);
	// 5 s since the last heartbeat: enough for USB to count as unplugged but less than the 10 s
	// for the ground station.
	s = status();
	EXPECT_FALSE(s.usb_connected);
	EXPECT_FALSE(s.gcs_connection_lost);
	run(7 * second);
	// Now 12 s since the last heartbeat, past COM_DL_LOSS_T. The counter is 1 and not 2, because
	// never having seen a ground station at the start is not counted as a loss.
	s = status();
	EXPECT_TRUE(s.gcs_connection_lost);
	EXPECT_EQ(s.gcs_connection_lost_counter, 1);
	EXPECT_TRUE(texts.has("Connection to ground station lost\t")) << texts.joined();

	// The same record with a new time is enough to regain the connection; this time a heartbeat
	// had been seen before, so the text is sent.
	link.timestamp = hrt_absolute_time();
	tav_test::publish_record(ORB_ID(telemetry_status), link);
	run(100 * ms);
	EXPECT_FALSE(status().gcs_connection_lost);
	EXPECT_TRUE(texts.has("GCS connection regained\t")) << texts.joined();
}

TEST_F(CommanderTest, CommandsWithoutCommandHandlingAreAnsweredUnsupported)
{
	Commander::get_instance()->setCommandHandler(nullptr);
	run(100 * ms);
	TopicReader<vehicle_command_ack_s> acks{ORB_ID(vehicle_command_ack)};
	vehicle_command_s cmd{};
	cmd.command = vehicle_command_s::VEHICLE_CMD_COMPONENT_ARM_DISARM;
	cmd.param1 = 1.f;
	cmd.target_system = 1;
	cmd.target_component = 1;
	// The sender's address. The answer must go back to it, so it comes out as the target of the
	// acknowledgement below.
	cmd.source_system = 255;
	cmd.source_component = 190;
	cmd.timestamp = hrt_absolute_time();
	tav_test::publish_record(ORB_ID(vehicle_command), cmd);
	run(20 * ms);

	// To another component: not this module's to answer.
	cmd.target_component = 100;
	cmd.timestamp = hrt_absolute_time();
	tav_test::publish_record(ORB_ID(vehicle_command), cmd);
	run(20 * ms);

	const std::vector<vehicle_command_ack_s> a = acks.records();
	// One answer for two commands: the one for component 100 must leave no trace, not even a
	// refusal.
	ASSERT_EQ(a.size(), 1u);
	EXPECT_EQ(a[0].command, vehicle_command_s::VEHICLE_CMD_COMPONENT_ARM_DISARM);
	EXPECT_EQ(a[0].result, vehicle_command_ack_s::VEHICLE_CMD_RESULT_UNSUPPORTED);
	EXPECT_EQ(a[0].target_system, 255);
	EXPECT_EQ(a[0].target_component, 190);
	EXPECT_EQ(status().arming_state, vs::ARMING_STATE_STANDBY);
}

TEST(VehicleKind, PredicatesByMavType)
{
	// Each row lists what all six predicates must say, so overlaps are fixed too: 2 is both
	// multirotor and rotary wing, 3 is rotary wing only, 19 is both VTOL and tailsitter. No VTOL
	// row counts as rotary or fixed wing, and 0, 16 and 24 match nothing.
	const struct {
		uint8_t type;
		bool multirotor, rotary, vtol, tailsitter, fixed, ground;
	} cases[] = {
		{0, false, false, false, false, false, false},
		{1, false, false, false, false, true, false},
		{2, true, true, false, false, false, false},
		{3, false, true, false, false, false, false},
		{4, false, true, false, false, false, false},
		{10, false, false, false, false, false, true},
		{11, false, false, false, false, false, true},
		{13, true, true, false, false, false, false},
		{15, true, true, false, false, false, false},
		{16, false, false, false, false, false, false},
		{19, false, false, true, true, false, false},
		{21, false, false, true, false, false, false},
		{22, false, false, true, false, false, false},
		{23, false, false, true, true, false, false},
		{24, false, false, false, false, false, false},
	};

	for (const auto &c : cases) {
		// The cast makes the trace print the number; a uint8_t would be printed as a character.
		SCOPED_TRACE(static_cast<int>(c.type));
		EXPECT_EQ(vehicle_kind::isMultirotor(c.type), c.multirotor);
		EXPECT_EQ(vehicle_kind::isRotaryWing(c.type), c.rotary);
		EXPECT_EQ(vehicle_kind::isVtol(c.type), c.vtol);
		EXPECT_EQ(vehicle_kind::isVtolTailsitter(c.type), c.tailsitter);
		EXPECT_EQ(vehicle_kind::isFixedWing(c.type), c.fixed);
		EXPECT_EQ(vehicle_kind::isGroundVehicle(c.type), c.ground);
	}
}

} // namespace

namespace
{

// The commander with its own command handling, commands sent as a ground
// station sends them.
class CommanderCommandsTest : public CommanderTest
{
protected:
	// Negative, so that it cannot be mistaken for the result in an acknowledgement.
	static constexpr int NO_ACK = -1;

	// Hides the base fixture's function of the same name, so that one has to be called here or no
	// sensor driver would be started for this suite.
	static void SetUpTestSuite()
	{
		CommanderTest::SetUpTestSuite();
		// The board's flash keeps the saved parameters, as the start of the
		// parameter layer sets it up.
		param_persistence_init();
		ASSERT_EQ(parameter_flashfs_init(board_flash_sector_map, nullptr, 0), 0);
	}

	void SetUp() override
	{
		CommanderTest::SetUp();
		// The base SetUp has put the test's own handler in place; this swaps it for the
		// commander's. From here on request() no longer works and commands go through send().
		Commander::get_instance()->setCommandHandler(Commander::get_instance()->ownCommandHandler());
		run(3 * second);
	}

	// Sends the command from a ground station; the one result it got, or NO_ACK.
	int send(uint32_t command, std::vector<float> p, double lat = 0., double lon = 0., uint8_t target_system = 1)
	{
		// Fills the missing parameters with 0, so a test lists only the leading ones it needs and
		// the indexing below stays in range.
		p.resize(7, 0.f);
		vehicle_command_s cmd{};
		cmd.command = command;
		cmd.param1 = p[0];
		cmd.param2 = p[1];
		cmd.param3 = p[2];
		cmd.param4 = p[3];
		// A float near 47.4 moves in steps of about 4e-6 degrees, close to half a metre, so
		// coordinates are passed as doubles beside the list. A 0 there means not given, and the
		// list's value is used.
		cmd.param5 = lat != 0. ? lat : static_cast<double>(p[4]);
		cmd.param6 = lon != 0. ? lon : static_cast<double>(p[5]);
		cmd.param7 = p[6];
		cmd.target_system = target_system;
		cmd.target_component = 1;
		cmd.source_system = 255;
		cmd.source_component = 190;
		// Marks the command as coming from outside; the arming tests expect the external command
		// as the reason for that.
		cmd.from_external = true;
		cmd.timestamp = hrt_absolute_time();
		tav_test::publish_record(ORB_ID(vehicle_command), cmd);
		run(30 * ms);
		// Reading empties the reader, so the next call sees only its own answer. Anything else
		// that publishes acknowledgements has to clear them away first, as answer() does for the
		// authorizer.
		const std::vector<vehicle_command_ack_s> a = _acks.records();
		EXPECT_LE(a.size(), 1u) << "command " << command;

		if (a.empty()) {
			return NO_ACK;
		}

		EXPECT_EQ(a[0].command, command);
		EXPECT_EQ(a[0].target_system, 255);
		EXPECT_EQ(a[0].target_component, 190);
		return a[0].result;
	}

	// Publishes one request and runs three cycles, so the effect can be checked right after the
	// call. The mode matters only for ACTION_SWITCH_MODE.
	void action(uint8_t what, uint8_t source, uint8_t mode = 0)
	{
		action_request_s a{};
		a.action = what;
		a.source = source;
		a.mode = mode;
		a.timestamp = hrt_absolute_time();
		tav_test::publish_record(ORB_ID(action_request), a);
		run(30 * ms);
	}

	TopicReader<vehicle_command_ack_s> _acks{ORB_ID(vehicle_command_ack)};
};

using ack = vehicle_command_ack_s;
using vc = vehicle_command_s;
// With this in param1, param2 names the main mode and param3 the mode within it: {1, 4, 5} gives
// AUTO_RTL. The rows without it, such as 64 + 16, pick the mode from the bits of param1 itself.
constexpr float MODE_CUSTOM = 1.f;

TEST_F(CommanderCommandsTest, CommandsAnswerAndChangeTheState)
{
	// One row of the table: a command, the exact answer to it, and optionally the mode and the
	// text it must leave behind. A null text is not checked.
	struct Case {
		uint32_t command;
		std::vector<float> params;
		int result;
		int nav_state;   // the user-intended state afterwards, -1 for no check
		const char *text;
	};
	// The rows run in order on one commander and build on each other. A refused row expects the
	// mode of the row before it: AUTO_RTL stays through the three refusals that follow it.
	// Inserting or moving a row can therefore change what later rows must expect.
	const Case cases[] = {
		{vc::VEHICLE_CMD_DO_SET_MODE, {MODE_CUSTOM, 1.f}, ack::VEHICLE_CMD_RESULT_ACCEPTED, vs::NAVIGATION_STATE_MANUAL, nullptr},
		{vc::VEHICLE_CMD_DO_SET_MODE, {MODE_CUSTOM, 4.f, 5.f}, ack::VEHICLE_CMD_RESULT_ACCEPTED, vs::NAVIGATION_STATE_AUTO_RTL, nullptr},
		{vc::VEHICLE_CMD_DO_SET_MODE, {MODE_CUSTOM, 4.f, 10.f}, ack::VEHICLE_CMD_RESULT_TEMPORARILY_REJECTED, vs::NAVIGATION_STATE_AUTO_RTL, "Unsupported auto mode\t"},
		// A main mode the vehicle does not have, or no mode bit: nothing changes, and the answer says so.
		{vc::VEHICLE_CMD_DO_SET_MODE, {MODE_CUSTOM, 9.f}, ack::VEHICLE_CMD_RESULT_UNSUPPORTED, vs::NAVIGATION_STATE_AUTO_RTL, nullptr},
		{vc::VEHICLE_CMD_DO_SET_MODE, {0.f}, ack::VEHICLE_CMD_RESULT_DENIED, vs::NAVIGATION_STATE_AUTO_RTL, nullptr},
		{vc::VEHICLE_CMD_DO_SET_MODE, {64.f + 16.f}, ack::VEHICLE_CMD_RESULT_ACCEPTED, vs::NAVIGATION_STATE_STAB, nullptr},
		{vc::VEHICLE_CMD_DO_SET_MODE, {64.f + 8.f}, ack::VEHICLE_CMD_RESULT_ACCEPTED, vs::NAVIGATION_STATE_POSCTL, nullptr},
		{vc::VEHICLE_CMD_DO_SET_MODE, {4.f}, ack::VEHICLE_CMD_RESULT_ACCEPTED, vs::NAVIGATION_STATE_AUTO_MISSION, nullptr},
		{vc::VEHICLE_CMD_NAV_RETURN_TO_LAUNCH, {}, ack::VEHICLE_CMD_RESULT_ACCEPTED, vs::NAVIGATION_STATE_AUTO_RTL, "Returning to launch\t"},
		{vc::VEHICLE_CMD_NAV_LAND, {}, ack::VEHICLE_CMD_RESULT_ACCEPTED, vs::NAVIGATION_STATE_AUTO_LAND, "Landing at current position\t"},
		{vc::VEHICLE_CMD_NAV_PRECLAND, {}, ack::VEHICLE_CMD_RESULT_ACCEPTED, vs::NAVIGATION_STATE_AUTO_PRECLAND, "Precision landing\t"},
		{vc::VEHICLE_CMD_NAV_TAKEOFF, {}, ack::VEHICLE_CMD_RESULT_ACCEPTED, vs::NAVIGATION_STATE_AUTO_TAKEOFF, nullptr},
		{vc::VEHICLE_CMD_DO_ORBIT, {}, ack::VEHICLE_CMD_RESULT_ACCEPTED, vs::NAVIGATION_STATE_ORBIT, nullptr},
		{vc::VEHICLE_CMD_DO_REPOSITION, {0.f, 0.f}, ack::VEHICLE_CMD_RESULT_UNSUPPORTED, vs::NAVIGATION_STATE_ORBIT, nullptr},
		{vc::VEHICLE_CMD_DO_REPOSITION, {0.f, 1.f}, ack::VEHICLE_CMD_RESULT_ACCEPTED, vs::NAVIGATION_STATE_AUTO_LOITER, nullptr},
		{vc::VEHICLE_CMD_COMPONENT_ARM_DISARM, {2.f}, NO_ACK, -1, "Unsupported ARM_DISARM param: 2.000\t"},
		{vc::VEHICLE_CMD_PREFLIGHT_REBOOT_SHUTDOWN, {2.f}, ack::VEHICLE_CMD_RESULT_DENIED, -1, nullptr},
		{vc::VEHICLE_CMD_PREFLIGHT_REBOOT_SHUTDOWN, {0.f}, ack::VEHICLE_CMD_RESULT_ACCEPTED, -1, nullptr},
		// No mission: the first item cannot be below the number of items.
		{vc::VEHICLE_CMD_MISSION_START, {0.f}, ack::VEHICLE_CMD_RESULT_DENIED, -1, nullptr},
		{vc::VEHICLE_CMD_PREFLIGHT_CALIBRATION, {3.f}, NO_ACK, -1, nullptr},
		// Calibrations this build cannot run are refused, not accepted.
		{vc::VEHICLE_CMD_PREFLIGHT_CALIBRATION, {1.f}, ack::VEHICLE_CMD_RESULT_UNSUPPORTED, -1, nullptr},
		{vc::VEHICLE_CMD_PREFLIGHT_CALIBRATION, {0.f, 0.f, 0.f, 0.f, 0.f, 0.f, 1.f}, ack::VEHICLE_CMD_RESULT_UNSUPPORTED, -1, nullptr},
		{vc::VEHICLE_CMD_PREFLIGHT_STORAGE, {7.f}, NO_ACK, -1, nullptr},
		{vc::VEHICLE_CMD_RUN_PREARM_CHECKS, {}, ack::VEHICLE_CMD_RESULT_ACCEPTED, -1, nullptr},
		{2600, {}, ack::VEHICLE_CMD_RESULT_FAILED, -1, "Control high latency failed! Telemetry unavailable\t"},
		{vc::VEHICLE_CMD_DO_CHANGE_SPEED, {}, NO_ACK, -1, nullptr},
		{12345, {}, ack::VEHICLE_CMD_RESULT_UNSUPPORTED, -1, nullptr},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(::testing::Message() << "command " << c.command << " param1 " << (c.params.empty() ? 0.f : c.params[0])
			     << " param2 " << (c.params.size() > 1 ? c.params[1] : 0.f));
		EXPECT_EQ(send(c.command, c.params), c.result);
		run(20 * ms);

		if (c.nav_state >= 0) {
			EXPECT_EQ(status().nav_state_user_intention, c.nav_state);
		}

		if (c.text != nullptr) {
			EXPECT_TRUE(texts.has(c.text)) << texts.joined();
		}

		// Checked after each row, as none of these commands may arm the vehicle, whatever its
		// answer.
		EXPECT_EQ(status().arming_state, vs::ARMING_STATE_STANDBY);
	}

	// Addressed to another system: not answered, nothing done.
	EXPECT_EQ(send(vc::VEHICLE_CMD_NAV_LAND, {}, 0., 0., 2), NO_ACK);
	// The last row that changed the mode was the reposition, which left AUTO_LOITER. AUTO_LAND
	// here would mean that the command for system 2 had been carried out.
	EXPECT_EQ(status().nav_state_user_intention, vs::NAVIGATION_STATE_AUTO_LOITER);
}

TEST_F(CommanderCommandsTest, ArmDisarmAndModesThatNeedAPosition)
{
	// The mode and the throttle are settled before the arm command, so that its answer depends on
	// neither the mode from the start nor the sticks.
	ASSERT_EQ(send(vc::VEHICLE_CMD_DO_SET_MODE, {MODE_CUSTOM, 7.f}), ack::VEHICLE_CMD_RESULT_ACCEPTED);
	tav_test::publish_sticks(0.f, 0.f, 0.f, -1.f);
	run(30 * ms);
	// param1 0.7 rounds to an arm request.
	EXPECT_EQ(send(vc::VEHICLE_CMD_COMPONENT_ARM_DISARM, {0.7f}), ack::VEHICLE_CMD_RESULT_ACCEPTED) << texts.joined();
	run(20 * ms);
	EXPECT_EQ(status().arming_state, vs::ARMING_STATE_ARMED);
	EXPECT_EQ(status().latest_arming_reason, vs::ARM_DISARM_REASON_COMMAND_EXTERNAL);
	EXPECT_TRUE(latest<actuator_armed_s>(ORB_ID(actuator_armed)).armed);

	EXPECT_EQ(send(vc::VEHICLE_CMD_DO_SET_MODE, {MODE_CUSTOM, 5.f}), ack::VEHICLE_CMD_RESULT_ACCEPTED);
	// The mode can still be changed while armed; the refusals below are for work that must not run
	// in flight.
	EXPECT_EQ(status().nav_state_user_intention, vs::NAVIGATION_STATE_ACRO);

	// Storage, calibration and actuator tests wait for the vehicle to be disarmed.
	EXPECT_EQ(send(vc::VEHICLE_CMD_PREFLIGHT_STORAGE, {1.f}), ack::VEHICLE_CMD_RESULT_TEMPORARILY_REJECTED);
	EXPECT_EQ(send(vc::VEHICLE_CMD_PREFLIGHT_CALIBRATION, {0.f, 0.f, 0.f, 1.f}), ack::VEHICLE_CMD_RESULT_TEMPORARILY_REJECTED);
	// The actuator test is denied outright, while storage and calibration are rejected for the
	// time being; a sender can tell the two apart.
	EXPECT_EQ(send(vc::VEHICLE_CMD_ACTUATOR_TEST, {0.5f, 1.f, 0.f, 0.f, 1.f}), ack::VEHICLE_CMD_RESULT_DENIED);

	EXPECT_EQ(send(vc::VEHICLE_CMD_COMPONENT_ARM_DISARM, {0.f}), ack::VEHICLE_CMD_RESULT_ACCEPTED);
	run(20 * ms);
	EXPECT_EQ(status().arming_state, vs::ARMING_STATE_STANDBY);
	EXPECT_EQ(status().latest_disarming_reason, vs::ARM_DISARM_REASON_COMMAND_EXTERNAL);

	// A failing sensor refuses the arm command with the check's text.
	emu::sim::board_icm42688p().set_fifo_stopped(true);
	// Gives the sensor check time to fail before the arm command, whose refusal is to come from
	// the failed check.
	run(3 * second);
	EXPECT_EQ(send(vc::VEHICLE_CMD_COMPONENT_ARM_DISARM, {1.f}), ack::VEHICLE_CMD_RESULT_TEMPORARILY_REJECTED);
	EXPECT_TRUE(texts.has("Preflight Fail: No valid data from Accel 0")) << texts.joined();
	EXPECT_EQ(status().arming_state, vs::ARMING_STATE_STANDBY);
}

TEST_F(CommanderCommandsTest, TerminationLockdownAndHome)
{
	EXPECT_EQ(send(vc::VEHICLE_CMD_DO_FLIGHTTERMINATION, {2.f}), ack::VEHICLE_CMD_RESULT_ACCEPTED);
	EXPECT_TRUE(latest<actuator_armed_s>(ORB_ID(actuator_armed)).lockdown);
	EXPECT_TRUE(texts.has("forcing lockdown (motors off)")) << texts.joined();
	// A param1 of 2 forces the lockdown and 0 takes it back. The failsafe flag is checked as well,
	// since the same command governs both.
	EXPECT_EQ(send(vc::VEHICLE_CMD_DO_FLIGHTTERMINATION, {0.f}), ack::VEHICLE_CMD_RESULT_ACCEPTED);
	const actuator_armed_s a = latest<actuator_armed_s>(ORB_ID(actuator_armed));
	EXPECT_FALSE(a.lockdown);
	EXPECT_FALSE(a.force_failsafe);

	// Home here needs a position; a given one needs all of its numbers
	// and a local frame to place it in.
	EXPECT_EQ(send(vc::VEHICLE_CMD_DO_SET_HOME, {1.f}), ack::VEHICLE_CMD_RESULT_TEMPORARILY_REJECTED);
	EXPECT_EQ(send(vc::VEHICLE_CMD_DO_SET_HOME, {0.f, 0.f, 0.f, 0.f, 0.f, 0.f, 488.f}, 47.4, 8.5),
		  ack::VEHICLE_CMD_RESULT_TEMPORARILY_REJECTED);
	// A local frame whose origin lies near the home to be set. The same kind of command was
	// rejected for the time being before this record; with the frame there, only its numbers
	// decide.
	vehicle_local_position_s lpos{};
	lpos.timestamp = hrt_absolute_time();
	lpos.xy_global = lpos.z_global = lpos.xy_valid = lpos.z_valid = true;
	lpos.ref_lat = 47.39;
	lpos.ref_lon = 8.49;
	lpos.ref_alt = 480.f;
	lpos.ref_timestamp = lpos.timestamp;
	tav_test::publish_record(ORB_ID(vehicle_local_position), lpos);
	run(30 * ms);
	// Everything is given but the altitude. The answer is now a denial, because waiting would not
	// help a command with a missing number.
	EXPECT_EQ(send(vc::VEHICLE_CMD_DO_SET_HOME, {0.f, 0.f, 0.f, 90.f, 0.f, 0.f, NAN}, 47.4, 8.5), ack::VEHICLE_CMD_RESULT_DENIED);
	EXPECT_EQ(send(vc::VEHICLE_CMD_DO_SET_HOME, {0.f, 0.f, 0.f, -90.f, 0.f, 0.f, 488.f}, 47.4, 8.5), ack::VEHICLE_CMD_RESULT_ACCEPTED);
	const home_position_s h = latest<home_position_s>(ORB_ID(home_position));
	EXPECT_DOUBLE_EQ(h.lat, 47.4);
	EXPECT_DOUBLE_EQ(h.lon, 8.5);
	// The yaw of -90 degrees comes out as 270 degrees, which is 1.5 pi or about 4.71 rad: it is
	// wrapped into the positive range.
	EXPECT_NEAR(h.yaw, 1.5f * static_cast<float>(M_PI), 1e-4f);

	setInt("COM_HOME_EN", 0);
	// A running commander does not see a parameter change at once; the wait lets it take the new
	// value over before the command is sent.
	run(1100 * ms);
	EXPECT_EQ(send(vc::VEHICLE_CMD_DO_SET_HOME, {1.f}), ack::VEHICLE_CMD_RESULT_DENIED);
}

TEST_F(CommanderCommandsTest, ActuatorTestNamesOneDefinedOutput)
{
	TopicReader<actuator_test_s> tests{ORB_ID(actuator_test)};
	// param5 picks the output and has three forms here: 3 becomes function 103, 34 becomes 202,
	// and 1101 becomes 101 by taking off 1000. param1 is the value and param2 the time in seconds.
	EXPECT_EQ(send(vc::VEHICLE_CMD_ACTUATOR_TEST, {0.3f, 0.5f, 0.f, 0.f, 3.f}), ack::VEHICLE_CMD_RESULT_ACCEPTED);
	EXPECT_EQ(send(vc::VEHICLE_CMD_ACTUATOR_TEST, {-0.2f, 9.f, 0.f, 0.f, 34.f}), ack::VEHICLE_CMD_RESULT_ACCEPTED);
	EXPECT_EQ(send(vc::VEHICLE_CMD_ACTUATOR_TEST, {0.f, 0.f, 0.f, 0.f, 1101.f}), ack::VEHICLE_CMD_RESULT_ACCEPTED);
	// Beyond the 16-bit functions, or no function at all: not acknowledged, nothing moves.
	EXPECT_EQ(send(vc::VEHICLE_CMD_ACTUATOR_TEST, {0.5f, 1.f, 0.f, 0.f, 1000.f + 65536.f + 101.f}), NO_ACK);
	// The number before this, less 1000, is 65637, which cut to 16 bits would read 101, a defined
	// output. It must be refused for its size and not wrapped. 20 lies between the two groups of
	// small numbers and names nothing.
	EXPECT_EQ(send(vc::VEHICLE_CMD_ACTUATOR_TEST, {0.5f, 1.f, 0.f, 0.f, 20.f}), NO_ACK);
	const std::vector<actuator_test_s> t = tests.records();
	// Three records for five commands: the two without an answer did not reach the outputs either.
	ASSERT_EQ(t.size(), 3u);
	EXPECT_EQ(t[0].function, 103);
	EXPECT_FLOAT_EQ(t[0].value, 0.3f);
	EXPECT_EQ(t[0].timeout_ms, 500u);
	EXPECT_EQ(t[0].action, actuator_test_s::ACTION_DO_CONTROL);
	EXPECT_EQ(t[1].function, 202);
	// The 9 s asked for are cut to 3 s, while the 0.5 s of the first command pass unchanged as 500
	// ms.
	EXPECT_EQ(t[1].timeout_ms, 3000u);
	EXPECT_EQ(t[2].function, 101);
	// No time was given with this command, and it releases the output instead of driving it.
	EXPECT_EQ(t[2].action, actuator_test_s::ACTION_RELEASE_CONTROL);

	setInt("COM_MOT_TEST_EN", 0);
	run(1100 * ms);
	EXPECT_EQ(send(vc::VEHICLE_CMD_ACTUATOR_TEST, {0.3f, 0.5f, 0.f, 0.f, 3.f}), ack::VEHICLE_CMD_RESULT_DENIED);
}

TEST_F(CommanderCommandsTest, PilotActionsFromTheRcPath)
{
	using A = action_request_s;
	// Each action below starts from the state the one before it left, so the order of the steps is
	// part of the test.
	action(A::ACTION_SWITCH_MODE, A::SOURCE_RC_MODE_SLOT, vs::NAVIGATION_STATE_STAB);
	EXPECT_EQ(status().nav_state_user_intention, vs::NAVIGATION_STATE_STAB);
	tav_test::publish_sticks(0.f, 0.f, 0.f, -1.f);
	run(30 * ms);

	action(A::ACTION_ARM, A::SOURCE_RC_STICK_GESTURE);
	EXPECT_EQ(status().arming_state, vs::ARMING_STATE_ARMED);
	EXPECT_EQ(status().latest_arming_reason, vs::ARM_DISARM_REASON_RC_STICK);

	// The kill switch cuts the outputs and gives them back; a button cannot.
	action(A::ACTION_KILL, A::SOURCE_RC_BUTTON);
	// The button's request is sent first, while the outputs are live, so that its having no effect
	// is visible.
	EXPECT_FALSE(latest<actuator_armed_s>(ORB_ID(actuator_armed)).manual_lockdown);
	action(A::ACTION_KILL, A::SOURCE_RC_SWITCH);
	EXPECT_TRUE(latest<actuator_armed_s>(ORB_ID(actuator_armed)).manual_lockdown);
	EXPECT_TRUE(texts.has("Kill-switch engaged\t")) << texts.joined();
	action(A::ACTION_UNKILL, A::SOURCE_RC_SWITCH);
	EXPECT_FALSE(latest<actuator_armed_s>(ORB_ID(actuator_armed)).manual_lockdown);
	EXPECT_TRUE(texts.has("Kill-switch disengaged\t")) << texts.joined();

	action(A::ACTION_TOGGLE_ARMING, A::SOURCE_RC_BUTTON);
	// Toggling looks at the current state: the first one finds the vehicle armed and disarms it,
	// the second arms it again. The source gives the reason that is recorded.
	EXPECT_EQ(status().arming_state, vs::ARMING_STATE_STANDBY);
	EXPECT_EQ(status().latest_disarming_reason, vs::ARM_DISARM_REASON_RC_BUTTON);
	action(A::ACTION_TOGGLE_ARMING, A::SOURCE_RC_SWITCH);
	EXPECT_EQ(status().arming_state, vs::ARMING_STATE_ARMED);
	action(A::ACTION_DISARM, A::SOURCE_RC_SWITCH);
	// Disarmed again before the next step, since an RC calibration is refused while armed.
	EXPECT_EQ(status().arming_state, vs::ARMING_STATE_STANDBY);

	// While the RC is calibrated its requests are not acted on.
	EXPECT_EQ(send(vc::VEHICLE_CMD_PREFLIGHT_CALIBRATION, {0.f, 0.f, 0.f, 1.f}), ack::VEHICLE_CMD_RESULT_ACCEPTED);
	EXPECT_TRUE(status().rc_calibration_in_progress);
	action(A::ACTION_SWITCH_MODE, A::SOURCE_RC_MODE_SLOT, vs::NAVIGATION_STATE_ACRO);
	// Still STAB: the request for ACRO was dropped. The same action after the calibration does
	// change the mode, so it was the calibration that held it back.
	EXPECT_EQ(status().nav_state_user_intention, vs::NAVIGATION_STATE_STAB);
	EXPECT_EQ(send(vc::VEHICLE_CMD_PREFLIGHT_CALIBRATION, {0.f, 0.f, 0.f, 0.f}), ack::VEHICLE_CMD_RESULT_ACCEPTED);
	EXPECT_FALSE(status().rc_calibration_in_progress);
	EXPECT_TRUE(texts.has("Calibration: Restoring RC input\t")) << texts.joined();
	action(A::ACTION_SWITCH_MODE, A::SOURCE_RC_MODE_SLOT, vs::NAVIGATION_STATE_ACRO);
	EXPECT_EQ(status().nav_state_user_intention, vs::NAVIGATION_STATE_ACRO);
}

TEST_F(CommanderCommandsTest, ParametersAreSavedAndLoadedOffTheLoop)
{
	// 33 is saved and then overwritten with 44 in memory only. Reading 33 after the load shows
	// that it came from storage; 44 would mean that nothing was loaded.
	setInt("COM_DL_LOSS_T", 33);
	ASSERT_EQ(send(vc::VEHICLE_CMD_PREFLIGHT_STORAGE, {1.f}), ack::VEHICLE_CMD_RESULT_ACCEPTED);
	// The acceptance comes before the work is finished, because the saving runs outside the
	// commander's loop. Without the wait the next change could still get into the saved values.
	run(200 * ms);
	setInt("COM_DL_LOSS_T", 44);
	ASSERT_EQ(send(vc::VEHICLE_CMD_PREFLIGHT_STORAGE, {0.f}), ack::VEHICLE_CMD_RESULT_ACCEPTED);
	run(200 * ms);
	EXPECT_EQ(getInt("COM_DL_LOSS_T"), 33);

	// Reset all but the airframe's bookkeeping.
	setInt("COM_FLIGHT_UUID", 7);
	ASSERT_EQ(send(vc::VEHICLE_CMD_PREFLIGHT_STORAGE, {2.f}), ack::VEHICLE_CMD_RESULT_ACCEPTED);
	run(200 * ms);
	// 10 is the parameter's default, so neither the saved 33 nor the 44 survives the reset, while
	// COM_FLIGHT_UUID keeps the 7 set just before.
	EXPECT_EQ(getInt("COM_DL_LOSS_T"), 10);
	EXPECT_EQ(getInt("COM_FLIGHT_UUID"), 7);
	// Searches the joined string because a failure in the background work would show up only as
	// part of some text, and has() finds only whole ones.
	EXPECT_TRUE(texts.joined().find("Error") == std::string::npos) << texts.joined();
}

// An authorizer at system 10 approves or refuses each arming.
class ArmAuthorizationTest : public CommanderCommandsTest
{
protected:
	// The base SetUp must come first, as it resets all parameters and would undo COM_ARM_AUTH_REQ.
	// The wait at the end lets the commander take the parameter over before the first arming
	// attempt.
	void SetUp() override
	{
		CommanderCommandsTest::SetUp();
		setInt("COM_ARM_AUTH_REQ", 1);
		ASSERT_EQ(send(vc::VEHICLE_CMD_DO_SET_MODE, {MODE_CUSTOM, 7.f}), ack::VEHICLE_CMD_RESULT_ACCEPTED);
		tav_test::publish_sticks(0.f, 0.f, 0.f, -1.f);
		run(1100 * ms);
	}

	// Requests for the authorizer since the last call.
	size_t requests()
	{
		size_t n = 0;

		for (const vehicle_command_s &c : _commands.records()) {
			// The arm commands from send() travel on the same topic, so only the number that goes
			// to the authorizer is counted. Reading empties the reader, so a second call returns 0
			// unless a new request has gone out.
			if (c.command == 3001) {
				EXPECT_EQ(c.target_system, 10);
				n++;
			}
		}

		return n;
	}

	// Plays the authorizer. The meaning of detail depends on the answer: the seconds of validity
	// with an approval, the waypoint with a denial for reason 2. An age dates the answer back, to
	// make one that is older than the request.
	void answer(uint8_t result, uint8_t reason = 0, int32_t detail = 0, hrt_abstime age = 0)
	{
		vehicle_command_ack_s a{};
		a.command = 3001;
		a.result = result;
		a.result_param1 = reason;
		a.result_param2 = detail;
		a.target_system = 1;
		a.timestamp = hrt_absolute_time() - age;
		tav_test::publish_record(ORB_ID(vehicle_command_ack), a);
		run(30 * ms);
		// The answer just published is on the topic that send() reads. Without clearing it the
		// next send() would take it for the reply to its own command.
		_acks.records();
	}

	bool armed() { return status().arming_state == vs::ARMING_STATE_ARMED; }
	int arm() { return send(vc::VEHICLE_CMD_COMPONENT_ARM_DISARM, {1.f}); }

	TopicReader<vehicle_command_s> _commands{ORB_ID(vehicle_command)};
};

TEST_F(ArmAuthorizationTest, TwoAttemptsApprovalAndExpiry)
{
	// Set to 1, an attempt to arm only asks for the approval, and a second attempt after it arms.
	// The next test keeps the default, where the approval itself arms the vehicle.
	setInt("COM_ARM_AUTH_MET", 1);
	run(1100 * ms);
	EXPECT_EQ(arm(), ack::VEHICLE_CMD_RESULT_TEMPORARILY_REJECTED);
	EXPECT_EQ(requests(), 1u);
	EXPECT_TRUE(texts.has("Arm auth: Requesting authorization...")) << texts.joined();
	EXPECT_TRUE(texts.has("Arm authorization denied")) << texts.joined();
	// Waiting: another attempt sends no second request.
	EXPECT_EQ(arm(), ack::VEHICLE_CMD_RESULT_TEMPORARILY_REJECTED);
	EXPECT_EQ(requests(), 0u);

	answer(ack::VEHICLE_CMD_RESULT_ACCEPTED, 0, 10);
	EXPECT_TRUE(texts.has("Arm auth: Authorized for the next 10 seconds")) << texts.joined();
	// The approval alone must not arm in this mode; it only opens the time in which an attempt
	// succeeds.
	EXPECT_FALSE(armed());
	EXPECT_EQ(arm(), ack::VEHICLE_CMD_RESULT_ACCEPTED);
	EXPECT_TRUE(armed());
	EXPECT_EQ(send(vc::VEHICLE_CMD_COMPONENT_ARM_DISARM, {0.f}), ack::VEHICLE_CMD_RESULT_ACCEPTED);

	// Still within the 10 s: arms again; after them a new request is needed.
	run(8 * second);
	// About 8.1 s after the approval: 30 ms each for the answer and two commands, plus the 8 s.
	// The disarm in between has not used the approval up.
	EXPECT_EQ(arm(), ack::VEHICLE_CMD_RESULT_ACCEPTED);
	EXPECT_EQ(send(vc::VEHICLE_CMD_COMPONENT_ARM_DISARM, {0.f}), ack::VEHICLE_CMD_RESULT_ACCEPTED);
	run(2 * second);
	// Some 10.15 s after the approval, so it has run out and this attempt starts over with a new
	// request.
	EXPECT_EQ(arm(), ack::VEHICLE_CMD_RESULT_TEMPORARILY_REJECTED);
	EXPECT_EQ(requests(), 1u);
	EXPECT_FALSE(armed());
}

TEST_F(ArmAuthorizationTest, OneAttemptArmsOnTheApprovalWithoutStallingTheLoop)
{
	TopicReader<vehicle_status_s> statuses{ORB_ID(vehicle_status)};
	// The command is answered at once with a rejection for the time being, although the attempt
	// stays open; the approval can still arm the vehicle without another command.
	EXPECT_EQ(arm(), ack::VEHICLE_CMD_RESULT_TEMPORARILY_REJECTED);
	EXPECT_EQ(requests(), 1u);
	EXPECT_FALSE(texts.has("Arm authorization denied")) << texts.joined();
	// The loop ran on while it waited: status went out, nothing was held up.
	EXPECT_FALSE(statuses.records().empty());
	// An answer that the authorizer is still at work neither arms nor ends the wait, as the
	// approval after it is still accepted.
	answer(ack::VEHICLE_CMD_RESULT_IN_PROGRESS);
	EXPECT_FALSE(armed());
	answer(ack::VEHICLE_CMD_RESULT_ACCEPTED, 0, 5);
	EXPECT_TRUE(armed());
	// The reason is that of the command which opened the attempt, even though the authorizer's
	// answer completed it.
	EXPECT_EQ(status().latest_arming_reason, vs::ARM_DISARM_REASON_COMMAND_EXTERNAL);
}

TEST_F(ArmAuthorizationTest, DenialsTimeOutAndStaleAnswers)
{
	const struct {
		uint8_t reason;
		int32_t detail;
		const char *text;
	} denials[] = {
		{2, 4, "Arm auth: Denied, waypoint 4 have a invalid value"},
		{3, 0, "Arm auth: Denied by timeout in authorizer"},
		{4, 0, "Arm auth: Denied because airspace is in use"},
		{5, 0, "Arm auth: Denied because of bad weather"},
		{9, 0, "Arm auth: Denied"},
	};

	// Each round needs a fresh request to go out, which shows that the denial before it ended the
	// wait; an attempt still pending would send none. The last row has a reason without a text of
	// its own and gets the plain denial.
	for (const auto &d : denials) {
		SCOPED_TRACE(d.text);
		EXPECT_EQ(arm(), ack::VEHICLE_CMD_RESULT_TEMPORARILY_REJECTED);
		EXPECT_EQ(requests(), 1u);
		answer(ack::VEHICLE_CMD_RESULT_DENIED, d.reason, d.detail);
		EXPECT_TRUE(texts.has(d.text)) << texts.joined();
		EXPECT_FALSE(armed());
	}

	// An answer from before the request is not the authorizer's to this one.
	EXPECT_EQ(arm(), ack::VEHICLE_CMD_RESULT_TEMPORARILY_REJECTED);
	// arm() ran 30 ms after its command, so an answer dated back by 100 ms lies about 70 ms before
	// the request. It is passed over and the wait goes on until it times out.
	answer(ack::VEHICLE_CMD_RESULT_ACCEPTED, 0, 10, 100 * ms);
	EXPECT_FALSE(armed());
	run(1 * second);
	EXPECT_TRUE(texts.has("Arm auth: No response")) << texts.joined();
	// This approval carries a current stamp but comes after the wait was given up. It must not arm
	// the vehicle, as the pilot no longer expects that.
	answer(ack::VEHICLE_CMD_RESULT_ACCEPTED, 0, 10);
	EXPECT_FALSE(armed());
}

} // namespace
