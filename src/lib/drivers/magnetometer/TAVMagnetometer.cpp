/*
 * Turns each raw sample into one published sensor_mag report. The axes are rotated first and then
 * share one scale, and the id, temperature and error count are the ones last set. The setters
 * therefore act only on later samples, and publishing stops with the destructor.
 */
#include "TAVMagnetometer.hpp"

#include <math.h>

TAVMagnetometer::TAVMagnetometer(uint32_t device_id, enum Rotation rotation) :
	_device_id{device_id},
	_rotation{rotation},
	_temperature{NAN}
{
}

TAVMagnetometer::~TAVMagnetometer()
{
	if (_sensor_pub.advertised()) {
		_sensor_pub.unadvertise();
	}
}

void TAVMagnetometer::set_device_type(uint8_t devtype)
{
	_device_id = (_device_id & ~0x00FF0000u) | (static_cast<uint32_t>(devtype) << 16);
}

void TAVMagnetometer::update(const hrt_abstime &timestamp_sample, float x, float y, float z)
{
	rotate_3f(_rotation, x, y, z);

	sensor_mag_s report{};
	report.timestamp_sample = timestamp_sample;
	report.device_id = _device_id;
	report.x = x * _scale;
	report.y = y * _scale;
	report.z = z * _scale;
	report.temperature = _temperature;
	report.error_count = _error_count;
	report.timestamp = hrt_absolute_time();

	_sensor_pub.publish(report);
}
