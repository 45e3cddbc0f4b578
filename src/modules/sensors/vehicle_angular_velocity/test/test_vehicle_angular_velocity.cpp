// The angular velocity processing on an in-process board on the simulated
// clock: the test stands in for the IMU driver and the per-IMU integration
// (sensor_gyro_fifo or sensor_gyro, vehicle_imu_status, sensor_selection)
// and reads vehicle_angular_velocity as the rate controller would.

#include "../VehicleAngularVelocity.hpp"

#include <lib/sensor_calibration/Utilities.hpp>

#include <drivers/drv_hrt.h>
#include <emulation/clock.h>
#include <parameters/param.h>
#include <perf/perf_counter.h>
#include <tav_platform_common/log.h>
#include <tav_platform_common/tav_work_queue/WorkItem.hpp>
#include <uORB/Publication.hpp>
#include <uORB/PublicationMulti.hpp>
#include <uORB/Subscription.hpp>
#include <uORB/topics/estimator_sensor_bias.h>
#include <uORB/topics/sensor_gyro.h>
#include <uORB/topics/sensor_gyro_fifo.h>
#include <uORB/topics/sensor_selection.h>
#include <uORB/topics/vehicle_angular_velocity.h>
#include <uORB/topics/vehicle_imu_status.h>
#include <uORB/uORB.h>

