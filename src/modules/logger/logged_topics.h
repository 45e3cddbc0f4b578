#pragma once

// Which topic instances the logger records, each with its minimum interval:
// the mission log's topics first, then those of the topic file
// "/fs/microsd/etc/logging/logger_topics.txt" when it names any, otherwise
// those of the profiles chosen by SDLOG_PROFILE. Built once at start.

#include <uORB/orb_metadata.h>
#include <uORB/topics/uORBTopics.hpp>

#include <stddef.h>
#include <stdint.h>

namespace tav
{
namespace logger
{

enum class SDLogProfileMask : int32_t {
	DEFAULT = 1 << 0,
	ESTIMATOR_REPLAY = 1 << 1,
	THERMAL_CALIBRATION = 1 << 2,
	SYSTEM_IDENTIFICATION = 1 << 3,
	HIGH_RATE = 1 << 4,
	DEBUG_TOPICS = 1 << 5,
	SENSOR_COMPARISON = 1 << 6,
	VISION_AND_AVOIDANCE = 1 << 7,
	RAW_IMU_GYRO_FIFO = 1 << 8,
	RAW_IMU_ACCEL_FIFO = 1 << 9,
	MAVLINK_TUNNEL = 1 << 10,
};

enum class MissionLogType : int32_t {
	Disabled = 0,
	Complete = 1,
	Geotagging = 2,
};

class LoggedTopics
{
public:
	static constexpr int MAX_TOPICS_NUM = 255;
	static constexpr int MAX_EXCLUDED_OPTIONAL_TOPICS_NUM = 40;
	static constexpr size_t MAX_LINE_LENGTH = 80;
	static constexpr const char *TOPICS_FILE = "/fs/microsd/etc/logging/logger_topics.txt";

	struct RequestedSubscription {
		uint16_t interval_ms;
		uint8_t instance;
		ORB_ID id;
	};

	struct RequestedSubscriptionArray {
		RequestedSubscription sub[MAX_TOPICS_NUM];
		int count;
		uint8_t excluded_optional_topic_ids[MAX_EXCLUDED_OPTIONAL_TOPICS_NUM];
		int num_excluded_optional_topic_ids;
	};

	LoggedTopics() { _subscriptions.count = 0; _subscriptions.num_excluded_optional_topic_ids = 0; }

	// The topic file if it names any topic, else the profile bits (0: the
	// default set, with a warning). True when the list is not empty.
	bool initialize_logged_topics(int32_t profile);
	void initialize_mission_topics(MissionLogType type);

	const RequestedSubscriptionArray &subscriptions() const { return _subscriptions; }
	int num_mission_topics() const { return _num_mission_subs; }

	// Every interval is divided by it.
	void set_rate_factor(float factor) { _rate_factor = factor; }

	// Adds the topics of one line of a topic file; the number of instances added.
	int add_topics_from_line(const char *line);
	// Reads a topic file; the number of instances added, -1 when it cannot be read.
	int add_topics_from_file(const char *path);

	bool add_topic(const char *name, uint16_t interval_ms = 0, uint8_t instance = 0, bool optional = false);
	bool add_topic_multi(const char *name, uint16_t interval_ms = 0, uint8_t max_num_instances = 4,
			     bool optional = false);
	bool add_optional_topic(const char *name, uint16_t interval_ms = 0, uint8_t instance = 0)
	{
		return add_topic(name, interval_ms, instance, true);
	}
	bool add_optional_topic_multi(const char *name, uint16_t interval_ms = 0, uint8_t max_num_instances = 4)
	{
		return add_topic_multi(name, interval_ms, max_num_instances, true);
	}

private:
	bool add_topic(const orb_metadata *meta, uint16_t interval_ms, uint8_t instance, bool optional);
	void add_mission_topic(const char *name, uint16_t interval_ms = 0);
	void initialize_configured_topics(int32_t profile);

	void add_default_topics();
	void add_estimator_replay_topics();
	void add_thermal_calibration_topics();
	void add_system_identification_topics();
	void add_high_rate_topics();
	void add_debug_topics();
	void add_sensor_comparison_topics();
	void add_vision_and_avoidance_topics();
	void add_raw_imu_gyro_fifo();
	void add_raw_imu_accel_fifo();
	void add_mavlink_tunnel();

	RequestedSubscriptionArray _subscriptions;
	int _num_mission_subs{0};
	float _rate_factor{1.0f};
};

} // namespace logger
} // namespace tav
