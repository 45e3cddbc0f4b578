#pragma once

// logger: records flights. Samples the logged topics at their intervals and
// writes them as flight logs into the full log file, optionally a small
// mission log, and optionally streams the full log over MAVLink; decides when
// to log (arming, boot, RC switch, operator), writes system information,
// parameters and console output at each file's start, and records
// parameter changes, log text and the CPU load before and after flight.

#include "log_files.h"
#include "log_writer.h"
#include "logged_topics.h"
#include "watchdog.h"

#include <drivers/drv_hrt.h>
#include <parameters/module_params.h>
#include <tav_platform/print_load.h>
#include <tav_platform_common/atomic.h>
#include <tav_platform_common/module.h>
#include <uORB/Publication.hpp>
#include <uORB/PublicationMulti.hpp>
#include <uORB/Subscription.hpp>
#include <uORB/topics/event.h>
#include <uORB/topics/log_message.h>
#include <uORB/topics/logger_status.h>
#include <uORB/topics/manual_control_setpoint.h>
#include <uORB/topics/parameter_update.h>
#include <uORB/topics/vehicle_command.h>
#include <uORB/topics/vehicle_command_ack.h>
#include <uORB/topics/vehicle_status.h>

#include <semaphore.h>
#include <stdint.h>

namespace tav
{
namespace logger
{

// A logged topic instance: its subscription, minimum interval and message id.
struct LoggerSubscription {
	uORB::Subscription sub;
	uint32_t interval_us{0};
	hrt_abstime last_update{0};
	uint8_t msg_id{MSG_ID_INVALID};

	static constexpr uint8_t MSG_ID_INVALID = UINT8_MAX;
};

class Logger : public ModuleBase<Logger>, public ModuleParams
{
public:
	enum class LogMode {
		while_armed = 0,
		boot_until_disarm,
		boot_until_shutdown,
		rc_aux1,
		arm_until_shutdown,
	};

	enum class PrintLoadReason {
		Preflight = 0,
		Postflight,
		Watchdog,
	};

	Logger(LogWriter::Backend backend, size_t buffer_size, uint32_t log_interval, const char *poll_topic_name,
	       LogMode log_mode, bool log_name_timestamp, float rate_factor);
	~Logger() override;

	static int task_spawn(int argc, char *argv[]);
	static Logger *instantiate(int argc, char *argv[]);
	static int custom_command(int argc, char *argv[]);
	static int print_usage(const char *reason = nullptr);

	int print_status() override;
	void run() override;

	// Writes one assembled message, the writer locked (for the helpers of the
	// opening sequence).
	void write_locked_message(LogType type, const uint8_t *msg, size_t size) { write_message(type, msg, size); }

	void set_arm_override(bool override) { _manually_logging_override.store(override); }
	void trigger_watchdog_now() { _trigger_watchdog.store(true); }

	static constexpr int TASK_PRIORITY = 230;
	static constexpr int TASK_PRIORITY_FIFO = 236;
	static constexpr int TASK_STACK = 3700;
	static constexpr int MAX_MISSION_TOPICS_NUM = 5;

private:
	struct Statistics {
		hrt_abstime start_time_file{0};
		hrt_abstime dropout_start{0};
		float max_dropout_duration{0.f};
		size_t write_dropouts{0};
		size_t high_water{0};
	};

	struct MissionSubscription {
		unsigned min_delta_ms{0};
		unsigned next_write_time{0};
	};

	struct TimerCallbackData {
		sem_t semaphore;
		watchdog_data_t watchdog_data;
		tav::atomic_bool watchdog_triggered{false};
		tav::atomic_bool *force_trigger{nullptr};
	};

	// The task has run its start-up (set by it, read by the start command).
	static tav::atomic_bool _startup_done;

	static void timer_callback(void *arg);
	static bool request_stop_callback();

	bool initialize_topics();
	void start_log_file(LogType type);
	void stop_log_file(LogType type);
	void start_log_mavlink();
	void stop_log_mavlink();

	// Starts or stops the logs as the mode asks; true while a full log should run.
	void update_log_state(bool &full_log_stop_pending);
	void handle_vehicle_command_update();
	void ack_vehicle_command(const vehicle_command_s &cmd, uint8_t result);

