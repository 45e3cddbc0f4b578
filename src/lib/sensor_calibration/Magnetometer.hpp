#pragma once

// Calibration of one magnetometer: rotation, priority, offsets, the scale
// matrix (diagonal and symmetric off-diagonals) and the power compensation
// from its "CAL_MAG<n>_*" slot, applied to fields in gauss. Used by one thread.

#include "CalibrationBase.hpp"

namespace calibration
{

class Magnetometer : public detail::RotatedCalibration
{
public:
	Magnetometer();
	explicit Magnetometer(uint32_t device_id);

	static constexpr const char *SensorString() { return "MAG"; }

	// Accepted when finite and more than 0.005 gauss away.
	bool set_offset(const matrix::Vector3f &offset);

	// The diagonal of the scale matrix; accepted when finite, positive and more than 0.01 away.
	bool set_scale(const matrix::Vector3f &scale);

	// Off-diagonals (XY, XZ, YZ), written symmetrically; accepted when finite and more than 0.01 away.
	bool set_offdiagonal(const matrix::Vector3f &offdiagonal);

	// Field offset per unit of power (throttle or current).
	void set_power_compensation(const matrix::Vector3f &compensation) { _power_compensation = compensation; }

	// The power the compensation is scaled by.
	void UpdatePower(float power) { _power = power; }

	const matrix::Vector3f &offset() const { return _offset; }
	const matrix::Matrix3f &scale() const { return _scale; }
	const matrix::Vector3f &power_compensation() const { return _power_compensation; }

	// Raw field to body-frame field.
	matrix::Vector3f Correct(const matrix::Vector3f &data) const
	{
		return _rotation * (_scale * (data + _power_compensation * _power - _offset));
	}

	// The offset that also removes a bias measured in the body frame.
	matrix::Vector3f BiasCorrectedSensorOffset(const matrix::Vector3f &bias) const
	{
		return _offset + matrix::inv(_scale) * (_rotation.T() * bias);
	}

	bool ParametersLoad() override;
	bool ParametersSave(int desired_calibration_index = -1, bool force = false) override;
	void Reset() override;

	void PrintStatus() override;

private:
	matrix::Vector3f offdiagonal() const { return matrix::Vector3f(_scale(0, 1), _scale(0, 2), _scale(1, 2)); }

	matrix::Vector3f _offset;
	matrix::Matrix3f _scale;
	matrix::Vector3f _power_compensation;
	float _power{0.f};
};

} // namespace calibration
