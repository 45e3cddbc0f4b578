// The sensor checks against sensor records the test publishes: which
// instances are judged, missing, stale, uncalibrated and faulty sensors,
// IMU inconsistency levels and the magnetometer consistency and count, with
// the texts each sends.
#include "HealthAndArmingChecks/checks/sensorChecks.hpp"

#include <emulation/clock.h>
#include <parameters/param.h>
#include <uORB/PublicationMulti.hpp>
#include <uORB/topics/mavlink_log.h>

#include <gtest/gtest.h>
#include <tav_test/bare_board.h>
#include <tav_test/topic_bus.h>

#include <math.h>
#include <memory>
#include <string>
#include <vector>

namespace
{

::testing::Environment *const g_env = ::testing::AddGlobalTestEnvironment(new tav_test::BareBoard("sensor_checks"));

using vs = vehicle_status_s;
using HC = health_component_t;
constexpr uint32_t ACCEL_ID[2] {0x00260012, 0x00240011};
constexpr uint32_t GYRO_ID[2] {0x00260112, 0x00240111};
constexpr uint32_t BARO_ID = 0x00580012;
constexpr uint32_t MAG_ID[2] {0x00431009, 0x00430a09};

// A fatal assertion leaves only this helper, not the calling test: after a failed set the test
// runs on, with the failure recorded under the parameter's name.
void setInt(const char *name, int32_t v) { ASSERT_EQ(param_set(param_find(name), &v), 0) << name; }

// The board's sensors as the test plays them, two of each IMU kind.
struct Sensors {
	// Entry 0 of each kind is advertised before entry 1, so the array index equals the uORB
	// instance. Expected texts such as "Accel 1" depend on that match.
	Sensors()
	{
		for (int i = 0; i < 2; i++) {
			accel[i]->advertise();
			gyro[i]->advertise();
			mag[i]->advertise();
		}

		baro.advertise();
	}

	// Every sensor fresh, and calibrated as far as the flags say.
	void publish(hrt_abstime age = 0)
	{
		// The time is unsigned, so an age larger than the present time would wrap to a huge
		// timestamp. SetUp first moves the clock on by 2000000, which covers the largest age used
		// here, also 2000000.
		const hrt_abstime t = hrt_absolute_time() - age;

		for (int i = 0; i < 2; i++) {
			sensor_accel_s a{};
			a.timestamp = t;
			// Taken from the member rather than the constant, so a test can publish an
			// accelerometer with another id, such as 0.
			a.device_id = accel_id[i];
			accel[i]->publish(a);
			sensor_gyro_s g{};
			g.timestamp = t;
			g.device_id = GYRO_ID[i];
			gyro[i]->publish(g);
			sensor_mag_s m{};
			m.timestamp = t;
			m.device_id = MAG_ID[i];
			mag[i]->publish(m);
		}

		sensor_baro_s b{};
		b.timestamp = t;
		b.device_id = BARO_ID;
		baro.publish(b);
	}

	// Changeable ids for the accelerometers. The object outlives a single test, so a test that
	// changes one has to put it back.
	uint32_t accel_id[2] {ACCEL_ID[0], ACCEL_ID[1]};
	uORB::PublicationMulti<sensor_accel_s> accel0{ORB_ID::sensor_accel}, accel1{ORB_ID::sensor_accel};
	uORB::PublicationMulti<sensor_gyro_s> gyro0{ORB_ID::sensor_gyro}, gyro1{ORB_ID::sensor_gyro};
	uORB::PublicationMulti<sensor_mag_s> mag0{ORB_ID::sensor_mag}, mag1{ORB_ID::sensor_mag};
	// These arrays point at the publishers declared above, so a copy of the struct would still
	// point into the object it was copied from.
	uORB::PublicationMulti<sensor_accel_s> *const accel[2] {&accel0, &accel1};
	uORB::PublicationMulti<sensor_gyro_s> *const gyro[2] {&gyro0, &gyro1};
	uORB::PublicationMulti<sensor_mag_s> *const mag[2] {&mag0, &mag1};
	uORB::PublicationMulti<sensor_baro_s> baro{ORB_ID::sensor_baro};
};

class SensorChecksTest : public ::testing::Test
{
protected:
	// One set of publishers serves the whole suite, so advertised instances and their last records
	// carry over from test to test. A test that unadvertises a sensor must advertise it again.
	static void SetUpTestSuite() { sensors = new Sensors(); }
	static void TearDownTestSuite() { delete sensors; sensors = nullptr; }

