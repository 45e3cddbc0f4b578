// The estimator check against records the test publishes: the validity of
// attitude and angular velocity, the hysteresis of the position and velocity
// validity, GNSS failures as warnings or errors, the estimator's own
// preflight tests and the in-flight navigation failure test.
#include "HealthAndArmingChecks/checks/estimatorCheck.hpp"

#include <emulation/clock.h>
#include <parameters/param.h>
#include <uORB/Publication.hpp>
#include <uORB/topics/mavlink_log.h>

#include <gtest/gtest.h>
#include <tav_test/bare_board.h>
#include <tav_test/stdout_capture.h>
#include <tav_test/topic_bus.h>

#include <math.h>
#include <string.h>
#include <string>
#include <vector>

namespace
{

::testing::Environment *const g_env = ::testing::AddGlobalTestEnvironment(new tav_test::BareBoard("estimator_checks"));

using vs = vehicle_status_s;
using HC = health_component_t;
using Texts = std::vector<std::string>;

// ASSERT_EQ leaves only this helper on a failure, so the calling test carries on with the old
// parameter value. The pointer passed is to an int32_t, so it suits integer parameters only.
void setInt(const char *name, int32_t v) { ASSERT_EQ(param_set(param_find(name), &v), 0) << name; }

class EstimatorChecksTest : public ::testing::Test
{
protected:
	void SetUp() override
	{
		// Parameters outlive the fixture object, so values a previous test set, such as
		// COM_ARM_WO_GPS or SYS_HAS_GPS, are cleared before the group is chosen.
		param_reset_all();
		setInt("SYS_MC_EST_GROUP", 3);
		status.vehicle_type = vs::VEHICLE_TYPE_ROTARY_WING;
		status.arming_state = vs::ARMING_STATE_STANDBY;
		// As the check list starts: nothing known valid.
		flags.angular_velocity_invalid = flags.attitude_invalid = flags.local_altitude_invalid = true;
		flags.local_position_invalid = flags.local_position_invalid_relaxed = true;
		flags.local_velocity_invalid = flags.global_position_invalid = true;
		publishFreshAttitude();
	}

	// Both messages are stamped with the current emulated time and go stale after 1 s, so loops
	// that advance the clock call this again before each pass. The rates stay at zero, which
	// counts as valid.
	void publishFreshAttitude()
	{
		vehicle_attitude_s att{};
		att.timestamp = hrt_absolute_time();
		att.q[0] = 1.f;
		attitude.publish(att);
		vehicle_angular_velocity_s rates{};
		rates.timestamp = hrt_absolute_time();
		angular_velocity.publish(rates);
	}

	// The age in microseconds is subtracted from the current time, so it must not exceed the time
	// the clock has reached. One argument drives the horizontal position, velocity and height
	// validity together.
	void publishLocalPosition(float eph, float evh, hrt_abstime age = 0, bool valid = true)
	{
		vehicle_local_position_s lpos{};
		lpos.timestamp = hrt_absolute_time() - age;
		lpos.xy_valid = lpos.v_xy_valid = lpos.z_valid = valid;
		lpos.eph = eph;
		lpos.evh = evh;
		local_position.publish(lpos);
	}

	// An estimator status that passes everything, changed by `change`.
	template<typename F>
	void publishStatus(F change)
	{
		// Fields not set here are zero, so no failure flag is raised and the height and yaw ratios
		// pass too.
		estimator_status_s s{};
		s.timestamp = hrt_absolute_time();
		s.vel_test_ratio = s.pos_test_ratio = 0.1f;
		// Applied last, so a test can override any default, including the two ratios.
		change(s);
		estimator_status.publish(s);
	}

	// One pass of the check with texts on; the texts it sent.
	Texts run()
	{
		// Parameters are read again first, so a setInt() made between two passes takes effect. The
		// report must be reset and prepared before the check writes to it, and finalized before
		// results() is read.
		check.updateParams();
		report.reset();
		report.prepare(status.vehicle_type);
		report.setMavlinkLogPub(&log_pub);
		check.checkAndReport(context, report);
		report.finalize();
		// Texts are enabled only while the check runs; log_pub belongs to the fixture, so the
		// report does not keep a pointer to it between passes.
		report.setMavlinkLogPub(nullptr);
		Texts out;

		for (const mavlink_log_s &t : texts.records()) {
			out.push_back(t.text);
		}

		return out;
	}

