/*
 * Instantiates the shared sensor publisher template for the accelerometer messages and passes it
 * their two topics and the default range.
 */
#include "TAVAccelerometer.hpp"

#include <lib/drivers/imu_batch/ImuSensorPublisherImpl.hpp>

template class ImuSensorPublisher<sensor_accel_s, sensor_accel_fifo_s>;

// Default full-scale range in m/s^2.
static constexpr float DEFAULT_RANGE = 156.9064f;	// 16 g

TAVAccelerometer::TAVAccelerometer(uint32_t device_id, enum Rotation rotation) :
	ImuSensorPublisher(ORB_ID(sensor_accel), ORB_ID(sensor_accel_fifo), DEFAULT_RANGE, device_id, rotation)
{
}
