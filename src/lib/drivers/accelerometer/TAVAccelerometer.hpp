#pragma once

// The accelerometer side of an inertial sensor driver: takes raw counts in
// the chip's axes, rotates them into the board frame, scales them to m/s^2,
// counts clipping and publishes sensor_accel (one value per call or one
// trapezoid-averaged value per FIFO batch) and sensor_accel_fifo (the raw
// batch). One object per sensor, used by the driver's thread only.

#include <lib/drivers/imu_batch/ImuSensorPublisher.hpp>
#include <uORB/topics/sensor_accel.h>
#include <uORB/topics/sensor_accel_fifo.h>

#include <stdint.h>

// Range and scale are in m/s^2; get_instance() is the sensor_accel instance.
class TAVAccelerometer : public ImuSensorPublisher<sensor_accel_s, sensor_accel_fifo_s>
{
public:
	TAVAccelerometer(uint32_t device_id, enum Rotation rotation = ROTATION_NONE);
};
