/*
 * Constant tables of the MAVLink modes with three lookups: mode number to display name, command
 * word to mode, and mode plus index to a default stream. Nothing here changes at run time, so the
 * lookups share no mutable state and need no order of calls. The name and default tables are
 * indexed by the MAVLINK_MODE value and must keep the order of that enum. A caller lists the
 * streams of a mode by counting the index up from 0 until it gets null.
 */
#include "mavlink_modes.h"

#include <string.h>

namespace
{
// The position is the mode number, so a new mode needs its name at the same place as in the enum.
// An entry missing at the end would compile and leave a null pointer.
const char *const MODE_NAMES[MAVLINK_MODE_COUNT] = {
	"Normal", "Custom", "Onboard", "OSD", "Magic", "Config", "Iridium", "Minimal", "ExtVision", "ExtVisionMin",
	"Gimbal", "OnboardLowBandwidth", "uAvionix",
};

// One accepted word and its mode; several words may lead to the same mode.
struct ModeWord {
	const char *word;
	MAVLINK_MODE mode;
};

// "camera" and "onboard" both select the onboard mode. Normal has no word here, so "normal" is not
// found. Whole words are compared, so "extvision" and "extvisionmin" do not clash in either order.
constexpr ModeWord MODE_WORDS[] = {
	{"custom", MAVLINK_MODE_CUSTOM},
	{"camera", MAVLINK_MODE_ONBOARD},
	{"onboard", MAVLINK_MODE_ONBOARD},
	{"osd", MAVLINK_MODE_OSD},
	{"magic", MAVLINK_MODE_MAGIC},
	{"config", MAVLINK_MODE_CONFIG},
	{"iridium", MAVLINK_MODE_IRIDIUM},
	{"minimal", MAVLINK_MODE_MINIMAL},
	{"extvision", MAVLINK_MODE_EXTVISION},
	{"extvisionmin", MAVLINK_MODE_EXTVISIONMIN},
	{"gimbal", MAVLINK_MODE_GIMBAL},
	{"onboard_low_bandwidth", MAVLINK_MODE_ONBOARD_LOW_BANDWIDTH},
	{"uavionix", MAVLINK_MODE_UAVIONIX},
};

// The order within a list only decides the index at which a stream is handed out. The names are
// plain strings that the compiler cannot check, so a misspelt one still builds.
constexpr DefaultStream NORMAL_STREAMS[] = {
	{"ADSB_VEHICLE", -1.0f},
	{"ALTITUDE", 1.0f},
	{"ATTITUDE", 15.0f},
	{"ATTITUDE_QUATERNION", 10.0f},
	{"ATTITUDE_TARGET", 2.0f},
	{"BATTERY_STATUS", 0.5f},
	{"CAMERA_IMAGE_CAPTURED", -1.0f},
	{"COLLISION", -1.0f},
	{"DISTANCE_SENSOR", 0.5f},
	{"EFI_STATUS", 2.0f},
	{"ESC_INFO", 1.0f},
	{"ESC_STATUS", 1.0f},
	{"ESTIMATOR_STATUS", 0.5f},
	{"EXTENDED_SYS_STATE", 1.0f},
	{"GIMBAL_DEVICE_ATTITUDE_STATUS", 1.0f},
	{"GIMBAL_DEVICE_SET_ATTITUDE", 5.0f},
	{"GIMBAL_MANAGER_STATUS", 0.5f},
	{"GLOBAL_POSITION_INT", 5.0f},
	{"GPS2_RAW", 1.0f},
	{"GPS_GLOBAL_ORIGIN", 1.0f},
	{"GPS_RAW_INT", 1.0f},
	{"GPS_STATUS", 1.0f},
	{"HOME_POSITION", 0.5f},
	{"HYGROMETER_SENSOR", 0.1f},
	{"LOCAL_POSITION_NED", 1.0f},
	{"NAV_CONTROLLER_OUTPUT", 1.0f},
	{"OBSTACLE_DISTANCE", 1.0f},
	{"OPEN_DRONE_ID_LOCATION", 1.0f},
	{"OPEN_DRONE_ID_SYSTEM", 1.0f},
	{"ORBIT_EXECUTION_STATUS", 2.0f},
	{"PING", 0.1f},
	{"POSITION_TARGET_GLOBAL_INT", 1.0f},
	{"POSITION_TARGET_LOCAL_NED", 1.5f},
	{"RAW_RPM", 2.0f},
	{"RC_CHANNELS", 5.0f},
	{"SCALED_PRESSURE", 1.0f},
	{"SERVO_OUTPUT_RAW_0", 1.0f},
	{"SYS_STATUS", 1.0f},
	{"TIME_ESTIMATE_TO_TARGET", 1.0f},
	{"UTM_GLOBAL_POSITION", 0.5f},
	{"VFR_HUD", 4.0f},
	{"VIBRATION", 0.1f},
	{"WIND_COV", 0.5f},
};
// ATTITUDE has its highest value of all the lists here, 100 against 15 in the normal list.
// TIMESYNC, HIGHRES_IMU and ODOMETRY are among the streams that the normal list lacks.
constexpr DefaultStream ONBOARD_STREAMS[] = {
	{"TIMESYNC", 10.0f},
	{"CAMERA_TRIGGER", -1.0f},
	{"HIGHRES_IMU", 50.0f},
	{"LOCAL_POSITION_NED", 30.0f},
	{"ATTITUDE", 100.0f},
	{"ALTITUDE", 10.0f},
	{"DISTANCE_SENSOR", 10.0f},
	{"ESC_INFO", 10.0f},
	{"ESC_STATUS", 10.0f},
	{"MOUNT_ORIENTATION", 10.0f},
	{"OBSTACLE_DISTANCE", 10.0f},
	{"ODOMETRY", 30.0f},
	{"ADSB_VEHICLE", -1.0f},
	{"ATTITUDE_QUATERNION", 50.0f},
	{"ATTITUDE_TARGET", 10.0f},
	{"BATTERY_STATUS", 0.5f},
	{"CAMERA_IMAGE_CAPTURED", -1.0f},
	{"COLLISION", -1.0f},
	{"EFI_STATUS", 2.0f},
	{"ESTIMATOR_STATUS", 1.0f},
	{"EXTENDED_SYS_STATE", 5.0f},
	{"GIMBAL_DEVICE_ATTITUDE_STATUS", 1.0f},
	{"GIMBAL_DEVICE_SET_ATTITUDE", 5.0f},
	{"GIMBAL_MANAGER_STATUS", 0.5f},
	{"GLOBAL_POSITION_INT", 50.0f},
	{"GPS2_RAW", -1.0f},
	{"GPS_GLOBAL_ORIGIN", 1.0f},
	{"GPS_RAW_INT", -1.0f},
	{"GPS_STATUS", 1.0f},
	{"HOME_POSITION", 0.5f},
	{"HYGROMETER_SENSOR", 1.0f},
	{"NAV_CONTROLLER_OUTPUT", 10.0f},
	{"OPEN_DRONE_ID_LOCATION", 1.0f},
	{"OPEN_DRONE_ID_SYSTEM", 1.0f},
	{"OPTICAL_FLOW_RAD", 10.0f},
	{"ORBIT_EXECUTION_STATUS", 5.0f},
	{"PING", 1.0f},
	{"POSITION_TARGET_GLOBAL_INT", 10.0f},
	{"POSITION_TARGET_LOCAL_NED", 10.0f},
	{"RAW_RPM", 5.0f},
	{"RC_CHANNELS", 20.0f},
	{"SCALED_IMU", 50.0f},
	{"SCALED_PRESSURE", 1.0f},
	{"SERVO_OUTPUT_RAW_0", 10.0f},
	{"SYS_STATUS", 5.0f},
	{"SYSTEM_TIME", 1.0f},
	{"TIME_ESTIMATE_TO_TARGET", 1.0f},
	{"TRAJECTORY_REPRESENTATION_WAYPOINTS", 5.0f},
	{"UTM_GLOBAL_POSITION", 1.0f},
	{"VFR_HUD", 10.0f},
	{"VIBRATION", 0.5f},
	{"WIND_COV", 10.0f},
};
// A short list in which ATTITUDE and VFR_HUD stand out at 25, the highest VFR_HUD value of all the
// lists.
constexpr DefaultStream OSD_STREAMS[] = {
	{"ALTITUDE", 10.0f},
	{"ATTITUDE", 25.0f},
	{"ATTITUDE_TARGET", 10.0f},
	{"BATTERY_STATUS", 0.5f},
	{"ESTIMATOR_STATUS", 1.0f},
	{"EXTENDED_SYS_STATE", 1.0f},
	{"GLOBAL_POSITION_INT", 10.0f},
	{"GPS_RAW_INT", 1.0f},
	{"HOME_POSITION", 0.5f},
	{"HYGROMETER_SENSOR", 0.1f},
	{"SCALED_PRESSURE", 1.0f},
	{"RC_CHANNELS", 5.0f},
	{"SERVO_OUTPUT_RAW_0", 1.0f},
	{"SYS_STATUS", 5.0f},
	{"SYSTEM_TIME", 1.0f},
	{"VFR_HUD", 25.0f},
	{"VIBRATION", 0.5f},
	{"WIND_COV", 2.0f},
};
// The only list with SCALED_IMU2, SCALED_IMU3, SERVO_OUTPUT_RAW_1, MAG_CAL_REPORT and
// MANUAL_CONTROL. It is not a superset of the onboard list: OBSTACLE_DISTANCE, for one, is absent.
constexpr DefaultStream CONFIG_STREAMS[] = {
	{"TIMESYNC", 10.0f},
	{"CAMERA_TRIGGER", -1.0f},
	{"LOCAL_POSITION_NED", 30.0f},
	{"DISTANCE_SENSOR", 10.0f},
	{"MOUNT_ORIENTATION", 10.0f},
	{"ODOMETRY", 30.0f},
	{"ADSB_VEHICLE", -1.0f},
	{"ALTITUDE", 10.0f},
	{"ATTITUDE", 50.0f},
	{"ATTITUDE_QUATERNION", 50.0f},
	{"ATTITUDE_TARGET", 8.0f},
	{"BATTERY_STATUS", 0.5f},
	{"CAMERA_IMAGE_CAPTURED", -1.0f},
	{"COLLISION", -1.0f},
	{"EFI_STATUS", 10.0f},
	{"ESC_INFO", 10.0f},
	{"ESC_STATUS", 10.0f},
	{"ESTIMATOR_STATUS", 5.0f},
	{"EXTENDED_SYS_STATE", 2.0f},
	{"GLOBAL_POSITION_INT", 10.0f},
	{"GPS2_RAW", -1.0f},
	{"GPS_GLOBAL_ORIGIN", 1.0f},
	{"GPS_RAW_INT", -1.0f},
	{"GPS_STATUS", 1.0f},
	{"HIGHRES_IMU", 50.0f},
	{"HOME_POSITION", 0.5f},
	{"HYGROMETER_SENSOR", 1.0f},
	{"MAG_CAL_REPORT", 1.0f},
	{"MANUAL_CONTROL", 5.0f},
	{"NAV_CONTROLLER_OUTPUT", 10.0f},
	{"OPEN_DRONE_ID_LOCATION", 1.0f},
	{"OPEN_DRONE_ID_SYSTEM", 1.0f},
	{"OPTICAL_FLOW_RAD", 10.0f},
	{"ORBIT_EXECUTION_STATUS", 5.0f},
	{"PING", 1.0f},
	{"POSITION_TARGET_GLOBAL_INT", 10.0f},
	{"RAW_RPM", 5.0f},
	{"RC_CHANNELS", 10.0f},
	{"SCALED_IMU", 25.0f},
	{"SCALED_IMU2", 25.0f},
	{"SCALED_IMU3", 25.0f},
	{"SCALED_PRESSURE", 1.0f},
	{"SERVO_OUTPUT_RAW_0", 20.0f},
	{"SERVO_OUTPUT_RAW_1", 20.0f},
	{"SYS_STATUS", 1.0f},
	{"SYSTEM_TIME", 1.0f},
	{"TIME_ESTIMATE_TO_TARGET", 1.0f},
	{"UTM_GLOBAL_POSITION", 1.0f},
	{"VFR_HUD", 20.0f},
	{"VIBRATION", 2.5f},
	{"WIND_COV", 10.0f},
};
// A single entry is still an array, so defaults() counts it as 1 and index 1 already gives null.
constexpr DefaultStream IRIDIUM_STREAMS[] = {
	{"HIGH_LATENCY2", 0.015f},
};
// Ten streams with low values, except ATTITUDE at 10 and GLOBAL_POSITION_INT at 5. No other list
// has NAMED_VALUE_FLOAT.
constexpr DefaultStream MINIMAL_STREAMS[] = {
	{"ALTITUDE", 0.5f},
	{"ATTITUDE", 10.0f},
	{"EXTENDED_SYS_STATE", 0.1f},
	{"GLOBAL_POSITION_INT", 5.0f},
	{"GPS_RAW_INT", 0.5f},
	{"HOME_POSITION", 0.1f},
	{"NAMED_VALUE_FLOAT", 1.0f},
	{"RC_CHANNELS", 0.5f},
	{"SYS_STATUS", 0.1f},
	{"VFR_HUD", 1.0f},
};
// Serves two modes: ExtVision hands out these entries after its own first one, so a change here
// reaches both. Adding HIGHRES_IMU here would make ExtVision return it twice.
constexpr DefaultStream EXTVISIONMIN_STREAMS[] = {
	{"TIMESYNC", 10.0f},
	{"CAMERA_TRIGGER", -1.0f},
	{"LOCAL_POSITION_NED", 30.0f},
	{"ATTITUDE", 20.0f},
	{"ALTITUDE", 10.0f},
	{"DISTANCE_SENSOR", 10.0f},
	{"MOUNT_ORIENTATION", 10.0f},
	{"OBSTACLE_DISTANCE", 10.0f},
	{"ODOMETRY", 30.0f},
	{"ADSB_VEHICLE", -1.0f},
	{"ATTITUDE_TARGET", 2.0f},
	{"BATTERY_STATUS", 0.5f},
	{"CAMERA_IMAGE_CAPTURED", -1.0f},
	{"COLLISION", -1.0f},
	{"ESTIMATOR_STATUS", 1.0f},
	{"EXTENDED_SYS_STATE", 1.0f},
	{"GLOBAL_POSITION_INT", 5.0f},
	{"GPS2_RAW", 1.0f},
	{"GPS_GLOBAL_ORIGIN", 1.0f},
	{"GPS_RAW_INT", 1.0f},
	{"HOME_POSITION", 0.5f},
	{"HYGROMETER_SENSOR", 1.0f},
	{"SCALED_PRESSURE", 1.0f},
	{"NAV_CONTROLLER_OUTPUT", 1.5f},
	{"OPTICAL_FLOW_RAD", 1.0f},
	{"ORBIT_EXECUTION_STATUS", 5.0f},
	{"PING", 0.1f},
	{"POSITION_TARGET_GLOBAL_INT", 1.5f},
	{"POSITION_TARGET_LOCAL_NED", 1.5f},
	{"RC_CHANNELS", 5.0f},
	{"SERVO_OUTPUT_RAW_0", 1.0f},
	{"SYS_STATUS", 5.0f},
	{"TRAJECTORY_REPRESENTATION_WAYPOINTS", 5.0f},
	{"UTM_GLOBAL_POSITION", 1.0f},
	{"VFR_HUD", 4.0f},
	{"VIBRATION", 0.5f},
	{"WIND_COV", 1.0f},
};
// GIMBAL_DEVICE_SET_ATTITUDE stands at 20 here, against 5 in the other lists that have it.
constexpr DefaultStream GIMBAL_STREAMS[] = {
	{"AUTOPILOT_STATE_FOR_GIMBAL_DEVICE", 20.0f},
	{"GIMBAL_DEVICE_SET_ATTITUDE", 20.0f},
};
// Close to the ExtVisionMin list but a separate copy, so a change meant for both has to be made
// twice. Against the onboard list, ATTITUDE drops from 100 to 20 and GLOBAL_POSITION_INT from 50
// to 10.
constexpr DefaultStream ONBOARD_LOW_BANDWIDTH_STREAMS[] = {
	{"TIMESYNC", 10.0f},
	{"CAMERA_TRIGGER", -1.0f},
	{"LOCAL_POSITION_NED", 30.0f},
	{"ATTITUDE", 20.0f},
	{"ALTITUDE", 10.0f},
	{"DISTANCE_SENSOR", 10.0f},
	{"MOUNT_ORIENTATION", 10.0f},
	{"OBSTACLE_DISTANCE", 10.0f},
	{"ODOMETRY", 30.0f},
	{"GIMBAL_DEVICE_ATTITUDE_STATUS", 1.0f},
	{"GIMBAL_MANAGER_STATUS", 0.5f},
	{"GIMBAL_DEVICE_SET_ATTITUDE", 5.0f},
	{"ESC_INFO", 1.0f},
	{"ESC_STATUS", 5.0f},
	{"ADSB_VEHICLE", -1.0f},
	{"ATTITUDE_TARGET", 2.0f},
	{"BATTERY_STATUS", 0.5f},
	{"COLLISION", -1.0f},
	{"ESTIMATOR_STATUS", 1.0f},
	{"EXTENDED_SYS_STATE", 1.0f},
	{"GLOBAL_POSITION_INT", 10.0f},
	{"GPS_GLOBAL_ORIGIN", 1.0f},
	{"GPS2_RAW", -1.0f},
	{"GPS_RAW_INT", -1.0f},
	{"HOME_POSITION", 0.5f},
	{"NAV_CONTROLLER_OUTPUT", 1.5f},
	{"OPEN_DRONE_ID_LOCATION", 1.0f},
	{"OPEN_DRONE_ID_SYSTEM", 1.0f},
	{"OPTICAL_FLOW_RAD", 1.0f},
	{"ORBIT_EXECUTION_STATUS", 5.0f},
	{"PING", 0.1f},
	{"POSITION_TARGET_GLOBAL_INT", 1.5f},
	{"POSITION_TARGET_LOCAL_NED", 1.5f},
	{"RC_CHANNELS", 5.0f},
	{"SERVO_OUTPUT_RAW_0", 1.0f},
	{"SYS_STATUS", 5.0f},
	{"TIME_ESTIMATE_TO_TARGET", 1.0f},
	{"TRAJECTORY_REPRESENTATION_WAYPOINTS", 5.0f},
	{"UTM_GLOBAL_POSITION", 1.0f},
	{"VFR_HUD", 4.0f},
	{"VIBRATION", 0.5f},
	{"WIND_COV", 1.0f},
};
// Neither of these streams appears in another list.
constexpr DefaultStream UAVIONIX_STREAMS[] = {
	{"UAVIONIX_ADSB_OUT_CFG", 0.1f},
	{"UAVIONIX_ADSB_OUT_DYNAMIC", 5.0f},
};

// Pointer and length together let lists of different sizes share one table. A null pointer with
// count 0 marks a mode without a list of its own.
struct ModeDefaults {
	const DefaultStream *streams;
	size_t count;
};

// The length comes from the array type, 2 for GIMBAL_STREAMS for example, so adding a stream needs
// no count to be updated. A bare pointer would not match the parameter.
template<size_t N>
constexpr ModeDefaults defaults(const DefaultStream(&s)[N]) { return {s, N}; }

// Must follow the enum order like MODE_NAMES, or a mode gets the streams of another. Custom and
// Magic have empty rows, so asking for their index 0 gives null at once.
constexpr ModeDefaults MODE_DEFAULTS[MAVLINK_MODE_COUNT] = {
	defaults(NORMAL_STREAMS),
	{nullptr, 0},
	defaults(ONBOARD_STREAMS),
	defaults(OSD_STREAMS),
	{nullptr, 0},
	defaults(CONFIG_STREAMS),
	defaults(IRIDIUM_STREAMS),
	defaults(MINIMAL_STREAMS),
	{nullptr, 0},   // ExtVision: HIGHRES_IMU, then the ExtVisionMin list
	defaults(EXTVISIONMIN_STREAMS),
	defaults(GIMBAL_STREAMS),
	defaults(ONBOARD_LOW_BANDWIDTH_STREAMS),
	defaults(UAVIONIX_STREAMS),
};
} // namespace

