/*
 * Holds a gyroscope's offset and thermal offset; the rotation comes from its base class and there
 * is no scale. Binding a device resets the set, loads the slot and then takes the thermal offset.
 * The change counter also steers set_offset, so the reset that clears it affects which value is
 * accepted next.
 */
#include "Gyroscope.hpp"

namespace calibration
{

Gyroscope::Gyroscope() : RotatedCalibration(SensorString())
{
	Reset();
}

Gyroscope::Gyroscope(uint32_t device_id) : Gyroscope()
{
	set_device_id(device_id);
}

bool Gyroscope::set_offset(const matrix::Vector3f &offset)
{
	// With no change counted yet, even a stored offset of 0 is taken and counted. After that a
	// step of 0.005 is refused, as 2.5e-5 is below 1e-4.
	return TakeChange(_offset, offset, 1e-4f, _calibration_count == 0);
}

bool Gyroscope::ParametersLoad()
{
	const int8_t slot = LoadIdentity();

	if (slot < 0) {
		return false;
	}

	set_offset(GetCalibrationParamsVector3f(_sensor_type, "OFF", static_cast<uint8_t>(slot)));
	return true;
}

bool Gyroscope::ParametersSave(int desired_calibration_index, bool force)
{
	bool ok = false;
	const int8_t slot = SaveIdentity(desired_calibration_index, force, ok);
	// `ok` is tested last so that the offset is written even when writing the identity failed.
	return slot >= 0 && SetCalibrationParamsVector3f(_sensor_type, "OFF", static_cast<uint8_t>(slot), _offset) && ok;
}

void Gyroscope::Reset()
{
	_offset.zero();
	_thermal_offset.zero();
	ResetIdentity();
}

void Gyroscope::SensorCorrectionsUpdate(bool force)
{
	sensor_correction_s c;

	if (CorrectionsDue(_sensor_correction_sub, force, c)) {
		const matrix::Vector3f offsets[MAX_SENSOR_COUNT] {
			matrix::Vector3f(c.gyro_offset_0), matrix::Vector3f(c.gyro_offset_1),
			matrix::Vector3f(c.gyro_offset_2), matrix::Vector3f(c.gyro_offset_3)};
		_thermal_offset = detail::CorrectionOf(c.gyro_device_ids, offsets, _device_id);
	}
}

void Gyroscope::PrintStatus()
{
	PrintVectorStatus(_offset, nullptr);
	detail::PrintThermalOffset(_sensor_type, _device_id, _thermal_offset);
}

} // namespace calibration