	void SetUp() override
	{
		// The reset comes first, since it would wipe the calibration set below. Only instance 0 of
		// each kind gets a calibration id; instance 1 stays uncalibrated until a test sets its id.
		param_reset_all();
		setInt("CAL_ACC0_ID", static_cast<int32_t>(ACCEL_ID[0]));
		setInt("CAL_GYRO0_ID", static_cast<int32_t>(GYRO_ID[0]));
		setInt("CAL_MAG0_ID", static_cast<int32_t>(MAG_ID[0]));
		setInt("CAL_MAG0_PRIO", 50);
		// Moving the clock makes whatever an earlier test published at least two seconds old; the
		// publish after it then gives every sensor a fresh record.
		emu::clock_advance(2000000);
		sensors->publish();
	}

	// One pass of `check` with texts on; the texts it sent.
	std::vector<std::string> run(HealthAndArmingCheckBase &check)
	{
		// Rereads the parameters on each pass, so a setInt() between two runs takes effect on the
		// same check object.
		check.updateParams();
		report.reset();
		report.prepare(vs::VEHICLE_TYPE_ROTARY_WING);
		report.setMavlinkLogPub(&log_pub);
		check.checkAndReport(context, report);
		// The results are read through results() after the run, so the report has to be finalized
		// here, before any expectation looks at it.
		report.finalize();
		report.setMavlinkLogPub(nullptr);
		std::vector<std::string> out;

		// Tests compare the whole list after several runs in a row, which relies on the reader
		// handing out just the texts that arrived since it was last read.
		for (const mavlink_log_s &t : texts.records()) {
			out.push_back(t.text);
		}

		return out;
	}

	const Report::Results &results() const { return report.results(); }
	// Not the opposite of blocksAll(): a report that allows some modes and refuses others makes
	// both false, so a test that cares about either extreme has to ask for it by name.
	bool canArm() const { return results().arming_checks.can_arm == NavModes::All; }
	bool blocksAll() const { return results().arming_checks.can_arm == NavModes::None; }

	static void useInEstimator(uint32_t accel, uint32_t gyro, uint32_t mag, uint64_t control_mode_flags = 0)
	{
		// Static, so the topic stays advertised with its last record after a test ends. A caller
		// that names devices must finish with a call of zero ids, or later tests would judge
		// instance 1 too.
		static uORB::PublicationMulti<estimator_status_s> pub{ORB_ID::estimator_status};
		estimator_status_s s{};
		s.timestamp = hrt_absolute_time();
		s.accel_device_id = accel;
		s.gyro_device_id = gyro;
		s.mag_device_id = mag;
		s.control_mode_flags = control_mode_flags;
		pub.publish(s);
	}

