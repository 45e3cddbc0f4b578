/*
 * Keeps one accelerometer's offset, scale and thermal offset and moves them between the parameter
 * slot, the correction topic and memory. Binding a device drives the rest: the base class resets
 * the set, loads the slot through ParametersLoad and then fetches the thermal offset. Loaded
 * values pass through the same checked setters that callers use.
 */
#include "Accelerometer.hpp"

namespace calibration
{

Accelerometer::Accelerometer() : RotatedCalibration(SensorString())
{
	Reset();
}

Accelerometer::Accelerometer(uint32_t device_id) : Accelerometer()
{
	// The delegated constructor has already set the defaults, which stay in force when the device
	// has no slot.
	set_device_id(device_id);
}

bool Accelerometer::set_offset(const matrix::Vector3f &offset)
{
	// The limit is a squared distance: 0.01 * 0.01 = 1e-4.
	return TakeChange(_offset, offset, 1e-4f);
}

bool Accelerometer::set_scale(const matrix::Vector3f &scale)
{
	// BiasCorrectedSensorOffset divides by the scale, so zero must not get in.
	return scale(0) > 0.f && scale(1) > 0.f && scale(2) > 0.f && TakeChange(_scale, scale, 1e-4f);
}

bool Accelerometer::ParametersLoad()
{
	const int8_t slot = LoadIdentity();

	if (slot < 0) {
		return false;
	}

	// A refused value leaves the current one in place and does not make the load fail.
	set_offset(GetCalibrationParamsVector3f(_sensor_type, "OFF", static_cast<uint8_t>(slot)));
	set_scale(GetCalibrationParamsVector3f(_sensor_type, "SCALE", static_cast<uint8_t>(slot)));
	return true;
}

bool Accelerometer::ParametersSave(int desired_calibration_index, bool force)
{
	bool ok = false;
	const int8_t slot = SaveIdentity(desired_calibration_index, force, ok);

	if (slot < 0) {
		return false;
	}

	ok &= SetCalibrationParamsVector3f(_sensor_type, "OFF", static_cast<uint8_t>(slot), _offset);
	ok &= SetCalibrationParamsVector3f(_sensor_type, "SCALE", static_cast<uint8_t>(slot), _scale);
	return ok;
}

void Accelerometer::Reset()
{
	_offset.zero();
	_scale = matrix::Vector3f{1.f, 1.f, 1.f};
	_thermal_offset.zero();
	ResetIdentity();
}

void Accelerometer::SensorCorrectionsUpdate(bool force)
{
	sensor_correction_s c;

	if (CorrectionsDue(_sensor_correction_sub, force, c)) {
		const matrix::Vector3f offsets[MAX_SENSOR_COUNT] {
			matrix::Vector3f(c.accel_offset_0), matrix::Vector3f(c.accel_offset_1),
			matrix::Vector3f(c.accel_offset_2), matrix::Vector3f(c.accel_offset_3)};
		_thermal_offset = detail::CorrectionOf(c.accel_device_ids, offsets, _device_id);
	}
}

void Accelerometer::PrintStatus()
{
	PrintVectorStatus(_offset, &_scale);
	detail::PrintThermalOffset(_sensor_type, _device_id, _thermal_offset);
}

} // namespace calibration
