// The IMU vote on an in-process board on the simulated clock: the test
// plays the integrators of two IMUs (vehicle_imu, vehicle_imu_status) and
// polls the vote as the sensors module does every cycle. A fault of IMU 0
// moves the choice to IMU 1 with one operator message and one event, and
// the choice stays there when IMU 0 recovers.

#include "voted_sensors_update.h"

#include <emulation/clock.h>
#include <parameters/param.h>
#include <tav_platform_common/tav_work_queue/WorkItem.hpp>
#include <uORB/PublicationMulti.hpp>
#include <uORB/topics/event.h>
#include <uORB/topics/mavlink_log.h>

#include <gtest/gtest.h>
#include <tav_test/module_board.h>
#include <tav_test/stdout_capture.h>
#include <tav_test/topic_bus.h>

#include <memory>
#include <string>
#include <vector>

namespace
{

template<typename T>
using Reader = tav_test::TopicReader<T>;

constexpr uint64_t STEP_US = 5000;   // one IMU interval
constexpr uint32_t ACCEL_ID[2] {0x00260012, 0x00370011};
constexpr uint32_t GYRO_ID[2] {0x00260013, 0x00370012};

// A failed assertion leaves this helper but not the calling test, which goes on and is reported as
// failed. The parameter name in the output tells which call it was.
void set_int(const char *name, int32_t v) { ASSERT_EQ(param_set(param_find(name), &v), 0) << name; }

::testing::Environment *const g_env = ::testing::AddGlobalTestEnvironment(new tav_test::ModuleBoard("sensors_vote"));

// The owner of the vote's wake-up callbacks; the test polls by hand.
class Owner : public tav::WorkItem
{
public:
	Owner() : WorkItem("test_vote_owner", tav::wq_configurations::nav_and_controllers) {}
	// The destructor body runs before the members are destroyed, so the item leaves its queue
	// while imu_sub still exists.
	~Owner() override { Deinit(); }

	// One callback for each possible instance, as in the sensors module, although the tests
	// publish on instances 0 and 1 alone.
	uORB::SubscriptionCallbackWorkItem imu_sub[sensors::MAX_SENSOR_COUNT] {
		{this, ORB_ID(vehicle_imu), 0}, {this, ORB_ID(vehicle_imu), 1},
		{this, ORB_ID(vehicle_imu), 2}, {this, ORB_ID(vehicle_imu), 3},
	};

private:
	// A wake-up does nothing here; the vote advances when cycle() polls it, which keeps the number
	// of votes exact.
	void Run() override {}
};

// Faults of one IMU, applied by publish() to its accelerometer and gyroscope together. The two
// error count faults leave the measured signal healthy.
enum class Fault { None, Silent, Stuck, ErrorCountJump, ErrorCountHuge };

struct Imu {
	uORB::PublicationMulti<sensor_accel_s> accel{ORB_ID(sensor_accel)};
	uORB::PublicationMulti<sensor_gyro_s> gyro{ORB_ID(sensor_gyro)};
	uORB::PublicationMulti<vehicle_imu_s> imu{ORB_ID(vehicle_imu)};
	uORB::PublicationMulti<vehicle_imu_status_s> status{ORB_ID(vehicle_imu_status)};
	// Running error count, reported for both sensors of the IMU. It outlives a fault and goes back
	// to 0 in SetUp().
	uint32_t errors{0};
};

// Both IMUs for the whole program: topic instances 0 and 1 stay theirs.
Imu &imu(int i)
{
	// Built on first use and kept until the program ends, so the publishers outlast each test's
	// fixture.
	static Imu imus[2];
	return imus[i];
}

class VoteTest : public ::testing::Test
{
protected:
	void SetUp() override
	{
		for (int i = 0; i < 2; i++) {
			sensor_accel_s a{};
			a.timestamp = hrt_absolute_time();
			a.device_id = ACCEL_ID[i];
			imu(i).accel.publish(a);
			sensor_gyro_s g{};
			g.timestamp = hrt_absolute_time();
			g.device_id = GYRO_ID[i];
			imu(i).gyro.publish(g);
			imu(i).errors = 0;
		}

		// IMU 0 goes first here and in the loop above: in the first test these calls are the first
		// publications, and their order decides which IMU gets topic instance 0.
		publish(0, Fault::None);
		publish(1, Fault::None);
		tav_test::ModuleBoard::take_log();
	}

	void TearDown() override
	{
		// The vote is destroyed before the parameters are reset, so it does not see the defaults
		// return.
		_vote.reset();
		param_reset_all();
		emu::clock_advance(1000);
	}