	static Sensors *sensors;
	// Declared before the report and context that are built from them, since members are
	// constructed in declaration order. Tests change status after construction and the checks see
	// the new value through the context.
	vehicle_status_s status{};
	failsafe_flags_s flags{};
	Report report{flags};
	Context context{status};
	orb_advert_t log_pub{nullptr};
	tav_test::TopicReader<mavlink_log_s> texts{ORB_ID(mavlink_log)};
};

Sensors *SensorChecksTest::sensors = nullptr;

TEST_F(SensorChecksTest, FreshCalibratedSensorsPassAndArePresent)
{
	AccelerometerChecks accel;
	GyroChecks gyro;
	BaroChecks baro;
	MagnetometerChecks mag;
	const struct {
		HealthAndArmingCheckBase *check;
		HC component;
	} cases[] = {{&accel, HC::accel}, {&gyro, HC::gyro}, {&baro, HC::absolute_pressure}, {&mag, HC::magnetometer}};

	for (const auto &c : cases) {
		SCOPED_TRACE(static_cast<uint32_t>(c.component));
		EXPECT_TRUE(run(*c.check).empty());
		EXPECT_TRUE(canArm());
		EXPECT_EQ(results().health.error, 0u);
		EXPECT_EQ(results().arming_checks.error, 0u);
		// Compared for equality, so a presence bit left over from the previous component's run
		// would fail here.
		EXPECT_EQ(results().health.is_present, static_cast<uint32_t>(c.component));
	}
}

TEST_F(SensorChecksTest, AccelerometerInstanceZero)
{
	// An age of 1000001 us is just over one second and counts as stale. The two HIL cases share a
	// missing calibration: fresh data passes, stale data still fails, so HIL lifts the calibration
	// demand but not the demand for data.
	const struct {
		const char *name;
		hrt_abstime age;
		uint32_t device_id;
		bool calibrated, hil;
		const char *text;      // nullptr: passes
		bool health;           // a health failure, else an arming-check failure
	} cases[] = {
		{"fresh", 0, ACCEL_ID[0], true, false, nullptr, false},
		{"stale", 1000001, ACCEL_ID[0], true, false, "Preflight Fail: No valid data from Accel 0", true},
		{"no device id", 0, 0, true, false, "Preflight Fail: No valid data from Accel 0", true},
		{"uncalibrated", 0, ACCEL_ID[0], false, false, "Preflight Fail: Accel 0 uncalibrated", false},
		{"uncalibrated in HIL", 0, ACCEL_ID[0], false, true, nullptr, false},
		{"stale in HIL", 1000001, ACCEL_ID[0], false, true, "Preflight Fail: No valid data from Accel 0", true},
	};

	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		setInt("CAL_ACC0_ID", c.calibrated ? static_cast<int32_t>(ACCEL_ID[0]) : 0);
		status.hil_state = c.hil ? vs::HIL_STATE_ON : vs::HIL_STATE_OFF;
		sensors->accel_id[0] = c.device_id;
		sensors->publish(c.age);
		// A new check for each case, so nothing remembered from the previous one can influence the
		// outcome.
		AccelerometerChecks check;
		const std::vector<std::string> t = run(check);

		if (c.text == nullptr) {
			EXPECT_TRUE(t.empty());
			EXPECT_TRUE(canArm());

		} else {
			ASSERT_EQ(t.size(), 1u);
			EXPECT_EQ(t[0], c.text);
			EXPECT_TRUE(blocksAll());
			EXPECT_EQ(results().health.error, c.health ? static_cast<uint32_t>(HC::accel) : 0u);
			EXPECT_EQ(results().arming_checks.error, c.health ? 0u : static_cast<uint32_t>(HC::accel));
		}

		// Holds in the failing cases as well: a stale record or a zero device id makes the sensor
		// unhealthy, but an advertised instance still counts as present.
		EXPECT_EQ(results().health.is_present, static_cast<uint32_t>(HC::accel));
	}

	// The publishers are shared by the suite, so the real id must return before another test
	// publishes.
	sensors->accel_id[0] = ACCEL_ID[0];
}

