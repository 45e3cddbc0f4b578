// One IMU's integration on an in-process board, on the simulated clock: the
// test publishes sensor_accel and sensor_gyro as a driver would and reads
// vehicle_imu and vehicle_imu_status from the message bus.

#include "coning_reference.h"

#include <vehicle_imu/VehicleIMU.hpp>

#include <emulation/clock.h>
#include <drivers/drv_hrt.h>
#include <parameters/param.h>
#include <perf/perf_counter.h>
#include <uORB/Publication.hpp>
#include <uORB/PublicationMulti.hpp>
#include <uORB/Subscription.hpp>
#include <uORB/topics/estimator_sensor_bias.h>
#include <uORB/topics/event.h>
#include <uORB/topics/mavlink_log.h>
#include <uORB/topics/vehicle_control_mode.h>
#include <uORB/uORB.h>

#include <gtest/gtest.h>
#include <tav_test/bare_board.h>
#include <tav_test/perf_events.h>
#include <tav_test/signal.h>
#include <tav_test/stdout_capture.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace
{

using matrix::Vector3f;

constexpr uint32_t ACCEL_ID = 0x00260012;
constexpr uint32_t GYRO_ID = 0x00260012;

// The sensors' topics, instance 0 for the whole program (their queues are
// longer than one record, so they stay advertised and a new publisher would
// take another instance).
struct SensorTopics {
	uORB::PublicationMulti<sensor_accel_s> accel{ORB_ID(sensor_accel)};
	uORB::PublicationMulti<sensor_gyro_s> gyro{ORB_ID(sensor_gyro)};
};

SensorTopics *g_topics = nullptr;

::testing::Environment *const g_board =
	::testing::AddGlobalTestEnvironment(new tav_test::BareBoard("vehicle_imu", true));

class SensorTopicsEnvironment : public ::testing::Environment
{
public:
	void SetUp() override
	{
		g_topics = new SensorTopics();
		ASSERT_TRUE(g_topics->accel.advertise());
		ASSERT_TRUE(g_topics->gyro.advertise());
		ASSERT_EQ(g_topics->accel.get_instance(), 0);
		ASSERT_EQ(g_topics->gyro.get_instance(), 0);
	}

	void TearDown() override { delete g_topics; }
};

::testing::Environment *const g_topics_env = ::testing::AddGlobalTestEnvironment(new SensorTopicsEnvironment());

// Every record of one topic instance since the last call.
template<typename T>
class Reader
{
public:
	explicit Reader(const orb_metadata *meta, uint8_t instance = 0) : _sub(meta, instance)
	{
		T r;

		while (_sub.update(&r)) {}
	}

	void poll(std::vector<T> &out)
	{
		T r;

		while (_sub.update(&r)) {
			out.push_back(r);
		}
	}

private:
	uORB::Subscription _sub;
};


void set_param(const char *name, int32_t value)
{
	ASSERT_EQ(param_set_no_notification(param_find(name), &value), 0) << name;
}

void set_param(const char *name, float value)
{
	ASSERT_EQ(param_set_no_notification(param_find(name), &value), 0) << name;
}

float param_float(const char *name)
{
	float v = NAN;
	param_get(param_find(name), &v);
	return v;
}

// What the sensors send: constant values unless a test changes them.
struct Motion {
	Vector3f rate{0.1f, -0.2f, 0.3f};        // rad/s
	std::function<Vector3f(hrt_abstime)> rate_at;   // instead of `rate` when set
	Vector3f accel{0.5f, -0.25f, -9.8f};     // m/s^2
	uint8_t samples{1};                      // chip samples per message
	float temperature{35.f};
};

class VehicleImuTest : public ::testing::Test
{
protected:
	void TearDown() override
	{
		_imu.reset();
		param_reset_all();
	}

	// Publishes the first messages of a stream, then creates the IMU (which
	// reads those first) and starts it, as the sensors module does once the
	// drivers run.
	void start(uint32_t gyro_interval_us, uint32_t accel_interval_us)
	{
		_gyro_interval_us = gyro_interval_us;
		_accel_interval_us = accel_interval_us;
		const hrt_abstime now = hrt_absolute_time();
		publish_accel(now);
		publish_gyro(now);
		_next_accel = now + accel_interval_us;
		_next_gyro = now + gyro_interval_us;

		_imu = std::make_unique<sensors::VehicleIMU>(0, 0, 0, tav::wq_configurations::INS0);
		_imu_reader = std::make_unique<Reader<vehicle_imu_s>>(ORB_ID(vehicle_imu));
		_status_reader = std::make_unique<Reader<vehicle_imu_status_s>>(ORB_ID(vehicle_imu_status));
		ASSERT_TRUE(_imu->Start());
		emu::clock_settle();
	}

	// Sensor messages in time order up to `duration_us` from now (an
	// accelerometer message before a gyroscope message of the same time, as
	// the gyroscope's wakes the IMU), collecting what the IMU publishes.
	void stream(uint64_t duration_us)
	{
		const hrt_abstime end = hrt_absolute_time() + duration_us;

		while (true) {
			const hrt_abstime t = std::min(_next_accel, _next_gyro);

			if (t > end) {
				break;
			}

			emu::clock_run_until(t);
			collect();

			if (_next_accel == t) {
				publish_accel(t);
				_next_accel += _accel_interval_us;
			}

			if (_next_gyro == t) {
				publish_gyro(t);
				_next_gyro += _gyro_interval_us;
			}
		}

		emu::clock_run_until(end);
		collect();
	}

	// The next `count` messages of each sensor at once, published now (a
	// driver catching up): the clock must have passed their sample times.
	// Returns the last sample time.
	hrt_abstime last_gyro_sample() const { return _next_gyro - _gyro_interval_us; }

	hrt_abstime burst(int count)
	{
		hrt_abstime last = 0;
		const hrt_abstime now = hrt_absolute_time();

		for (int i = 0; i < count; i++) {
			publish_accel(_next_accel, now);
			publish_gyro(_next_gyro, now);
			last = _next_gyro;
			_next_accel += _accel_interval_us;
			_next_gyro += _gyro_interval_us;
		}

		return last;
	}

	void collect()
	{
		_imu_reader->poll(imu);
		_status_reader->poll(status);
	}

	void publish_accel(hrt_abstime t, hrt_abstime published = 0)
	{
		sensor_accel_s a{};
		a.timestamp = (published != 0) ? published : t;
		a.timestamp_sample = t;
		a.device_id = ACCEL_ID;
		a.x = motion.accel(0);
		a.y = motion.accel(1);
		a.z = motion.accel(2);
		a.temperature = motion.temperature;
		a.samples = motion.samples;
		memcpy(a.clip_counter, accel_clip, sizeof(a.clip_counter));
		memset(accel_clip, 0, sizeof(accel_clip));
		g_topics->accel.publish(a);
	}

	void publish_gyro(hrt_abstime t, hrt_abstime published = 0)
	{
		sensor_gyro_s g{};
		g.timestamp = ((published != 0) ? published : t) + gyro_publish_shift;
		g.timestamp_sample = t + gyro_sample_shift;
		gyro_publish_shift = gyro_sample_shift = 0;
		g.device_id = GYRO_ID;
		const Vector3f rate = motion.rate_at ? motion.rate_at(t) : motion.rate;
		g.x = rate(0);
		g.y = rate(1);
		g.z = rate(2);
		gyro_sent.push_back({t, rate});
		g.temperature = motion.temperature + 1.f;
		g.samples = motion.samples;
		memcpy(g.clip_counter, gyro_clip, sizeof(g.clip_counter));
		memset(gyro_clip, 0, sizeof(gyro_clip));
		g_topics->gyro.publish(g);
	}

	Motion motion;
	uint8_t accel_clip[3] {};   // clip counts of the next message
	uint8_t gyro_clip[3] {};
	int64_t gyro_sample_shift{0};    // of the next message only
	int64_t gyro_publish_shift{0};
	std::vector<vehicle_imu_s> imu;
	std::vector<vehicle_imu_status_s> status;
	struct GyroSample {
		hrt_abstime t;
		Vector3f rate;
	};
	std::vector<GyroSample> gyro_sent;
	std::unique_ptr<sensors::VehicleIMU> _imu;

private:
	std::unique_ptr<Reader<vehicle_imu_s>> _imu_reader;
	std::unique_ptr<Reader<vehicle_imu_status_s>> _status_reader;
	uint32_t _gyro_interval_us{0};
	uint32_t _accel_interval_us{0};
	hrt_abstime _next_accel{0};
	hrt_abstime _next_gyro{0};
};

TEST_F(VehicleImuTest, IntegrationIsConfiguredFromTheMeasuredIntervals)
{
	const struct {
		int32_t integ_rate;
		uint32_t gyro_interval_us, accel_interval_us;
		uint16_t delta_angle_dt, delta_velocity_dt;
		uint32_t wake_every;
		uint32_t backup_runs;   // extra runs per second from the backup schedule
	} cases[] = {
		// 400 Hz messages: 2 per output interval, woken every 2.
		{200, 2500, 2500, 5000, 5000, 2, 0},
		// 8 kHz gyroscope: 40 per interval, woken every 5 (40 -> 20 -> 10 -> 5).
		{200, 125, 1000, 5000, 5000, 5, 0},
		// 1 kHz: 5 per interval, woken every 5.
		{200, 1000, 1000, 5000, 5000, 5, 0},
		// A rate outside 50..1000 Hz is limited: 1 ms intervals of 8 messages.
		{2000, 125, 125, 1000, 1000, 8, 0},
		// 100 Hz output: 10 ms of 4 kHz, 40 per interval; accel at 500 Hz.
		{100, 250, 2000, 10000, 10000, 5, 0},
	};

	for (const auto &c : cases) {
		SCOPED_TRACE(testing::Message() << "IMU_INTEG_RATE " << c.integ_rate << ", gyro " << c.gyro_interval_us << " us");
		set_param("IMU_INTEG_RATE", c.integ_rate);
		imu.clear();
		status.clear();
		start(c.gyro_interval_us, c.accel_interval_us);
		stream(200000);   // configured after a few intervals

		int32_t stored = 0;
		param_get(param_find("IMU_INTEG_RATE"), &stored);
		EXPECT_EQ(stored, std::min(std::max(c.integ_rate, 50), 1000));

		// From here on: one record per output interval, the item woken every
		// `wake_every` gyroscope messages.
		imu.clear();
		static_cast<tav::WorkItem &>(*_imu).print_run_status();   // a new statistics window
		stream(1000000);
		const uint32_t output_interval = c.delta_angle_dt;
		ASSERT_NEAR(imu.size(), 1000000 / output_interval, 1u);
		const float runs_per_s = _imu->average_rate();
		EXPECT_NEAR(runs_per_s, 1e6f / (c.gyro_interval_us * c.wake_every) + c.backup_runs, 2.f);

		for (const auto &r : imu) {
			EXPECT_EQ(r.delta_angle_dt, c.delta_angle_dt);
			EXPECT_EQ(r.delta_velocity_dt, c.delta_velocity_dt);
			EXPECT_EQ(r.timestamp, r.timestamp_sample);
			EXPECT_EQ(r.accel_device_id, ACCEL_ID);
			EXPECT_EQ(r.gyro_device_id, GYRO_ID);

			// A constant rate and acceleration give exact deltas.
			for (int a = 0; a < 3; a++) {
				EXPECT_NEAR(r.delta_angle[a], motion.rate(a) * r.delta_angle_dt * 1e-6f, 1e-6f);
				EXPECT_NEAR(r.delta_velocity[a], motion.accel(a) * r.delta_velocity_dt * 1e-6f, 1e-5f);
			}

			EXPECT_EQ(r.delta_angle_clipping, 0);
			EXPECT_EQ(r.delta_velocity_clipping, 0);
		}

		_imu.reset();
		param_reset_all();
	}
}

TEST_F(VehicleImuTest, StatusCarriesRatesMeansAndTemperatures)
{
	motion.samples = 8;   // 8 chip samples per message
	start(1000, 2500);
	stream(1000000);

	ASSERT_GE(status.size(), 9u);
	// About every 100 ms.
	const auto &s = status.back();
	EXPECT_NEAR(s.timestamp - status[status.size() - 2].timestamp, 100000, 5000);
	EXPECT_EQ(s.accel_device_id, ACCEL_ID);
	EXPECT_EQ(s.gyro_device_id, GYRO_ID);
	EXPECT_NEAR(s.gyro_rate_hz, 1000.f, 0.1f);
	EXPECT_NEAR(s.accel_rate_hz, 400.f, 0.1f);
	EXPECT_NEAR(s.gyro_raw_rate_hz, 8000.f, 1.f);
	EXPECT_NEAR(s.accel_raw_rate_hz, 3200.f, 1.f);
	EXPECT_FLOAT_EQ(s.temperature_accel, 35.f);
	EXPECT_FLOAT_EQ(s.temperature_gyro, 36.f);

	for (int a = 0; a < 3; a++) {
		EXPECT_NEAR(s.mean_gyro[a], motion.rate(a), 1e-6f);
		EXPECT_NEAR(s.mean_accel[a], motion.accel(a), 1e-5f);
		EXPECT_NEAR(s.var_gyro[a], 0.f, 1e-9f);
		EXPECT_EQ(s.accel_clipping[a], 0u);
		EXPECT_EQ(s.gyro_clipping[a], 0u);
	}

	// Constant values: the vibration metrics (which start from a zero
	// previous value) decay by 0.99 per output record, 20 records between
	// two status records; no coning.
	const auto &before = status[status.size() - 2];
	ASSERT_GT(before.gyro_vibration_metric, 0.f);
	ASSERT_GT(before.accel_vibration_metric, 0.f);
	EXPECT_NEAR(s.gyro_vibration_metric / before.gyro_vibration_metric, std::pow(0.99f, 20.f), 1e-3f);
	EXPECT_NEAR(s.accel_vibration_metric / before.accel_vibration_metric, std::pow(0.99f, 20.f), 1e-3f);
	EXPECT_NEAR(s.delta_angle_coning_metric, 0.f, 1e-9f);
}

TEST_F(VehicleImuTest, ClippingIsCarriedIntoTheRecords)
{
	const struct {
		bool gyro;
		int axis;
		uint8_t bit;
	} cases[] = {
		{true, 0, vehicle_imu_s::CLIPPING_X},
		{true, 2, vehicle_imu_s::CLIPPING_Z},
		{false, 1, vehicle_imu_s::CLIPPING_Y},
		{false, 0, vehicle_imu_s::CLIPPING_X},
	};

	for (const auto &c : cases) {
		SCOPED_TRACE(testing::Message() << (c.gyro ? "gyro" : "accel") << " axis " << c.axis);
		imu.clear();
		status.clear();
		start(1000, 1000);
		stream(100000);
		imu.clear();
		status.clear();

		// Three clipped samples in one message.
		(c.gyro ? gyro_clip : accel_clip)[c.axis] = 3;
		stream(20000);

		ASSERT_GE(imu.size(), 3u);
		// Only the record whose interval held the message has the bit.
		size_t with_bit = 0;

		for (const auto &r : imu) {
			const uint8_t mask = c.gyro ? r.delta_angle_clipping : r.delta_velocity_clipping;
			const uint8_t other = c.gyro ? r.delta_velocity_clipping : r.delta_angle_clipping;
			EXPECT_TRUE(mask == 0 || mask == c.bit) << int(mask);
			EXPECT_EQ(other, 0);
			with_bit += (mask != 0) ? 1 : 0;
		}

		EXPECT_EQ(with_bit, 1u);

		// The status is published at once with the cumulative counts.
		ASSERT_FALSE(status.empty());
		const auto &s = status.back();

		for (int a = 0; a < 3; a++) {
			const uint32_t expected = (a == c.axis) ? 3u : 0u;
			EXPECT_EQ((c.gyro ? s.gyro_clipping : s.accel_clipping)[a], expected) << a;
			EXPECT_EQ((c.gyro ? s.accel_clipping : s.gyro_clipping)[a], 0u) << a;
		}

		_imu.reset();
	}
}

TEST_F(VehicleImuTest, ContinuousClippingWarnsTheOperator)
{
	Reader<mavlink_log_s> log(ORB_ID(mavlink_log));
	Reader<event_s> events(ORB_ID(event));
	start(1000, 1000);
	stream(3100000);   // the first notice only after 3 s of sample time

	// 255 per axis and message: more than 1000 within a few messages.
	for (int i = 0; i < 6; i++) {
		gyro_clip[0] = gyro_clip[1] = gyro_clip[2] = 255;
		stream(1000);
	}

	std::vector<mavlink_log_s> texts;
	log.poll(texts);
	ASSERT_EQ(texts.size(), 1u);
	EXPECT_STREQ(texts[0].text, "Gyro 0 clipping, not safe to fly!\t");
	EXPECT_EQ(texts[0].severity, 2);

	std::vector<event_s> sent;
	events.poll(sent);
	ASSERT_EQ(sent.size(), 1u);
	EXPECT_EQ(sent[0].id, 21712140u);
	EXPECT_EQ(sent[0].log_levels, 34);
	EXPECT_EQ(sent[0].arguments[0], 0);

	// No second notice within 3 s.
	for (int i = 0; i < 6; i++) {
		gyro_clip[0] = gyro_clip[1] = gyro_clip[2] = 255;
		stream(1000);
	}

	texts.clear();
	log.poll(texts);
	EXPECT_TRUE(texts.empty());
}

// Holds a work queue's thread until released, so messages pile up unread.
class QueueBlocker : public tav::WorkItem
{
public:
	explicit QueueBlocker(const tav::wq_config_t &config) : WorkItem("blocker", config) {}
	~QueueBlocker() override { Deinit(); }

	tav_test::Signal entered;
	tav_test::Signal release;

private:
	void Run() override
	{
		entered.post();
		release.wait();
	}
};

TEST_F(VehicleImuTest, DataGapConsumesWhatIsPendingAndGoesOn)
{
	start(1000, 1000);
	stream(200000);
	const uint64_t gyro_gaps = tav_test::perf_events("vehicle_imu: gyro data gap");
	const uint64_t accel_gaps = tav_test::perf_events("vehicle_imu: accel data gap");

	// 12 ms without messages, then 12 messages of each sensor at once while
	// the queue is held: the 8-deep topic queues lose the oldest 4.
	emu::clock_advance(12000);
	collect();
	QueueBlocker blocker(tav::wq_configurations::INS0);
	blocker.ScheduleNow();
	ASSERT_TRUE(blocker.entered.wait());
	const hrt_abstime last = burst(12);

	imu.clear();
	blocker.release.post();
	emu::clock_settle();
	collect();

	EXPECT_EQ(tav_test::perf_events("vehicle_imu: gyro data gap"), gyro_gaps + 1);
	EXPECT_EQ(tav_test::perf_events("vehicle_imu: accel data gap"), accel_gaps + 1);

	// Everything pending went into one record, ending at the newest sample,
	// and the deltas still match the constant rate over their own interval.
	ASSERT_EQ(imu.size(), 1u);
	EXPECT_EQ(imu[0].timestamp_sample, last);
	EXPECT_GT(imu[0].delta_angle_dt, 5000);

	for (int a = 0; a < 3; a++) {
		EXPECT_NEAR(imu[0].delta_angle[a], motion.rate(a) * imu[0].delta_angle_dt * 1e-6f, 1e-6f);
		EXPECT_NEAR(imu[0].delta_velocity[a], motion.accel(a) * imu[0].delta_velocity_dt * 1e-6f, 1e-5f);
	}

	// The stream goes on as before.
	imu.clear();
	stream(100000);
	EXPECT_NEAR(imu.size(), 20u, 1u);
	EXPECT_EQ(tav_test::perf_events("vehicle_imu: gyro data gap"), gyro_gaps + 1);
}

TEST_F(VehicleImuTest, ConingMotionIsCorrectedOnce)
{
	// The body's axis sweeps a cone at 10 Hz; gyroscope at 8 kHz.
	const double omega = 2. * M_PI * 10.;
	const double theta = 0.2;
	motion.rate_at = [&](hrt_abstime t) {
		const auto w = tav_test::coning_rate(t * 1e-6, omega, theta);
		return Vector3f(float(w[0]), float(w[1]), float(w[2]));
	};
	start(125, 1000);
	stream(300000);
	ASSERT_GE(imu.size(), 40u);

	double correction = 0.;

	for (size_t i = imu.size() - 20; i < imu.size(); i++) {
		const vehicle_imu_s &r = imu[i];
		ASSERT_EQ(r.delta_angle_dt, 5000);

		// The gyroscope samples of the record's interval, both ends included.
		std::vector<std::array<double, 3>> rates;

		for (const auto &g : gyro_sent) {
			if (g.t + r.delta_angle_dt >= r.timestamp_sample && g.t <= r.timestamp_sample) {
				rates.push_back({g.rate(0), g.rate(1), g.rate(2)});
			}
		}

		ASSERT_EQ(rates.size(), 41u);
		const auto truth = tav_test::reference_rotation(rates, 125e-6);
		double plain_error = 0.;
		double error = 0.;

		for (int a = 0; a < 3; a++) {
			double plain = 0.;

			for (size_t k = 1; k < rates.size(); k++) {
				plain += (rates[k - 1][a] + rates[k][a]) / 2. * 125e-6;
			}

			plain_error += (truth[a] - plain) * (truth[a] - plain);
			error += (r.delta_angle[a] - truth[a]) * (r.delta_angle[a] - truth[a]);
		}

		correction = std::sqrt(plain_error);
		ASSERT_GT(correction, 5e-5);
		EXPECT_LT(std::sqrt(error), 0.02 * correction) << "record " << i;
	}

	// The metric is the mean size of the corrections, steady for this motion.
	ASSERT_FALSE(status.empty());
	EXPECT_NEAR(status.back().delta_angle_coning_metric, correction, 0.05 * correction);
}

TEST_F(VehicleImuTest, LearnedOffsetsAreSavedOnDisarmUnlessTheCalibrationChanged)
{
	const struct {
		const char *name;
		bool autocal;
		bool recalibrated;
	} cases[] = {
		{"calibration unchanged", true, false},
		{"recalibrated while armed", true, true},
		{"in-flight calibration off", false, false},
	};

	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		const bool recalibrated = c.recalibrated;
		set_param("SENS_IMU_AUTOCAL", static_cast<int32_t>(c.autocal));
		set_param("CAL_ACC0_ID", static_cast<int32_t>(ACCEL_ID));
		set_param("CAL_GYRO0_ID", static_cast<int32_t>(GYRO_ID));
		set_param("CAL_GYRO0_XOFF", 0.01f);

		uORB::Publication<vehicle_control_mode_s> control_mode{ORB_ID(vehicle_control_mode)};
		uORB::PublicationMulti<estimator_sensor_bias_s> bias_pub[2] {uORB::PublicationMulti<estimator_sensor_bias_s>{ORB_ID(estimator_sensor_bias)},
								      uORB::PublicationMulti<estimator_sensor_bias_s>{ORB_ID(estimator_sensor_bias)}};
		vehicle_control_mode_s mode{};
		mode.flag_armed = true;
		mode.timestamp = hrt_absolute_time();
		control_mode.publish(mode);

		start(1000, 1000);
		stream(200000);
		ASSERT_FALSE(imu.empty());
		const uint8_t gyro_count = imu.back().gyro_calibration_count;
		const uint8_t accel_count = imu.back().accel_calibration_count;

		// Two estimators report stable biases (body frame; the sensors are
		// internal and not rotated), the second with three times the variance.
		const float gyro_bias[2][3] = {{0.02f, -0.01f, 0.004f}, {0.06f, 0.03f, 0.f}};
		const float accel_bias[2][3] = {{0.1f, 0.2f, -0.1f}, {0.3f, 0.2f, 0.1f}};

		for (int i = 0; i < 2; i++) {
			estimator_sensor_bias_s b{};
			b.timestamp = hrt_absolute_time();
			b.gyro_device_id = GYRO_ID;
			b.accel_device_id = ACCEL_ID;
			b.gyro_bias_valid = b.gyro_bias_stable = true;
			b.accel_bias_valid = b.accel_bias_stable = true;

			for (int a = 0; a < 3; a++) {
				b.gyro_bias[a] = gyro_bias[i][a];
				b.accel_bias[a] = accel_bias[i][a];
				b.gyro_bias_variance[a] = b.accel_bias_variance[a] = (i == 0) ? 1e-4f : 3e-4f;
			}

			ASSERT_TRUE(bias_pub[i].publish(b));
		}

		stream(1100000);   // collected within a second

		if (recalibrated) {
			// A new calibration from the commander, seen within a second.
			const float gyro_x = 0.05f;
			const float accel_x = 0.5f;
			ASSERT_EQ(param_set(param_find("CAL_GYRO0_XOFF"), &gyro_x), 0);
			ASSERT_EQ(param_set(param_find("CAL_ACC0_XOFF"), &accel_x), 0);
			stream(1100000);
			EXPECT_EQ(imu.back().gyro_calibration_count, gyro_count + 1);
			EXPECT_EQ(imu.back().accel_calibration_count, accel_count + 1);
		}

		mode.flag_armed = false;
		mode.timestamp = hrt_absolute_time();
		control_mode.publish(mode);
		stream(100000);

		if (!c.autocal || recalibrated) {
			// What the commander stored, or what was there.
			EXPECT_FLOAT_EQ(param_float("CAL_GYRO0_XOFF"), recalibrated ? 0.05f : 0.01f);
			EXPECT_FLOAT_EQ(param_float("CAL_GYRO0_YOFF"), 0.f);
			EXPECT_FLOAT_EQ(param_float("CAL_ACC0_XOFF"), recalibrated ? 0.5f : 0.f);
			EXPECT_FLOAT_EQ(param_float("CAL_ACC0_YOFF"), 0.f);

		} else {
			// Weighted by the inverse variances: 3/4 of the first, 1/4 of the second.
			const char *gyro_names[3] = {"CAL_GYRO0_XOFF", "CAL_GYRO0_YOFF", "CAL_GYRO0_ZOFF"};
			const char *accel_names[3] = {"CAL_ACC0_XOFF", "CAL_ACC0_YOFF", "CAL_ACC0_ZOFF"};
			const float gyro_offset[3] = {0.01f, 0.f, 0.f};

			for (int a = 0; a < 3; a++) {
				EXPECT_NEAR(param_float(gyro_names[a]),
					    gyro_offset[a] + 0.75f * gyro_bias[0][a] + 0.25f * gyro_bias[1][a], 1e-6f) << a;
				EXPECT_NEAR(param_float(accel_names[a]), 0.75f * accel_bias[0][a] + 0.25f * accel_bias[1][a], 1e-6f) << a;
			}
		}

		_imu.reset();
		param_reset_all();
	}
}

