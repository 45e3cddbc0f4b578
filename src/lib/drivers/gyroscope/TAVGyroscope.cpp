/*
 * Binds the shared IMU publisher to the gyroscope topics and default range; sample handling comes
 * from the template instantiated here.
 */
#include "TAVGyroscope.hpp"

#include <lib/drivers/imu_batch/ImuSensorPublisherImpl.hpp>

template class ImuSensorPublisher<sensor_gyro_s, sensor_gyro_fifo_s>;

// Default full-scale range in rad/s.
static constexpr float DEFAULT_RANGE = 34.906586f;	// 2000 deg/s

TAVGyroscope::TAVGyroscope(uint32_t device_id, enum Rotation rotation) :
	ImuSensorPublisher(ORB_ID(sensor_gyro), ORB_ID(sensor_gyro_fifo), DEFAULT_RANGE, device_id, rotation)
{
}