	const Report::Results &results() const { return report.results(); }
	// True only if every mode in the mask can arm. Losing Stabilized alone makes
	// canArm(NavModes::All) false while canArm(NavModes::Manual) can still hold.
	bool canArm(NavModes modes) const { return (results().arming_checks.can_arm & modes) == modes; }

	// Declared before report and context, which are built from status and flags. Tests change
	// status between passes without rebuilding the context, and the next run() sees the change.
	vehicle_status_s status{};
	failsafe_flags_s flags{};
	Report report{flags};
	Context context{status};
	// A new object for each test, so validity timers and the in-flight test start afresh, while
	// what was published on the topics remains.
	EstimatorChecks check;
	orb_advert_t log_pub{nullptr};
	tav_test::TopicReader<mavlink_log_s> texts{ORB_ID(mavlink_log)};

	// Static because the test framework builds a new fixture for each test: the publications are
	// shared by all of them instead of being set up again each time.
	static uORB::Publication<vehicle_attitude_s> attitude;
	static uORB::Publication<vehicle_angular_velocity_s> angular_velocity;
	static uORB::Publication<vehicle_local_position_s> local_position;
	static uORB::Publication<estimator_status_s> estimator_status;
};

uORB::Publication<vehicle_attitude_s> EstimatorChecksTest::attitude{ORB_ID(vehicle_attitude)};
uORB::Publication<vehicle_angular_velocity_s> EstimatorChecksTest::angular_velocity{ORB_ID(vehicle_angular_velocity)};
uORB::Publication<vehicle_local_position_s> EstimatorChecksTest::local_position{ORB_ID(vehicle_local_position)};
uORB::Publication<estimator_status_s> EstimatorChecksTest::estimator_status{ORB_ID(estimator_status)};

// Runs first: no estimator has published a status yet.
TEST_F(EstimatorChecksTest, WithoutAnEstimatorStatusTheGroupDecides)
{
	setInt("SYS_MC_EST_GROUP", 2);
	EXPECT_EQ(run(), Texts{"Preflight Fail: ekf2 missing data"});
	// The missing estimator data blocks Stabilized but leaves Manual armable.
	EXPECT_FALSE(canArm(NavModes::Stabilized));
	EXPECT_TRUE(canArm(NavModes::Manual));
	EXPECT_EQ(results().health.is_present, 0u);

	// The attitude estimator's group: nothing to wait for, and the
	// attitude it publishes is what the modes rely on.
	setInt("SYS_MC_EST_GROUP", 3);
	// The clock has not moved since SetUp(), so the attitude published there is still fresh.
	EXPECT_TRUE(run().empty());
	EXPECT_TRUE(canArm(NavModes::All));
	EXPECT_EQ(results().health.is_present, static_cast<uint32_t>(HC::local_position_estimate));
	EXPECT_FALSE(flags.attitude_invalid);
	EXPECT_FALSE(flags.angular_velocity_invalid);
	// No local position was published, so these flags stay invalid, yet all modes could arm above:
	// in this pass the flags alone take no mode away.
	EXPECT_TRUE(flags.local_position_invalid);
	EXPECT_TRUE(flags.local_altitude_invalid);
}

TEST_F(EstimatorChecksTest, AttitudeAndAngularVelocityValidity)
{
	const float nan = NAN;
	// Ages are in microseconds and sit on both sides of the 1 s limit: 999000 passes, 1000001 does
	// not. Four elements of 0.5 give a norm of 1 (4 * 0.25), while 1.00002 is already too far off.
	const struct {
		const char *name;
		float q[4];
		hrt_abstime attitude_age;
		float rate;
		hrt_abstime rates_age;
		// Needed as its own field because an age is relative to the current time and cannot
		// express a timestamp of 0.
		bool zero_rates_timestamp;
		bool attitude_invalid, rates_invalid;
		const char *log;    // the error when the rates turn invalid
	} cases[] = {
		{"level and fresh", {1.f, 0.f, 0.f, 0.f}, 0, 0.f, 0, false, false, false, nullptr},
		{"turned, norm 1", {0.5f, 0.5f, 0.5f, 0.5f}, 999000, 0.3f, 999000, false, false, false, nullptr},
		{"attitude older than 1 s", {1.f, 0.f, 0.f, 0.f}, 1000001, 0.f, 0, false, true, false, nullptr},
		{"norm off by 2e-5", {1.00002f, 0.f, 0.f, 0.f}, 0, 0.f, 0, false, true, false, nullptr},
		{"non-finite element", {nan, 0.f, 0.f, 0.f}, 0, 0.f, 0, false, true, false, nullptr},
		{"rates older than 1 s", {1.f, 0.f, 0.f, 0.f}, 0, 0.f, 1000001, false, false, true,
		 "angular velocity no longer valid (timeout)"},
		{"rates never stamped", {1.f, 0.f, 0.f, 0.f}, 0, 0.f, 0, true, false, true,
		 "angular velocity no longer valid (timeout)"},
		{"non-finite rate", {1.f, 0.f, 0.f, 0.f}, 0, nan, 0, false, false, true,
		 "angular velocity no longer valid (non-finite values)"},
	};

	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		// Valid first, so that a case that fails turns the rates invalid.
		emu::clock_advance(2000000);
		// The previous case's data is now over 1 s old, so fresh data is needed for a valid start.
		// The 2 s step also keeps the subtraction of the largest age below from wrapping.
		publishFreshAttitude();
		run();
		ASSERT_FALSE(flags.angular_velocity_invalid);

		vehicle_attitude_s att{};
		att.timestamp = hrt_absolute_time() - c.attitude_age;
		memcpy(att.q, c.q, sizeof(att.q));
		attitude.publish(att);
		vehicle_angular_velocity_s rates{};
		rates.timestamp = c.zero_rates_timestamp ? 0 : hrt_absolute_time() - c.rates_age;
		// One bad axis is enough to make the rates invalid.
		rates.xyz[1] = c.rate;
		angular_velocity.publish(rates);

		// Capture starts after the valid pass, so the log holds only what the two passes below
		// print.
		tav_test::StdoutCapture out;
		// The second pass sees the same bad data and shows that the error is not repeated.
		run();
		run();
		const std::string log = out.text();
		EXPECT_EQ(flags.attitude_invalid, c.attitude_invalid);
		EXPECT_EQ(flags.angular_velocity_invalid, c.rates_invalid);

		if (c.log != nullptr) {
			// Logged once, when it turns invalid.
			const size_t at = log.find(std::string(c.log) + "\n");
			EXPECT_NE(at, std::string::npos) << log;
			// The search resumes just past the first match, so a second message of this kind would
			// be found.
			EXPECT_EQ(log.find("no longer valid", at + strlen(c.log)), std::string::npos) << log;

		} else {
			EXPECT_EQ(log.find("no longer valid"), std::string::npos) << log;
		}
	}
}