const char *mavlink_mode_name(unsigned mode)
{
	// A negative number turned into unsigned becomes very large and so also gives "Unknown". The
	// result points to constant text that the caller must not free.
	return mode < MAVLINK_MODE_COUNT ? MODE_NAMES[mode] : "Unknown";
}

// An exact, case-sensitive search. When the word is unknown *mode is left untouched, so a value
// set beforehand survives. The word must be a terminated string, not null, because strcmp reads
// it.
bool mavlink_mode_of_word(const char *word, MAVLINK_MODE *mode)
{
	for (const ModeWord &w : MODE_WORDS) {
		if (strcmp(w.word, word) == 0) {
			*mode = w.mode;
			return true;
		}
	}

	return false;
}

// The result points into constant tables and stays valid after the call; null means an unknown
// mode or an index past the end.
const DefaultStream *mavlink_mode_default_stream(unsigned mode, size_t index)
{
	// Has to come before the general check, which would find the empty row of ExtVision and return
	// null.
	if (mode == MAVLINK_MODE_EXTVISION) {
		// Static because its address is returned and must outlive the call.
		static constexpr DefaultStream HIGHRES_IMU{"HIGHRES_IMU", -1.0f};
		// Index 0 gives HIGHRES_IMU and index 1 becomes 0 in the ExtVisionMin list, which is
		// TIMESYNC. That list has 37 entries, so index 37 is the last and 38 gives null. The call
		// goes one level deep, as the inner mode is a different one.
		return index == 0 ? &HIGHRES_IMU : mavlink_mode_default_stream(MAVLINK_MODE_EXTVISIONMIN, index - 1);
	}

	// The mode is tested first, so MODE_DEFAULTS is not read beyond its end. Empty rows fail the
	// index test, and their null pointer is not used.
	if (mode >= MAVLINK_MODE_COUNT || index >= MODE_DEFAULTS[mode].count) {
		return nullptr;
	}

	return &MODE_DEFAULTS[mode].streams[index];
}
