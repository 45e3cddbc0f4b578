/*
 * Builds parameter names from a sensor kind, a slot number and a field, and reads or writes the
 * values stored under them. A sensor is tied to a slot only by its device id, so lookups scan the
 * ID fields, and a save first picks a slot with SaveIndex, then fills it through SaveIdentity and
 * SaveRotation. No state is kept between calls: each one looks its parameters up again and sees
 * the store as it is then. Failed reads turn into 0, NaN or ROTATION_NONE, failed writes into
 * false.
 */
#include "Utilities.hpp"

#include <lib/drivers/device/Device.hpp>
#include <mathlib/math/Limits.hpp>
#include <parameters/param.h>
#include <tav_platform_common/i2c.h>
#include <tav_platform_common/log.h>
#include <tav_platform_common/spi.h>

#include <inttypes.h>
#include <math.h>
#include <stdio.h>

namespace calibration
{

namespace
{

// Long enough for every calibration parameter name and more.
constexpr size_t NAME_LENGTH = 20;

const char AXES[3] = {'X', 'Y', 'Z'};

param_t FindParam(const char *name)
{
	return param_find_no_notification(name);
}

// T has to match the type the parameter is declared with, int32_t or float, since nothing here
// converts. On failure callers use their own fallback and ignore *value.
template<typename T>
bool GetParam(const char *name, T *value)
{
	const param_t handle = FindParam(name);

	if (handle == PARAM_INVALID || param_get(handle, value) != 0) {
		TAV_ERR("failed to get %s", name);
		return false;
	}

	return true;
}

template<typename T>
bool SetParam(const char *name, T value)
{
	const param_t handle = FindParam(name);

	if (handle == PARAM_INVALID || param_set_no_notification(handle, &value) != 0) {
		TAV_ERR("failed to set %s", name);
		return false;
	}

	return true;
}

// The name is taken as a reference to an array so that sizeof gives 20 and not the size of a
// pointer. Kind GYRO, slot 2 and field PRIO give "CAL_GYRO2_PRIO".
void SlotName(char (&name)[NAME_LENGTH], const char *sensor_type, const char *cal_type, uint8_t instance)
{
	snprintf(name, sizeof(name), "CAL_%s%u_%s", sensor_type, static_cast<unsigned>(instance), cal_type);
}

// The axis letter goes before the field: ACC, slot 1, axis 2 and OFF give "CAL_ACC1_ZOFF". The
// axis indexes AXES unchecked, so it must be 0..2.
void AxisName(char (&name)[NAME_LENGTH], const char *sensor_type, const char *cal_type, uint8_t instance, int axis)
{
	snprintf(name, sizeof(name), "CAL_%s%u_%c%s", sensor_type, static_cast<unsigned>(instance), AXES[axis], cal_type);
}

float GetBoardFloat(const char *name)
{
	float value = 0.f;
	return GetParam(name, &value) ? value : NAN;
}

} // namespace

int8_t FindCurrentCalibrationIndex(const char *sensor_type, uint32_t device_id)
{
	// Id 0 marks a free slot, so a search for it would otherwise report the first free slot as
	// owned.
	if (device_id == 0) {
		return -1;
	}

	for (uint8_t slot = 0; slot < MAX_SENSOR_COUNT; slot++) {
		char name[NAME_LENGTH];
		SlotName(name, sensor_type, "ID", slot);
		int32_t id = 0;
		const param_t handle = FindParam(name);

		// Reads directly and not through GetParam, so a slot that can't be read is skipped without
		// an error line. The cast restores ids above 0x7FFFFFFF, which are stored as negative
		// numbers.
		if (handle != PARAM_INVALID && param_get(handle, &id) == 0 && static_cast<uint32_t>(id) == device_id) {
			return static_cast<int8_t>(slot);
		}
	}

	return -1;
}

int8_t FindAvailableCalibrationIndex(const char *sensor_type, uint32_t device_id, int8_t preferred_index)
{
	const int8_t current = FindCurrentCalibrationIndex(sensor_type, device_id);

	// Ownership goes before preference, so a device that has a slot isn't given a second one.
	if (current >= 0) {
		return current;
	}

	// The range check has to come first: the cast would turn a preferred index of -1 into slot
	// 255.
	if (detail::ValidIndex(preferred_index)
	    && GetCalibrationParamInt32(sensor_type, "ID", static_cast<uint8_t>(preferred_index)) == 0) {
		return preferred_index;
	}

	for (uint8_t slot = 0; slot < MAX_SENSOR_COUNT; slot++) {
		if (GetCalibrationParamInt32(sensor_type, "ID", slot) == 0) {
			return static_cast<int8_t>(slot);
		}
	}

	TAV_ERR("no %s calibration slots available", sensor_type);
	return -1;
}

int32_t GetCalibrationParamInt32(const char *sensor_type, const char *cal_type, uint8_t instance)
{
	char name[NAME_LENGTH];
	SlotName(name, sensor_type, cal_type, instance);
	int32_t value = 0;
	return GetParam(name, &value) ? value : 0;
}

float GetCalibrationParamFloat(const char *sensor_type, const char *cal_type, uint8_t instance)
{
	char name[NAME_LENGTH];
	SlotName(name, sensor_type, cal_type, instance);
	float value = 0.f;
	return GetParam(name, &value) ? value : NAN;
}

matrix::Vector3f GetCalibrationParamsVector3f(const char *sensor_type, const char *cal_type, uint8_t instance)
{
	matrix::Vector3f values;

	for (int axis = 0; axis < 3; axis++) {
		char name[NAME_LENGTH];
		AxisName(name, sensor_type, cal_type, instance, axis);
		float value = 0.f;
		// A failed axis becomes NaN on its own; the other two keep their stored values.
		values(axis) = GetParam(name, &value) ? value : NAN;
	}

	return values;
}

bool SetCalibrationParam(const char *sensor_type, const char *cal_type, uint8_t instance, int32_t value)
{
	char name[NAME_LENGTH];
	SlotName(name, sensor_type, cal_type, instance);
	return SetParam(name, value);
}

bool SetCalibrationParam(const char *sensor_type, const char *cal_type, uint8_t instance, float value)
{
	char name[NAME_LENGTH];
	SlotName(name, sensor_type, cal_type, instance);
	return SetParam(name, value);
}

// A failed axis doesn't stop the loop, so the remaining axes are still written and a false result
// can leave a mix of old and new values.
bool SetCalibrationParamsVector3f(const char *sensor_type, const char *cal_type, uint8_t instance,
				  const matrix::Vector3f &values)
{
	bool ok = true;

	for (int axis = 0; axis < 3; axis++) {
		char name[NAME_LENGTH];
		AxisName(name, sensor_type, cal_type, instance, axis);
		float value = values(axis);
		const param_t handle = FindParam(name);

		if (handle == PARAM_INVALID || param_set_no_notification(handle, &value) != 0) {
			TAV_ERR("failed to set %s = %.4f", name, static_cast<double>(value));
			ok = false;
		}
	}

	return ok;
}

// The offsets are stored in degrees, so 90 becomes about 1.571. One that can't be read stays NaN
// through the conversion.
matrix::Eulerf GetSensorLevelAdjustment()
{
	return matrix::Eulerf(math::radians(GetBoardFloat("SENS_BOARD_X_OFF")),
			      math::radians(GetBoardFloat("SENS_BOARD_Y_OFF")),
			      math::radians(GetBoardFloat("SENS_BOARD_Z_OFF")));
}

enum Rotation GetBoardRotation()
{
	int32_t rotation = 0;