TEST_F(EstimatorChecksTest, PositionValidityHysteresis)
{
	// limits: COM_POS_FS_EPH 5 m, COM_VEL_FS_EVH 1 m/s, COM_POS_FS_DELAY 1 s
	const struct {
		const char *name;
		float eph, evh;
		hrt_abstime age;
		hrt_abstime hold_us;      // held for this long before looking
		bool position_valid, velocity_valid;
	} steps[] = {
		{"good data, but not for 1 s", 1.f, 0.2f, 0, 900000, false, false},
		{"good for more than 1 s", 1.f, 0.2f, 0, 200000, true, true},
		{"worse than the limit, within 2.5x", 12.f, 2.4f, 0, 100000, true, true},
		{"beyond 2.5x", 12.6f, 2.6f, 0, 100000, false, false},
		{"back within 2.5x is not enough", 12.f, 2.4f, 0, 2000000, false, false},
		{"within the limit: 1 s to recover", 4.f, 0.5f, 0, 900000, false, false},
		{"recovered", 4.f, 0.5f, 0, 200000, true, true},
		{"data older than COM_POS_FS_DELAY", 1.f, 0.2f, 1100000, 100000, false, false},
		{"fresh again", 1.f, 0.2f, 0, 1100000, true, true},
		{"estimator says not valid", 1.f, 0.2f, 0, 100000, false, false},
	};

	for (const auto &s : steps) {
		SCOPED_TRACE(s.name);
		// Validity is derived from the step's name, so renaming that step in the table changes
		// what is published.
		const bool valid = strcmp(s.name, "estimator says not valid") != 0;

		// The hold is played in 100 ms passes: 900000 gives 9 passes, just short of the 1 s
		// recovery, and the next step's 200000 adds 2 more, reaching 1.1 s.
		for (hrt_abstime t = 0; t < s.hold_us; t += 100000) {
			emu::clock_advance(100000);
			publishFreshAttitude();
			publishLocalPosition(s.eph, s.evh, s.age, valid);
			run();
		}

		EXPECT_EQ(flags.local_position_invalid, !s.position_valid);
		EXPECT_EQ(flags.local_position_invalid_relaxed, !s.position_valid);
		EXPECT_EQ(flags.local_velocity_invalid, !s.velocity_valid);
		// Altitude has no hysteresis and ignores eph and evh: it stays valid at an eph of 12.6 m,
		// and drops only with the estimator's own flag or data older than 1 s.
		EXPECT_EQ(flags.local_altitude_invalid, !valid || s.age > 1000000);
		// No global position is published.
		EXPECT_TRUE(flags.global_position_invalid);
	}
}

