#pragma once

// Calibration of one gyroscope: rotation, priority and offsets from its
// "CAL_GYRO<n>_*" slot, the thermal offset from sensor_correction, applied
// to rates in rad/s. Used by one thread.

#include "CalibrationBase.hpp"

namespace calibration
{

class Gyroscope : public detail::RotatedCalibration
{
public:
	Gyroscope();
	explicit Gyroscope(uint32_t device_id);

	static constexpr const char *SensorString() { return "GYRO"; }

	// Accepted when finite and either the first change or more than 0.01 rad/s away.
	bool set_offset(const matrix::Vector3f &offset);

	const matrix::Vector3f &offset() const { return _offset; }
	const matrix::Vector3f &thermal_offset() const { return _thermal_offset; }

	// Raw rate to body-frame rate.
	matrix::Vector3f Correct(const matrix::Vector3f &data) const
	{
		return _rotation * (data - _thermal_offset - _offset);
	}

	// Body-frame rate back to the raw rate.
	matrix::Vector3f Uncorrect(const matrix::Vector3f &corrected_data) const
	{
		return _rotation.T() * corrected_data + _offset + _thermal_offset;
	}

	// The offset that also removes a bias measured in the body frame.
	matrix::Vector3f BiasCorrectedSensorOffset(const matrix::Vector3f &bias) const
	{
		return _offset + _rotation.T() * bias;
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
	matrix::Vector3f _thermal_offset;
};

} // namespace calibration
