// The attitude estimator on an in-process board on the simulated clock: the
// test publishes synthetic IMU, magnetometer, GPS and local-position data of
// a known motion and compares vehicle_attitude with the true attitude.

#include <emulation/clock.h>
#include <matrix/math.hpp>
#include <parameters/param.h>
#include <uORB/Publication.hpp>
#include <uORB/topics/sensor_combined.h>
#include <uORB/topics/sensor_gps.h>
#include <uORB/topics/vehicle_attitude.h>
#include <uORB/topics/vehicle_local_position.h>
#include <uORB/topics/vehicle_magnetometer.h>
#include <uORB/topics/vehicle_odometry.h>

#include <gtest/gtest.h>
#include <tav_test/module_board.h>
#include <tav_test/topic_bus.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

namespace
{

using matrix::Eulerf;
using matrix::Quatf;
using matrix::Vector3f;
using tav_test::ModuleBoard;

constexpr uint64_t STEP_US = 10000;   // 100 Hz
constexpr float DT = 0.01f;
constexpr float G = 9.80665f;
constexpr float DEG = 0.017453292f;

::testing::Environment *const g_env = ::testing::AddGlobalTestEnvironment(new ModuleBoard("attitude_estimator_q"));

void set_float(const char *name, float v) { ASSERT_EQ(param_set(param_find(name), &v), 0) << name; }
void set_int(const char *name, int32_t v) { ASSERT_EQ(param_set(param_find(name), &v), 0) << name; }

// Angle of the rotation between two attitudes (rad).
float angle_between(const Quatf &a, const Quatf &b)
{
	const Quatf d = a.inversed() * b;
	const float s = Vector3f(d(1), d(2), d(3)).length();
	return 2.f * atan2f(s, fabsf(d(0)));
}

// Tilt of an attitude: angle between its body z axis and down (rad).
float tilt(const Quatf &q)
{
	const float c = q.dcm_z()(2);
	return acosf(fminf(fmaxf(c, -1.f), 1.f));
}

class EstimatorTest : public ::testing::Test
{
protected:
	void SetUp() override
	{
		ModuleBoard::take_log();
		// A magnetometer-free set-up unless a test says otherwise.
		// Heading north without declination: the initial heading comes from
		// the last magnetometer record (read at start), here a horizontal
		// field along the body x axis.
		set_float("ATT_W_MAG", 0.f);
		set_int("ATT_MAG_DECL_A", 0);
		set_int("ATT_ACC_COMP", 0);
		vehicle_magnetometer_s m{};
		m.timestamp = hrt_absolute_time();
		m.magnetometer_ga[0] = 0.3f;
		mag_pub().publish(m);
	}

	void TearDown() override
	{
		ModuleBoard::run("attitude_estimator_q stop", 100000);
		param_reset_all();
		emu::clock_advance(1000);
	}

	void start()
	{
		const std::string out = ModuleBoard::run("attitude_estimator_q start");
		ASSERT_EQ(out.find("ERROR"), std::string::npos) << out;
		_att.records();
	}

	// Specific force at attitude q with the vehicle's own acceleration a (NED).
	static Vector3f specific_force(const Quatf &q, const Vector3f &a = Vector3f(0.f, 0.f, 0.f))
	{
		return q.rotateVectorInverse(a - Vector3f(0.f, 0.f, G));
	}

	// One 10 ms step: the IMU (and the magnetometer when `mag` is set).
	void step(const Vector3f &gyro, const Vector3f &accel, const Vector3f *mag = nullptr)
	{
		emu::clock_advance(STEP_US);

		if (mag != nullptr) {
			vehicle_magnetometer_s m{};
			m.timestamp = m.timestamp_sample = hrt_absolute_time();
			m.device_id = 1;
			mag->copyTo(m.magnetometer_ga);
			mag_pub().publish(m);
		}

		sensor_combined_s s{};
		s.timestamp = hrt_absolute_time();
		gyro.copyTo(s.gyro_rad);
		s.gyro_integral_dt = STEP_US;
		s.accelerometer_timestamp_relative = 0;
		accel.copyTo(s.accelerometer_m_s2);
		s.accelerometer_integral_dt = STEP_US;
		imu_pub().publish(s);
		emu::clock_settle();
	}

	// The latest published attitude.
	Quatf attitude()
	{
		for (const vehicle_attitude_s &a : _att.records()) {
			_last = Quatf(a.q);
			_count++;
		}

		return _last;
	}