#include <gtest/gtest.h>
#include <tav_test/bare_board.h>
#include <tav_test/perf_events.h>
#include <tav_test/queue_job.h>
#include <tav_test/stdout_capture.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace
{

using matrix::Vector3f;

constexpr uint32_t GYRO_ID = 0x00260012;          // FIFO gyroscope on internal SPI bus 2
constexpr uint32_t SINGLE_GYRO_ID = 0x00270012;   // a gyroscope publishing single samples
constexpr uint32_t OTHER_ID = 0x00280012;

constexpr double SAMPLE_RATE_HZ = 8000.;
constexpr float SAMPLE_DT_US = 125.f;
constexpr int BATCH = 20;                      // samples per FIFO record: one record every 2.5 ms
constexpr uint64_t BATCH_US = 2500;
constexpr float SCALE = 0.001f;                // rad/s per count

struct LogLines {
	std::mutex lock;
	std::vector<std::string> lines;
};

LogLines &log_lines()
{
	static LogLines log;
	return log;
}

void record_log_line(int level, const char *text)
{
	(void)level;
	std::lock_guard<std::mutex> l(log_lines().lock);
	log_lines().lines.push_back(text);
}

bool logged(const std::string &line)
{
	std::lock_guard<std::mutex> l(log_lines().lock);

	for (const std::string &s : log_lines().lines) {
		if (s == line) {
			return true;
		}
	}

	return false;
}

// One board for the program: a bare OS whose parameter changes are
// published; module log lines are recorded.
class BoardEnvironment : public tav_test::BareBoard
{
public:
	BoardEnvironment() : BareBoard("vehicle_angular_velocity", true) {}

	void SetUp() override
	{
		BareBoard::SetUp();
		tav_log_set_publish_hook(record_log_line);
	}

	void TearDown() override
	{
		tav_log_set_publish_hook(nullptr);
		BareBoard::TearDown();
	}
};

::testing::Environment *const g_env = ::testing::AddGlobalTestEnvironment(new BoardEnvironment());

uint64_t counter(const char *name) { return tav_test::perf_events(name); }

uint64_t filter_resets() { return counter("vehicle_angular_velocity: gyro filter reset"); }

void set_float(const char *name, float v) { ASSERT_EQ(param_set(param_find(name), &v), 0) << name; }
void set_int(const char *name, int32_t v) { ASSERT_EQ(param_set(param_find(name), &v), 0) << name; }

int32_t get_int(const char *name)
{
	int32_t v = 0;
	EXPECT_EQ(param_get(param_find(name), &v), 0);
	return v;
}

// Rates per axis (rad/s) at a time in seconds.
using RateOf = std::function<Vector3f(double)>;

// The IMU side: FIFO records of the gyroscope (or single samples), its
// vehicle_imu_status and the sensor selection. Topics stay for the whole
// program, as they would on the board.
class AngularVelocityTest : public ::testing::Test
{
protected:
	void SetUp() override
	{
		param_reset_all();
		emu::clock_advance(1000);
		std::lock_guard<std::mutex> l(log_lines().lock);
		log_lines().lines.clear();
	}

	void TearDown() override
	{
		_avp.reset();
		emu::clock_advance(1000);
	}

	static uORB::PublicationMulti<sensor_gyro_fifo_s> &fifo_pub()
	{
		static uORB::PublicationMulti<sensor_gyro_fifo_s> pub{ORB_ID(sensor_gyro_fifo)};
		return pub;
	}

	static uORB::PublicationMulti<sensor_gyro_s> &gyro_pub()
	{
		static uORB::PublicationMulti<sensor_gyro_s> pub{ORB_ID(sensor_gyro)};
		return pub;
	}

	// What the per-IMU integration reports of the gyroscope, and the
	// selection that names it.
	static void imu(uint32_t device_id, float raw_rate_hz, float rate_hz)
	{
		static uORB::PublicationMulti<vehicle_imu_status_s> status_pub{ORB_ID(vehicle_imu_status)};
		static uORB::Publication<sensor_selection_s> selection_pub{ORB_ID(sensor_selection)};
		vehicle_imu_status_s status{};
		status.timestamp = hrt_absolute_time();
		status.gyro_device_id = device_id;
		status.gyro_raw_rate_hz = raw_rate_hz;
		status.gyro_rate_hz = rate_hz;
		ASSERT_TRUE(status_pub.publish(status));
		sensor_selection_s selection{};
		selection.timestamp = hrt_absolute_time();
		selection.gyro_device_id = device_id;
		ASSERT_TRUE(selection_pub.publish(selection));
	}

	// The FIFO record of BATCH samples ending now, the first taken `first` samples after time 0.
	sensor_gyro_fifo_s batch(const RateOf &rate, int64_t first) const
	{
		sensor_gyro_fifo_s f{};
		f.timestamp = hrt_absolute_time();
		f.timestamp_sample = f.timestamp;
		f.device_id = _device_id;
		f.dt = SAMPLE_DT_US;
		f.scale = SCALE;
		f.samples = BATCH;
		int16_t *axes[3] = {f.x, f.y, f.z};

		for (int n = 0; n < BATCH; n++) {
			const Vector3f w = rate(static_cast<double>(first + n) / SAMPLE_RATE_HZ);

			for (int a = 0; a < 3; a++) {
				axes[a][n] = static_cast<int16_t>(std::lround(w(a) / SCALE));
			}
		}

		return f;
	}

	// The gyroscope's IMU, one record to start from, then the processing started.
	void start(uint32_t device_id = GYRO_ID)
	{
		_device_id = device_id;
		_sample = 0;
		imu(device_id, static_cast<float>(SAMPLE_RATE_HZ), 1e6f / BATCH_US);
		ASSERT_TRUE(fifo_pub().publish(batch([](double) { return Vector3f(); }, -BATCH)));
		_avp = std::make_unique<sensors::VehicleAngularVelocity>();
		ASSERT_TRUE(_avp->Start());
		emu::clock_advance(BATCH_US);
		_out.update(&_last);
	}

	// Publishes `records` FIFO records, one every 2.5 ms, each followed by
	// the processing; returns what was published.
	std::vector<vehicle_angular_velocity_s> stream(int records, const RateOf &rate)
	{
		std::vector<vehicle_angular_velocity_s> out;

		for (int i = 0; i < records; i++) {
			EXPECT_TRUE(fifo_pub().publish(batch(rate, _sample)));
			_sample += BATCH;
			emu::clock_advance(BATCH_US);

			if (_out.update(&_last)) {
				out.push_back(_last);
			}
		}

		return out;
	}

	std::unique_ptr<sensors::VehicleAngularVelocity> _avp;
	uORB::Subscription _out{ORB_ID(vehicle_angular_velocity)};
	vehicle_angular_velocity_s _last{};
	uint32_t _device_id{GYRO_ID};
	int64_t _sample{0};
};

// Amplitude of the frequency-f part of the x rates (samples spanning whole periods).
double amplitude_x(const std::vector<vehicle_angular_velocity_s> &records, double f, hrt_abstime t0)
{
	double s = 0., c = 0.;

	for (const auto &r : records) {
		const double t = static_cast<double>(r.timestamp_sample - t0) * 1e-6;
		s += r.xyz[0] * std::sin(2. * M_PI * f * t);
		c += r.xyz[0] * std::cos(2. * M_PI * f * t);
	}

	return 2. * std::hypot(s, c) / static_cast<double>(records.size());
}

// Magnitude of a second-order Butterworth low-pass made digital by the
// bilinear transform with the cut-off pre-warped: the analog magnitude at
// the warped frequency.
double butterworth_gain(double f, double fc, double fs)
{
	const double ratio = std::tan(M_PI * f / fs) / std::tan(M_PI * fc / fs);
	return 1. / std::sqrt(1. + std::pow(ratio, 4.));
}

TEST_F(AngularVelocityTest, EveryBatchIsPublishedCalibratedByTheSlotOfTheDevice)
{
	set_int("SENS_BOARD_ROT", ROTATION_YAW_90);
	const Vector3f raw(1.f, 2.f, 3.f);
	const Vector3f offset(0.1f, -0.2f, 0.3f);
	const matrix::Dcmf yaw90 = get_rot_matrix(ROTATION_YAW_90);

	const struct {
		const char *name;
		uint32_t slot0, slot1;   // device ids of the slots
		Vector3f expected;
	} cases[] = {
		{"slot 1 holds the device", OTHER_ID, GYRO_ID, yaw90 * (raw - offset)},
		{"no slot holds it: defaults", OTHER_ID, 0, yaw90 * raw},
	};

	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		ASSERT_TRUE(calibration::SetCalibrationParam("GYRO", "ID", 0, static_cast<int32_t>(c.slot0)));
		ASSERT_TRUE(calibration::SetCalibrationParamsVector3f("GYRO", "OFF", 0, Vector3f(5.f, 5.f, 5.f)));
		ASSERT_TRUE(calibration::SetCalibrationParam("GYRO", "ID", 1, static_cast<int32_t>(c.slot1)));
		ASSERT_TRUE(calibration::SetCalibrationParamsVector3f("GYRO", "OFF", 1, offset));
		start();

		const std::vector<vehicle_angular_velocity_s> out = stream(200, [&](double) { return raw; });
		ASSERT_EQ(out.size(), 200u);

		for (size_t i = 1; i < out.size(); i++) {
			EXPECT_EQ(out[i].timestamp_sample, out[i - 1].timestamp_sample + BATCH_US);
		}

		for (int a = 0; a < 3; a++) {
			EXPECT_NEAR(out.back().xyz[a], c.expected(a), 1e-3f) << a;
			EXPECT_NEAR(out.back().xyz_derivative[a], 0.f, 1e-2f) << a;
		}

		_avp.reset();
	}
}