TEST_F(EstimatorChecksTest, PreflightInnovationFailuresHoldThePositionInvalid)
{
	// 15 passes of 100 ms make 1.5 s of good data, more than the 1 s the position needs to become
	// valid.
	for (int i = 0; i < 15; i++) {
		emu::clock_advance(100000);
		publishFreshAttitude();
		publishLocalPosition(1.f, 0.2f);
		publishStatus([](estimator_status_s &) {});
		run();
	}

	ASSERT_FALSE(flags.local_position_invalid);

	// A heading failure costs the position but not the velocity; a horizontal velocity failure
	// costs both. With both set, only the heading text is sent, though both flags still take
	// effect.
	const struct {
		bool heading, vel_horiz;
		bool armed;
		const char *text;
		bool position_valid, velocity_valid;
	} cases[] = {
		{true, false, false, "Preflight Fail: heading estimate not stable", false, true},
		{false, true, false, "Preflight Fail: horizontal velocity unstable", false, false},
		{true, true, false, "Preflight Fail: heading estimate not stable", false, false},
		// Armed, the estimator's preflight tests do not count.
		{true, true, true, nullptr, true, true},
	};

	for (const auto &c : cases) {
		SCOPED_TRACE(c.text ? c.text : "armed");
		// Set before the clean passes, so the last case is armed throughout and not only when the
		// failures arrive.
		status.arming_state = c.armed ? vs::ARMING_STATE_ARMED : vs::ARMING_STATE_STANDBY;
		// Clean data first, long enough to be valid.
		for (int i = 0; i < 12; i++) {
			// 12 passes make 1.2 s, enough to recover from the failure of the previous case.
			emu::clock_advance(100000);
			publishFreshAttitude();
			publishLocalPosition(1.f, 0.2f);
			publishStatus([](estimator_status_s &) {});
			run();
		}

		emu::clock_advance(100000);
		publishFreshAttitude();
		publishLocalPosition(1.f, 0.2f);
		// A single pass with the failure flags is enough: unlike the recovery, the loss of
		// validity has no delay.
		publishStatus([&](estimator_status_s &s) {
			s.pre_flt_fail_innov_heading = c.heading;
			s.pre_flt_fail_innov_vel_horiz = c.vel_horiz;
		});
		const Texts t = run();

		if (c.text != nullptr) {
			EXPECT_EQ(t, Texts{c.text});
			EXPECT_FALSE(canArm(NavModes::Stabilized));

		} else {
			EXPECT_TRUE(t.empty());
			EXPECT_TRUE(canArm(NavModes::All));
		}

		EXPECT_EQ(flags.local_position_invalid, !c.position_valid);
		EXPECT_EQ(flags.local_velocity_invalid, !c.velocity_valid);
	}
}