	if (!GetParam("SENS_BOARD_ROT", &rotation)) {
		return ROTATION_NONE;
	}

	// Checked before the cast, so that only values below ROTATION_MAX become an enum value.
	if (rotation >= 0 && rotation < ROTATION_MAX) {
		return static_cast<enum Rotation>(rotation);
	}

	TAV_ERR("invalid SENS_BOARD_ROT: %" PRId32, rotation);
	return ROTATION_NONE;
}

matrix::Dcmf GetBoardRotationMatrix()
{
	return get_rot_matrix(GetBoardRotation());
}

bool DeviceExternal(uint32_t device_id)
{
	const device::DeviceId id(device_id);

	switch (id.bus_type()) {
	case device::Device::DeviceBusType_I2C:
		return tav_i2c_bus_external(id.bus());

	case device::Device::DeviceBusType_SPI:
		return tav_spi_bus_external(id.bus());

	case device::Device::DeviceBusType_SIMULATION:
		return false;

	// Bus types not listed above, such as UAVCAN, count as external.
	default:
		return true;
	}
}

namespace detail
{

int32_t LoadPriority(const char *sensor_type, uint32_t device_id, uint8_t instance, bool external)
{
	const int32_t priority = GetCalibrationParamInt32(sensor_type, "PRIO", instance);

	if (priority >= 0 && priority <= 100) {
		return priority;
	}

	// -1 stands for "not set" and takes the default without an error. A stored 200 on an external
	// sensor is reported, replaced by -1 and gives 75.
	if (priority != -1) {
		TAV_ERR("%s %" PRIu32 " (%d) invalid priority %" PRId32 ", resetting", sensor_type, device_id,
			static_cast<int>(instance), priority);
		// The cast selects the int32_t overload; a plain int can be ambiguous with the float one
		// where int32_t is long.
		SetCalibrationParam(sensor_type, "PRIO", instance, static_cast<int32_t>(-1));
	}

	return DefaultPriority(external);
}

enum Rotation LoadRotation(const char *sensor_type, uint8_t instance, bool external)
{
	if (!external) {
		return GetBoardRotation();
	}

