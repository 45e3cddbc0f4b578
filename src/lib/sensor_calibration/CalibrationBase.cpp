/*
 * Ties a calibration set to a device and to one of the parameter slots, and gives the sensor
 * classes shared steps for loading, saving and accepting values. set_device_id is the usual entry:
 * it calls the virtual Reset, ParametersLoad and SensorCorrectionsUpdate of the concrete class,
 * and these call back into the protected helpers here. The device id, external flag and slot index
 * are the state on which the helpers depend, so they must be set before the helpers run.
 */
#include "CalibrationBase.hpp"

#include <tav_platform_common/log.h>

#include <inttypes.h>

namespace calibration
{
namespace detail
{

void CalibrationBase::set_device_id(uint32_t device_id)
{
	const bool external = DeviceExternal(device_id);

	// Binding the same device again does nothing; ParametersUpdate is the way to reload.
	if (device_id != _device_id || external != _external) {
		_device_id = device_id;
		_external = external;
		// Reset picks defaults by the external flag, so the fields are set first. The correction
		// comes last, because Reset clears the thermal offset and ParametersUpdate may reset
		// again. It is forced so that an already read message is used.
		Reset();
		ParametersUpdate();
		SensorCorrectionsUpdate(true);
	}
}

bool CalibrationBase::set_calibration_index(int calibration_index)
{
	if (calibration_index >= 0 && calibration_index < MAX_SENSOR_COUNT) {
		// Nothing is loaded from the slot, and the next ParametersUpdate with a device bound
		// replaces this index.
		_calibration_index = static_cast<int8_t>(calibration_index);
		return true;
	}

	return false;
}

void CalibrationBase::ParametersUpdate()
{
	if (_device_id == 0) {
		return;
	}

	_calibration_index = FindCurrentCalibrationIndex(_sensor_type, _device_id);

	if (_calibration_index < 0) {
		Reset();

	} else {
		ParametersLoad();
	}
}

void CalibrationBase::ResetIdentity()
{
	_priority = DefaultPriority(_external);
	_calibration_index = -1;
	_calibration_count = 0;
}

int8_t CalibrationBase::LoadIdentity()
{
	if (!ValidIndex(_calibration_index)) {
		return -1;
	}

	_priority = LoadPriority(_sensor_type, _device_id, static_cast<uint8_t>(_calibration_index), _external);
	return _calibration_index;
}

int8_t CalibrationBase::SaveIdentity(int desired_calibration_index, bool force, bool &ok)
{
	// An index out of range becomes -1, meaning no particular slot is wanted.
	const int8_t desired = (desired_calibration_index >= 0 && desired_calibration_index < MAX_SENSOR_COUNT)
			       ? static_cast<int8_t>(desired_calibration_index) : -1;
	const int8_t slot = SaveIndex(_sensor_type, _device_id, _calibration_index, desired, force);

	if (!ValidIndex(slot)) {
		ok = false;
		return -1;
	}

	_calibration_index = slot;
	// This assigns `ok` rather than combining it, so callers add their own results afterwards. The
	// prefix is needed because the member function hides the free one of the same name.
	ok = detail::SaveIdentity(_sensor_type, _device_id, _priority, static_cast<uint8_t>(slot));
	return slot;
}

bool CalibrationBase::TakeChange(matrix::Vector3f &current, const matrix::Vector3f &value, float min_change_sq,
				 bool always)
{
	// The finite check is still needed: an infinite value passes the distance test, and `always`
	// skips that test.
	if (((value - current).norm_squared() > min_change_sq || always) && value.isAllFinite()) {
		current = value;
		// The counter has 8 bits and wraps from 255 to 0.
		_calibration_count++;
		return true;
	}

	return false;
}

bool CalibrationBase::CorrectionsDue(uORB::Subscription &sub, bool force, sensor_correction_s &corrections) const
{
	if ((!sub.updated() && !force) || _device_id == 0) {
		return false;
	}

	if (!sub.copy(&corrections)) {
		// Callers pass an uninitialised message, so a failed copy must still fill it.
		corrections = {};
	}

	return true;
}

void RotatedCalibration::set_rotation(enum Rotation rotation)
{
	// The enum is kept for saving and printing, the matrix for correcting; both must change
	// together.
	_rotation_enum = rotation;
	_rotation = SensorRotationMatrix(rotation);
}

void RotatedCalibration::ResetIdentity()
{
	// Hides the base version and is not virtual, so a Reset in a derived class reaches this one by
	// name lookup.
	set_rotation(_external ? ROTATION_NONE : GetBoardRotation());
	CalibrationBase::ResetIdentity();
}

int8_t RotatedCalibration::LoadIdentity()
{
	const int8_t slot = CalibrationBase::LoadIdentity();

	if (slot >= 0) {
		set_rotation(LoadRotation(_sensor_type, static_cast<uint8_t>(slot), _external));
	}

	return slot;
}

int8_t RotatedCalibration::SaveIdentity(int desired_calibration_index, bool force, bool &ok)
{
	const int8_t slot = CalibrationBase::SaveIdentity(desired_calibration_index, force, ok);

	if (slot >= 0) {
		// Must follow the base call, which overwrites `ok`.
		ok &= SaveRotation(_sensor_type, static_cast<uint8_t>(slot), _external, _rotation_enum);
	}

	return slot;
}

void RotatedCalibration::PrintVectorStatus(const matrix::Vector3f &offset, const matrix::Vector3f *scale) const
{
	char scale_text[48] = "";

	if (scale != nullptr) {
		snprintf(scale_text, sizeof(scale_text), ", scale: [%05.3f %05.3f %05.3f]", static_cast<double>((*scale)(0)),
			 static_cast<double>((*scale)(1)), static_cast<double>((*scale)(2)));
	}

	char where[24] = "Internal";

	if (_external) {
		snprintf(where, sizeof(where), "Ext ROT: %d", static_cast<int>(_rotation_enum));
	}

	TAV_INFO_RAW("%s %" PRIu32 " EN: %d, offset: [%05.3f %05.3f %05.3f]%s, %s\n", _sensor_type, _device_id,
		     enabled(), static_cast<double>(offset(0)), static_cast<double>(offset(1)),
		     static_cast<double>(offset(2)), scale_text, where);
}

} // namespace detail
} // namespace calibration