TEST_F(EstimatorChecksTest, TestRatiosBlockArmingOnlyOnTheGround)
{
	// Each value is just past its limit, 1.0 for height and 0.5 for the others. The last case sits
	// exactly on two limits and passes, so the comparison is strict.
	const struct {
		const char *name;
		// A plain function pointer works because the lambdas in the table capture nothing.
		void (*set)(estimator_status_s &);
		const char *text;
	} cases[] = {
		{"height", [](estimator_status_s & s) { s.hgt_test_ratio = 1.01f; }, "Preflight Fail: height estimate error"},
		{"velocity", [](estimator_status_s & s) { s.vel_test_ratio = 0.51f; }, "Preflight Fail: velocity estimate error"},
		{"position", [](estimator_status_s & s) { s.pos_test_ratio = 0.51f; }, "Preflight Fail: position estimate error"},
		{"yaw", [](estimator_status_s & s) { s.mag_test_ratio = 0.51f; }, "Preflight Fail: Yaw estimate error"},
		{"at the limit", [](estimator_status_s & s) { s.hgt_test_ratio = 1.f; s.mag_test_ratio = 0.5f; }, nullptr},
	};

	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);

		// The same ratios are tried disarmed and then armed, so the arming state alone makes the
		// difference.
		for (const bool armed : {false, true}) {
			status.arming_state = armed ? vs::ARMING_STATE_ARMED : vs::ARMING_STATE_STANDBY;
			publishStatus(c.set);
			const Texts t = run();

			if (c.text != nullptr && !armed) {
				EXPECT_EQ(t, Texts{c.text});
				EXPECT_FALSE(canArm(NavModes::Stabilized));
				EXPECT_TRUE(canArm(NavModes::Manual));
				EXPECT_EQ(results().arming_checks.error, static_cast<uint32_t>(HC::local_position_estimate));

			} else {
				EXPECT_TRUE(t.empty()) << (armed ? "armed" : "disarmed");
				EXPECT_TRUE(canArm(NavModes::All));
			}
		}
	}
}

TEST_F(EstimatorChecksTest, GnssFailuresAreWarningsWhenArmingWithoutGpsIsAllowed)
{
	// CS_GPS is a bit position, not a mask; the shift starts from a 64-bit one to match the width
	// of control_mode_flags.
	constexpr uint64_t fusing = 1ull << estimator_status_s::CS_GPS;
	// One text is sent per pass, even with several bits set: bits 3 and 9 together give only the
	// text for bit 3. Bit 12 gives a different text depending on whether GPS is being fused, while
	// bit 1 has its own text even without fusing.
	const struct {
		uint16_t fail_flags;
		uint64_t control_mode_flags;
		const char *text;   // "%s" is " Fail" or empty
	} cases[] = {
		{1u << 1, 0, "Preflight%s: not enough GPS Satellites"},
		{(1u << 3) | (1u << 9), fusing, "Preflight%s: GPS Horizontal Pos Error too high"},
		{1u << 9, fusing, "Preflight%s: GPS Vert Speed Drift too high"},
		{1u << 12, fusing, "Preflight%s: Poor GPS Quality"},
		{1u << 12, 0, "Preflight%s: Estimator not using GPS"},
	};

	for (const auto &c : cases) {
		for (const bool without_gps : {true, false}) {
			char text[80];
			// An empty string yields "Preflight: ..." for the warning, and " Fail" yields
			// "Preflight Fail: ..." for the error.
			snprintf(text, sizeof(text), c.text, without_gps ? "" : " Fail");
			SCOPED_TRACE(text);
			setInt("COM_ARM_WO_GPS", without_gps ? 1 : 0);
			publishStatus([&](estimator_status_s &s) {
				s.gps_check_fail_flags = c.fail_flags;
				s.control_mode_flags = c.control_mode_flags;
			});
			EXPECT_EQ(run(), Texts{text});
			EXPECT_EQ(canArm(NavModes::All), without_gps);
			EXPECT_EQ(canArm(NavModes::Manual), true);
			// The same failure sets the GPS bit in exactly one of the two masks, depending on
			// COM_ARM_WO_GPS.
			EXPECT_EQ(results().arming_checks.warning, without_gps ? static_cast<uint32_t>(HC::gps) : 0u);
			EXPECT_EQ(results().arming_checks.error, without_gps ? 0u : static_cast<uint32_t>(HC::gps));
			// GPS counts as present when the estimator is fusing it, whatever the failure flags
			// say.
			EXPECT_EQ((results().health.is_present & static_cast<uint32_t>(HC::gps)) != 0, c.control_mode_flags != 0);
		}
	}

	// Without a GPS on the vehicle nothing about it is judged.
	setInt("SYS_HAS_GPS", 0);
	publishStatus([](estimator_status_s &s) { s.gps_check_fail_flags = 1; });
	EXPECT_TRUE(run().empty());
	EXPECT_TRUE(canArm(NavModes::All));
}