TEST_F(SensorChecksTest, HigherInstancesOnlyWhenAnEstimatorUsesThem)
{
	// Instance 1 of each kind is stale and uncalibrated.
	sensors->publish(2000000);
	// Refreshes instance 0 of the three kinds on its own; calling publish() again would also
	// refresh instance 1 and undo the staleness set up above.
	sensors->accel[0]->publish([] { sensor_accel_s a{}; a.timestamp = hrt_absolute_time(); a.device_id = ACCEL_ID[0]; return a; }());
	sensors->gyro[0]->publish([] { sensor_gyro_s g{}; g.timestamp = hrt_absolute_time(); g.device_id = GYRO_ID[0]; return g; }());
	sensors->mag[0]->publish([] { sensor_mag_s m{}; m.timestamp = hrt_absolute_time(); m.device_id = MAG_ID[0]; return m; }());
	AccelerometerChecks accel;
	GyroChecks gyro;
	MagnetometerChecks mag;
	EXPECT_TRUE(run(accel).empty());
	EXPECT_TRUE(run(gyro).empty());
	EXPECT_TRUE(run(mag).empty());

	// Naming the second devices makes instance 1 count. It is both stale and uncalibrated, yet one
	// text is expected per kind: missing data is reported ahead of missing calibration.
	useInEstimator(ACCEL_ID[1], GYRO_ID[1], MAG_ID[1]);
	EXPECT_EQ(run(accel), std::vector<std::string> {"Preflight Fail: No valid data from Accel 1"});
	EXPECT_EQ(run(gyro), std::vector<std::string> {"Preflight Fail: No valid data from Gyro 1"});
	EXPECT_EQ(run(mag), std::vector<std::string> {"Preflight Fail: No valid data from Compass 1"});

	// Fresh, calibrated, but the estimator flags a magnetometer fault.
	sensors->publish();
	setInt("CAL_ACC1_ID", static_cast<int32_t>(ACCEL_ID[1]));
	setInt("CAL_MAG1_ID", static_cast<int32_t>(MAG_ID[1]));
	// The accelerometer and magnetometer now have calibration ids while gyro 1 has none, so the
	// three runs give a pass, a calibration failure and a fault. The fault flag is bit 18, and it
	// shows because nothing earlier fails for the compass.
	useInEstimator(ACCEL_ID[1], GYRO_ID[1], MAG_ID[1], 1ull << 18);
	EXPECT_TRUE(run(accel).empty());
	EXPECT_EQ(run(gyro), std::vector<std::string> {"Preflight Fail: Gyro 1 uncalibrated"});
	EXPECT_EQ(run(mag), std::vector<std::string> {"Preflight Fail: Compass 1 fault"});
	EXPECT_TRUE(blocksAll());
	// Clears the ids from the lasting estimator record, so instance 1 is again left out in later
	// tests.
	useInEstimator(0, 0, 0);
}

TEST_F(SensorChecksTest, MissingSensors)
{
	// Gyro 1 stays advertised, which shows that a second instance does not stand in for a missing
	// instance 0.
	sensors->baro.unadvertise();
	sensors->gyro[0]->unadvertise();
	BaroChecks baro;
	GyroChecks gyro;
	EXPECT_EQ(run(baro), std::vector<std::string> {"Preflight Fail: barometer 0 missing"});
	EXPECT_EQ(results().health.error, static_cast<uint32_t>(HC::absolute_pressure));
	EXPECT_EQ(results().health.is_present, 0u);
	EXPECT_EQ(run(gyro), std::vector<std::string> {"Preflight Fail: Gyro Sensor 0 missing"});
	EXPECT_TRUE(blocksAll());

	// Without a barometer required, none is looked for.
	setInt("SYS_HAS_BARO", 0);
	EXPECT_TRUE(run(baro).empty());
	EXPECT_TRUE(canArm());

	// Restores the shared publishers. The gyro has to come back as instance 0, the slot it gave
	// up, while gyro 1 still holds the other.
	sensors->baro.advertise();
	sensors->gyro[0]->advertise();
}

TEST_F(SensorChecksTest, MagnetometerConsistencyAndCount)
{
	static uORB::Publication<sensor_preflight_mag_s> preflight{ORB_ID(sensor_preflight_mag)};
	sensor_preflight_mag_s p{};
	p.timestamp = hrt_absolute_time();
	// The topic carries radians: 70.5 degrees is about 1.23 rad. The expected text converts back
	// and shows 70, without the fraction.
	p.mag_inconsistency_angle = 70.5f * static_cast<float>(M_PI) / 180.f;
	preflight.publish(p);
	MagnetometerChecks mag;
	EXPECT_EQ(run(mag), std::vector<std::string> {"Preflight Fail: Compasses 70° inconsistent"});
	EXPECT_TRUE(blocksAll());

	// Armed, or with a failing magnetometer, the consistency is not judged.
	status.arming_state = vs::ARMING_STATE_ARMED;
	EXPECT_TRUE(run(mag).empty());
	status.arming_state = vs::ARMING_STATE_STANDBY;
	setInt("CAL_MAG0_ID", 0);
	EXPECT_EQ(run(mag), std::vector<std::string> {"Preflight Fail: Compass 0 uncalibrated"});

	// A negative limit turns the consistency test off; then the count.
	setInt("CAL_MAG0_ID", static_cast<int32_t>(MAG_ID[0]));
	// The 70.5 degree record is still published, so without this the angle text would appear
	// instead of the count.
	setInt("COM_ARM_MAG_ANG", -1);
	setInt("SYS_HAS_MAG", 2);
	// Two magnetometers are published, but the second has no calibration id here, and the count
	// expected is 1.
	EXPECT_EQ(run(mag), std::vector<std::string> {"Preflight Fail: Found 1 compass (required: 2)"});
	setInt("CAL_MAG0_PRIO", 0);   // a disabled magnetometer does not count
	setInt("SYS_HAS_MAG", 1);
	EXPECT_EQ(run(mag), std::vector<std::string> {"Preflight Fail: Found 0 compass (required: 1)"});
	// With none required, a count of 0 is enough and the run is silent.
	setInt("SYS_HAS_MAG", 0);
	EXPECT_TRUE(run(mag).empty());

	// The publisher is static and its last record outlives the test; a zero angle keeps later
	// magnetometer runs from reporting an inconsistency.
	p.mag_inconsistency_angle = 0.f;
	preflight.publish(p);
}

