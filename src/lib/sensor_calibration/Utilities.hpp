#pragma once

// Access to the calibration parameter slots of one sensor kind ("ACC",
// "GYRO", "MAG", "BARO"), four slots per kind, each bound to a sensor by its
// device id in "CAL_<kind><slot>_ID", and the board-wide rotation and level
// adjustment that the calibrations apply. Parameter reads and writes here
// never notify: the writer notifies once after a whole calibration.

#include <conversion/rotation.h>
#include <matrix/math.hpp>

#include <stdint.h>

namespace calibration
{

// Slots per sensor kind.
constexpr uint8_t MAX_SENSOR_COUNT = 4;

// The slot (0..3) whose ID is device_id; -1 for id 0 or when none has it.
int8_t FindCurrentCalibrationIndex(const char *sensor_type, uint32_t device_id);

// The device's current slot, else the preferred slot if it is free, else the
// first free slot; -1 (with an error) when all are taken by other devices.
int8_t FindAvailableCalibrationIndex(const char *sensor_type, uint32_t device_id, int8_t preferred_index = -1);

// "CAL_<kind><slot>_<field>"; an unreadable integer reads as 0, a float as NaN.
int32_t GetCalibrationParamInt32(const char *sensor_type, const char *cal_type, uint8_t instance);
float GetCalibrationParamFloat(const char *sensor_type, const char *cal_type, uint8_t instance);

// "CAL_<kind><slot>_<X|Y|Z><field>" as a vector.
matrix::Vector3f GetCalibrationParamsVector3f(const char *sensor_type, const char *cal_type, uint8_t instance);

// Writes "CAL_<kind><slot>_<field>"; true on success.
bool SetCalibrationParam(const char *sensor_type, const char *cal_type, uint8_t instance, int32_t value);
bool SetCalibrationParam(const char *sensor_type, const char *cal_type, uint8_t instance, float value);

// Writes the three per-axis parameters; true only if all three were written.
bool SetCalibrationParamsVector3f(const char *sensor_type, const char *cal_type, uint8_t instance,
				  const matrix::Vector3f &values);

// SENS_BOARD_X_OFF, _Y_OFF, _Z_OFF as roll, pitch, yaw in radians.
matrix::Eulerf GetSensorLevelAdjustment();

// SENS_BOARD_ROT if it names a rotation, else ROTATION_NONE (with an error).
enum Rotation GetBoardRotation();

matrix::Dcmf GetBoardRotationMatrix();

// Whether the sensor sits off the board, judged by the bus in its device id.
bool DeviceExternal(uint32_t device_id);

// Parts shared by the four calibration sets.
namespace detail
{

constexpr int32_t DEFAULT_PRIORITY = 50;
constexpr int32_t DEFAULT_EXTERNAL_PRIORITY = 75;

inline int32_t DefaultPriority(bool external) { return external ? DEFAULT_EXTERNAL_PRIORITY : DEFAULT_PRIORITY; }

inline bool ValidIndex(int8_t index) { return index >= 0 && index < MAX_SENSOR_COUNT; }

// The priority in slot `instance`. A stored value outside 0..100 other than
// -1 is reported and reset to -1 in the slot; any value outside 0..100
// gives the default priority.
int32_t LoadPriority(const char *sensor_type, uint32_t device_id, uint8_t instance, bool external);

// The rotation an external sensor's ROT parameter names (ROTATION_NONE when
// it names none); internal sensors follow the board rotation.
enum Rotation LoadRotation(const char *sensor_type, uint8_t instance, bool external);

// The slot a save writes into (-1: none). A forced save takes a desired
// slot 0..3 as it is, or keeps the current one when none or the same is
// desired; otherwise the device's current, the desired free or the first
// free slot, with a warning when it moves from a valid current slot.
int8_t SaveIndex(const char *sensor_type, uint32_t device_id, int8_t current_index, int8_t desired_index,
		 bool force);

// Writes ID and PRIO of a save into slot `instance` and frees every other
// slot that still names the device, so that the saved slot is the one found
// again. True only if every write succeeded.
bool SaveIdentity(const char *sensor_type, uint32_t device_id, int32_t priority, uint8_t instance);

// ROT of a save: the rotation for an external sensor, -1 for an internal one.
bool SaveRotation(const char *sensor_type, uint8_t instance, bool external, enum Rotation rotation);

// Dcm(level adjustment) * rotation matrix of r.
matrix::Dcmf SensorRotationMatrix(enum Rotation rotation);

// The entry of a sensor_correction id list that names the device, -1 if none.
inline int CorrectionIndex(const uint32_t (&device_ids)[MAX_SENSOR_COUNT], uint32_t device_id)
{
	for (int i = 0; i < MAX_SENSOR_COUNT; i++) {
		if (device_ids[i] == device_id) {
			return i;
		}
	}

	return -1;
}

// The device's entry of per-device sensor_correction offsets; zero if none.
template<typename T>
T CorrectionOf(const uint32_t (&device_ids)[MAX_SENSOR_COUNT], const T (&offsets)[MAX_SENSOR_COUNT],
	       uint32_t device_id)
{
	const int i = CorrectionIndex(device_ids, device_id);
	return i >= 0 ? offsets[i] : T{};
}

// The status line of a non-zero thermal offset.
void PrintThermalOffset(const char *sensor_type, uint32_t device_id, const matrix::Vector3f &offset);
void PrintThermalOffset(const char *sensor_type, uint32_t device_id, float offset);

} // namespace detail

} // namespace calibration