	const int32_t rotation = GetCalibrationParamInt32(sensor_type, "ROT", instance);

	if (rotation >= 0 && rotation < ROTATION_MAX) {
		return static_cast<enum Rotation>(rotation);
	}

	// Unlike a bad board rotation, a ROT out of range, -1 included, is not reported.
	return ROTATION_NONE;
}

int8_t SaveIndex(const char *sensor_type, uint32_t device_id, int8_t current_index, int8_t desired_index,
		 bool force)
{
	// No check for a free slot here: a forced save may take one that belongs to another device,
	// whose ID SaveIdentity then overwrites.
	if (force && ValidIndex(desired_index)) {
		return desired_index;
	}

	if (force && ValidIndex(current_index) && (desired_index == -1 || desired_index == current_index)) {
		return current_index;
	}

	// A forced save also gets here when neither index is usable, for example with -1 for both.
	const int8_t index = FindAvailableCalibrationIndex(sensor_type, device_id, desired_index);

	if (ValidIndex(current_index) && index != current_index) {
		TAV_WARN("%s %" PRIu32 " calibration index changed %i -> %i", sensor_type, device_id,
			 static_cast<int>(current_index), static_cast<int>(index));
	}

	return index;
}

bool SaveIdentity(const char *sensor_type, uint32_t device_id, int32_t priority, uint8_t instance)
{
	bool ok = SetCalibrationParam(sensor_type, "ID", instance, static_cast<int32_t>(device_id));
	// &= and not &&, so a failed write doesn't keep the later ones from being tried.
	ok &= SetCalibrationParam(sensor_type, "PRIO", instance, priority);

	// FindCurrentCalibrationIndex returns the lowest match, so after a move from slot 0 to slot 2
	// an ID left in slot 0 would win at the next lookup.
	for (uint8_t slot = 0; slot < MAX_SENSOR_COUNT; slot++) {
		if (slot != instance
		    && static_cast<uint32_t>(GetCalibrationParamInt32(sensor_type, "ID", slot)) == device_id) {
			ok &= SetCalibrationParam(sensor_type, "ID", slot, static_cast<int32_t>(0));
		}
	}

	return ok;
}

bool SaveRotation(const char *sensor_type, uint8_t instance, bool external, enum Rotation rotation)
{
	// LoadRotation doesn't read ROT for internal sensors, so -1 loses nothing.
	const int32_t value = external ? static_cast<int32_t>(rotation) : static_cast<int32_t>(-1);
	return SetCalibrationParam(sensor_type, "ROT", instance, value);
}

matrix::Dcmf SensorRotationMatrix(enum Rotation rotation)
{
	// Order matters: the product turns a vector by the sensor rotation first and by the level
	// adjustment second.
	return matrix::Dcmf(matrix::Dcmf(GetSensorLevelAdjustment()) * get_rot_matrix(rotation));
}

void PrintThermalOffset(const char *sensor_type, uint32_t device_id, const matrix::Vector3f &offset)
{
	// False for NaN as well, so an offset with a NaN axis prints nothing.
	if (offset.norm_squared() > 0.f) {
		TAV_INFO_RAW("%s %" PRIu32 " temperature offset: [%.4f %.4f %.4f]\n", sensor_type, device_id,
			     static_cast<double>(offset(0)), static_cast<double>(offset(1)), static_cast<double>(offset(2)));
	}
}

void PrintThermalOffset(const char *sensor_type, uint32_t device_id, float offset)
{
	if (fabsf(offset) > 0.f) {
		TAV_INFO_RAW("%s %" PRIu32 " temperature offset: %.4f\n", sensor_type, device_id, static_cast<double>(offset));
	}
}

} // namespace detail

} // namespace calibration