TEST_F(AngularVelocityTest, TheEstimatorsBiasOfTheSelectedGyroscopeIsRemoved)
{
	uORB::Publication<estimator_sensor_bias_s> bias_pub{ORB_ID(estimator_sensor_bias)};
	const Vector3f raw(0.5f, -0.5f, 0.25f);
	const struct {
		uint32_t device_id;
		Vector3f expected;
	} cases[] = {
		{GYRO_ID, raw - Vector3f(0.01f, 0.02f, 0.03f)},
		{OTHER_ID, raw},
	};

	for (const auto &c : cases) {
		SCOPED_TRACE(c.device_id);
		start();
		stream(100, [&](double) { return raw; });
		estimator_sensor_bias_s bias{};
		bias.timestamp = hrt_absolute_time();
		bias.gyro_device_id = c.device_id;
		bias.gyro_bias[0] = 0.01f;
		bias.gyro_bias[1] = 0.02f;
		bias.gyro_bias[2] = 0.03f;
		ASSERT_TRUE(bias_pub.publish(bias));
		const std::vector<vehicle_angular_velocity_s> out = stream(4, [&](double) { return raw; });
		ASSERT_FALSE(out.empty());

		for (int a = 0; a < 3; a++) {
			EXPECT_NEAR(out.back().xyz[a], c.expected(a), 1e-4f) << a;
		}

		_avp.reset();
	}

	ASSERT_TRUE(bias_pub.publish(estimator_sensor_bias_s{}));
}

