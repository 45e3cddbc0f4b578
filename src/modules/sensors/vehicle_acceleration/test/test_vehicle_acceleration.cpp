// The acceleration processing on an in-process board on the simulated clock:
// the test stands in for the accelerometer driver, the per-IMU integration
// (vehicle_imu_status) and the IMU vote (sensor_selection), and reads
// vehicle_acceleration back.

#include "../VehicleAcceleration.hpp"

#include <emulation/clock.h>
#include <parameters/param.h>
#include <uORB/Publication.hpp>
#include <uORB/PublicationMulti.hpp>
#include <uORB/topics/sensor_accel.h>
#include <uORB/topics/sensor_selection.h>
#include <uORB/topics/vehicle_acceleration.h>
#include <uORB/topics/vehicle_imu_status.h>

#include <gtest/gtest.h>
#include <tav_test/module_board.h>
#include <tav_test/queue_job.h>
#include <tav_test/stdout_capture.h>
#include <tav_test/topic_bus.h>

#include <string>
#include <vector>

namespace
{

constexpr uint32_t ACCEL_ID = 0x00260012;
constexpr uint64_t SAMPLE_US = 2500;   // 400 Hz

::testing::Environment *const g_env = ::testing::AddGlobalTestEnvironment(
		new tav_test::ModuleBoard("vehicle_acceleration"));

void set_float(const char *name, float v) { ASSERT_EQ(param_set(param_find(name), &v), 0) << name; }

class VehicleAccelerationTest : public ::testing::Test
{
protected:
	void TearDown() override
	{
		_processing.Stop();
		param_reset_all();
		emu::clock_advance(1000);
	}

	// Announces the accelerometer at 400 Hz and selects it.
	void announce()
	{
		publish_sample(0.f, 0.f, -9.81f);
		vehicle_imu_status_s status{};
		status.timestamp = hrt_absolute_time();
		status.accel_device_id = ACCEL_ID;
		status.accel_rate_hz = 400.f;
		_status_pub.publish(status);
		sensor_selection_s selection{};
		selection.timestamp = hrt_absolute_time();
		selection.accel_device_id = ACCEL_ID;
		_selection_pub.publish(selection);
		ASSERT_TRUE(_processing.Start());
		emu::clock_settle();
		_out.records();
	}

	void publish_sample(float x, float y, float z, hrt_abstime t = hrt_absolute_time())
	{
		sensor_accel_s s{};
		s.timestamp = s.timestamp_sample = t;
		s.device_id = ACCEL_ID;
		s.x = x;
		s.y = y;
		s.z = z;
		s.temperature = NAN;
		_accel_pub.publish(s);
	}

	// `n` samples of the same value, 2.5 ms apart, published in pairs on the
	// processing's queue; the records published meanwhile.
	std::vector<vehicle_acceleration_s> feed(int n, float x, float y, float z)
	{
		std::vector<vehicle_acceleration_s> out;

		for (int i = 0; i < n; i += 2) {
			const int count = (i + 1 < n) ? 2 : 1;
			emu::clock_advance(count * SAMPLE_US);
			const hrt_abstime now = hrt_absolute_time();
			_on_queue.run([&]() {
				for (int k = 0; k < count; k++) {
					publish_sample(x, y, z, now - static_cast<hrt_abstime>(count - 1 - k) * SAMPLE_US);
				}
			});

			for (const auto &r : _out.records()) {
				out.push_back(r);
			}
		}

		return out;
	}

	sensors::VehicleAcceleration _processing;
	// Publishes on the processing's own queue.
	tav_test::QueueJob _on_queue{tav::wq_configurations::nav_and_controllers};
	// One driver for the program: topic instances stay where they were advertised first.
	static inline uORB::PublicationMulti<sensor_accel_s> _accel_pub{ORB_ID(sensor_accel)};
	static inline uORB::PublicationMulti<vehicle_imu_status_s> _status_pub{ORB_ID(vehicle_imu_status)};
	static inline uORB::Publication<sensor_selection_s> _selection_pub{ORB_ID(sensor_selection)};
	tav_test::TopicReader<vehicle_acceleration_s> _out{ORB_ID(vehicle_acceleration)};
};

TEST_F(VehicleAccelerationTest, WakesOncePerIntegrationIntervalAndFiltersEverySample)
{
	announce();

	// 400 Hz messages with IMU_INTEG_RATE 200: one record for every two messages.
	std::vector<vehicle_acceleration_s> steady = feed(40, 0.f, 0.f, -9.81f);
	ASSERT_EQ(steady.size(), 20u);
	EXPECT_NEAR(steady.back().xyz[2], -9.81f, 1e-4f);

	for (size_t i = 1; i < steady.size(); i++) {
		EXPECT_EQ(steady[i].timestamp_sample - steady[i - 1].timestamp_sample, 2 * SAMPLE_US);
	}

	// A step of 1 m/s^2 through the 30 Hz low-pass: after one record (two
	// samples) it has not arrived; after 0.1 s it has.
	std::vector<vehicle_acceleration_s> step = feed(40, 1.f, 0.f, -9.81f);
	ASSERT_EQ(step.size(), 20u);
	EXPECT_LT(step.front().xyz[0], 0.6f);
	EXPECT_GT(step.front().xyz[0], 0.05f) << "the first of the two samples was filtered too";
	EXPECT_NEAR(step.back().xyz[0], 1.f, 0.01f);
}

TEST_F(VehicleAccelerationTest, CutoffAtHalfTheSampleRatePassesValuesUnfiltered)
{
	set_float("IMU_ACCEL_CUTOFF", 200.f);
	announce();
	feed(4, 0.f, 0.f, -9.81f);
	std::vector<vehicle_acceleration_s> step = feed(2, 3.f, -2.f, -9.81f);
	ASSERT_EQ(step.size(), 1u);
	EXPECT_FLOAT_EQ(step[0].xyz[0], 3.f);
	EXPECT_FLOAT_EQ(step[0].xyz[1], -2.f);
}

TEST_F(VehicleAccelerationTest, PrintsTheSelectedSensorAndRate)
{
	announce();
	feed(4, 0.f, 0.f, -9.81f);
	tav_test::StdoutCapture capture;
	_processing.PrintStatus();
	const std::string text = capture.text();
	EXPECT_EQ(text.rfind("[vehicle_acceleration] selected sensor: 2490386, rate: 400.0 Hz, "
			     "estimated bias: [0.0000 0.0000 0.0000]\n", 0), 0u) << text;
}

} // namespace
