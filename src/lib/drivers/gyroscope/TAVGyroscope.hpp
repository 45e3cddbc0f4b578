#pragma once

// The gyroscope side of an inertial sensor driver: takes raw counts in the
// chip's axes, rotates them into the board frame, scales them to rad/s,
// counts clipping and publishes sensor_gyro (one value per call or one
// trapezoid-averaged value per FIFO batch) and sensor_gyro_fifo (the raw
// batch). One object per sensor, used by the driver's thread only.

#include <lib/drivers/imu_batch/ImuSensorPublisher.hpp>
#include <uORB/topics/sensor_gyro.h>
#include <uORB/topics/sensor_gyro_fifo.h>

#include <stdint.h>

// Range and scale are in rad/s; get_instance() is the sensor_gyro instance.
class TAVGyroscope : public ImuSensorPublisher<sensor_gyro_s, sensor_gyro_fifo_s>
{
public:
	TAVGyroscope(uint32_t device_id, enum Rotation rotation = ROTATION_NONE);
};
