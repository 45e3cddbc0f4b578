#pragma once

// The magnetometer side of a sensor driver: takes raw counts in the chip's
// axes, rotates them into the board frame, scales them to gauss and
// publishes sensor_mag. The topic instance is taken at the first sample, so
// a magnetometer that never delivers data takes none. Used by the driver's
// thread only.

#include <conversion/rotation.h>
#include <drivers/drv_hrt.h>
#include <uORB/PublicationMulti.hpp>
#include <uORB/topics/sensor_mag.h>

#include <stdint.h>

class TAVMagnetometer
{
public:
	TAVMagnetometer(uint32_t device_id, enum Rotation rotation = ROTATION_NONE);
	~TAVMagnetometer();

	TAVMagnetometer(const TAVMagnetometer &) = delete;
	TAVMagnetometer &operator=(const TAVMagnetometer &) = delete;

	uint32_t get_device_id() const { return _device_id; }

	// Instance of sensor_mag taken, -1 before the first sample.
	int get_instance() const { return _sensor_pub.get_instance(); }

	void set_device_id(uint32_t device_id) { _device_id = device_id; }

	// Replaces the device-type byte (bits 16..23) of the id.
	void set_device_type(uint8_t devtype);

	void set_error_count(uint32_t error_count) { _error_count = error_count; }

	// Gauss per count.
	void set_scale(float scale) { _scale = scale; }

	void set_temperature(float temperature) { _temperature = temperature; }

	// One sample, raw counts as float in chip axes.
	void update(const hrt_abstime &timestamp_sample, float x, float y, float z);

private:
	uORB::PublicationMulti<sensor_mag_s> _sensor_pub{ORB_ID(sensor_mag)};

	uint32_t _device_id{0};
	const enum Rotation _rotation;

	float _scale{1.f};
	float _temperature;

	uint32_t _error_count{0};
};