	// Runs `seconds` at rest at attitude q with a constant gyro bias.
	void rest(const Quatf &q, float seconds, const Vector3f &gyro_bias = Vector3f(0.f, 0.f, 0.f))
	{
		for (int n = 0; n < static_cast<int>(seconds / DT + 0.5f); n++) {
			step(gyro_bias, specific_force(q));
		}
	}

	static uORB::Publication<sensor_combined_s> &imu_pub()
	{
		static uORB::Publication<sensor_combined_s> p{ORB_ID(sensor_combined)};
		return p;
	}

	static uORB::Publication<vehicle_magnetometer_s> &mag_pub()
	{
		static uORB::Publication<vehicle_magnetometer_s> p{ORB_ID(vehicle_magnetometer)};
		return p;
	}

	static uORB::Publication<sensor_gps_s> &gps_pub()
	{
		static uORB::Publication<sensor_gps_s> p{ORB_ID(vehicle_gps_position)};
		return p;
	}

	static uORB::Publication<vehicle_local_position_s> &lpos_pub()
	{
		static uORB::Publication<vehicle_local_position_s> p{ORB_ID(vehicle_local_position)};
		return p;
	}

	tav_test::TopicReader<vehicle_attitude_s> _att{ORB_ID(vehicle_attitude)};
	Quatf _last{};
	unsigned _count{0};
};

class LevelConvergence : public EstimatorTest, public ::testing::WithParamInterface<float> {};

TEST_P(LevelConvergence, TiltDecaysWithTheAccelerometerWeight)
{
	const float w = GetParam();
	set_float("ATT_W_ACC", w);
	set_float("ATT_W_GYRO_BIAS", 0.f);
	start();

	// The first sample says 0.1 rad of roll; from then on the vehicle is level.
	step(Vector3f(0.f, 0.f, 0.f), specific_force(Quatf(Eulerf(0.1f, 0.f, 0.f))));
	EXPECT_NEAR(tilt(attitude()), 0.1f, 1e-4f);

	// The correction is w * sin(error): after 1 / w the error is 1/e of the start.
	rest(Quatf(), 1.f / w);
	EXPECT_NEAR(tilt(attitude()), 0.1f * expf(-1.f), 0.1f * expf(-1.f) * 0.05f);

	rest(Quatf(), 4.f / w);
	EXPECT_LT(angle_between(attitude(), Quatf()), 0.1f * expf(-5.f) * 1.1f);
	EXPECT_GT(attitude()(0), 0.99999f) << "at rest level the estimate is the identity";
}

INSTANTIATE_TEST_SUITE_P(Weights, LevelConvergence, ::testing::Values(0.2f, 0.4f, 1.f));

TEST_F(EstimatorTest, LearnsAConstantGyroBias)
{
	const Vector3f bias(0.01f, -0.008f, 0.f);
	set_float("ATT_W_ACC", 0.2f);

	// Without learning, the bias holds a standing tilt of |bias| / ATT_W_ACC.
	set_float("ATT_W_GYRO_BIAS", 0.f);
	start();
	rest(Quatf(), 60.f, bias);
	EXPECT_NEAR(tilt(attitude()), asinf(bias.length() / 0.2f), 0.005f);
	ModuleBoard::run("attitude_estimator_q stop", 100000);

	set_float("ATT_W_GYRO_BIAS", 0.1f);
	start();
	rest(Quatf(), 90.f, bias);
	EXPECT_LT(tilt(attitude()), 0.002f);

	// The status shows the learned bias, which cancels the measured one.
	const std::string text = ModuleBoard::run("attitude_estimator_q status");
	const size_t at = text.find("gyro bias: [");
	ASSERT_NE(at, std::string::npos) << text;
	float b[3] {};
	ASSERT_EQ(sscanf(text.c_str() + at, "gyro bias: [%f %f %f]", &b[0], &b[1], &b[2]), 3) << text;
	EXPECT_NEAR(b[0], -bias(0), 0.0005f);
	EXPECT_NEAR(b[1], -bias(1), 0.0005f);
}

TEST_F(EstimatorTest, TheBiasStaysWithinItsLimit)
{
	set_float("ATT_W_ACC", 0.2f);
	set_float("ATT_BIAS_MAX", 0.02f);
	start();
	rest(Quatf(), 90.f, Vector3f(0.05f, 0.f, 0.f));

	// Only 0.02 of the 0.05 rad/s are learned: the rest holds a tilt.
	EXPECT_NEAR(tilt(attitude()), asinf(0.03f / 0.2f), 0.005f);
}

struct Place {
	const char *name;
	bool from_gps;
	float lat, lon;          // degrees
	float declination_deg;   // the model's declination there (or ATT_MAG_DECL)
};

class Heading : public EstimatorTest, public ::testing::WithParamInterface<Place> {};

TEST_P(Heading, YawRotationWithMagnetometerGivesTheTrueHeading)
{
	const Place &p = GetParam();
	const float decl = p.declination_deg * DEG;
	set_float("ATT_W_MAG", 0.1f);
	set_float("ATT_W_GYRO_BIAS", 0.f);

	if (p.from_gps) {
		set_int("ATT_MAG_DECL_A", 1);

	} else {
		set_int("ATT_MAG_DECL_A", 0);
		set_float("ATT_MAG_DECL", p.declination_deg);
	}

	start();

	if (p.from_gps) {
		sensor_gps_s gps{};
		gps.timestamp = hrt_absolute_time();
		gps.lat = static_cast<int32_t>(lroundf(p.lat * 1e7f));
		gps.lon = static_cast<int32_t>(lroundf(p.lon * 1e7f));
		gps.eph = 1.f;
		gps.fix_type = 3;
		gps_pub().publish(gps);
	}

	// The field points to magnetic north (declination east of true north), 60 deg down.
	const float incl = 60.f * DEG;
	const Vector3f field = Vector3f(cosf(decl) * cosf(incl), sinf(decl) * cosf(incl), sinf(incl)) * 0.5f;

	float yaw = 0.3f;
	const auto mag_at = [&](float psi) { return Quatf(Eulerf(0.f, 0.f, psi)).rotateVectorInverse(field); };

	Vector3f mag = mag_at(yaw);
	step(Vector3f(0.f, 0.f, 0.f), specific_force(Quatf()), &mag);
	EXPECT_NEAR(Eulerf(attitude()).psi(), yaw, 0.002f) << "initial heading";

	// A turn at 0.5 rad/s for 3 s, then 10 s at rest.
	for (int n = 0; n < 300; n++) {
		yaw += 0.5f * DT;
		mag = mag_at(yaw);
		step(Vector3f(0.f, 0.f, 0.5f), specific_force(Quatf()), &mag);
	}

	EXPECT_NEAR(matrix::wrap_pi(Eulerf(attitude()).psi() - yaw), 0.f, 0.01f) << "after the turn";

	for (int n = 0; n < 1000; n++) {
		step(Vector3f(0.f, 0.f, 0.f), specific_force(Quatf()), &mag);
	}

	EXPECT_NEAR(matrix::wrap_pi(Eulerf(attitude()).psi() - yaw), 0.f, 0.003f) << "at rest";
	EXPECT_LT(tilt(attitude()), 1e-3f);
}

// Declinations of the magnetic model (2025.0) at points of its 10 degree
// grid, worked out from the model's coefficients, not from the firmware's table.
INSTANTIATE_TEST_SUITE_P(Places, Heading, ::testing::Values(
		Place{"manual", false, 0.f, 0.f, 10.f},
		Place{"lat40_lon_minus100", true, 40.f, -100.f, 4.788141742739007f},
		Place{"lat_minus30_lon20", true, -30.f, 20.f, -22.701080279762568f},
		Place{"lat60_lon150", true, 60.f, 150.f, -12.080337461379523f}),
[](const ::testing::TestParamInfo<Place> &info) { return std::string(info.param.name); });

struct Compensation {
	const char *name;
	bool acc_comp;
	bool local_position;
	float accel_north;     // m/s^2, the vehicle's own acceleration while level
	float max_tilt;        // rad, after 10 s
	float min_tilt;
};

class AccelCompensation : public EstimatorTest, public ::testing::WithParamInterface<Compensation> {};

TEST_P(AccelCompensation, OwnAccelerationIsTakenOutOrTheDataSkipped)
{
	const Compensation &c = GetParam();
	set_float("ATT_W_ACC", 0.2f);
	set_float("ATT_W_GYRO_BIAS", 0.f);
	set_int("ATT_ACC_COMP", c.acc_comp ? 1 : 0);
	start();
	rest(Quatf(), 0.1f);

	const Vector3f a(c.accel_north, 0.f, 0.f);
	float vx = 0.f;

	for (int n = 0; n < 1000; n++) {
		emu::clock_advance(STEP_US);
		vx += c.accel_north * DT;

		if (c.local_position) {
			vehicle_local_position_s lpos{};
			lpos.timestamp = lpos.timestamp_sample = hrt_absolute_time();
			lpos.v_xy_valid = lpos.v_z_valid = true;
			lpos.vx = vx;
			lpos.eph = 1.f;
			lpos_pub().publish(lpos);
		}

		// The IMU sample of the same instant.
		sensor_combined_s s{};
		s.timestamp = hrt_absolute_time();
		s.gyro_integral_dt = STEP_US;
		s.accelerometer_timestamp_relative = 0;
		specific_force(Quatf(), a).copyTo(s.accelerometer_m_s2);
		s.accelerometer_integral_dt = STEP_US;
		imu_pub().publish(s);
		emu::clock_settle();
	}

	const float t = tilt(attitude());
	EXPECT_LE(t, c.max_tilt);
	EXPECT_GE(t, c.min_tilt);
}

// 2 m/s^2 north looks like 0.2 rad of pitch to an uncompensated filter;
// 5 m/s^2 brings the measured force to 1.12 g, outside the band fused
// without compensation.
INSTANTIATE_TEST_SUITE_P(Cases, AccelCompensation, ::testing::Values(
		Compensation{"compensated", true, true, 2.f, 0.005f, 0.f},
		Compensation{"compensation_off_near_1g", false, true, 2.f, 0.2f, 0.15f},
		Compensation{"compensation_without_position", true, false, 2.f, 0.2f, 0.15f},
		Compensation{"compensation_off_beyond_1g_ignored", false, true, 5.f, 0.001f, 0.f}),
[](const ::testing::TestParamInfo<Compensation> &info) { return std::string(info.param.name); });

struct ExternalHeading {
	const char *name;
	int32_t mode;             // ATT_EXT_HDG_M
	bool mocap;               // published on the motion-capture topic, else visual odometry
	uint64_t age_us;          // age of the odometry's sample
	float variance;           // orientation variance (rad^2)
	bool followed;
};

class ExternalHeadingTest : public EstimatorTest, public ::testing::WithParamInterface<ExternalHeading> {};

TEST_P(ExternalHeadingTest, HeadingFollowsAFreshTrustedSource)
{
	const ExternalHeading &c = GetParam();
	set_int("ATT_EXT_HDG_M", c.mode);
	set_float("ATT_W_GYRO_BIAS", 0.f);
	start();
	rest(Quatf(), 0.1f);
	ASSERT_NEAR(Eulerf(attitude()).psi(), 0.f, 1e-4f);

	static uORB::Publication<vehicle_odometry_s> vision{ORB_ID(vehicle_visual_odometry)};
	static uORB::Publication<vehicle_odometry_s> mocap{ORB_ID(vehicle_mocap_odometry)};
	const float yaw = 0.5f;

	// 60 s: six time constants of ATT_W_EXT_HDG (0.1).
	for (int n = 0; n < 6000; n++) {
		vehicle_odometry_s odom{};
		odom.timestamp = hrt_absolute_time();
		odom.timestamp_sample = odom.timestamp + STEP_US - c.age_us;
		Quatf(Eulerf(0.f, 0.f, yaw)).copyTo(odom.q);
		odom.orientation_variance[0] = odom.orientation_variance[1] = odom.orientation_variance[2] = c.variance;
		(c.mocap ? mocap : vision).publish(odom);
		step(Vector3f(0.f, 0.f, 0.f), specific_force(Quatf()));
	}

	EXPECT_NEAR(Eulerf(attitude()).psi(), c.followed ? yaw : 0.f, 0.005f);
	EXPECT_LT(tilt(attitude()), 1e-3f);
}

INSTANTIATE_TEST_SUITE_P(Sources, ExternalHeadingTest, ::testing::Values(
		ExternalHeading{"vision", 1, false, 0, 0.01f, true},
		ExternalHeading{"motion_capture", 2, true, 0, 0.01f, true},
		ExternalHeading{"other_source_ignored", 2, false, 0, 0.01f, false},
		ExternalHeading{"older_than_half_a_second", 1, false, 600000, 0.01f, false},
		ExternalHeading{"deviation_beyond_100_rad", 1, false, 0, 1e5f, false}),
[](const ::testing::TestParamInfo<ExternalHeading> &info) { return std::string(info.param.name); });

TEST_F(EstimatorTest, NothingIsPublishedBeforeTheFirstSample)
{
	start();
	emu::clock_advance(100000);
	attitude();
	EXPECT_EQ(_count, 0u);
	for (int n = 0; n < 5; n++) {
		step(Vector3f(0.f, 0.f, 0.f), specific_force(Quatf()));
		attitude();
	}

	EXPECT_EQ(_count, 5u) << "one record per IMU sample";
}

} // namespace