	void create(bool hil = false)
	{
		// Built after SetUp() has published both IMUs and after a test has set its parameters. The
		// reads that follow drop older records, so the counts in a test start at its first cycle.
		_vote = std::make_unique<sensors::VotedSensorsUpdate>(hil, _owner.imu_sub);
		_log.records();
		_events.records();
		_selection.records();
	}

	// One interval of IMU i: a slow rotation about z and gravity, with a
	// small signal that differs between samples (a healthy chip's noise).
	void publish(int i, Fault fault)
	{
		if (fault == Fault::Silent) {
			return;
		}

		// Counts 0 to 4 and starts again, one step per 5 ms cycle, so neighbouring samples differ.
		// At 12000 us it is 2, at 17000 us it is 3.
		const float k = static_cast<float>((hrt_absolute_time() / STEP_US) % 5);
		vehicle_imu_s r{};
		r.timestamp = r.timestamp_sample = hrt_absolute_time();
		r.accel_device_id = ACCEL_ID[i];
		r.gyro_device_id = GYRO_ID[i];
		r.delta_angle_dt = r.delta_velocity_dt = STEP_US;
		r.delta_angle[0] = 1e-5f * k;
		// A rate of 0.1 rad/s over 5 ms turns 0.0005 rad. The vote has to divide by the interval
		// to give the 0.1 that the tests expect.
		r.delta_angle[2] = 0.005f * 0.1f;
		r.delta_velocity[0] = 1e-4f * k;
		r.delta_velocity[2] = -9.81f * 0.005f;

		// The other axes are constant already, so clearing x makes every sample of the IMU
		// identical.
		if (fault == Fault::Stuck) {
			r.delta_angle[0] = 0.f;
			r.delta_velocity[0] = 0.f;
		}

		if (fault == Fault::ErrorCountJump) {
			// Over the 60 faulty cycles of the fault test the count climbs to 60 * 120 = 7200 and
			// then stays there.
			imu(i).errors += 120;
		}

		if (fault == Fault::ErrorCountHuge) {
			imu(i).errors = 20000;
		}

		imu(i).imu.publish(r);

		// The status goes out even for a healthy IMU and before the poll, so the vote can see the
		// sample and its error count in the same cycle.
		vehicle_imu_status_s s{};
		s.timestamp = hrt_absolute_time();
		s.accel_device_id = ACCEL_ID[i];
		s.gyro_device_id = GYRO_ID[i];
		s.accel_error_count = s.gyro_error_count = imu(i).errors;
		imu(i).status.publish(s);
	}

	// One cycle: both IMUs publish (IMU 0 with its fault), the vote runs.
	sensor_combined_s cycle(Fault fault0)
	{
		// The clock moves first, so the new samples and the poll share one time that differs from
		// the last cycle's.
		emu::clock_advance(STEP_US);
		publish(0, fault0);
		publish(1, Fault::None);
		_vote->sensorsPoll(_raw);
		return _raw;
	}

	std::vector<sensor_selection_s> selections() { return _selection.records(); }

	// Declared before _vote, which is given its imu_sub, and therefore destroyed after it.
	Owner _owner;
	std::unique_ptr<sensors::VotedSensorsUpdate> _vote;
	sensor_combined_s _raw{};
	Reader<mavlink_log_s> _log{ORB_ID(mavlink_log)};
	Reader<event_s> _events{ORB_ID(event)};
	Reader<sensor_selection_s> _selection{ORB_ID(sensor_selection)};
	Reader<sensors_status_imu_s> _status{ORB_ID(sensors_status_imu)};
};

TEST_F(VoteTest, EqualImusChooseTheFirstAndCombineItsData)
{
	create();

	for (int n = 0; n < 50; n++) {
		cycle(Fault::None);
	}

	const std::vector<sensor_selection_s> s = selections();
	ASSERT_EQ(s.size(), 1u) << "one selection, kept";
	EXPECT_EQ(s[0].accel_device_id, ACCEL_ID[0]);
	EXPECT_EQ(s[0].gyro_device_id, GYRO_ID[0]);

	// The clock stands still between the poll and this check, so the times match exactly.
	EXPECT_EQ(_raw.timestamp, hrt_absolute_time());
	EXPECT_NEAR(_raw.gyro_rad[2], 0.1f, 1e-6f);
	EXPECT_NEAR(_raw.accelerometer_m_s2[2], -9.81f, 1e-5f);
	EXPECT_EQ(_raw.gyro_integral_dt, STEP_US);
	EXPECT_EQ(_raw.accelerometer_integral_dt, STEP_US);

	const std::vector<sensors_status_imu_s> status = _status.records();
	ASSERT_FALSE(status.empty());
	EXPECT_EQ(status.back().accel_device_id_primary, ACCEL_ID[0]);
	EXPECT_EQ(status.back().gyro_device_ids[1], GYRO_ID[1]);
	EXPECT_TRUE(status.back().accel_healthy[0]);
	EXPECT_TRUE(status.back().gyro_healthy[1]);
	// No priority was configured, so this is the default that a later demotion is measured
	// against.
	EXPECT_EQ(status.back().accel_priority[1], 50);
	EXPECT_TRUE(_log.records().empty());
}

struct FaultCase {
	const char *name;
	Fault fault;
	const char *message;
	uint16_t reasons;
	bool recovers;   // the validator trusts the sensor again once the fault ends
};

class VoteFault : public VoteTest, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(VoteFault, MovesTheSelectionToTheHealthyImuAndDoesNotFlapBack)
{
	create();

