#pragma once

// For tests of drivers on an in-process board (tav_test/bare_board.h): the
// records an inertial sensor driver publishes, read from the message bus
// while the simulated clock moves.

#include <emulation/clock.h>
#include <tav_test/topic_bus.h>
#include <uORB/topics/sensor_accel.h>
#include <uORB/topics/sensor_accel_fifo.h>
#include <uORB/topics/sensor_gyro.h>
#include <uORB/topics/sensor_gyro_fifo.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace tav_test
{

struct ImuRecords {
	std::vector<sensor_gyro_fifo_s> gyro_fifo;
	std::vector<sensor_accel_fifo_s> accel_fifo;
	std::vector<sensor_gyro_s> gyro;
	std::vector<sensor_accel_s> accel;
};

// Reads the first instance of the four topics; the clock moves in steps
// shorter than their queues last.
class ImuRecorder
{
public:
	// Runs the board for `us` in steps of `step`: every record published
	// meanwhile, in order.
	ImuRecords collect(uint64_t us, uint64_t step)
	{
		ImuRecords r;

		for (uint64_t t = 0; t < us; t += step) {
			emu::clock_advance(step);
			append(r.gyro_fifo, _gyro_fifo);
			append(r.accel_fifo, _accel_fifo);
			append(r.gyro, _gyro);
			append(r.accel, _accel);
		}

		return r;
	}

	// Drops what was published so far.
	void drain()
	{
		_gyro_fifo.records();
		_accel_fifo.records();
		_gyro.records();
		_accel.records();
	}

private:
	template<typename T>
	static void append(std::vector<T> &to, TopicReader<T> &reader)
	{
		for (const T &record : reader.records()) {
			to.push_back(record);
		}
	}

	TopicReader<sensor_gyro_fifo_s> _gyro_fifo{ORB_ID(sensor_gyro_fifo)};
	TopicReader<sensor_accel_fifo_s> _accel_fifo{ORB_ID(sensor_accel_fifo)};
	TopicReader<sensor_gyro_s> _gyro{ORB_ID(sensor_gyro)};
	TopicReader<sensor_accel_s> _accel{ORB_ID(sensor_accel)};
};

// Rotation options and what a level board turning at ROTATION_WORLD_RATE
// measures through them, in m/s^2 and rad/s.
struct RotationCase {
	const char *options;
	float accel_z;
	float gyro[3];
};

inline constexpr float ROTATION_WORLD_RATE[3] {0.1f, -0.2f, 0.3f};

inline constexpr RotationCase ROTATION_CASES[] {
	{"-R 0", -9.80665f, {0.1f, -0.2f, 0.3f}},
	{"-R 8", 9.80665f, {0.1f, 0.2f, -0.3f}},    // roll 180: (x, -y, -z)
	{"-R 2", -9.80665f, {0.2f, 0.1f, 0.3f}},    // yaw 90: (-y, x, z)
};

// The newest records measure what the case says.
inline void expect_rotation(const ImuRecords &r, const RotationCase &c, float gyro_tolerance)
{
	ASSERT_FALSE(r.accel.empty());
	ASSERT_FALSE(r.gyro.empty());
	EXPECT_NEAR(r.accel.back().z, c.accel_z, 5e-3f);
	EXPECT_NEAR(r.accel.back().x, 0.f, 1e-3f);
	EXPECT_NEAR(r.gyro.back().x, c.gyro[0], gyro_tolerance);
	EXPECT_NEAR(r.gyro.back().y, c.gyro[1], gyro_tolerance);
	EXPECT_NEAR(r.gyro.back().z, c.gyro[2], gyro_tolerance);
}

} // namespace tav_test