TEST_F(AngularVelocityTest, StatusNamesTheSelectedSensorAndItsRate)
{
	start();
	stream(4, [](double) { return Vector3f(); });
	tav_test::StdoutCapture capture;
	_avp->PrintStatus();
	const std::string text = capture.text();
	EXPECT_EQ(text.substr(0, text.find('\n') + 1),
		  "[vehicle_angular_velocity] selected sensor: 2490386, rate: 8000.0 Hz FIFO, estimated bias: [0.00000 0.00000 0.00000]\n");
	EXPECT_NE(text.find("GYRO 2490386 EN: 1"), std::string::npos);
	EXPECT_NE(text.find("vehicle_angular_velocity: gyro selection changed: 1 events"), std::string::npos) << text;
}

TEST_F(AngularVelocityTest, FrequencyResponseOfTheLowPassAndTheNotches)
{
	const double NOTCHED = 0.;
	const struct {
		double f;
		float cutoff;
		float nf0_frq, nf0_bw, nf1_frq, nf1_bw;
		double expected;   // output / input amplitude; NOTCHED: removed
	} cases[] = {
		{10., 40.f, 0.f, 20.f, 0.f, 20.f, butterworth_gain(10., 40., SAMPLE_RATE_HZ)},
		{150., 40.f, 0.f, 20.f, 0.f, 20.f, butterworth_gain(150., 40., SAMPLE_RATE_HZ)},
		{30., 20.f, 0.f, 20.f, 0.f, 20.f, butterworth_gain(30., 20., SAMPLE_RATE_HZ)},
		{100., 40.f, 100.f, 20.f, 0.f, 20.f, NOTCHED},
		{100., 40.f, 100.f, 0.f, 0.f, 20.f, butterworth_gain(100., 40., SAMPLE_RATE_HZ)},
		{100., 40.f, 0.f, 20.f, 100.f, 20.f, NOTCHED},
		{100., 40.f, 100.f, 0.f, 100.f, 20.f, NOTCHED},
		{100., 40.f, 60.f, 20.f, 100.f, 20.f, NOTCHED},
	};

	constexpr double AMPLITUDE = 10.;   // rad/s

	for (const auto &c : cases) {
		SCOPED_TRACE(std::to_string(c.f) + " Hz, cut-off " + std::to_string(c.cutoff) + ", notches "
			     + std::to_string(c.nf0_frq) + "/" + std::to_string(c.nf0_bw) + " "
			     + std::to_string(c.nf1_frq) + "/" + std::to_string(c.nf1_bw));
		set_float("IMU_GYRO_CUTOFF", c.cutoff);
		set_float("IMU_GYRO_NF0_FRQ", c.nf0_frq);
		set_float("IMU_GYRO_NF0_BW", c.nf0_bw);
		set_float("IMU_GYRO_NF1_FRQ", c.nf1_frq);
		set_float("IMU_GYRO_NF1_BW", c.nf1_bw);
		start();

		const RateOf sine = [&](double t) {
			return Vector3f(static_cast<float>(AMPLITUDE * std::sin(2. * M_PI * c.f * t)), 0.f, 0.f);
		};
		stream(100, sine);                                                       // settling: 0.25 s
		const std::vector<vehicle_angular_velocity_s> out = stream(200, sine);   // 0.5 s
		ASSERT_EQ(out.size(), 200u);
		const double gain = amplitude_x(out, c.f, out[0].timestamp_sample) / AMPLITUDE;

		if (c.expected == NOTCHED) {
			EXPECT_LT(gain, 0.005);

		} else {
			EXPECT_NEAR(gain, c.expected, 0.002 + 0.02 * c.expected);
		}

		_avp.reset();
	}
}

