/*
 * Keeps a magnetometer's offset, symmetric scale matrix and power compensation. The matrix is
 * stored in the parameters as two vectors, diagonal and off-diagonal, and the setters edit a
 * vector copy before writing it back. There is no thermal offset, so the base class's empty
 * correction step applies.
 */
#include "Magnetometer.hpp"

namespace calibration
{

Magnetometer::Magnetometer() : RotatedCalibration(SensorString())
{
	Reset();
}

Magnetometer::Magnetometer(uint32_t device_id) : Magnetometer()
{
	set_device_id(device_id);
}

bool Magnetometer::set_offset(const matrix::Vector3f &offset)
{
	// The squared limit: 0.005 * 0.005 = 2.5e-5.
	return TakeChange(_offset, offset, 2.5e-5f);
}

bool Magnetometer::set_scale(const matrix::Vector3f &scale)
{
	matrix::Vector3f diagonal = _scale.diag();

	// TakeChange comes last because it counts a change, which must not happen for a scale that is
	// not positive. It updates only the copy, so the matrix is written below.
	if (scale(0) > 0.f && scale(1) > 0.f && scale(2) > 0.f && TakeChange(diagonal, scale, 1e-4f)) {
		for (int i = 0; i < 3; i++) {
			_scale(i, i) = diagonal(i);
		}

		return true;
	}

	return false;
}

bool Magnetometer::set_offdiagonal(const matrix::Vector3f &offdiagonal)
{
	// The parameter hides the method of the same name, hence `this->`.
	matrix::Vector3f values = this->offdiagonal();

	if (TakeChange(values, offdiagonal, 1e-4f)) {
		// Both mirrored entries are written, since offdiagonal() reads only the upper ones when
		// saving.
		_scale(0, 1) = _scale(1, 0) = values(0);
		_scale(0, 2) = _scale(2, 0) = values(1);
		_scale(1, 2) = _scale(2, 1) = values(2);
		return true;
	}

	return false;
}

bool Magnetometer::ParametersLoad()
{
	const int8_t slot = LoadIdentity();

	if (slot < 0) {
		return false;
	}

	const uint8_t s = static_cast<uint8_t>(slot);
	set_offset(GetCalibrationParamsVector3f(_sensor_type, "OFF", s));
	set_scale(GetCalibrationParamsVector3f(_sensor_type, "SCALE", s));
	set_offdiagonal(GetCalibrationParamsVector3f(_sensor_type, "ODIAG", s));
	// Taken as stored, with no finite check and no change counted.
	_power_compensation = GetCalibrationParamsVector3f(_sensor_type, "COMP", s);
	return true;
}

bool Magnetometer::ParametersSave(int desired_calibration_index, bool force)
{
	bool ok = false;
	const int8_t slot = SaveIdentity(desired_calibration_index, force, ok);

	if (slot < 0) {
		return false;
	}

	const uint8_t s = static_cast<uint8_t>(slot);
	ok &= SetCalibrationParamsVector3f(_sensor_type, "OFF", s, _offset);
	ok &= SetCalibrationParamsVector3f(_sensor_type, "SCALE", s, _scale.diag());
	ok &= SetCalibrationParamsVector3f(_sensor_type, "ODIAG", s, offdiagonal());
	ok &= SetCalibrationParamsVector3f(_sensor_type, "COMP", s, _power_compensation);
	return ok;
}

void Magnetometer::Reset()
{
	_offset.zero();
	_scale.setIdentity();
	_power_compensation.zero();
	// With zero power the compensation has no effect until UpdatePower is called.
	_power = 0.f;
	ResetIdentity();
}

void Magnetometer::PrintStatus()
{
	const matrix::Vector3f scale = _scale.diag();
	PrintVectorStatus(_offset, &scale);
}

} // namespace calibration