	for (int n = 0; n < 20; n++) {
		cycle(Fault::None);
	}

	ASSERT_EQ(selections().size(), 1u);

	// At 5 ms per cycle the fault lasts 300 ms, long enough for each of the four cases to be
	// detected.
	for (int n = 0; n < 60; n++) {
		cycle(GetParam().fault);
	}

	const std::vector<sensor_selection_s> s = selections();
	ASSERT_EQ(s.size(), 1u) << "the selection moves once";
	EXPECT_EQ(s[0].accel_device_id, ACCEL_ID[1]);
	EXPECT_EQ(s[0].gyro_device_id, GYRO_ID[1]);

	// One message within 3 s although both sensors of IMU 0 failed.
	const std::vector<mavlink_log_s> log = _log.records();
	ASSERT_EQ(log.size(), 1u);
	EXPECT_STREQ(log[0].text, GetParam().message);
	EXPECT_EQ(log[0].severity, 0);

	const std::vector<event_s> events = _events.records();
	ASSERT_EQ(events.size(), 1u);
	EXPECT_EQ(events[0].id, 29671274u);
	EXPECT_EQ(events[0].log_levels, 0);
	EXPECT_EQ(events[0].arguments[0], 0) << "accelerometer";
	EXPECT_EQ(events[0].arguments[1], 0) << "IMU 0";
	// The event spreads the 16-bit reasons over two bytes, low byte first: a value of 4 arrives as
	// 4 and 0.
	EXPECT_EQ(events[0].arguments[2] | (events[0].arguments[3] << 8), GetParam().reasons);

	const std::vector<sensors_status_imu_s> status = _status.records();
	ASSERT_FALSE(status.empty());
	EXPECT_EQ(status.back().accel_device_id_primary, ACCEL_ID[1]);
	EXPECT_FALSE(status.back().accel_healthy[0]);
	EXPECT_TRUE(status.back().accel_healthy[1]);

	// The fault ends (the error count stops rising): the choice stays.
	for (int n = 0; n < 400; n++) {
		// Both IMUs report the same rotation about z, so the combined rate must hold at 0.1
		// through all 400 cycles, which are 2 s.
		const sensor_combined_s raw = cycle(Fault::None);
		ASSERT_NEAR(raw.gyro_rad[2], 0.1f, 1e-6f);
	}

	EXPECT_TRUE(selections().empty()) << "the selection flapped back";
	EXPECT_TRUE(_log.records().empty());

