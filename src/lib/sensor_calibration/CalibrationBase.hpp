#pragma once

// What every calibration set keeps about the sensor it is bound to: the
// device id, whether the sensor is external, its priority, the parameter
// slot that holds its calibration and how often the calibration changed.
// RotatedCalibration adds the sensor's rotation into the body frame.

#include "Utilities.hpp"

#include <conversion/rotation.h>
#include <matrix/math.hpp>
#include <uORB/Subscription.hpp>
#include <uORB/topics/sensor_correction.h>

#include <stdint.h>

namespace calibration
{
namespace detail
{

class CalibrationBase
{
public:
	static constexpr int MAX_SENSOR_COUNT = calibration::MAX_SENSOR_COUNT;
	static constexpr int32_t DEFAULT_PRIORITY = detail::DEFAULT_PRIORITY;
	static constexpr int32_t DEFAULT_EXTERNAL_PRIORITY = detail::DEFAULT_EXTERNAL_PRIORITY;

	virtual ~CalibrationBase() = default;

	CalibrationBase(const CalibrationBase &) = delete;
	CalibrationBase &operator=(const CalibrationBase &) = delete;

	// Binds the set to a device; a new id (or external flag) resets it and
	// loads the device's slot and thermal offset.
	void set_device_id(uint32_t device_id);

	// Binds the set to slot 0..3 for the next save; other values are refused.
	bool set_calibration_index(int calibration_index);

	// Reloads the device's slot, or the defaults when it has none.
	void ParametersUpdate();

	// Loads the bound slot; false without one.
	virtual bool ParametersLoad() = 0;

	// Writes the set into a slot (see detail::SaveIndex) without notifying;
	// true only if every write succeeded.
	virtual bool ParametersSave(int desired_calibration_index = -1, bool force = false) = 0;

	// One status line, and one more for a thermal offset.
	virtual void PrintStatus() = 0;

	// Defaults: the board rotation for internal sensors, no offsets, unit
	// scales, the default priority, no slot, no changes counted.
	virtual void Reset() = 0;

	uint8_t calibration_count() const { return _calibration_count; }
	int8_t calibration_index() const { return _calibration_index; }
	uint32_t device_id() const { return _device_id; }
	bool enabled() const { return _priority > 0; }
	bool external() const { return _external; }
	int32_t priority() const { return _priority; }

	// A device is bound and a slot holds its calibration.
	bool calibrated() const { return _device_id != 0 && _calibration_index >= 0; }

protected:
	explicit CalibrationBase(const char *sensor_type) : _sensor_type(sensor_type) {}

	// Takes the device's thermal offset (kinds that have one).
	virtual void SensorCorrectionsUpdate(bool force) { (void)force; }

	// No slot, default priority, no changes counted.
	void ResetIdentity();

	// The bound slot with its priority loaded; -1 without a slot.
	int8_t LoadIdentity();

	// Chooses the slot of a save, binds the set to it and writes ID and PRIO
	// (`ok` false if a write failed); -1 when no slot is free.
	int8_t SaveIdentity(int desired_calibration_index, bool force, bool &ok);

	// Replaces `current` by `value` when it is finite and its squared
	// distance exceeds `min_change_sq` (or `always`), counting the change.
	bool TakeChange(matrix::Vector3f &current, const matrix::Vector3f &value, float min_change_sq,
			bool always = false);

	// True when the thermal offset is due (a new message or `force`, and a
	// device bound); `corrections` is then the latest message, zero if none.
	bool CorrectionsDue(uORB::Subscription &sub, bool force, sensor_correction_s &corrections) const;

	const char *const _sensor_type;

	int8_t _calibration_index{-1};
	uint32_t _device_id{0};
	int32_t _priority{-1};
	bool _external{false};
	uint8_t _calibration_count{0};
};

class RotatedCalibration : public CalibrationBase
{
public:
	// The rotation r, with the board's level adjustment applied on top.
	void set_rotation(enum Rotation rotation);

	const matrix::Dcmf &rotation() const { return _rotation; }
	enum Rotation rotation_enum() const { return _rotation_enum; }

protected:
	explicit RotatedCalibration(const char *sensor_type) : CalibrationBase(sensor_type) {}

	// Also the rotation: ROTATION_NONE for external sensors, else the board's.
	void ResetIdentity();

	// Also the rotation of the slot.
	int8_t LoadIdentity();

	// Also ROT: the rotation of an external sensor, -1 for an internal one.
	int8_t SaveIdentity(int desired_calibration_index, bool force, bool &ok);

	// The status line of the kinds with vector offsets (scale: none for the gyroscope).
	void PrintVectorStatus(const matrix::Vector3f &offset, const matrix::Vector3f *scale) const;

	enum Rotation _rotation_enum {ROTATION_NONE};
	matrix::Dcmf _rotation;
};

} // namespace detail
} // namespace calibration
