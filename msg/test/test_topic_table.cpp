// The generated topic table and records against the system's published
// definitions: names and numbering, sizes, shared records, queue lengths and
// the field-description format.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <uORB/topics/topic_records.h>
#include <uORB/topics/uORBTopics.hpp>

#include "field_description.h"

namespace
{

// The topic list as the system documents it. It is meant to be in ORB_ID
// order but misplaces tavio_status: the numbering follows the byte order.
const char *const kDocumentedTopics[] = {
	"action_request", "actuator_armed", "actuator_controls_status_0", "actuator_controls_status_1",
	"actuator_motors", "actuator_outputs", "actuator_outputs_debug", "actuator_outputs_sim",
	"actuator_servos", "actuator_servos_trim", "actuator_test", "adc_report",
	"airspeed", "airspeed_validated", "airspeed_wind", "autotune_attitude_control_status",
	"battery_status", "button_event", "camera_capture", "camera_status",
	"camera_trigger", "cellular_status", "collision_constraints", "collision_report",
	"control_allocator_status", "cpuload", "debug_array", "debug_key_value",
	"debug_value", "debug_vect", "differential_pressure", "distance_sensor",
	"ekf2_timestamps", "esc_report", "esc_status", "estimator_aid_src_airspeed",
	"estimator_aid_src_aux_vel", "estimator_aid_src_baro_hgt", "estimator_aid_src_ev_hgt", "estimator_aid_src_ev_pos",
	"estimator_aid_src_ev_vel", "estimator_aid_src_ev_yaw", "estimator_aid_src_fake_hgt", "estimator_aid_src_fake_pos",
	"estimator_aid_src_gnss_hgt", "estimator_aid_src_gnss_pos", "estimator_aid_src_gnss_vel", "estimator_aid_src_gnss_yaw",
	"estimator_aid_src_gravity", "estimator_aid_src_mag", "estimator_aid_src_mag_heading", "estimator_aid_src_optical_flow",
	"estimator_aid_src_rng_hgt", "estimator_aid_src_sideslip", "estimator_aid_src_terrain_optical_flow", "estimator_attitude",
	"estimator_baro_bias", "estimator_bias3d", "estimator_ev_pos_bias", "estimator_event_flags",
	"estimator_global_position", "estimator_gnss_hgt_bias", "estimator_gps_status", "estimator_innovation_test_ratios",
	"estimator_innovation_variances", "estimator_innovations", "estimator_local_position", "estimator_odometry",
	"estimator_optical_flow_vel", "estimator_rng_hgt_bias", "estimator_selector_status", "estimator_sensor_bias",
	"estimator_states", "estimator_status", "estimator_status_flags", "estimator_wind",
	"event", "external_ins_attitude", "external_ins_global_position", "external_ins_local_position",
	"failsafe_flags", "failure_detector_status", "flaps_setpoint", "follow_target",
	"follow_target_estimator", "follow_target_status", "fw_virtual_attitude_setpoint", "generator_status",
	"geofence_result", "gimbal_controls", "gimbal_device_attitude_status", "gimbal_device_information",
	"gimbal_device_set_attitude", "gimbal_manager_information", "gimbal_manager_set_attitude", "gimbal_manager_set_manual_control",
	"gimbal_manager_status", "gimbal_v1_command", "gps_dump", "gps_inject_data",
	"gripper", "health_report", "heater_status", "home_position",
	"hover_thrust_estimate", "input_rc", "internal_combustion_engine_status", "iridiumsbd_status",
	"irlock_report", "landing_gear", "landing_gear_wheel", "landing_target_innovations",
	"landing_target_pose", "launch_detection_status", "led_control", "log_message",
	"logger_status", "mag_worker_data", "magnetometer_bias_estimate", "manual_control_input",
	"manual_control_setpoint", "manual_control_switches", "mavlink_log", "mavlink_tunnel",
	"mc_virtual_attitude_setpoint", "mission", "mission_result", "mode_completed",
	"mount_orientation", "navigator_mission_item", "npfg_status", "obstacle_distance",
	"obstacle_distance_fused", "offboard_control_mode", "onboard_computer_status", "orb_multitest",
	"orb_test", "orb_test_large", "orb_test_medium", "orb_test_medium_multi",
	"orb_test_medium_queue", "orb_test_medium_queue_poll", "orb_test_medium_wrap_around", "orbit_status",
	"parameter_update", "ping", "position_controller_landing_status", "position_controller_status",
	"position_setpoint", "position_setpoint_triplet", "power_button_state", "power_monitor",
	"pps_capture", "pwm_input", "tavio_status", "qshell_req",
	"qshell_retval", "radio_status", "rate_ctrl_status", "rc_channels",
	"rc_parameter_map", "rpm", "rtl_time_estimate", "safety_button",
	"satellite_info", "sensor_accel", "sensor_accel_fifo", "sensor_baro",
	"sensor_combined", "sensor_correction", "sensor_gnss_relative", "sensor_gps",
	"sensor_gyro", "sensor_gyro_fft", "sensor_gyro_fifo", "sensor_hygrometer",
	"sensor_mag", "sensor_optical_flow", "sensor_preflight_mag", "sensor_selection",
	"sensor_uwb", "sensors_status_baro", "sensors_status_imu", "sensors_status_mag",
	"spoilers_setpoint", "system_power", "takeoff_status", "task_stack_info",
	"tecs_status", "telemetry_status", "tiltrotor_extra_controls", "timesync_status",
	"trajectory_bezier", "trajectory_setpoint", "trajectory_waypoint", "transponder_report",
	"tune_control", "uavcan_parameter_request", "uavcan_parameter_value", "ulog_stream",
	"ulog_stream_ack", "vehicle_acceleration", "vehicle_air_data", "vehicle_angular_acceleration_setpoint",
	"vehicle_angular_velocity", "vehicle_angular_velocity_groundtruth", "vehicle_attitude", "vehicle_attitude_groundtruth",
	"vehicle_attitude_setpoint", "vehicle_command", "vehicle_command_ack", "vehicle_constraints",
	"vehicle_control_mode", "vehicle_global_position", "vehicle_global_position_groundtruth", "vehicle_gps_position",
	"vehicle_imu", "vehicle_imu_status", "vehicle_land_detected", "vehicle_local_position",
	"vehicle_local_position_groundtruth", "vehicle_local_position_setpoint", "vehicle_magnetometer", "vehicle_mocap_odometry",
	"vehicle_odometry", "vehicle_optical_flow", "vehicle_optical_flow_vel", "vehicle_rates_setpoint",
	"vehicle_roi", "vehicle_status", "vehicle_thrust_setpoint", "vehicle_thrust_setpoint_virtual_fw",
	"vehicle_thrust_setpoint_virtual_mc", "vehicle_torque_setpoint", "vehicle_torque_setpoint_virtual_fw", "vehicle_torque_setpoint_virtual_mc",
	"vehicle_trajectory_bezier", "vehicle_trajectory_waypoint", "vehicle_trajectory_waypoint_desired", "vehicle_visual_odometry",
	"vtol_vehicle_status", "wind", "yaw_estimator_status"
};

// Collects the names in table order, that is by ascending id, so that the tests can compare them
// with the documented list either as a sequence or as a set.
std::vector<std::string> table_names()
{
	std::vector<std::string> out;

	for (size_t i = 0; i < ORB_TOPICS_COUNT; i++) {
		out.push_back(uorb_topics_list[i]->o_name);
	}

	return out;
}

// Compares the names as sets, so order plays no part here; the next test covers it.
TEST(TopicNames, AreExactlyTheDocumentedTopics)
{
	const std::vector<std::string> documented(std::begin(kDocumentedTopics), std::end(kDocumentedTopics));
	// The counts are asserted on the plain lists first, because a set would silently swallow a
	// repeated name. With 243 table entries and 243 distinct expected names, equal sets also mean
	// that the table holds no duplicate.
	ASSERT_EQ(documented.size(), 243u);
	ASSERT_EQ(ORB_TOPICS_COUNT, 243);

	const std::set<std::string> expected(documented.begin(), documented.end());
	const std::vector<std::string> names = table_names();
	EXPECT_EQ(expected.size(), 243u) << "duplicate in the documented list";
	EXPECT_EQ(std::set<std::string>(names.begin(), names.end()), expected);
}

// Sorts a copy of the documented list and expects the table in exactly that sequence. The numbers
// below change whenever a topic is added or removed, since ids are positions in the sorted list.
TEST(TopicNames, NumberingIsTheByteOrderNotThePrintedOrder)
{
	std::vector<std::string> documented(std::begin(kDocumentedTopics), std::end(kDocumentedTopics));
	std::vector<std::string> sorted = documented;
	// Byte order puts '_' before the lower-case letters, so sensor_uwb comes ahead of
	// sensors_status_baro. A name that is a prefix of another sorts first, as vehicle_imu does
	// before vehicle_imu_status.
	std::sort(sorted.begin(), sorted.end(), [](const std::string & a, const std::string & b) {
		return strcmp(a.c_str(), b.c_str()) < 0;
	});
	EXPECT_EQ(table_names(), sorted);

	// Without the one misplaced name both orders agree.
	auto drop = [](std::vector<std::string> v) {
		// The vector is taken by value, so the caller's list keeps the name. The erase leaves the
		// other names in their relative order, which the comparison below depends on.
		v.erase(std::remove(v.begin(), v.end(), "tavio_status"), v.end());
		return v;
	};
	EXPECT_EQ(drop(documented), drop(table_names()));
	// Moving tavio_status to its sorted place in kDocumentedTopics would make this line fail, so
	// the list has to stay as documented.
	EXPECT_NE(documented, table_names());

	// 243 topics take the ids 0 to 242, which leaves 243 for INVALID.
	EXPECT_EQ(static_cast<int>(ORB_ID::action_request), 0);
	EXPECT_EQ(static_cast<int>(ORB_ID::yaw_estimator_status), 242);
	EXPECT_EQ(static_cast<int>(ORB_ID::INVALID), 243);
	// In byte order "tas" < "tav" < "te", so tavio_status falls between task_stack_info and
	// tecs_status, although the documented list has it after pwm_input.
	EXPECT_EQ(static_cast<int>(ORB_ID::tavio_status), static_cast<int>(ORB_ID::task_stack_info) + 1);
	EXPECT_EQ(static_cast<int>(ORB_ID::tecs_status), static_cast<int>(ORB_ID::tavio_status) + 1);
	EXPECT_STREQ(get_orb_meta(ORB_ID::action_request)->o_name, "action_request");
	EXPECT_STREQ(get_orb_meta(static_cast<ORB_ID>(242))->o_name, "yaw_estimator_status");
}

// One expected size per topic. size includes the trailing padding, size_no_padding is the end of
// the last real field; a 0 there skips that second check.
struct SizeCase {
	const char *topic;
	uint16_t size;
	uint16_t size_no_padding;	// 0: not stated
};

// Sizes the system states for its records.
const SizeCase kSizes[] = {
	{"esc_status", 336, 0},
	{"gps_inject_data", 320, 0},
	{"vehicle_trajectory_waypoint", 296, 0},
	{"ulog_stream", 264, 0},
	{"orb_test_large", 528, 0},
	{"sensor_accel_fifo", 224, 0},
	{"sensor_gyro_fifo", 224, 0},
	{"mission", 16, 15},			// stored as is by the mission store
	{"sensor_gnss_relative", 80, 80},	// checked by size in the GNSS driver callback
	{"vehicle_land_detected", 24, 20},	// 4 bytes of padding
	{"vehicle_global_position", 64, 60},	// 60 bytes of fields
	{"logger_status", 40, 35},		// ends in a 5-byte padding in the log format
	{"event", 40, 40},			// 39 bytes before log_levels
};

// Looks topics up by name rather than through ORB_ID(), so the cases can stay a plain data table.
TEST(RecordSizes, MatchTheStatedSizes)
{
	for (const SizeCase &c : kSizes) {
		SCOPED_TRACE(c.topic);
		const orb_metadata *meta = find_topic(c.topic);
		// A missing topic ends the whole test here, as the pointer is dereferenced next. A wrong
		// size is merely recorded, and the remaining cases still run.
		ASSERT_NE(meta, nullptr);
		EXPECT_EQ(meta->o_size, c.size);

		if (c.size_no_padding) {
			EXPECT_EQ(meta->o_size_no_padding, c.size_no_padding);
		}
	}
}

// Finds the extremes over the whole table and checks that the records of 264 bytes or more are the
// listed ones.
TEST(RecordSizes, RangeFrom16To528WithOnlyTheNamedLargeRecordsFrom264)
{
	// ulog_stream, at 264 bytes, is the smallest of these and sets the threshold. A new record of
	// that size or more has to be added here.
	const std::set<std::string> large{"esc_status", "gps_inject_data", "vehicle_trajectory_waypoint",
					  "vehicle_trajectory_waypoint_desired", "ulog_stream", "orb_test_large"};
	// Both start at the opposite end of the uint16_t range, so the first record replaces them.
	// They share the type of o_size because std::min and std::max deduce a single type from both
	// arguments.
	uint16_t smallest = 0xFFFF;
	uint16_t largest = 0;

	for (size_t i = 0; i < ORB_TOPICS_COUNT; i++) {
		const orb_metadata &meta = *uorb_topics_list[i];
		smallest = std::min(smallest, meta.o_size);
		largest = std::max(largest, meta.o_size);
		// Comparing the two conditions works in both directions: an unlisted record that reaches
		// 264 bytes fails, and so does a listed one that drops below it.
		EXPECT_EQ(meta.o_size >= 264, large.count(meta.o_name) == 1) << meta.o_name << " " << meta.o_size;
	}

	// The timestamp takes 8 bytes and sizes are multiples of 8, so 16 is the least a record with
	// one more field can have.
	EXPECT_EQ(smallest, 16);
	EXPECT_EQ(largest, 528);
}

// Pins offsets and array lengths directly on the structs, without going through the field
// descriptions. Changing the order or type of a field in these records shows up here even if the
// total size stays the same.
TEST(RecordLayouts, StatedOffsetsHold)
{
	// Mission state as the mission store keeps it.
	EXPECT_EQ(offsetof(mission_s, current_seq), 8u);
	EXPECT_EQ(offsetof(mission_s, count), 12u);
	// dataman_id at 14 is the last real field; one byte there ends at 15, which matches the
	// unpadded size of 15 in kSizes and leaves one byte of padding.
	EXPECT_EQ(offsetof(mission_s, dataman_id), 14u);

	// Event arguments are packed after id and sequence, log levels last.
	EXPECT_EQ(offsetof(event_s, id), 8u);
	EXPECT_EQ(offsetof(event_s, event_sequence), 12u);
	EXPECT_EQ(offsetof(event_s, arguments), 14u);
	// The arguments span 25 bytes, from 14 up to 39. The single byte of log_levels then fills the
	// record to 40, so event needs no padding.
	EXPECT_EQ(offsetof(event_s, log_levels), 39u);

	// Sensor FIFO batches: the sample arrays follow the header fields.
	EXPECT_EQ(sizeof(sensor_gyro_fifo_s::x) / sizeof(int16_t), 32u);
	// This and the next four lines compare sizes in bytes, not element counts.
	EXPECT_EQ(sizeof(ulog_stream_s::data), 249u);
	EXPECT_EQ(sizeof(gps_inject_data_s::data), 300u);
	EXPECT_EQ(sizeof(gps_dump_s::data), 79u);
	EXPECT_EQ(sizeof(log_message_s::text), 127u);
	EXPECT_EQ(sizeof(mavlink_log_s::text), 127u);
	// Each element is a complete esc_report record with its own timestamp; the format test below
	// sees the same count as "esc_report[8]".
	EXPECT_EQ(sizeof(esc_status_s::esc) / sizeof(esc_report_s), 8u);
}

// Topics that carry the same record.
const std::vector<std::vector<const char *>> kSharedRecords = {
	{"actuator_controls_status_0", "actuator_controls_status_1"},
	{"actuator_outputs", "actuator_outputs_debug", "actuator_outputs_sim"},
	{"button_event", "safety_button"},
	{"estimator_bias3d", "estimator_ev_pos_bias"},
	{"estimator_innovations", "estimator_innovation_test_ratios", "estimator_innovation_variances"},
	{"manual_control_setpoint", "manual_control_input"},
	{"obstacle_distance", "obstacle_distance_fused"},
	{"orb_test_medium", "orb_test_medium_multi", "orb_test_medium_queue", "orb_test_medium_queue_poll", "orb_test_medium_wrap_around"},
	{"orb_test", "orb_multitest"},
	{"sensor_gps", "vehicle_gps_position"},
	{"vehicle_angular_velocity", "vehicle_angular_velocity_groundtruth"},
	{"vehicle_attitude", "estimator_attitude", "external_ins_attitude", "vehicle_attitude_groundtruth"},
	{"vehicle_attitude_setpoint", "fw_virtual_attitude_setpoint", "mc_virtual_attitude_setpoint"},
	{"vehicle_command", "gimbal_v1_command"},
	{"vehicle_global_position", "estimator_global_position", "external_ins_global_position", "vehicle_global_position_groundtruth"},
	{"vehicle_local_position", "estimator_local_position", "external_ins_local_position", "vehicle_local_position_groundtruth"},
	{"vehicle_odometry", "estimator_odometry", "vehicle_mocap_odometry", "vehicle_visual_odometry"},
	{"vehicle_optical_flow_vel", "estimator_optical_flow_vel"},
	{"vehicle_thrust_setpoint", "vehicle_thrust_setpoint_virtual_fw", "vehicle_thrust_setpoint_virtual_mc"},
	{"vehicle_torque_setpoint", "vehicle_torque_setpoint_virtual_fw", "vehicle_torque_setpoint_virtual_mc"},
	{"vehicle_trajectory_waypoint", "vehicle_trajectory_waypoint_desired"},
	{"wind", "estimator_wind"},
	{"sensors_status_baro", "sensors_status_mag"},
	{"flaps_setpoint", "spoilers_setpoint"},
};

// Works in both directions: the topics listed together must share a record, and no other topics
// may share one. Sizes must agree within a group while the ids differ.
TEST(SharedRecords, ShareOneRecordAndNothingElseDoes)
{
	// Group the table by field description object: one object per record.
	std::map<const char *, std::set<std::string>> by_record;

	for (size_t i = 0; i < ORB_TOPICS_COUNT; i++) {
		// The map key is a pointer, so topics fall together when o_fields has the same address;
		// equal text in separate objects would not group them.
		by_record[uorb_topics_list[i]->o_fields].insert(uorb_topics_list[i]->o_name);
	}

	std::set<std::set<std::string>> groups;

	for (const auto &entry : by_record) {
		// Records used by a single topic are left out, since kSharedRecords lists groups of two or
		// more.
		if (entry.second.size() > 1) {
			groups.insert(entry.second);
		}
	}

	// Sets of sets make the comparison independent of the order of the groups and of the names
	// within them.
	std::set<std::set<std::string>> expected;

	for (const auto &group : kSharedRecords) {
		expected.insert(std::set<std::string>(group.begin(), group.end()));
		// The first name of a group serves as the reference for the sizes. The choice is
		// arbitrary, as the others must all equal it.
		const orb_metadata *first = find_topic(group[0]);
		ASSERT_NE(first, nullptr) << group[0];

		for (const char *name : group) {
			const orb_metadata *meta = find_topic(name);
			ASSERT_NE(meta, nullptr) << name;
			EXPECT_EQ(meta->o_size, first->o_size) << name;
			EXPECT_EQ(meta->o_size_no_padding, first->o_size_no_padding) << name;

			// The loop also visits the reference itself, whose id naturally equals its own.
			if (meta != first) {
				EXPECT_NE(meta->o_id, first->o_id) << name;
			}
		}
	}

	// A group that is missing, one that is new and one that gained or lost a topic all make the
	// two sets differ.
	EXPECT_EQ(groups, expected);

	// A shared record keeps its own name and identity per topic.
	EXPECT_STREQ(ORB_ID(vehicle_gps_position)->o_name, "vehicle_gps_position");
	EXPECT_NE(ORB_ID(vehicle_gps_position)->o_id, ORB_ID(sensor_gps)->o_id);
	// The struct is named after sensor_gps, and there the size of the other topic's metadata must
	// still match.
	EXPECT_EQ(ORB_ID(vehicle_gps_position)->o_size, sizeof(sensor_gps_s));
	EXPECT_EQ(ORB_ID(vehicle_gps_position)->o_fields, ORB_ID(sensor_gps)->o_fields);
}

// Queue length belongs to the record, not to the topic. The map is therefore keyed by record name,
// and a topic that shares a record gets the same length as its siblings.
TEST(QueueLengths, AreTheDeclaredOnesAndOneElsewhere)
{
	// Records absent from this map are expected to have a queue length of 1.
	const std::map<std::string, unsigned> declared{
		{"actuator_test", 12},
		{"event", 16}, {"ulog_stream", 16},
		{"gps_dump", 8}, {"gps_inject_data", 8}, {"led_control", 8}, {"mavlink_log", 8}, {"sensor_accel", 8},
		{"sensor_gyro", 8}, {"transponder_report", 8}, {"vehicle_command", 8},
		{"log_message", 4}, {"sensor_baro", 4}, {"sensor_gyro_fifo", 4}, {"sensor_mag", 4}, {"tune_control", 4},
		{"uavcan_parameter_request", 4}, {"vehicle_command_ack", 4},
		{"button_event", 2}, {"camera_trigger", 2}, {"task_stack_info", 2},
	};
	// Remembers which record names the expansion met. Without it a misspelt key in the map would
	// go unnoticed, because no lookup would ever hit it.
	std::set<std::string> seen;

// The braces give each expansion its own scope; otherwise the repeated definitions of it would
// clash within the one function. Stringizing the record yields the map key.
#define CHECK_QUEUE(topic, record) \
	{ \
		const auto it = declared.find(#record); \
		EXPECT_EQ(unsigned(record##_s::ORB_QUEUE_LENGTH), it == declared.end() ? 1u : it->second) << #topic; \
		seen.insert(#record); \
	}
	ORB_FOR_EACH_TOPIC(CHECK_QUEUE)
#undef CHECK_QUEUE

	for (const auto &entry : declared) {
		// A set counts a name once however many topics use the record, so 1 simply means that the
		// record exists.
		EXPECT_EQ(seen.count(entry.first), 1u) << entry.first;
	}
}

// Checks the start and the end of the text and leaves the fields between them open, so reordering
// or renaming those does not break this test.
TEST(FieldDescriptionFormat, LogFormatTextOfLoggerStatus)
{
	const std::string text = format_text(*ORB_ID(logger_status));
	const std::string head = "logger_status:uint64_t timestamp;float total_written_kb;";
	// The padding length follows from the sizes in kSizes: 40 - 35 = 5.
	const std::string tail = "uint8_t[5] _padding0;";
	EXPECT_EQ(text.compare(0, head.size(), head), 0) << text;
	// Has to stop the test on failure: with a shorter text the subtraction below would wrap, and
	// compare() throws when the position lies beyond the end.
	ASSERT_GE(text.size(), tail.size());
	EXPECT_EQ(text.compare(text.size() - tail.size(), tail.size(), tail), 0) << text;
}

// Nested fields appear under their topic name and are not expanded. The parser resolves that name
// to metadata so that the offsets behind a nested array come out right.
TEST(FieldDescriptionFormat, NestedRecordsAreNamedByTheirTopic)
{
	const std::string triplet = format_text(*ORB_ID(position_setpoint_triplet));
	// No padding entry is expected: the timestamp takes 8 bytes and the three nested records have
	// sizes that are multiples of 8.
	EXPECT_EQ(triplet, "position_setpoint_triplet:uint64_t timestamp;position_setpoint previous;"
		  "position_setpoint current;position_setpoint next;");

	const std::string esc = format_text(*ORB_ID(esc_status));
	EXPECT_NE(esc.find("esc_report[8] esc;"), std::string::npos) << esc;

	std::vector<FieldEntry> entries;
	std::string error;
	ASSERT_TRUE(parse_fields(ORB_ID(vehicle_trajectory_bezier)->o_fields, entries, error)) << error;
	// Must hold before the entries are indexed below, so it ends the test on failure.
	ASSERT_EQ(entries.size(), 4u);
	EXPECT_EQ(entries[1].nested, ORB_ID(trajectory_bezier));
	EXPECT_EQ(entries[1].count, 5u);
	// The nested array starts at 8, right behind the timestamp, and occupies five whole records
	// with their own padding included. The next field begins directly after it.
	EXPECT_EQ(entries[2].offset, 8u + 5u * ORB_ID(trajectory_bezier)->o_size);
}

// Looks at the raw description first and at its translated text afterwards, so a fault in the
// encoding can be told from one in format_text.
TEST(FieldDescriptionFormat, BasicTypesAreOneByteCodes)
{
	// "\x88 timestamp;": the code, a blank, the name.
	const char *fields = ORB_ID(action_request)->o_fields;
	// The cast is needed where char is signed: 0x88 would otherwise read as -120 and not equal the
	// constant 136.
	EXPECT_EQ(static_cast<unsigned char>(fields[0]), ORB_TYPE_CODE_UINT64);
	// 11 is the length of the blank, the nine letters of the name and the ';'. The comparison
	// stops there because more fields follow.
	EXPECT_EQ(strncmp(fields + 1, " timestamp;", 11), 0);
	// Timestamp and three single bytes end at 11, so 5 bytes of padding bring the record to 16.
	EXPECT_STREQ(format_text(*ORB_ID(action_request)).c_str(),
		     "action_request:uint64_t timestamp;uint8_t action;uint8_t source;uint8_t mode;uint8_t[5] _padding0;");
}

// Walks the descriptions of all topics, so a long name in a newly added message is caught here
// before the printer meets it.
TEST(FieldDescriptionFormat, NamesFitThePrinter)
{
	// The record printer refuses field and type names of 80 characters or more.
	for (size_t i = 0; i < ORB_TOPICS_COUNT; i++) {
		std::vector<FieldEntry> entries;
		std::string error;
		ASSERT_TRUE(parse_fields(uorb_topics_list[i]->o_fields, entries, error)) << error;

		for (const FieldEntry &f : entries) {
			EXPECT_LT(f.name.size(), 80u) << f.name;
			// After parsing, the type is the basic type's name or the nested topic's name, without
			// the array count, so the brackets do not use up any of the 80.
			EXPECT_LT(f.type.size(), 80u) << f.type;
		}
	}
}

} // namespace