	const std::vector<sensors_status_imu_s> recovered = _status.records();
	ASSERT_FALSE(recovered.empty());
	// With ErrorCountHuge the count remains at 20000 after the fault, so the sensor stays
	// unhealthy. The count of ErrorCountJump stops at 7200, and no longer rising is enough to
	// recover.
	EXPECT_EQ(recovered.back().accel_healthy[0], GetParam().recovers);
	// This demotion prevents flapping: a recovered IMU 0 has priority 1 against 50 for IMU 1, so
	// being healthy again does not win the vote back.
	EXPECT_EQ(recovered.back().accel_priority[0], 1) << "the failed sensor stays demoted";
	EXPECT_EQ(recovered.back().gyro_priority[0], 1);
	EXPECT_EQ(recovered.back().accel_priority[1], 50);
}

INSTANTIATE_TEST_SUITE_P(Faults, VoteFault, ::testing::Values(
		FaultCase{"stale_data", Fault::Silent, "Accel #0 fail:  TIMEOUT!\t", 4, true},
		FaultCase{"stuck_value", Fault::Stuck, "Accel #0 fail:  STALE!\t", 2, true},
		FaultCase{"error_count_rise", Fault::ErrorCountJump, "Accel #0 fail:  ERR DNST!\t", 16, true},
		FaultCase{"error_count_beyond_return", Fault::ErrorCountHuge, "Accel #0 fail:  ERR CNT!\t", 8, false}),
[](const ::testing::TestParamInfo<FaultCase> &info) { return std::string(info.param.name); });

struct PriorityCase {
	const char *name;
	int32_t accel_prio;     // CAL_ACC0_PRIO of IMU 0's calibrated accelerometer
	int32_t gyro_prio;      // CAL_GYRO0_PRIO
	int expected_accel;     // priority in sensors_status_imu, 0: IMU 0 left out
	int chosen_imu;
};

class VotePriority : public VoteTest, public ::testing::WithParamInterface<PriorityCase> {};

TEST_P(VotePriority, ConfiguredPrioritiesSteerTheVote)
{
	const PriorityCase &c = GetParam();
	// The calibration slot is tied to IMU 0 by its device id, here 0x00260012 = 2490386; the
	// priority set next applies to that sensor.
	set_int("CAL_ACC0_ID", static_cast<int32_t>(ACCEL_ID[0]));
	set_int("CAL_ACC0_PRIO", c.accel_prio);
	set_int("CAL_GYRO0_ID", static_cast<int32_t>(GYRO_ID[0]));
	set_int("CAL_GYRO0_PRIO", c.gyro_prio);
	create();

	for (int n = 0; n < 20; n++) {
		cycle(Fault::None);
	}

	const std::vector<sensor_selection_s> s = selections();
	ASSERT_EQ(s.size(), 1u);
	EXPECT_EQ(s[0].accel_device_id, ACCEL_ID[c.chosen_imu]);
	EXPECT_EQ(s[0].gyro_device_id, GYRO_ID[c.chosen_imu]);

	const std::vector<sensors_status_imu_s> status = _status.records();
	ASSERT_FALSE(status.empty());
	EXPECT_EQ(status.back().accel_priority[0], c.expected_accel);
	// An IMU takes part only with both sensors enabled. A gyroscope priority of 0 also clears the
	// accelerometer's entry, its device id included, although that one is configured with 50.
	EXPECT_EQ(status.back().accel_device_ids[0], c.expected_accel > 0 ? ACCEL_ID[0] : 0u);
}

// An unset priority (-1) keeps the default, as for an uncalibrated sensor.
INSTANTIATE_TEST_SUITE_P(Cases, VotePriority, ::testing::Values(
		PriorityCase{"unset_keeps_default", -1, -1, 50, 0},
		PriorityCase{"lower_loses", 30, 30, 30, 1},
		PriorityCase{"gyro_disabled_leaves_the_imu_out", 50, 0, 0, 1},
		PriorityCase{"accel_disabled_leaves_the_imu_out", 0, 50, 0, 1}),
[](const ::testing::TestParamInfo<PriorityCase> &info) { return std::string(info.param.name); });

TEST_F(VoteTest, HardwareInTheLoopSwitchesSilentlyAndWaitsHalfASecond)
{
	create(true);

	for (int n = 0; n < 20; n++) {
		cycle(Fault::None);
	}

	// Takes the first selection out of the reader, so the later counts show changes alone.
	selections();

	// 40 ms of silence is no failure with simulated sensors.
	for (int n = 0; n < 20; n++) {
		// Twenty cycles of 5 ms keep IMU 0 silent for 100 ms, while IMU 1 goes on publishing.
		cycle(Fault::Silent);
	}

	EXPECT_TRUE(selections().empty());

	for (int n = 0; n < 100; n++) {
		// Another 100 cycles add 500 ms, which brings the silence to 600 ms and past the half
		// second.
		cycle(Fault::Silent);
	}

	const std::vector<sensor_selection_s> s = selections();
	ASSERT_EQ(s.size(), 1u);
	EXPECT_EQ(s[0].gyro_device_id, GYRO_ID[1]);
	EXPECT_TRUE(_log.records().empty());
	EXPECT_TRUE(_events.records().empty());
}

TEST_F(VoteTest, PrintsTheSelectedSensors)
{
	create();

	for (int n = 0; n < 5; n++) {
		cycle(Fault::None);
	}

	tav_test::StdoutCapture capture;
	_vote->printStatus();
	const std::string text = capture.text();
	// The device ids are printed in decimal: GYRO_ID[0] is 0x00260013 = 2490387, and the number in
	// brackets is the index of the chosen IMU.
	EXPECT_NE(text.find("selected gyro: 2490387 (0)\nvalidator: best: 0, prev best: 0, failsafe: NO (0 events)\n"
			    "sensor #0, prio: 50, state: OK\n"), std::string::npos) << text;
	EXPECT_NE(text.find("\nselected accel: 2490386 (0)\n"), std::string::npos) << text;
}

} // namespace
