#include "TAVAccelerometer.hpp"

#include <lib/drivers/imu_batch/imu_batch.hpp>
#include <parameters/param.h>

#include <math.h>

TAVAccelerometer::TAVAccelerometer(uint32_t device_id, enum Rotation rotation) :
	_device_id{device_id},
	_rotation{rotation},
	_temperature{NAN}
{
	const param_t rate_max = param_find("IMU_GYRO_RATEMAX");

	if (rate_max != PARAM_INVALID) {
		param_get(rate_max, &_imu_gyro_rate_max);
	}

	_sensor_pub.advertise();
}

TAVAccelerometer::~TAVAccelerometer()
{
	if (_sensor_pub.advertised()) {
		_sensor_pub.unadvertise();
	}

	if (_sensor_fifo_pub.advertised()) {
		_sensor_fifo_pub.unadvertise();
	}
}

int32_t TAVAccelerometer::get_max_rate_hz() const
{
	return math::constrain(_imu_gyro_rate_max, static_cast<int32_t>(100), static_cast<int32_t>(4000));
}

void TAVAccelerometer::set_device_type(uint8_t devtype)
{
	_device_id = (_device_id & ~0x00FF0000u) | (static_cast<uint32_t>(devtype) << 16);
}

void TAVAccelerometer::set_range(float range)
{
	_range = range;
	UpdateClipLimit();
}

void TAVAccelerometer::set_scale(float scale)
{
	if (fabsf(scale - _scale) > imu_batch::SCALE_EPSILON) {
		imu_batch::rescale(_last_sample, _scale, scale);
		_scale = scale;
		UpdateClipLimit();
	}
}

void TAVAccelerometer::update(const hrt_abstime &timestamp_sample, float x, float y, float z)
{
	rotate_3f(_rotation, x, y, z);

	sensor_accel_s report{};
	report.timestamp_sample = timestamp_sample;
	report.device_id = _device_id;
	report.temperature = _temperature;
	report.error_count = _error_count;
	report.x = x * _scale;
	report.y = y * _scale;
	report.z = z * _scale;
	report.clip_counter[0] = (fabsf(x) >= _clip_limit) ? 1 : 0;
	report.clip_counter[1] = (fabsf(y) >= _clip_limit) ? 1 : 0;
	report.clip_counter[2] = (fabsf(z) >= _clip_limit) ? 1 : 0;
	report.samples = 1;
	report.timestamp = hrt_absolute_time();

	_sensor_pub.publish(report);
}

void TAVAccelerometer::updateFIFO(sensor_accel_fifo_s &sample)
{
	// An empty batch has nothing to average; more than the arrays hold is cut.
	const uint8_t n = imu_batch::count(sample);

	if (n == 0) {
		return;
	}

	sample.samples = n;
	imu_batch::rotate(_rotation, sample, n);

	sample.device_id = _device_id;
	sample.scale = _scale;
	sample.timestamp = hrt_absolute_time();
	_sensor_fifo_pub.publish(sample);

	const imu_batch::Average mean = imu_batch::average(sample, n, _last_sample, _scale);

	sensor_accel_s report{};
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

void TAVAccelerometer::UpdateClipLimit()
{
	_clip_limit = imu_batch::clip_limit(_range, _scale);
}