TEST_F(AngularVelocityTest, PublicationsArePacedByTheRateLimit)
{
	// Records come every 2.5 ms (400 Hz), 80 of them in 200 ms. The wake-up
	// count batches records up to the limit; the minimum interval (the
	// limit's interval less half a record, within 125 us .. 10 ms) lets
	// through at most one publication per interval on average.
	const struct {
		int32_t ratemax;
		int32_t stored;           // IMU_GYRO_RATEMAX once the processing read it
		size_t published_min;     // 200 ms at the limit
		size_t published_max;     // 200 ms at the minimum interval, and the first
		const char *warning;
	} cases[] = {
		{400, 400, 80, 80, nullptr},
		{200, 200, 40, 54, nullptr},     // at most every 3.75 ms
		{100, 100, 20, 23, nullptr},     // at most every 8.75 ms
		{50, 50, 20, 21, nullptr},       // at most every 10 ms
		{0, 400, 80, 80, "[sensors] IMU_GYRO_RATEMAX invalid (0), resetting to default 400)"},
		{20000, 10000, 80, 80, "[sensors] IMU_GYRO_RATEMAX updated 20000 -> 10000"},
	};

	for (const auto &c : cases) {
		SCOPED_TRACE(c.ratemax);
		set_int("IMU_GYRO_RATEMAX", c.ratemax);
		start();
		EXPECT_EQ(get_int("IMU_GYRO_RATEMAX"), c.stored);

		if (c.warning != nullptr) {
			EXPECT_TRUE(logged(c.warning));
		}

		stream(8, [](double) { return Vector3f(); });
		const std::vector<vehicle_angular_velocity_s> out = stream(80, [](double) { return Vector3f(); });
		EXPECT_GE(out.size(), c.published_min);
		EXPECT_LE(out.size(), c.published_max);
		_avp.reset();
		set_int("IMU_GYRO_RATEMAX", 400);
	}
}

TEST_F(AngularVelocityTest, OfTwoQueuedRecordsBothAreFilteredAndOnlyTheNewestPublished)
{
	const RateOf rate = [](double t) {
		return Vector3f(static_cast<float>(3. * std::sin(2. * M_PI * 20. * t)), 1.f, static_cast<float>(50. * t));
	};

	// Each record on its own.
	start();
	stream(10, rate);
	const std::vector<vehicle_angular_velocity_s> one_by_one = stream(2, rate);
	ASSERT_EQ(one_by_one.size(), 2u);
	_avp.reset();

	// The same records, the last two queued together.
	start();
	stream(10, rate);
	tav_test::QueueJob job{tav::wq_configurations::rate_ctrl};
	const sensor_gyro_fifo_s first = batch(rate, _sample);
	emu::clock_advance(BATCH_US);
	const sensor_gyro_fifo_s second = batch(rate, _sample + BATCH);
	job.run([&] {
		fifo_pub().publish(first);
		fifo_pub().publish(second);
	});
	emu::clock_advance(BATCH_US);
	std::vector<vehicle_angular_velocity_s> together;

	while (_out.update(&_last)) {
		together.push_back(_last);
	}

	ASSERT_EQ(together.size(), 1u);
	EXPECT_EQ(together[0].timestamp_sample, second.timestamp_sample);

	for (int a = 0; a < 3; a++) {
		EXPECT_FLOAT_EQ(together[0].xyz[a], one_by_one[1].xyz[a]) << a;
		EXPECT_FLOAT_EQ(together[0].xyz_derivative[a], one_by_one[1].xyz_derivative[a]) << a;
	}
}

TEST_F(AngularVelocityTest, ASampleRateChangeOfMoreThanOnePercentResetsTheFilters)
{
	const struct {
		float rate_hz;
		uint64_t resets;
	} cases[] = {{8000.f, 0}, {8040.f, 0}, {8160.f, 1}, {7840.f, 1}};

	for (const auto &c : cases) {
		SCOPED_TRACE(c.rate_hz);
		start();
		stream(4, [](double) { return Vector3f(); });
		const uint64_t before = filter_resets();
		imu(GYRO_ID, c.rate_hz, 400.f);
		// The rate is looked at again after a parameter change.
		emu::clock_advance(1000000);
		param_notify_changes();
		stream(8, [](double) { return Vector3f(); });
		EXPECT_EQ(filter_resets() - before, c.resets);
		_avp.reset();
	}
}

