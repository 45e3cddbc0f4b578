#pragma once

// Calibration of one barometer: priority and offset from its
// "CAL_BARO<n>_*" slot and the thermal offset from sensor_correction,
// applied to pressures in Pa. Used by one thread.

#include "CalibrationBase.hpp"

namespace calibration
{

class Barometer : public detail::CalibrationBase
{
public:
	Barometer();
	explicit Barometer(uint32_t device_id);

	static constexpr const char *SensorString() { return "BARO"; }

	// Accepted when finite and more than 0.01 Pa away.
	bool set_offset(float offset);

	float offset() const { return _offset; }
	float thermal_offset() const { return _thermal_offset; }

	float Correct(float data) const { return data - _thermal_offset - _offset; }
	float Uncorrect(float corrected_data) const { return corrected_data + _offset + _thermal_offset; }

	// The offset that also removes a measured bias.
	float BiasCorrectedSensorOffset(float bias) const { return _offset + bias; }

	bool ParametersLoad() override;
	bool ParametersSave(int desired_calibration_index = -1, bool force = false) override;
	void Reset() override;

	// Takes the device's thermal offset from a new sensor_correction (or now when forced).
	void SensorCorrectionsUpdate(bool force = false) override;

	void PrintStatus() override;

private:
	uORB::Subscription _sensor_correction_sub{ORB_ID(sensor_correction)};

	float _offset{0.f};
	float _thermal_offset{0.f};
};

} // namespace calibration
