// The check report: failure sets and levels, the event records, the pacing
// of reports, overflow, and the framework's publications and texts.
#include "HealthAndArmingChecks.hpp"
#include "arm_state_machine.hpp"

#include <emulation/clock.h>
#include <systemlib/mavlink_log.h>
#include <tav_test/stdout_capture.h>
#include <tav_test/topic_bus.h>
#include <uORB/topics/event.h>
#include <uORB/topics/mavlink_log.h>

#include <gtest/gtest.h>

#include <functional>
#include <vector>

namespace
{

using vs = vehicle_status_s;
using HC = health_component_t;
using events::LogLevel;
using events::LogLevelInternal;

constexpr hrt_abstime second = 1000000;

// The first n argument bytes as a vector, so a whole payload is compared at once; n must not
// exceed the size of the arguments array.
std::vector<uint8_t> args(const event_s &e, size_t n) { return std::vector<uint8_t>(e.arguments, e.arguments + n); }

// Runs one check pass made of `checks` and reports it.
struct ReportFixture : public ::testing::Test {
	// Returns whether a report was sent. The results stay in `report` until the next run() resets
	// them, so a test can read them afterwards.
	bool run(const std::function<void(Report &)> &checks, bool force = false)
	{
		// The order matters: reset() drops the previous pass, prepare() sets up the mode
		// requirements for the vehicle type, and finalize() closes the results before report()
		// compares and sends them.
		report.reset();
		report.prepare(vs::VEHICLE_TYPE_ROTARY_WING);
		checks(report);
		report.finalize();
		return report.report(false, force);
	}

	// Declared before `report`, which is constructed from it and writes the requirement masks into
	// it.
	failsafe_flags_s flags{};
	Report report{flags};
	tav_test::TopicReader<event_s> events{ORB_ID(event)};
};

// Error, Critical and Emergency go to the error set and Warning to the warning set. Notice goes to
// neither, yet it still clears its modes from can_arm. The bit 1u << 3 in the sets is that of
// HC::gps.
TEST_F(ReportFixture, FailureLevelsFillTheSetsAndClearTheirModes)
{
	const struct {
		const char *name;
		// Chooses between healthFailure() and armingCheckFailure(); the sets of the other kind
		// must then stay empty.
		bool health;
		LogLevel level;
		NavModes modes;
		uint32_t error, warning;
		NavModes can_arm;
	} cases[] = {
		{"health error", true, LogLevel::Error, NavModes::Mission, 1u << 3, 0, ~NavModes::Mission},
		{"health emergency", true, LogLevel::Emergency, NavModes::All, 1u << 3, 0, NavModes::None},
		{"health warning", true, LogLevel::Warning, NavModes::Manual, 0, 1u << 3, ~NavModes::Manual},
		{"health notice", true, LogLevel::Notice, NavModes::Takeoff, 0, 0, ~NavModes::Takeoff},
		{"arming critical", false, LogLevel::Critical, NavModes::Stabilized, 1u << 3, 0, ~NavModes::Stabilized},
		{"arming warning, no modes", false, LogLevel::Warning, NavModes::None, 0, 1u << 3, NavModes::All},
	};

	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		run([&](Report & r) {
			r.setIsPresent(HC::gps);

			if (c.health) {
				r.healthFailure(c.modes, HC::gps, c.level);

			} else {
				r.armingCheckFailure(c.modes, HC::gps, c.level);
			}
		});
		const Report::Results &res = report.results();
		EXPECT_EQ(res.health.is_present, 1u << 3);
		EXPECT_EQ(res.health.error, c.health ? c.error : 0u);
		EXPECT_EQ(res.health.warning, c.health ? c.warning : 0u);
		EXPECT_EQ(res.arming_checks.error, c.health ? 0u : c.error);
		EXPECT_EQ(res.arming_checks.warning, c.health ? 0u : c.warning);
		EXPECT_EQ(res.arming_checks.can_arm, c.can_arm);
		// A failure takes away arming only. The modes that can run are reduced by
		// clearCanRunBits(), which is not called here.
		EXPECT_EQ(res.arming_checks.can_run, NavModes::All);
		EXPECT_TRUE(res.arming_checks.valid);
		// These failures were given without an event id and text, so they change the sets but
		// record no event.
		EXPECT_EQ(res.num_events, 0);
	}

