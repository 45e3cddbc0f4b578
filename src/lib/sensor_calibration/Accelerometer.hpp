#pragma once

// Calibration of one accelerometer: rotation, priority, offsets and scales
// from its "CAL_ACC<n>_*" slot, the thermal offset from sensor_correction,
// applied to accelerations in m/s^2. Used by one thread.

#include "CalibrationBase.hpp"

namespace calibration
{

class Accelerometer : public detail::RotatedCalibration
{
public:
	Accelerometer();
	explicit Accelerometer(uint32_t device_id);

	static constexpr const char *SensorString() { return "ACC"; }

	// Accepted when finite and more than 0.01 m/s^2 away.
	bool set_offset(const matrix::Vector3f &offset);

	// Accepted when finite, positive and more than 0.01 away.
	bool set_scale(const matrix::Vector3f &scale);

	const matrix::Vector3f &offset() const { return _offset; }
	const matrix::Vector3f &scale() const { return _scale; }
	const matrix::Vector3f &thermal_offset() const { return _thermal_offset; }

	// Raw acceleration to body-frame acceleration.
	matrix::Vector3f Correct(const matrix::Vector3f &data) const
	{
		return _rotation * (data - _thermal_offset - _offset).emult(_scale);
	}

	// The offset that also removes a bias measured in the body frame.
	matrix::Vector3f BiasCorrectedSensorOffset(const matrix::Vector3f &bias) const
	{
		return _offset + (_rotation.T() * bias).edivide(_scale);
	}

	bool ParametersLoad() override;
	bool ParametersSave(int desired_calibration_index = -1, bool force = false) override;
	void Reset() override;

	// Takes the device's thermal offset from a new sensor_correction (or now when forced).
	void SensorCorrectionsUpdate(bool force = false) override;

	void PrintStatus() override;

private:
	uORB::Subscription _sensor_correction_sub{ORB_ID(sensor_correction)};

	matrix::Vector3f _offset;
	matrix::Vector3f _scale{1.f, 1.f, 1.f};
	matrix::Vector3f _thermal_offset;
};

} // namespace calibration
