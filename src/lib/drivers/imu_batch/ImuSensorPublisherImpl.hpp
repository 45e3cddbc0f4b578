/*
 * Turns raw IMU counts into published reports, either one sample at a time or one FIFO batch at a
 * time. Both paths rotate first and scale afterwards, so values and clip counters refer to board
 * axes. Scale and range feed a cached clip limit used for single samples, while batches count
 * clipping at the ends of the int16 range. The last sample of each batch is kept in raw counts to
 * start the next average, so it has to follow every scale change.
 */
#pragma once

// Member definitions of ImuSensorPublisher. Included only by the source
// file that instantiates it for one sensor kind.

#include "ImuSensorPublisher.hpp"
#include "imu_batch.hpp"

#include <parameters/param.h>

#include <math.h>

template <typename Report, typename FifoReport>
ImuSensorPublisher<Report, FifoReport>::ImuSensorPublisher(const orb_metadata *report_meta,
		const orb_metadata *fifo_meta, float range, uint32_t device_id, enum Rotation rotation) :
	_sensor_pub{report_meta},
	_sensor_fifo_pub{fifo_meta},
	_device_id{device_id},
	_rotation{rotation},
	_range{range},
	_temperature{NAN}
{
	const param_t rate_max = param_find("IMU_GYRO_RATEMAX");

	// If the parameter does not exist, the member's default of 400 stays.
	if (rate_max != PARAM_INVALID) {
		param_get(rate_max, &_imu_gyro_rate_max);
	}

	_sensor_pub.advertise();
}

template <typename Report, typename FifoReport>
ImuSensorPublisher<Report, FifoReport>::~ImuSensorPublisher()
{
	if (_sensor_pub.advertised()) {
		_sensor_pub.unadvertise();
	}

	// The batch topic is advertised by the first publish, so a sensor that never delivered a batch
	// has nothing to withdraw here.
	if (_sensor_fifo_pub.advertised()) {
		_sensor_fifo_pub.unadvertise();
	}
}

template <typename Report, typename FifoReport>
int32_t ImuSensorPublisher<Report, FifoReport>::get_max_rate_hz() const
{
	return math::constrain(_imu_gyro_rate_max, static_cast<int32_t>(100), static_cast<int32_t>(4000));
}

template <typename Report, typename FifoReport>
void ImuSensorPublisher<Report, FifoReport>::set_device_type(uint8_t devtype)
{
	// For example, 0x00260012 with type 0x2D becomes 0x002D0012.
	_device_id = (_device_id & ~0x00FF0000u) | (static_cast<uint32_t>(devtype) << 16);
}

template <typename Report, typename FifoReport>
void ImuSensorPublisher<Report, FifoReport>::set_range(float range)
{
	_range = range;
	UpdateClipLimit();
}

template <typename Report, typename FifoReport>
void ImuSensorPublisher<Report, FifoReport>::set_scale(float scale)
{
	if (fabsf(scale - _scale) > imu_batch::SCALE_EPSILON) {
		// Must run while _scale still holds the old value: going from 0.008 to 0.001 turns a
		// remembered 1000 into 8000 counts, the same physical value.
		imu_batch::rescale(_last_sample, _scale, scale);
		_scale = scale;
		UpdateClipLimit();
	}
}

template <typename Report, typename FifoReport>
void ImuSensorPublisher<Report, FifoReport>::update(const hrt_abstime &timestamp_sample, float x, float y, float z)
{
	rotate_3f(_rotation, x, y, z);

	Report report{};
	report.timestamp_sample = timestamp_sample;
	report.device_id = _device_id;
	report.temperature = _temperature;
	report.error_count = _error_count;
	report.x = x * _scale;
	report.y = y * _scale;
	report.z = z * _scale;
	// The limit is in counts, so the unscaled value is compared; fabsf() covers both signs.
	report.clip_counter[0] = (fabsf(x) >= _clip_limit) ? 1 : 0;
	report.clip_counter[1] = (fabsf(y) >= _clip_limit) ? 1 : 0;
	report.clip_counter[2] = (fabsf(z) >= _clip_limit) ? 1 : 0;
	report.samples = 1;
	report.timestamp = hrt_absolute_time();

	_sensor_pub.publish(report);
}

template <typename Report, typename FifoReport>
void ImuSensorPublisher<Report, FifoReport>::updateFIFO(FifoReport &sample)
{
	// An empty batch has nothing to average; more than the arrays hold is cut.
	const uint8_t n = imu_batch::count(sample);

	// Returning here also leaves _last_sample as it was for the next batch.
	if (n == 0) {
		return;
	}

	sample.samples = n;
	imu_batch::rotate(_rotation, sample, n);

	sample.device_id = _device_id;
	sample.scale = _scale;
	sample.timestamp = hrt_absolute_time();
	_sensor_fifo_pub.publish(sample);

	// Reads the rotated counts and then stores the final ones in _last_sample. With a last sample
	// of 0, counts 10, 20, 30 and scale 0.5 give (10 + 20 + 15) x 0.5 / 3 = 7.5.
	const imu_batch::Average mean = imu_batch::average(sample, n, _last_sample, _scale);

	Report report{};
	report.timestamp_sample = sample.timestamp_sample;
	report.device_id = _device_id;
	report.temperature = _temperature;
	report.error_count = _error_count;
	report.x = mean.value[0];
	report.y = mean.value[1];
	report.z = mean.value[2];
	report.clip_counter[0] = mean.clip[0];
	report.clip_counter[1] = mean.clip[1];
	report.clip_counter[2] = mean.clip[2];
	report.samples = n;
	report.timestamp = hrt_absolute_time();

	_sensor_pub.publish(report);
}

template <typename Report, typename FifoReport>
void ImuSensorPublisher<Report, FifoReport>::UpdateClipLimit()
{
	// Needed after every change of either input: range 34.906586 at scale 0.01 gives about 3487
	// counts.
	_clip_limit = imu_batch::clip_limit(_range, _scale);
}