TEST_F(AngularVelocityTest, TheDerivativeIsFilteredOnlyBelowHalfTheSampleRate)
{
	// One count up and down again every other sample: a derivative of
	// +8 and -8 rad/s^2 in turn, +8 at the newest sample of each record.
	const RateOf alternating = [](double t) {
		return Vector3f(std::lround(t * SAMPLE_RATE_HZ) % 2 == 1 ? SCALE : 0.f, 0.f, 0.f);
	};
	const struct {
		float cutoff;
		bool unfiltered;
	} cases[] = {{4000.f, true}, {5000.f, true}, {0.f, true}, {3990.f, false}, {30.f, false}};

	for (const auto &c : cases) {
		SCOPED_TRACE(c.cutoff);
		set_float("IMU_DGYRO_CUTOFF", c.cutoff);
		start();
		const std::vector<vehicle_angular_velocity_s> out = stream(20, alternating);
		ASSERT_EQ(out.size(), 20u);

		if (c.unfiltered) {
			EXPECT_NEAR(out.back().xyz_derivative[0], 8.f, 1e-3f);

		} else {
			EXPECT_GT(out.back().xyz_derivative[0], 0.f);
			EXPECT_LT(out.back().xyz_derivative[0], 7.f);
		}

		_avp.reset();
	}
}

TEST_F(AngularVelocityTest, SingleSamplesOneSecondApartUseTheLongestStep)
{
	set_float("IMU_DGYRO_CUTOFF", 0.f);   // the derivative unfiltered
	set_float("IMU_GYRO_CUTOFF", 0.f);    // the rates unfiltered
	set_int("IMU_GYRO_RATEMAX", 10000);   // every sample published
	imu(SINGLE_GYRO_ID, 1000.f, 1000.f);

	const auto sample = [](float x) {
		sensor_gyro_s g{};
		g.timestamp = hrt_absolute_time();
		g.timestamp_sample = g.timestamp;
		g.device_id = SINGLE_GYRO_ID;
		g.x = x;
		g.temperature = NAN;
		g.samples = 1;
		return g;
	};

	ASSERT_TRUE(gyro_pub().publish(sample(0.f)));
	_avp = std::make_unique<sensors::VehicleAngularVelocity>();
	ASSERT_TRUE(_avp->Start());
	emu::clock_settle();

	while (_out.update(&_last)) {}

	// Each step: time since the previous sample, the sample, the derivative.
	const struct {
		uint64_t after_us;
		float x;
		float derivative;
	} steps[] = {
		{1000, 0.f, 0.f},
		{1000, 0.002f, 2.f},          // 1 ms
		{1000000, 0.102f, 5.f},       // 1 s: taken as 20 ms
		{200, 0.103f, 5.f},           // 200 us
		{20000, 0.203f, 5.f},         // 20 ms
	};

	for (const auto &s : steps) {
		SCOPED_TRACE(s.after_us);
		emu::clock_advance(s.after_us - 1);
		EXPECT_FALSE(_out.update(&_last));   // nothing without a sample
		emu::clock_advance(1);
		ASSERT_TRUE(gyro_pub().publish(sample(s.x)));
		emu::clock_settle();
		ASSERT_TRUE(_out.update(&_last));
		EXPECT_EQ(_last.timestamp_sample, hrt_absolute_time());
		EXPECT_NEAR(_last.xyz[0], s.x, 1e-6f);
		EXPECT_NEAR(_last.xyz_derivative[0], s.derivative, 1e-3f * s.derivative + 1e-4f);
	}

	// Its topic stops: nothing is published, the gyroscope stays selected.
	emu::clock_advance(2000000);
	EXPECT_FALSE(_out.update(&_last));
	const uint64_t changes = counter("vehicle_angular_velocity: gyro selection changed");
	emu::clock_advance(1000000);
	EXPECT_EQ(counter("vehicle_angular_velocity: gyro selection changed"), changes);
}

} // namespace