TEST_F(VehicleImuTest, DisabledSensorStopsThePublicationUntilEnabledAgain)
{
	set_param("CAL_GYRO0_ID", static_cast<int32_t>(GYRO_ID));
	start(1000, 1000);
	stream(200000);
	ASSERT_FALSE(imu.empty());

	const int32_t off = 0;
	ASSERT_EQ(param_set(param_find("CAL_GYRO0_PRIO"), &off), 0);
	stream(1100000);   // seen within a second
	imu.clear();
	stream(1000000);
	EXPECT_TRUE(imu.empty());

	const int32_t on = 50;
	ASSERT_EQ(param_set(param_find("CAL_GYRO0_PRIO"), &on), 0);
	stream(1100000);
	imu.clear();
	stream(1000000);
	EXPECT_NEAR(imu.size(), 200u, 1u);
}

TEST_F(VehicleImuTest, TimestampErrorsAreLoggedAndTheStreamGoesOn)
{
	// The next gyroscope message's sample and publication times shifted, and
	// the log line naming the two times (from the newest regular sample).
	const struct {
		const char *name;
		int64_t sample_shift, publish_shift;
		const char *expected;
		int64_t first, second;
	} cases[] = {
		{"sample time repeated", -1000, 0,
		 "0 - gyro 2490386 timestamp error timestamp_sample: %llu, previous timestamp_sample: %llu", 0, 0},
		{"published before sampled", 0, -1000,
		 "0 - gyro 2490386 timestamp (%llu) < timestamp_sample (%llu)", 0, 1000},
	};

	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		imu.clear();
		start(1000, 1000);
		stream(200000);

		tav_test::StdoutCapture out;
		const hrt_abstime last = last_gyro_sample();
		gyro_sample_shift = c.sample_shift;
		gyro_publish_shift = c.publish_shift;
		imu.clear();
		stream(100000);

		const std::string text = out.text();
		char expected[160];
		snprintf(expected, sizeof(expected), c.expected, static_cast<unsigned long long>(last + c.first),
			 static_cast<unsigned long long>(last + c.second));
		EXPECT_NE(text.find(std::string("ERROR [sensors] ") + expected + "\n"), std::string::npos) << text;

		// One interval restarts on the bad sample interval; the records go on.
		EXPECT_NEAR(imu.size(), 20u, 1u);
		_imu.reset();
	}
}

} // namespace