	// The requirement masks are written in the pass.
	EXPECT_EQ(flags.mode_req_mission, 1u << vs::NAVIGATION_STATE_AUTO_MISSION);
}

TEST_F(ReportFixture, EventsCarryModesComponentAndArgumentsBetweenTheSummaries)
{
	// Lets the 2 s between reports pass, so the pass below is sent without being forced.
	emu::clock_advance(3 * second);
	ASSERT_TRUE(run([](Report & r) {
		// The text counts its own arguments from {3}, because the mode set and the component come
		// first in the payload.
		r.healthFailure(NavModes::None, HC::accel, 0x1234567u, {LogLevel::Error, LogLevelInternal::Info},
				"Accel {3} {4} {5}", static_cast<uint8_t>(2), 1.5f, -2.f);
		r.armingCheckFailure(NavModes::Mission | NavModes::Manual, HC::gyro, 77u,
				     {LogLevel::Warning, LogLevelInternal::Warning}, "Gyro", static_cast<int16_t>(-2));
		r.addEvent(99u, events::LogLevels{LogLevel::Info}, "Note", NavModes::Takeoff);
		// Affects can_run only: bit 15, the Stabilized state, is missing there but remains in
		// can_arm.
		r.clearCanRunBits(NavModes::Stabilized);
	}));

	const std::vector<event_s> e = events.records();
	// The arming summary, the three events in the order they were added, then the health summary.
	ASSERT_EQ(e.size(), 5u);

	EXPECT_EQ(e[0].id, Report::arming_summary_event_id);
	EXPECT_EQ(e[0].log_levels, 0x88u);
	// Mission (bit 3) and Manual (bit 0) come from the gyro failure. The note names Takeoff but is
	// no failure, so bit 17 stays set.
	const uint32_t can_arm = ~((1u << 3) | 1u);
	const uint32_t can_run = ~(1u << 15);
	// After one leading byte come four little-endian 32-bit masks: error, warning, can_arm and
	// can_run. The 0x20 is the top byte of the warning mask, bit 29, which is the gyro.
	const std::vector<uint8_t> arming_summary = {0, 0, 0, 0, 0, 0, 0, 0, 0x20,
						     uint8_t(can_arm), uint8_t(can_arm >> 8), uint8_t(can_arm >> 16), uint8_t(can_arm >> 24),
						     uint8_t(can_run), uint8_t(can_run >> 8), uint8_t(can_run >> 16), uint8_t(can_run >> 24)};
	EXPECT_EQ(args(e[0], 17), arming_summary);

	// An empty mode set is reported as all modes and clears nothing.
	EXPECT_EQ(e[1].id, 0x1234567u);
	// The internal level is in the high four bits and the external one in the low four: Info is 6
	// and Error is 3, which gives 0x63.
	EXPECT_EQ(e[1].log_levels, 0x63u);
	// Four bytes of modes, component 28 (accel), then the arguments packed without padding: 2 in
	// one byte, 1.5f as 00 00 c0 3f and -2.f as 00 00 00 c0. The rest stays zero.
	EXPECT_EQ(args(e[1], 25), (std::vector<uint8_t> {0xff, 0xff, 0xff, 0xff, 28, 2, 0, 0, 0xc0, 0x3f, 0, 0, 0, 0xc0,
			0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
	EXPECT_EQ(e[2].id, 77u);
	// Modes 0x09 are bits 3 and 0, the component is 29, and the int16_t -2 is sent low byte first
	// as fe ff.
	EXPECT_EQ(args(e[2], 8), (std::vector<uint8_t> {0x09, 0, 0, 0, 29, 0xfe, 0xff, 0}));
	EXPECT_EQ(e[3].id, 99u);
	// An event added with addEvent() carries its modes as a plain argument and no component byte;
	// Takeoff is bit 17, so the third byte is 2.
	EXPECT_EQ(args(e[3], 5), (std::vector<uint8_t> {0, 0, 0x02, 0, 0}));

	EXPECT_EQ(e[4].id, Report::health_summary_event_id);
	// After the leading byte come the masks for present, error and warning. No component was
	// marked present, and 0x10 in the top byte of the error mask is bit 28, the accel.
	EXPECT_EQ(args(e[4], 13), (std::vector<uint8_t> {0, 0, 0, 0, 0, 0, 0, 0, 0x10, 0, 0, 0, 0}));
	EXPECT_EQ(report.results().num_events, 3);
	// The hash combines the id and the mode set of each event by XOR. The accel event counts with
	// all modes, as it is reported; the component and the other arguments do not enter.
	EXPECT_EQ(report.results().event_id_hash, 0x1234567u ^ 0xffffffffu ^ 77u ^ 0x9u ^ 99u ^ 0x20000u);
}

// There are two separate limits. The buffer takes 15 records (165 bytes), while a report sends 14
// of them. With 15 failures nothing overflows but one event is left out; with 16 the last is not
// stored either, so the warning still counts 15 and its first number turns to 1.
TEST_F(ReportFixture, TooManyEventsOverflowAndAtMost14AreSent)
{
	const struct {
		int failures;
		bool overflowed;
		size_t sent;
		const char *warning;
	} cases[] = {
		// 15 records of 6 + 5 bytes fit in 168 bytes, the 16th does not.
		{14, false, 14, nullptr},
		{15, false, 14, "Too many arming check events (0, 15 > 14). Not reporting all"},
		{16, true, 14, "Too many arming check events (1, 15 > 14). Not reporting all"},
	};

	for (const auto &c : cases) {
		SCOPED_TRACE(c.failures);
		tav_test::StdoutCapture out;
		// Forced, because the clock does not move between the cases and the pacing would hold back
		// the later reports.
		ASSERT_TRUE(run([&](Report & r) {
			for (int i = 0; i < c.failures; i++) {
				r.healthFailure(NavModes::All, HC::gps, 1000u + uint32_t(i), events::LogLevels{LogLevel::Error}, "GPS");
			}
		}, true));
		const std::string text = out.text();
		EXPECT_EQ(report.bufferOverflowed(), c.overflowed);
		const std::vector<event_s> e = events.records();
		// The two summaries are sent in addition to the limit of 14.
		ASSERT_EQ(e.size(), c.sent + 2);

		// The events recorded first are the ones kept, in their order.
		for (size_t i = 0; i < c.sent; i++) {
			EXPECT_EQ(e[1 + i].id, 1000u + i);
		}

		if (c.warning) {
			EXPECT_NE(text.find(c.warning), std::string::npos) << text;

		} else {
			EXPECT_EQ(text.find("Too many"), std::string::npos) << text;
		}
	}
}

TEST_F(ReportFixture, ReportsArePacedAndChangesAreNotLost)
{
	auto ok = [](Report &) {};
	auto failing = [](Report & r) { r.healthFailure(NavModes::All, HC::gps, LogLevel::Error); };

	// The clock runs on through the steps. The failure 200 ms after the first report is held back,
	// and 100 ms later the results are again those already sent. The fifth step, 2.3 s after that
	// report, still sends one: a change inside the interval is remembered even when it has been
	// undone.
	const struct {
		hrt_abstime advance;
		bool fail;
		bool force;
		bool sent;
		const char *why;
	} steps[] = {
		{3 * second, false, false, true, "first results after start"},
		{100000, false, false, false, "nothing changed"},
		{100000, true, false, false, "changed, but within 2 s"},
		{100000, false, false, false, "changed back, still within 2 s"},
		{2 * second, false, false, true, "the change is sent once the interval has passed"},
		{3 * second, false, false, false, "no change since"},
		{100000, false, true, true, "forced without a change"},
		{3 * second, true, false, true, "a change after the interval goes out at once"},
	};

	for (const auto &s : steps) {
		emu::clock_advance(s.advance);
		// The two lambdas have different types, so one is cast to give both branches the common
		// type std::function.
		EXPECT_EQ(run(s.fail ? std::function<void(Report &)>(failing) : ok, s.force), s.sent) << s.why;
	}
}

// A check whose verdict the test sets; it sends a text when texts are enabled.
class GpsCheck : public HealthAndArmingCheckBase
{
public:
	void checkAndReport(const Context &context, Report &reporter) override
	{
		runs++;
		armed_seen = context.isArmed();
		reporter.setIsPresent(HC::gps);

		if (failing) {
			reporter.healthFailure(NavModes::Mission, HC::gps, 5555u, events::LogLevels{LogLevel::Error}, "GPS lost");
			reporter.failsafeFlags().global_position_invalid = true;

			// The publisher is null unless texts are enabled for this pass, so the check stays
			// silent in the first pass of an update.
			if (reporter.mavlink_log_pub()) {
				mavlink_log_critical(reporter.mavlink_log_pub(), "Preflight Fail: GPS lost\t");
			}

		} else {
			// Written in both branches, because the flag starts as true and a recovered GPS has to
			// clear it.
			reporter.failsafeFlags().global_position_invalid = false;
		}
	}

	bool failing{false};
	int runs{0};
	bool armed_seen{false};
};

// Runs the whole framework with one check, gps, and reads each topic it publishes. The 3 s let the
// first update() report at once.
struct Framework : public ::testing::Test {
	Framework()
	{
		EXPECT_TRUE(checks.addCheck(gps));
		emu::clock_advance(3 * second);
	}

	vehicle_status_s status{};
	HealthAndArmingChecks checks{nullptr, status};
	GpsCheck gps;
	tav_test::TopicReader<health_report_s> health{ORB_ID(health_report)};
	tav_test::TopicReader<failsafe_flags_s> flags{ORB_ID(failsafe_flags)};
	tav_test::TopicReader<mavlink_log_s> texts{ORB_ID(mavlink_log)};
	tav_test::TopicReader<event_s> events{ORB_ID(event)};
};

TEST_F(Framework, StartsWithEstimatesInvalid)
{
	// These flags are set before any check has run, so a reader of the first state sees missing
	// data. Each stays set until a check clears it. The loss of manual control is not among them.
	const failsafe_flags_s &f = checks.failsafeFlags();
	EXPECT_TRUE(f.angular_velocity_invalid && f.attitude_invalid && f.local_altitude_invalid
		    && f.local_position_invalid && f.local_position_invalid_relaxed && f.local_velocity_invalid
		    && f.global_position_invalid && f.auto_mission_missing && f.offboard_control_signal_lost
		    && f.home_position_invalid);
	EXPECT_FALSE(f.manual_control_signal_lost);
	EXPECT_FALSE(checks.canArm(vs::NAVIGATION_STATE_MANUAL)) << "no run yet";
}

TEST_F(Framework, AReportRunsTheChecksAgainWithTextsAndPublishesHealth)
{
	gps.failing = true;
	EXPECT_TRUE(checks.update(false));
	// The first pass finds that a report is due, the second repeats the check with texts enabled.
	// A check must therefore give the same verdict when it is run twice in a row.
	EXPECT_EQ(gps.runs, 2);

	const std::vector<mavlink_log_s> t = texts.records();
	ASSERT_EQ(t.size(), 1u) << "texts go out in the second pass only";
	EXPECT_STREQ(t[0].text, "Preflight Fail: GPS lost\t");

	const std::vector<health_report_s> h = health.records();
	ASSERT_EQ(h.size(), 1u);
	EXPECT_EQ(h[0].health_is_present_flags, 1u << 3);
	EXPECT_EQ(h[0].health_error_flags, 1u << 3);
	// Only the bits of existing states are published: with 23 states the full mask is 0x7fffff,
	// and without Mission (bit 3) it is 0x7ffff7.
	EXPECT_EQ(h[0].can_arm_mode_flags, ((1ull << vs::NAVIGATION_STATE_MAX) - 1) & ~(1ull << 3));
	EXPECT_EQ(h[0].can_run_mode_flags, (1ull << vs::NAVIGATION_STATE_MAX) - 1);

	const std::vector<failsafe_flags_s> f = flags.records();
	ASSERT_EQ(f.size(), 1u);
	EXPECT_TRUE(f[0].global_position_invalid);
	EXPECT_EQ(f[0].mode_req_mission, 1u << 3);

	// The failure names Mission only, so arming in POSCTL stays possible, and a mission that is
	// already flying may go on.
	EXPECT_FALSE(checks.canArm(vs::NAVIGATION_STATE_AUTO_MISSION));
	EXPECT_TRUE(checks.canArm(vs::NAVIGATION_STATE_POSCTL));
	EXPECT_TRUE(checks.canRun(vs::NAVIGATION_STATE_AUTO_MISSION));
	// Drops the events of the first report, so the check for empty topics at the end covers the
	// unchanged updates alone.
	events.records();

	// Unchanged: no report and no texts; failsafe_flags every 500 ms.
	const struct {
		hrt_abstime advance;
		size_t flags_published;
	} steps[] = {{100000, 0}, {300000, 0}, {100000, 1}, {100000, 0}, {500000, 1}};

	// Counted from the last publication, the first three steps end at 100, 400 and 500 ms, so the
	// third publishes. The count starts again there, and the last step ends 600 ms later.
	for (const auto &s : steps) {
		emu::clock_advance(s.advance);
		EXPECT_FALSE(checks.update(false));
		EXPECT_EQ(flags.records().size(), s.flags_published);
	}

	EXPECT_TRUE(texts.records().empty());
	EXPECT_TRUE(health.records().empty());
	EXPECT_TRUE(events.records().empty());
}

TEST_F(Framework, ArmingFollowsTheChecks)
{
	ArmStateMachine machine;
	actuator_armed_s armed{};
	orb_advert_t log_pub{nullptr};
	// The check fails for Mission only, so the vehicle has to be in that mode for the failure to
	// deny arming.
	status.nav_state = vs::NAVIGATION_STATE_AUTO_MISSION;
	machine.forceArmState(vs::ARMING_STATE_STANDBY);

	gps.failing = true;
	EXPECT_EQ(machine.arming_state_transition(status, vs::ARMING_STATE_ARMED, armed, checks, true, &log_pub,
			events::tav::enums::arm_disarm_reason_t::command_external), -1);
	EXPECT_EQ(texts.records().size(), 1u) << "the failing check's text, nothing from the state machine";

	// Asked again with nothing changed: the denial still carries its reason.
	emu::clock_advance(100000);
	// Only 100 ms have passed and the results are the same, which would silence an ordinary
	// update(); an arming request gets its text all the same.
	EXPECT_EQ(machine.arming_state_transition(status, vs::ARMING_STATE_ARMED, armed, checks, true, &log_pub,
			events::tav::enums::arm_disarm_reason_t::command_external), -1);
	const std::vector<mavlink_log_s> again = texts.records();
	ASSERT_EQ(again.size(), 1u);
	EXPECT_STREQ(again[0].text, "Preflight Fail: GPS lost\t");

	gps.failing = false;
	emu::clock_advance(100000);
	// No update() was called since the GPS recovered, so the transition has to run the checks
	// itself to see it and return 1.
	EXPECT_EQ(machine.arming_state_transition(status, vs::ARMING_STATE_ARMED, armed, checks, true, &log_pub,
			events::tav::enums::arm_disarm_reason_t::command_external), 1);
}

} // namespace