	// Writes one message to the log of `type`, counting a dropout when it does not fit.
	bool write_message(LogType type, const void *ptr, size_t size);
	bool write_add_logged_msg(LogType type, LoggerSubscription &subscription, int instance);
	void write_header(LogType type);
	void write_version(LogType type);
	void write_formats(LogType type);
	void write_all_add_logged_msg(LogType type);
	// Every used parameter, or only those changed and not yet saved.
	void write_parameters(LogType type, bool only_unsaved);
	void write_parameter_defaults(LogType type);
	void write_info(LogType type, const char *name, const char *value);
	void write_info(LogType type, const char *name, uint32_t value);
	void write_info_int32(LogType type, const char *name, int32_t value);
	void write_info_multiple(LogType type, const char *name, const char *value, bool is_continued);
	void write_info_multiple_bytes(LogType type, const char *name, const uint8_t *value, size_t len, bool is_continued);
	void write_perf_data(PrintLoadReason reason);
	void write_load_output();
	void write_console_output();
	void write_events_metadata();
	void write_excluded_optional_topics(LogType type);
	void write_opening_sequence(LogType type);
	void write_events();
	void write_logging_message();
	void stagger_slow_topics();
	void publish_logger_status();
	void adjust_subscription_updates();
	void initialize_load_output(PrintLoadReason reason);

	uint8_t *_msg_buffer{nullptr};
	int _msg_buffer_len{0};

	LogFileNames _file_names;

	bool _prev_state{false};
	bool _armed_once{false};
	tav::atomic_bool _manually_logging_override{false};
	tav::atomic_bool _trigger_watchdog{false};

	Statistics _statistics[2];
	hrt_abstime _last_sync_time{0};
	const LogMode _log_mode;

	LoggerSubscription *_subscriptions{nullptr};
	int _num_subscriptions{0};
	MissionSubscription _mission_subscriptions[MAX_MISSION_TOPICS_NUM] {};
	int _num_mission_subs{0};

	LoggerSubscription _event_subscription;
	uint16_t _event_sequence_offset{0};
	uint16_t _event_sequence_offset_mission{0};

	uint8_t _excluded_optional_topic_ids[LoggedTopics::MAX_EXCLUDED_OPTIONAL_TOPICS_NUM] {};
	int _num_excluded_optional_topic_ids{0};

	LogWriter _writer;
	uint32_t _log_interval;
	const float _rate_factor;
	const orb_metadata *_polling_topic_meta{nullptr};
	orb_advert_t _mavlink_log_pub{nullptr};
	uint8_t _next_topic_id{0};
	bool _should_stop_file_log{false};

	print_load_s _load{};
	hrt_abstime _next_load_print{0};
	PrintLoadReason _print_load_reason{PrintLoadReason::Preflight};

	uORB::PublicationMulti<logger_status_s> _logger_status_pub[2] {
		uORB::PublicationMulti<logger_status_s>{ORB_ID(logger_status)},
		uORB::PublicationMulti<logger_status_s>{ORB_ID(logger_status)}};
	hrt_abstime _logger_status_last{0};
	uint32_t _message_gaps{0};
	int _subscribe_index{-1};
	hrt_abstime _last_subscribe_pass{0};

	TimerCallbackData _timer_callback_data;
	hrt_call _hrt_call{};

	uORB::Subscription _manual_control_setpoint_sub{ORB_ID(manual_control_setpoint)};
	uORB::Subscription _vehicle_command_sub{ORB_ID(vehicle_command)};
	uORB::Subscription _vehicle_status_sub{ORB_ID(vehicle_status)};
	uORB::Subscription _log_message_sub{ORB_ID(log_message)};
	uORB::Subscription _parameter_update_sub{ORB_ID(parameter_update)};
	uORB::Publication<vehicle_command_ack_s> _command_ack_pub{ORB_ID(vehicle_command_ack)};
	hrt_abstime _last_params_update{0};

	DEFINE_PARAMETERS(
		(ParamInt<tav::params::SDLOG_UTC_OFFSET>) _param_sdlog_utc_offset,
		(ParamInt<tav::params::SDLOG_DIRS_MAX>) _param_sdlog_dirs_max,
		(ParamInt<tav::params::SDLOG_PROFILE>) _param_sdlog_profile,
		(ParamInt<tav::params::SDLOG_MISSION>) _param_sdlog_mission,
		(ParamBool<tav::params::SDLOG_BOOT_BAT>) _param_sdlog_boot_bat,
		(ParamBool<tav::params::SDLOG_UUID>) _param_sdlog_uuid
	)
};

} // namespace logger
} // namespace tav