TEST_F(SensorChecksTest, ImuInconsistencyWarnsThenBlocks)
{
	static uORB::Publication<sensors_status_imu_s> pub{ORB_ID(sensors_status_imu)};
	// The values sit on both sides of each level. They fit an accelerometer limit of 0.7, whose 80
	// % is 0.56 (0.55 passes, 0.57 warns, 0.71 blocks), and a gyro limit of 0.25, whose half is
	// 0.125 (0.12 passes, 0.13 warns, 0.26 blocks).
	const struct {
		const char *name;
		float accel, gyro;
		const char *text;
		bool blocks;
		uint32_t warning;
	} cases[] = {
		{"consistent", 0.55f, 0.12f, nullptr, false, 0},
		{"accel above 80 %", 0.57f, 0.f, "Preflight Fail: Accel 1 inconsistent - check cal", false, static_cast<uint32_t>(HC::accel)},
		{"accel above the limit", 0.71f, 0.f, "Preflight Fail: Accel 1 inconsistent - check cal", true, static_cast<uint32_t>(HC::accel)},
		{"gyro above half", 0.f, 0.13f, "Preflight Fail: Gyro 1 inconsistent - check cal", false, static_cast<uint32_t>(HC::gyro)},
		{"gyro above the limit", 0.f, 0.26f, "Preflight Fail: Gyro 1 inconsistent - check cal", true, static_cast<uint32_t>(HC::gyro)},
	};
	ImuConsistencyChecks check;

	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		sensors_status_imu_s s{};
		s.timestamp = hrt_absolute_time();
		// Ids are filled for two sensors; the third stays zero, which marks its slot as empty
		// whatever inconsistency it holds.
		s.accel_device_ids[0] = ACCEL_ID[0];
		s.accel_device_ids[1] = ACCEL_ID[1];
		s.gyro_device_ids[0] = GYRO_ID[0];
		s.gyro_device_ids[1] = GYRO_ID[1];
		s.accel_inconsistency_m_s_s[1] = c.accel;
		s.gyro_inconsistency_rad_s[1] = c.gyro;
		s.accel_inconsistency_m_s_s[2] = 5.f;   // no sensor: not judged
		s.gyro_inconsistency_rad_s[2] = 5.f;
		pub.publish(s);
		const std::vector<std::string> t = run(check);

		if (c.text == nullptr) {
			EXPECT_TRUE(t.empty());

		} else {
			EXPECT_EQ(t, std::vector<std::string> {c.text});
		}

		// Both are checked because a warning must leave every mode available, not merely some. The
		// warning bit is expected in the blocking cases too.
		EXPECT_EQ(blocksAll(), c.blocks);
		EXPECT_EQ(canArm(), !c.blocks);
		EXPECT_EQ(results().arming_checks.warning, c.warning);
	}

	// Armed, nothing is judged.
	status.arming_state = vs::ARMING_STATE_ARMED;
	EXPECT_TRUE(run(check).empty());
}

} // namespace
