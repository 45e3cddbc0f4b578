#pragma once

// Shared body of the accelerometer and gyroscope publishers: takes raw
// counts in the chip's axes, rotates them into the board frame, scales them
// to SI units, counts clipping and publishes Report (one value per call or
// one trapezoid-averaged value per FIFO batch) and FifoReport (the raw
// batch). One object per sensor, used by the driver's thread only.
// Members are defined in ImuSensorPublisherImpl.hpp and instantiated once
// per sensor kind.

#include <conversion/rotation.h>
#include <drivers/drv_hrt.h>
#include <uORB/PublicationMulti.hpp>

#include <stdint.h>

template <typename Report, typename FifoReport>
class ImuSensorPublisher
{
public:
	~ImuSensorPublisher();

	ImuSensorPublisher(const ImuSensorPublisher &) = delete;
	ImuSensorPublisher &operator=(const ImuSensorPublisher &) = delete;

	uint32_t get_device_id() const { return _device_id; }

	// Instance of the report topic taken, -1 if none.
	int get_instance() const { return _sensor_pub.get_instance(); }

	// IMU_GYRO_RATEMAX kept within [100, 4000] Hz: drivers size their
	// FIFO reads with it.
	int32_t get_max_rate_hz() const;

	void set_device_id(uint32_t device_id) { _device_id = device_id; }

	// Replaces the device-type byte (bits 16..23) of the id.
	void set_device_type(uint8_t devtype);

	void set_error_count(uint32_t error_count) { _error_count = error_count; }

	// Full-scale range in SI units.
	void set_range(float range);

	// SI units per count. A change rescales the remembered last FIFO sample.
	void set_scale(float scale);

	void set_temperature(float temperature) { _temperature = temperature; }

	// One sample, raw counts as float in chip axes.
	void update(const hrt_abstime &timestamp_sample, float x, float y, float z);

	// One batch: the caller fills timestamp_sample, dt, samples and the raw
	// arrays; they are rotated in place and the rest is filled in.
	void updateFIFO(FifoReport &sample);

protected:
	// Topics of Report and FifoReport and the default full-scale range.
	ImuSensorPublisher(const orb_metadata *report_meta, const orb_metadata *fifo_meta, float range,
			   uint32_t device_id, enum Rotation rotation);

private:
	void UpdateClipLimit();

	uORB::PublicationMulti<Report> _sensor_pub;
	uORB::PublicationMulti<FifoReport> _sensor_fifo_pub;

	uint32_t _device_id{0};
	const enum Rotation _rotation;

	int32_t _imu_gyro_rate_max{400};

	float _range;
	float _scale{1.f};
	float _temperature;

	float _clip_limit{_range};

	uint32_t _error_count{0};

	int16_t _last_sample[3] {};
};