TEST_F(EstimatorChecksTest, NavigationFailureInFlight)
{
	// The error estimates stay well within the limits, so in this test the position can turn
	// invalid only through the navigation test. The message is built by hand because
	// publishLocalPosition() cannot set a speed.
	const auto ratios = [this](float r, float speed) {
		publishStatus([r](estimator_status_s &s) { s.vel_test_ratio = s.pos_test_ratio = r; });
		vehicle_local_position_s lpos{};
		lpos.timestamp = hrt_absolute_time();
		lpos.xy_valid = lpos.v_xy_valid = lpos.z_valid = true;
		lpos.eph = 1.f;
		lpos.evh = 0.2f;
		lpos.vx = speed;
		local_position.publish(lpos);
		publishFreshAttitude();
	};
	// Plays bad ratios at zero speed in 100 ms passes and gathers the texts of every pass, so it
	// does not matter in which pass the failure is announced.
	const auto failsFor = [&](hrt_abstime us) {
		Texts all;

		for (hrt_abstime t = 0; t < us; t += 100000) {
			emu::clock_advance(100000);
			ratios(1.f, 0.f);

			for (const std::string &s : run()) {
				all.push_back(s);
			}
		}

		return all;
	};

	// Ratios of 0.2 count as good; the speed is a parameter because passing the test also depends
	// on moving fast enough.
	const auto goodFor = [&](hrt_abstime us, float speed) {
		for (hrt_abstime t = 0; t < us; t += 100000) {
			emu::clock_advance(100000);
			ratios(0.2f, speed);
			run();
		}
	};

	// Good data on the ground, then armed with both ratios at 1.
	goodFor(1500000, 0.f);

	ASSERT_FALSE(flags.local_position_invalid);
	status.arming_state = vs::ARMING_STATE_ARMED;
	// 19 bad passes, 1.9 s, are still tolerated; the 2 passes after them bring the total to 2.1 s,
	// by which time the failure must have been declared.
	EXPECT_TRUE(failsFor(1900000).empty());
	EXPECT_FALSE(flags.local_position_invalid);
	const Texts t = failsFor(200000);
	// Fatal on purpose: t[0] below must not be read from an empty list.
	ASSERT_FALSE(t.empty());
	EXPECT_EQ(t[0], "Navigation failure! Land and recalibrate sensors\t");
	EXPECT_EQ(results().health.error, static_cast<uint32_t>(HC::local_position_estimate));
	EXPECT_TRUE(flags.local_position_invalid);
	EXPECT_TRUE(flags.local_velocity_invalid);
	// The failure takes away horizontal position and velocity only.
	EXPECT_FALSE(flags.local_altitude_invalid);

	// Disarmed, the test starts over.
	status.arming_state = vs::ARMING_STATE_STANDBY;
	// 1.2 s of good data covers the 1 s recovery of the position once the failure is cleared.
	goodFor(1200000, 0.f);
	EXPECT_FALSE(flags.local_position_invalid);

	// Armed, good ratios for 10 s and fast: the test passes and ends, later
	// failures no longer count.
	status.arming_state = vs::ARMING_STATE_ARMED;
	goodFor(10500000, 6.f);

	// 3 s is longer than the 2.1 s that were enough to fail above, so silence here shows that the
	// test has ended.
	EXPECT_TRUE(failsFor(3000000).empty());
	EXPECT_FALSE(flags.local_position_invalid);

	// A fixed-wing vehicle is not tested.
	status.arming_state = vs::ARMING_STATE_STANDBY;
	// One disarmed pass lets the check see the change and start the test over. Without it the
	// earlier pass would still count, and the fixed-wing result would prove nothing.
	run();
	status.arming_state = vs::ARMING_STATE_ARMED;
	status.vehicle_type = vs::VEHICLE_TYPE_FIXED_WING;
	EXPECT_TRUE(failsFor(3000000).empty());
	EXPECT_FALSE(flags.local_position_invalid);
}

