/*
 * Holds a scalar pressure offset and a thermal offset for one barometer, with no rotation or
 * scale. The base class picks the parameter slot and calls back into the load, reset and
 * correction methods here when a device is bound. Loading and saving both settle the slot first
 * and touch the offset only if there is one.
 */
#include "Barometer.hpp"

#include <tav_platform_common/log.h>

#include <inttypes.h>
#include <math.h>

namespace calibration
{

Barometer::Barometer() : CalibrationBase(SensorString())
{
	Reset();
}

Barometer::Barometer(uint32_t device_id) : Barometer()
{
	set_device_id(device_id);
}

bool Barometer::set_offset(float offset)
{
	// NaN fails the comparison; infinity passes it and is stopped by isfinite. After a reset, a
	// stored offset of 0.005 is too close to 0 and is not taken.
	if (fabsf(offset - _offset) > 0.01f && isfinite(offset)) {
		_offset = offset;
		_calibration_count++;
		return true;
	}

	return false;
}

bool Barometer::ParametersLoad()
{
	const int8_t slot = LoadIdentity();

	if (slot < 0) {
		return false;
	}

	set_offset(GetCalibrationParamFloat(_sensor_type, "OFF", static_cast<uint8_t>(slot)));
	return true;
}

bool Barometer::ParametersSave(int desired_calibration_index, bool force)
{
	bool ok = false;
	const int8_t slot = SaveIdentity(desired_calibration_index, force, ok);

	if (slot < 0) {
		return false;
	}

	// The write is tried even if an earlier one failed, and the earlier failure still shows in the
	// result.
	ok &= SetCalibrationParam(_sensor_type, "OFF", static_cast<uint8_t>(slot), _offset);
	return ok;
}

void Barometer::Reset()
{
	_offset = 0.f;
	_thermal_offset = 0.f;
	ResetIdentity();
}

void Barometer::SensorCorrectionsUpdate(bool force)
{
	sensor_correction_s c;

	if (CorrectionsDue(_sensor_correction_sub, force, c)) {
		const float offsets[MAX_SENSOR_COUNT] {c.baro_offset_0, c.baro_offset_1, c.baro_offset_2, c.baro_offset_3};
		_thermal_offset = detail::CorrectionOf(c.baro_device_ids, offsets, _device_id);
	}
}

void Barometer::PrintStatus()
{
	TAV_INFO_RAW("%s %" PRIu32 " EN: %d, offset: %05.3f, %s\n", _sensor_type, _device_id, enabled(),
		     static_cast<double>(_offset), _external ? "Ext" : "Internal");
	detail::PrintThermalOffset(_sensor_type, _device_id, _thermal_offset);
}

} // namespace calibration
