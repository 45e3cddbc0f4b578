// The logged topics. See logged_topics.h.

#include "logged_topics.h"

#include "messages.h"

#include <parameters/param.h>
#include <tav_platform_common/log.h>
#include <tav_platform_common/posix.h>
#include <uORB/uORB.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace tav
{
namespace logger
{
namespace
{
// A request of a built-in set: instances 0 .. count - 1 (count 0: instance 0 alone).
struct Request {
	// Looked up when the request is added; a name that ulog::find_topic does not know is skipped
	// without a message.
	const char *name;
	// Shortest time between two logged samples, before the division by the rate factor; 0 asks for
	// every sample.
	uint16_t interval_ms;
	uint8_t count;
	// When set, an instance that does not exist at that moment is left out instead of being listed
	// for later.
	bool optional;
};

constexpr bool OPT = true;

// The default set, in request order.
const Request kDefaultTopics[] = {
	{"action_request", 0, 0, false}, {"actuator_armed", 0, 0, false}, {"actuator_controls_status_0", 300, 0, OPT},
	{"airspeed", 1000, 0, false}, {"airspeed_validated", 200, 0, OPT}, {"autotune_attitude_control_status", 100, 0, OPT},
	{"camera_capture", 0, 0, OPT}, {"camera_trigger", 0, 0, OPT}, {"cellular_status", 200, 0, false},
	{"commander_state", 0, 0, false}, {"cpuload", 0, 0, false}, {"external_ins_attitude", 0, 0, OPT},
	{"external_ins_global_position", 0, 0, OPT}, {"external_ins_local_position", 0, 0, OPT},
	{"esc_status", 250, 0, OPT}, {"failure_detector_status", 100, 0, false}, {"failsafe_flags", 0, 0, false},
	{"follow_target", 500, 0, OPT}, {"follow_target_estimator", 200, 0, OPT}, {"follow_target_status", 400, 0, OPT},
	{"flaps_setpoint", 1000, 0, OPT}, {"gimbal_manager_set_attitude", 500, 0, false}, {"generator_status", 0, 0, OPT},
	{"gps_dump", 0, 0, OPT}, {"gimbal_controls", 200, 0, OPT}, {"gripper", 0, 0, OPT}, {"heater_status", 0, 0, OPT},
	{"home_position", 0, 0, false}, {"hover_thrust_estimate", 100, 0, false}, {"input_rc", 500, 0, false},
	{"internal_combustion_engine_status", 10, 0, OPT}, {"iridiumsbd_status", 1000, 0, OPT},
	{"irlock_report", 1000, 0, OPT}, {"landing_gear", 200, 0, OPT}, {"landing_gear_wheel", 100, 0, OPT},
	{"landing_target_pose", 1000, 0, OPT}, {"launch_detection_status", 200, 0, OPT},
	{"magnetometer_bias_estimate", 200, 0, OPT}, {"manual_control_setpoint", 200, 0, false},
	{"manual_control_switches", 0, 0, false}, {"mission_result", 0, 0, false}, {"navigator_mission_item", 0, 0, false},
	{"npfg_status", 100, 0, false}, {"offboard_control_mode", 100, 0, false}, {"onboard_computer_status", 10, 0, false},
	{"parameter_update", 0, 0, false}, {"position_controller_status", 500, 0, false},
	{"position_controller_landing_status", 100, 0, false}, {"position_setpoint_triplet", 200, 0, false},
	{"tavio_status", 0, 0, OPT}, {"radio_status", 0, 0, false}, {"rtl_time_estimate", 1000, 0, false},
	{"sensor_combined", 0, 0, false}, {"sensor_correction", 0, 0, OPT}, {"sensor_gyro_fft", 50, 0, OPT},
	{"sensor_selection", 0, 0, false}, {"sensors_status_imu", 200, 0, false}, {"spoilers_setpoint", 1000, 0, OPT},
	{"system_power", 500, 0, false}, {"takeoff_status", 1000, 0, OPT}, {"tecs_status", 200, 0, OPT},
	{"tiltrotor_extra_controls", 100, 0, OPT}, {"trajectory_setpoint", 200, 0, false},
	{"transponder_report", 0, 0, false}, {"vehicle_acceleration", 50, 0, false}, {"vehicle_air_data", 200, 0, false},
	{"vehicle_angular_velocity", 20, 0, false}, {"vehicle_attitude", 50, 0, false},
	{"vehicle_attitude_setpoint", 50, 0, false}, {"vehicle_command", 0, 0, false}, {"vehicle_command_ack", 0, 0, false},
	{"vehicle_constraints", 1000, 0, false}, {"vehicle_control_mode", 0, 0, false},
	{"vehicle_global_position", 200, 0, false}, {"vehicle_gps_position", 500, 0, false},
	{"vehicle_land_detected", 0, 0, false}, {"vehicle_local_position", 100, 0, false},
	{"vehicle_local_position_setpoint", 100, 0, false}, {"vehicle_magnetometer", 200, 0, false},
	{"vehicle_rates_setpoint", 20, 0, false}, {"vehicle_roi", 1000, 0, false}, {"vehicle_status", 0, 0, false},
	{"vtol_vehicle_status", 200, 0, OPT}, {"wind", 1000, 0, false},
	{"actuator_outputs", 100, 3, OPT}, {"airspeed_wind", 1000, 4, OPT}, {"control_allocator_status", 200, 2, OPT},
	{"rate_ctrl_status", 200, 2, OPT}, {"sensor_hygrometer", 500, 4, OPT}, {"rpm", 200, 4, OPT},
	{"telemetry_status", 1000, 4, OPT},
	{"estimator_baro_bias", 500, 0, false}, {"estimator_gnss_hgt_bias", 500, 0, false},
	{"estimator_rng_hgt_bias", 500, 0, false}, {"estimator_ev_pos_bias", 500, 0, false},
	{"estimator_event_flags", 0, 0, false}, {"estimator_gps_status", 1000, 0, false},
	{"estimator_innovation_test_ratios", 500, 0, false}, {"estimator_innovation_variances", 500, 0, false},
	{"estimator_innovations", 500, 0, false}, {"estimator_optical_flow_vel", 200, 0, false},
	{"estimator_sensor_bias", 0, 0, false}, {"estimator_states", 1000, 0, false}, {"estimator_status", 200, 0, false},
	{"estimator_status_flags", 0, 0, false}, {"yaw_estimator_status", 1000, 0, false},
	{"battery_status", 200, 2, false}, {"differential_pressure", 1000, 2, false}, {"distance_sensor", 1000, 2, false},
	{"sensor_accel", 1000, 4, OPT}, {"sensor_baro", 1000, 4, OPT}, {"sensor_gps", 1000, 2, false},
	{"sensor_gnss_relative", 1000, 1, false}, {"sensor_gyro", 1000, 4, OPT}, {"sensor_mag", 1000, 4, false},
	{"sensor_optical_flow", 1000, 2, false}, {"vehicle_imu", 500, 4, false}, {"vehicle_imu_status", 1000, 4, false},
	{"vehicle_magnetometer", 500, 4, OPT}, {"vehicle_optical_flow", 500, 0, false}, {"pps_capture", 0, 0, OPT},
	{"actuator_motors", 100, 0, false}, {"actuator_servos", 100, 0, false}, {"vehicle_thrust_setpoint", 20, 2, false},
	{"vehicle_torque_setpoint", 20, 2, false},
};

const Request kHitlTopics[] = {
	{"vehicle_angular_velocity_groundtruth", 10, 0, false}, {"vehicle_attitude_groundtruth", 10, 0, false},
	{"vehicle_global_position_groundtruth", 100, 0, false}, {"vehicle_local_position_groundtruth", 20, 0, false},
};

// Interval 0 in all rows, so no sample is thinned out. Chosen together with the default set, these
// rows replace its intervals, for example vehicle_air_data from 200 ms to 0, and distance_sensor
// gains instances 2 and 3.
const Request kEstimatorReplayTopics[] = {
	{"ekf2_timestamps", 0, 0, false}, {"airspeed", 0, 0, false}, {"optical_flow", 0, 0, false},
	{"sensor_combined", 0, 0, false}, {"sensor_selection", 0, 0, false}, {"vehicle_air_data", 0, 0, false},
	{"vehicle_gps_position", 0, 0, false}, {"vehicle_land_detected", 0, 0, false}, {"vehicle_magnetometer", 0, 0, false},
	{"vehicle_status", 0, 0, false}, {"vehicle_visual_odometry", 0, 0, false}, {"distance_sensor", 0, 4, false},
};

// Not optional, so instances 0 to 2 are listed even when absent. On top of the default set,
// sensor_accel 0 to 2 go from 1000 ms to 100 ms, while instance 3, if it was listed, keeps 1000
// ms.
const Request kThermalCalibrationTopics[] = {
	{"sensor_accel", 100, 3, false}, {"sensor_baro", 100, 3, false}, {"sensor_gyro", 100, 3, false},
};

const Request kSystemIdentificationTopics[] = {
	{"sensor_combined", 0, 0, false}, {"vehicle_angular_velocity", 0, 0, false}, {"vehicle_torque_setpoint", 0, 0, false},
};

// Applied after the default set, so these intervals win: vehicle_attitude goes from 50 ms to 0.
// rate_ctrl_status is changed to 20 ms for instance 0 alone; its instance 1, if listed, stays at
// 200 ms.
const Request kHighRateTopics[] = {
	{"manual_control_setpoint", 0, 0, false}, {"rate_ctrl_status", 20, 0, false}, {"sensor_combined", 0, 0, false},
	{"vehicle_angular_velocity", 0, 0, false}, {"vehicle_attitude", 0, 0, false}, {"vehicle_attitude_setpoint", 0, 0, false},
	{"vehicle_rates_setpoint", 0, 0, false}, {"actuator_motors", 0, 0, false}, {"vehicle_thrust_setpoint", 0, 0, false},
	{"vehicle_torque_setpoint", 0, 0, false},
};

const Request kDebugTopics[] = {
	{"debug_array", 0, 0, false}, {"debug_key_value", 0, 0, false}, {"debug_value", 0, 0, false},
	{"debug_vect", 0, 0, false}, {"satellite_info", 1000, 2, false}, {"mag_worker_data", 0, 0, false},
	{"sensor_preflight_mag", 500, 0, false}, {"actuator_test", 500, 0, false},
};

const Request kSensorComparisonTopics[] = {
	{"sensor_accel", 100, 3, false}, {"sensor_baro", 100, 3, false}, {"sensor_gyro", 100, 3, false},
	{"sensor_mag", 100, 4, false},
};

const Request kVisionAndAvoidanceTopics[] = {
	{"collision_constraints", 0, 0, false}, {"obstacle_distance_fused", 0, 0, false},
	{"vehicle_mocap_odometry", 30, 0, false}, {"vehicle_trajectory_waypoint", 200, 0, false},
	{"vehicle_trajectory_waypoint_desired", 200, 0, false}, {"vehicle_visual_odometry", 30, 0, false},
};

// N is deduced from the array, so a table can grow without a separate length. The results are
// ignored: one request that cannot be added does not stop the rest.
template<size_t N>
void add_requests(LoggedTopics &topics, const Request (&requests)[N])
{
	for (const Request &r : requests) {
		if (r.count == 0) {
			topics.add_topic(r.name, r.interval_ms, 0, r.optional);

		} else {
			topics.add_topic_multi(r.name, r.interval_ms, r.count, r.optional);
		}
	}
}
} // namespace

void LoggedTopics::add_default_topics()
{
	add_requests(*this, kDefaultTopics);
	param_t hitl = param_find("SYS_HITL");
	int32_t hitl_value = 0;

	// A parameter that is missing or cannot be read leaves the value at 0, which keeps the
	// ground-truth topics out.
	if (hitl != PARAM_INVALID && param_get(hitl, &hitl_value) == 0 && hitl_value > 0) {
		add_requests(*this, kHitlTopics);
	}
}

void LoggedTopics::add_estimator_replay_topics() { add_requests(*this, kEstimatorReplayTopics); }
void LoggedTopics::add_thermal_calibration_topics() { add_requests(*this, kThermalCalibrationTopics); }
void LoggedTopics::add_system_identification_topics() { add_requests(*this, kSystemIdentificationTopics); }
void LoggedTopics::add_high_rate_topics() { add_requests(*this, kHighRateTopics); }
void LoggedTopics::add_debug_topics() { add_requests(*this, kDebugTopics); }
void LoggedTopics::add_sensor_comparison_topics() { add_requests(*this, kSensorComparisonTopics); }
void LoggedTopics::add_vision_and_avoidance_topics() { add_requests(*this, kVisionAndAvoidanceTopics); }
// Instance 0 at interval 0 and not optional, so it is listed even before the driver has advertised
// it.
void LoggedTopics::add_raw_imu_gyro_fifo() { add_topic("sensor_gyro_fifo"); }
void LoggedTopics::add_raw_imu_accel_fifo() { add_topic("sensor_accel_fifo"); }
void LoggedTopics::add_mavlink_tunnel() { add_topic("mavlink_tunnel"); }

// A line holds a name, then optionally an interval in ms and an instance, separated by white
// space, with a comma allowed right after the name. "sensor_baro, 100 1" requests instance 1 of
// sensor_baro every 100 ms; "sensor_baro 100" requests all instances at that interval.
int LoggedTopics::add_topics_from_line(const char *line)
{
	// Looks at most one character past the limit, so the scan is bounded whatever the string's
	// length.
	const size_t len = strnlen(line, MAX_LINE_LENGTH + 1);

	if (len < 2 || line[0] == '#') {
		return 0;
	}

	char name[MAX_LINE_LENGTH + 1];
	unsigned long interval_ms = 0;
	unsigned long instance = 0;
	// The width 80 leaves room for the terminator in name and must follow MAX_LINE_LENGTH if that
	// changes. Fields that are not there keep their 0.
	const int fields = sscanf(line, "%80s %lu %lu", name, &interval_ms, &instance);

	// A line of white space alone ends here, since sscanf then returns EOF, which is negative.
	if (fields < 1) {
		return 0;
	}

	const size_t name_len = strlen(name);

	// %s stops at white space, so a comma directly after the name is still part of it and would
	// make the lookup fail.
	if (name_len > 0 && name[name_len - 1] == ',') {
		name[name_len - 1] = '\0';
	}

	// Clamped rather than cast: 70000 becomes 65535, where a plain cast would wrap it to 4464.
	const uint16_t interval = interval_ms > UINT16_MAX ? UINT16_MAX : (uint16_t)interval_ms;
	int added = 0;

	// An instance that is out of range or cannot be added falls through to the request for all
	// instances.
	if (fields == 3 && instance < ORB_MULTI_MAX_INSTANCES && add_topic(name, interval, (uint8_t)instance)) {
		added = 1;

	} else {
		for (uint8_t i = 0; i < ORB_MULTI_MAX_INSTANCES; i++) {
			added += add_topic(name, interval, i) ? 1 : 0;
		}
	}

	if (added == 0) {
		TAV_ERR("Failed to add topic %s", name);
	}

	return added;
}

// Reads byte by byte, so one line is all that is held in memory. Lines that add nothing do not end
// the reading, and the counts of the others are summed.
int LoggedTopics::add_topics_from_file(const char *path)
{
	const int fd = tav_open(path, O_RDONLY);

	if (fd < 0) {
		return -1;
	}

	int added = 0;
	char line[MAX_LINE_LENGTH + 1];
	size_t len = 0;
	bool too_long = false;
	char c;
	ssize_t n;

	// Line by line; a line longer than the limit is skipped whole.
	do {
		// End of file and a read error both make n differ from 1. The code below then handles what
		// was collected once more before the loop ends, so a last line without a newline still
		// counts.
		n = tav_read(fd, &c, 1);

		if (n == 1 && c != '\n') {
			// 80 characters fit. The 81st sets the flag, and the rest of the line is read and
			// dropped up to its newline.
			if (len < MAX_LINE_LENGTH) {
				line[len++] = c;

			} else {
				too_long = true;
			}

			continue;
		}

		line[len] = '\0';

		if (too_long) {
			TAV_WARN("topic file line too long, skipped");

		} else if (len > 0) {
			added += add_topics_from_line(line);
		}

		len = 0;
		too_long = false;
	} while (n == 1);

	tav_close(fd);
	return added;
}

// Mission topics have to be in the list before this call, since later requests append behind them.
// An unreadable file (-1) and a file that adds nothing (0) both lead to the profile sets.
bool LoggedTopics::initialize_logged_topics(int32_t profile)
{
	const int from_file = add_topics_from_file(TOPICS_FILE);

	if (from_file > 0) {
		TAV_INFO("logging %d topics from logger_topics.txt", from_file);

	} else {
		initialize_configured_topics(profile);
	}

	return _subscriptions.count > 0;
}

void LoggedTopics::initialize_configured_topics(int32_t profile)
{
	if (profile == 0) {
		TAV_WARN("No logging profile selected. Using default set");
		profile = (int32_t)SDLogProfileMask::DEFAULT;
	}

	// The order of the rows matters where sets overlap, because a later set replaces the interval
	// of a topic instance that is already listed. Profile 17 (DEFAULT and HIGH_RATE) first lists
	// vehicle_attitude at 50 ms and then sets it to 0.
	struct {
		SDLogProfileMask bit;
		void (LoggedTopics::*add)();
	} const sets[] = {
		{SDLogProfileMask::DEFAULT, &LoggedTopics::add_default_topics},
		{SDLogProfileMask::ESTIMATOR_REPLAY, &LoggedTopics::add_estimator_replay_topics},
		{SDLogProfileMask::THERMAL_CALIBRATION, &LoggedTopics::add_thermal_calibration_topics},
		{SDLogProfileMask::SYSTEM_IDENTIFICATION, &LoggedTopics::add_system_identification_topics},
		{SDLogProfileMask::HIGH_RATE, &LoggedTopics::add_high_rate_topics},
		{SDLogProfileMask::DEBUG_TOPICS, &LoggedTopics::add_debug_topics},
		{SDLogProfileMask::SENSOR_COMPARISON, &LoggedTopics::add_sensor_comparison_topics},
		{SDLogProfileMask::VISION_AND_AVOIDANCE, &LoggedTopics::add_vision_and_avoidance_topics},
		{SDLogProfileMask::RAW_IMU_GYRO_FIFO, &LoggedTopics::add_raw_imu_gyro_fifo},
		{SDLogProfileMask::RAW_IMU_ACCEL_FIFO, &LoggedTopics::add_raw_imu_accel_fifo},
		{SDLogProfileMask::MAVLINK_TUNNEL, &LoggedTopics::add_mavlink_tunnel},
	};

	for (const auto &set : sets) {
		// Bits without a row in the table are ignored; a profile made of such bits alone adds
		// nothing here.
		if (profile & (int32_t)set.bit) {
			(this->*set.add)();
		}
	}
}

// Has to run first, on an empty list, so that these topics take the indexes from 0 to
// num_mission_topics() - 1. The logger recognises the mission log's topics by that prefix.
// Disabled adds nothing.
void LoggedTopics::initialize_mission_topics(MissionLogType type)
{
	if (type == MissionLogType::Complete) {
		add_mission_topic("camera_capture");
		add_mission_topic("mission_result");
		add_mission_topic("vehicle_global_position", 1000);
		add_mission_topic("vehicle_status", 1000);

	} else if (type == MissionLogType::Geotagging) {
		add_mission_topic("camera_capture");
	}
}

void LoggedTopics::add_mission_topic(const char *name, uint16_t interval_ms)
{
	if (add_topic(name, interval_ms)) {
		// Counts successful additions alone, so that the count matches the length of the prefix
		// when a topic is unknown.
		++_num_mission_subs;
	}
}

// Appends without looking for duplicates, which the overload taking a name has done before.
// Entries are not removed or reordered, so an index once given out stays valid.
bool LoggedTopics::add_topic(const orb_metadata *meta, uint16_t interval_ms, uint8_t instance, bool optional)
{
	if (_subscriptions.count >= MAX_TOPICS_NUM) {
		TAV_WARN("Too many subscriptions, failed to add: %s %u", meta->o_name, (unsigned)instance);
		return false;
	}

	// orb_exists gives 0 for an instance that exists. A missing topic is noted for the log's list
	// of excluded topics, at instance 0 alone, so that a request for four instances does not note
	// it four times. Once the notes are full, further ones are dropped.
	if (optional && orb_exists(meta, instance) != 0) {
		if (instance == 0 && _subscriptions.num_excluded_optional_topic_ids < MAX_EXCLUDED_OPTIONAL_TOPICS_NUM) {
			_subscriptions.excluded_optional_topic_ids[_subscriptions.num_excluded_optional_topic_ids++] = meta->o_id;
		}

		return false;
	}

	RequestedSubscription &sub = _subscriptions.sub[_subscriptions.count++];
	sub.interval_ms = interval_ms;
	sub.instance = instance;
	sub.id = static_cast<ORB_ID>(meta->o_id);
	return true;
}

// Resolves the name, scales the interval and merges the request with what is listed already. False
// means an unknown name, an instance out of range, a full list or an absent optional topic.
bool LoggedTopics::add_topic(const char *name, uint16_t interval_ms, uint8_t instance, bool optional)
{
	const orb_metadata *meta = ulog::find_topic(name);

	if (meta == nullptr || instance >= ORB_MULTI_MAX_INSTANCES) {
		return false;
	}

	// With factor 2 an interval of 100 ms becomes 50; with factor 3, 500 ms becomes 166, the
	// fraction being cut. An interval of 0 stays 0. A small factor can exceed 16 bits (1000 /
	// 0.001 is 1000000), hence the clamp before the cast.
	const float divided = _rate_factor > 0.f ? (float)interval_ms / _rate_factor : (float)interval_ms;
	const uint16_t interval = divided >= 65535.f ? UINT16_MAX : (uint16_t)divided;

	// A topic instance is listed once. A repeated request replaces its interval, whether shorter
	// or longer, and keeps its place, so mission topics stay in front. This also works with a full
	// list, and optional plays no part in it.
	for (int i = 0; i < _subscriptions.count; i++) {
		RequestedSubscription &sub = _subscriptions.sub[i];

		if (sub.id == static_cast<ORB_ID>(meta->o_id) && sub.instance == instance) {
			sub.interval_ms = interval;
			return true;
		}
	}

	return add_topic(meta, interval, instance, optional);
}

bool LoggedTopics::add_topic_multi(const char *name, uint16_t interval_ms, uint8_t max_num_instances, bool optional)
{
	bool ret = false;

	for (uint8_t instance = 0; instance < max_num_instances && instance < ORB_MULTI_MAX_INSTANCES; instance++) {
		// The call stands before the ||, so it is made for each instance even after one has
		// succeeded.
		ret = add_topic(name, interval_ms, instance, optional) || ret;
	}

	return ret;
}

} // namespace logger
} // namespace tav