TEST_F(EstimatorChecksTest, SensorBiasBeyondItsAllowance)
{
	static uORB::Publication<estimator_sensor_bias_s> pub{ORB_ID(estimator_sensor_bias)};
	// The thresholds are 0.75 * 0.4 = 0.3 for the accelerometer and 0.75 * 0.2 = 0.15 for the
	// gyro, so 0.29 and 0.14 pass, 0.31 and -0.16 do not; the sign does not matter. A variance of
	// 0.0001 is a deviation of 0.01, as large as the excess of 0.31 over 0.3, and suppresses the
	// error. When both sensors exceed, only the accelerometer is reported.
	const struct {
		const char *name;
		float accel_z, accel_variance, gyro_x;
		bool accel_valid;
		hrt_abstime age;
		const char *text;
	} cases[] = {
		// limits: accel 0.4 m/s^2, gyro 0.2 rad/s; allowed 0.75 of them
		{"within", 0.29f, 0.f, 0.14f, true, 0, nullptr},
		{"accel beyond", 0.31f, 0.f, 0.3f, true, 0, "Preflight Fail: High Accelerometer Bias"},
		{"accel beyond, but uncertain", 0.31f, 0.0001f, 0.f, true, 0, nullptr},
		{"accel not valid: the gyro", 0.31f, 0.f, -0.16f, false, 0, "Preflight Fail: High Gyro Bias"},
		{"older than 30 s", 0.31f, 0.f, 0.3f, true, 30000001, nullptr},
	};
	// Moves the clock past 30 s so that subtracting the largest age cannot wrap; the status is
	// published afterwards to be fresh.
	emu::clock_advance(31000000);
	publishStatus([](estimator_status_s &) {});

	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		estimator_sensor_bias_s b{};
		b.timestamp = hrt_absolute_time() - c.age;
		b.accel_bias_valid = c.accel_valid;
		b.accel_bias_limit = 0.4f;
		// A single axis carries the bias, which is enough to trigger the error.
		b.accel_bias[2] = c.accel_z;
		b.accel_bias_variance[2] = c.accel_variance;
		b.gyro_bias_valid = true;
		b.gyro_bias_limit = 0.2f;
		b.gyro_bias[0] = c.gyro_x;
		pub.publish(b);
		const Texts t = run();

		if (c.text != nullptr) {
			EXPECT_EQ(t, Texts{c.text});
			EXPECT_FALSE(canArm(NavModes::Stabilized));

		} else {
			EXPECT_TRUE(t.empty());
			EXPECT_TRUE(canArm(NavModes::All));
		}
	}

	// The topic keeps its last message after this test, so a zeroed one, with neither bias marked
	// valid, replaces the last case.
	pub.publish(estimator_sensor_bias_s{});
}

} // namespace
