// The logger module. See logger.h.

#include "logger.h"

#include "messages.h"

#include <lib/version/version.h>
#include <parameters/param.h>
#include <perf/perf_counter.h>
#include <systemlib/mavlink_log.h>
#include <tav_arch/board_identity.h>
#include <tav_platform/cpuload.h>
#include <tav_platform_common/console_buffer.h>
#include <tav_platform_common/getopt.h>
#include <tav_platform_common/log.h>
#include <tav_platform_common/posix.h>
#include <tav_platform_common/shutdown.h>
#include <uORB/topics/battery_status.h>

#include <errno.h>
#include <math.h>
#include <new>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace tav
{
namespace logger
{

// Runs the logging task. Each pass of run() copies new samples of the listed topics into one
// shared buffer behind room for a ULog head, and hands them to the writer for the full log and,
// more sparsely, for the mission log. The arming state, an RC switch or commands start and stop
// the logs. A starting log first gets an opening sequence that describes its data. A timer or a
// polled topic paces the loop. The writer's lock guards the message buffer and the counters that
// other threads also use.
static constexpr uint32_t kDefaultLogInterval = 3500;
static constexpr uint32_t kFifoLogInterval = 800;
static constexpr hrt_abstime kSyncInterval = 500000;
static constexpr hrt_abstime kStatusInterval = 1000000;
static constexpr hrt_abstime kSubscribePassInterval = 20000;
static constexpr hrt_abstime kParamsInterval = 1000000;
static constexpr hrt_abstime kLoadReportDelay = 1000000;
static constexpr hrt_abstime kWatchdogReportDelay = 300000;
static constexpr int kSemaphoreSaturation = 100;
static constexpr int kMinMessageBuffer = 140;
static constexpr size_t kConsolePiece = 218;
static constexpr size_t kPerfLine = 220;
static constexpr size_t kLoadLine = 140;
static constexpr size_t kMetadataChunkMax = 1184;
static constexpr const char *kBoardName = "CORVEL_HALDEN_F4";
static constexpr const char *kEventsMetadata = "/etc/extras/all_events.json.xz";
static constexpr int kStartupPolls = 500;
static constexpr useconds_t kStartupPollUs = 2000;

// Static because the spawning task waits for it even when no Logger object comes into being.
tav::atomic_bool Logger::_startup_done{false};

static const char *backend_name(LogWriter::Backend backend)
{
	static const char *const names[] = {"file", "mavlink", "all"};
	// The backend is a bit set used here as an index: 1 is file, 2 is mavlink and 3 is both.
	return backend >= 1 && backend <= 3 ? names[backend - 1] : "several";
}

static const char *log_type_name(LogType type)
{
	return type == LogType::Full ? "full" : "mission";
}

Logger::Logger(LogWriter::Backend backend, size_t buffer_size, uint32_t log_interval, const char *poll_topic_name,
	       LogMode log_mode, bool log_name_timestamp, float rate_factor) :
	ModuleParams(nullptr),
	_file_names(log_name_timestamp, false),
	_log_mode(log_mode),
	_writer(backend, buffer_size),
	_log_interval(log_interval),
	_rate_factor(rate_factor)
{
	// Starts at 0, so the first wait blocks until the timer has posted.
	sem_init(&_timer_callback_data.semaphore, 0, 0);
	// The timer callback is static and sees this structure alone, so it reaches the watchdog
	// request through a pointer.
	_timer_callback_data.force_trigger = &_trigger_watchdog;

	if (poll_topic_name != nullptr) {
		_polling_topic_meta = ulog::find_topic(poll_topic_name);

		// A constructor cannot return a failure: the null pointer stays, and instantiate() checks
		// it and deletes the object.
		if (_polling_topic_meta == nullptr) {
			TAV_ERR("Failed to find topic %s", poll_topic_name);
		}
	}
}

Logger::~Logger()
{
	delete[] _subscriptions;
	free(_msg_buffer);
	sem_destroy(&_timer_callback_data.semaphore);
}

int Logger::print_usage(const char *reason)
{
	if (reason != nullptr) {
		TAV_WARN("%s", reason);
	}

	TAV_INFO_RAW("System logger: records the logged topics into flight logs on the SD card or streams them.\n"
		     "Usage: logger <command> [arguments...]\n"
		     " start  [-m file|mavlink|all] [-r <rate Hz>] [-b <KiB>] [-e] [-f] [-a] [-x] [-t] [-p <topic>] [-c <factor>]\n"
		     " on     start logging now, whatever the arming state\n"
		     " off    end that\n"
		     " trigger_watchdog\n"
		     " stop\n"
		     " status\n");
	return 0;
}

int Logger::custom_command(int argc, char *argv[])
{
	if (!is_running()) {
		TAV_INFO("logger not running");
		return 1;
	}

	Logger *logger = get_instance();

	if (logger == nullptr || argc < 1) {
		return print_usage("unknown command");
	}

	if (strcmp(argv[0], "on") == 0) {
		logger->set_arm_override(true);
		return 0;
	}

	if (strcmp(argv[0], "off") == 0) {
		logger->set_arm_override(false);
		return 0;
	}

	if (strcmp(argv[0], "trigger_watchdog") == 0) {
		logger->trigger_watchdog_now();
		return 0;
	}

	return print_usage("unknown command");
}

// Waits at most 500 times 2 ms, so about one second, for the start-up to finish. A start-up that
// takes longer still goes on in its own task.
int Logger::task_spawn(int argc, char *argv[])
{
	(void)argc;
	_startup_done.store(false);
	_task_id = tav_task_spawn_cmd("logger", SCHED_DEFAULT, TASK_PRIORITY, TASK_STACK, run_trampoline, argv);

	if (_task_id < 0) {
		_task_id = -1;
		return -errno;
	}

	// Returns once the start-up has run (or failed), so that its messages
	// come before the shell's next prompt.
	for (int i = 0; i < kStartupPolls && !_startup_done.load() && is_running(); i++) {
		// The module lock is given up during each sleep, so that the new task can take it while
		// this one waits.
		unlock_module();
		usleep(kStartupPollUs);
		lock_module();
	}

	return 0;
}

Logger *Logger::instantiate(int argc, char *argv[])
{
	uint32_t log_interval = kDefaultLogInterval;
	int log_buffer_size = 12 * 1024;
	LogMode log_mode = LogMode::while_armed;
	bool log_name_timestamp = false;
	LogWriter::Backend backend = LogWriter::BackendAll;
	const char *poll_topic = nullptr;
	float rate_factor = 1.0f;
	bool error = false;
	int myoptind = 1;
	const char *myoptarg = nullptr;
	int ch;

	while ((ch = tav_getopt(argc, argv, "r:b:aetfm:p:xc:", &myoptind, &myoptarg)) != EOF) {
		switch (ch) {
		case 'r': {
				const unsigned long r = strtoul(myoptarg, nullptr, 10);
				// Turns a rate in Hz into an interval in microseconds: 250 gives 4000. A rate of 0
				// or from 1000000 up gives 1, which keeps the division defined and the interval
				// above zero.
				log_interval = r == 0 ? 1 : (r >= 1000000 ? 1 : (uint32_t)(1000000ul / r));
				break;
			}

		case 'b': {
				const long kib = strtol(myoptarg, nullptr, 10);
				// Limited to 1 to 65535 KiB before the multiplication, so the largest result,
				// 67107840 bytes, fits an int.
				log_buffer_size = (kib < 1 ? 1 : (kib > 65535 ? 65535 : (int)kib)) * 1024;
				break;
			}

		case 'e':
			// -f outranks -e in either order. Among the other mode flags the last one given wins.
			if (log_mode != LogMode::boot_until_shutdown) {
				log_mode = LogMode::boot_until_disarm;
			}

			break;

		case 'f':
			log_mode = LogMode::boot_until_shutdown;
			break;

		case 'a':
			log_mode = LogMode::arm_until_shutdown;
			break;

		case 'x':
			log_mode = LogMode::rc_aux1;
			break;

		case 't':
			log_name_timestamp = true;
			break;

		case 'm':
			if (strcmp(myoptarg, "file") == 0) {
				backend = LogWriter::BackendFile;

			} else if (strcmp(myoptarg, "mavlink") == 0) {
				backend = LogWriter::BackendMavlink;

			} else if (strcmp(myoptarg, "all") == 0) {
				backend = LogWriter::BackendAll;

			} else {
				TAV_ERR("unknown mode: %s", myoptarg);
				error = true;
			}

			break;

		case 'p':
			poll_topic = myoptarg;
			break;

		case 'c': {
				const float f = strtof(myoptarg, nullptr);
				// Zero, negative, infinite and NaN factors fall back to 1, since intervals are
				// divided by this value.
				rate_factor = (f > 0.f && isfinite(f)) ? f : 1.0f;
				break;
			}

		default:
			TAV_WARN("unrecognized flag");
			error = true;
			break;
		}
	}

	// run() is not reached on this path, so the flag has to be set here to release the waiting
	// task_spawn().
	if (error) {
		_startup_done.store(true);
		return nullptr;
	}

	Logger *logger = new (std::nothrow) Logger(backend, (size_t)log_buffer_size, log_interval, poll_topic, log_mode,
			log_name_timestamp, rate_factor);

	if (logger == nullptr) {
		TAV_ERR("alloc failed");

	} else if (poll_topic != nullptr && logger->_polling_topic_meta == nullptr) {
		delete logger;
		logger = nullptr;
	}

	if (logger == nullptr) {
		_startup_done.store(true);
	}

	return logger;
}

// Prints the state and also clears the dropout and high-water figures, so each call reports the
// time since the previous one. The total written and the average rate cover the whole log.
int Logger::print_status()
{
	TAV_INFO("Running in mode: %s", backend_name(_writer.backend()));
	int bytes = 0;

	for (int i = 0; i < _num_subscriptions; i++) {
		bytes += _subscriptions[i].sub.get_topic()->o_size;
	}

	TAV_INFO("Number of subscriptions: %i (%i bytes)", _num_subscriptions, bytes);
	bool is_logging = false;
	_writer.lock(); // the counters change in the logger task and the writer thread

	for (int i = 0; i < (int)LogType::Count; i++) {
		const LogType type = (LogType)i;

		if (!_writer.is_started(type, LogWriter::BackendFile)) {
			continue;
		}

		is_logging = true;
		Statistics &s = _statistics[i];
		const LogFileNames::LogFileName &name = _file_names.name(type);
		TAV_INFO("%s File Logging Running:", type == LogType::Full ? "Full" : "Mission");
		TAV_INFO("Log file: %s/%s/%s", LOG_ROOT[i], name.log_dir, name.log_file_name);
		const float kibibytes = (float)_writer.get_total_written_file(type) / 1024.0f;
		const float seconds = (float)hrt_elapsed_time(&s.start_time_file) * 1e-6f;
		const float rate = seconds > 0.f ? kibibytes / seconds : 0.f;

		// Amounts below 102.4 KiB are shown in KiB, larger ones in MiB.
		if (kibibytes < 0.1f * 1024.0f) {
			TAV_INFO("Wrote %4.2f KiB (avg %5.2f KiB/s)", (double)kibibytes, (double)rate);

		} else {
			TAV_INFO("Wrote %4.2f MiB (avg %5.2f KiB/s)", (double)(kibibytes / 1024.0f), (double)rate);
		}

		TAV_INFO("Since last status: dropouts: %zu (max len: %.3f s), max used buffer: %zu / %zu B", s.write_dropouts,
			 (double)s.max_dropout_duration, s.high_water, _writer.get_buffer_size_file(type));
		s.high_water = 0;
		s.write_dropouts = 0;
		s.max_dropout_duration = 0.f;
	}

	_writer.unlock();

	if (_writer.is_started(LogType::Full, LogWriter::BackendMavlink)) {
		TAV_INFO("Mavlink Logging Running (Full log)");
		is_logging = true;
	}

	if (!is_logging) {
		TAV_INFO("Not logging");
	}

	return 0;
}

bool Logger::request_stop_callback()
{
	Logger *logger = get_instance();

	if (logger != nullptr) {
		logger->request_stop();
	}

	return true;
}

// Wakes the logger task once per interval and feeds the watchdog. It must not block, so it only
// reads and posts the semaphore and sets flags; the reporting is left to run().
void Logger::timer_callback(void *arg)
{
	TimerCallbackData *data = static_cast<TimerCallbackData *>(arg);
	int value = 0;
	sem_getvalue(&data->semaphore, &value);
	// More than 100 unserved wake-ups mean that the logger task is not keeping up. Posting stops
	// there, which bounds the passes to catch up on, and the watchdog is told.
	const bool saturated = value > kSemaphoreSaturation;

	if (!saturated) {
		sem_post(&data->semaphore);
	}

	const bool force = data->force_trigger->load();

	// The request is consumed here, so that one trigger_watchdog command forces one report.
	if (force) {
		data->force_trigger->store(false);
	}

	if (watchdog_update(data->watchdog_data, saturated, force)) {
		data->watchdog_triggered.store(true);
	}
}

// Builds the topic list in a temporary object and copies what the loop needs. Mission topics go
// first, so index i means the same topic in _subscriptions and _mission_subscriptions.
bool Logger::initialize_topics()
{
	LoggedTopics topics;
	topics.set_rate_factor(_rate_factor);
	topics.initialize_mission_topics((MissionLogType)_param_sdlog_mission.get());
	const int num_mission = topics.num_mission_topics();

	// The mission log's own intervals, before later requests change them.
	_num_mission_subs = num_mission < MAX_MISSION_TOPICS_NUM ? num_mission : MAX_MISSION_TOPICS_NUM;

	for (int i = 0; i < _num_mission_subs; i++) {
		// The profile may later shorten the interval of the same list entry, for example
		// vehicle_global_position from 1000 ms to 200 ms, and the mission log must keep its slower
		// rate.
		_mission_subscriptions[i].min_delta_ms = topics.subscriptions().sub[i].interval_ms;
		_mission_subscriptions[i].next_write_time = 0;
	}

	if (!topics.initialize_logged_topics(_param_sdlog_profile.get())) {
		return false;
	}

	const LoggedTopics::RequestedSubscriptionArray &subs = topics.subscriptions();
	_subscriptions = new (std::nothrow) LoggerSubscription[subs.count];

	if (_subscriptions == nullptr) {
		TAV_ERR("alloc failed");
		return false;
	}

	for (int i = 0; i < subs.count; i++) {
		_subscriptions[i].sub = uORB::Subscription(subs.sub[i].id, subs.sub[i].instance);
		// The largest interval, 65535 ms, gives 65535000 us, which fits 32 bits.
		_subscriptions[i].interval_us = (uint32_t)subs.sub[i].interval_ms * 1000u;
	}

	// Set after the array is filled, because print_status walks the array by this count from
	// another task.
	_num_subscriptions = subs.count;
	_num_excluded_optional_topic_ids = subs.num_excluded_optional_topic_ids;
	memcpy(_excluded_optional_topic_ids, subs.excluded_optional_topic_ids, sizeof(_excluded_optional_topic_ids));
	_event_subscription.sub = uORB::Subscription(ORB_ID(event), 0);
	return true;
}

// Prepares directories, topics, buffer and writer in that order, then loops until asked to exit. A
// return before the loop is a failed start and leaves no log open.
void Logger::run()
{
	// Its destructor sets the flag on each early return, so task_spawn does not wait out its full
	// second after a failure.
	struct StartupDone {
		~StartupDone() { _startup_done.store(true); }
	} startup_done_on_return;

	const int backend = (int)_writer.backend();
	TAV_INFO("logger started (mode=%s)", backend_name(_writer.backend()));

	if (backend & LogWriter::BackendFile) {
		const int mkdir_ret = tav_mkdir(LOG_ROOT[(int)LogType::Full], S_IRWXU | S_IRWXG | S_IRWXO);

		if (mkdir_ret == 0) {
			TAV_INFO("log root dir created: %s", LOG_ROOT[(int)LogType::Full]);

		} else if (errno != EEXIST) {
			TAV_ERR("failed creating log root dir: %s (%i)", LOG_ROOT[(int)LogType::Full], errno);

			// With the file back-end alone nothing could be logged; with both, streaming can still
			// work.
			if (backend == LogWriter::BackendFile) {
				return;
			}
		}

		int sess_index = 1;

		if (util::check_free_space(LOG_ROOT[(int)LogType::Full], _param_sdlog_dirs_max.get(), _mavlink_log_pub,
					   sess_index) == 1) {
			return;
		}

		_file_names.name(LogType::Full).sess_dir_index = sess_index;
	}

	if (!initialize_topics()) {
		return;
	}

	const int32_t profile = _param_sdlog_profile.get();

	if (profile & ((int32_t)SDLogProfileMask::RAW_IMU_GYRO_FIFO | (int32_t)SDLogProfileMask::RAW_IMU_ACCEL_FIFO)) {
		TAV_INFO("Logging FIFO data: increasing task prio and logging rate");
		// Has to be set before the timer is started below, which takes its period from this value.
		_log_interval = kFifoLogInterval;
		sched_param param{};
		param.sched_priority = TASK_PRIORITY_FIFO;
		const int ret = pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);

		if (ret != 0) {
			TAV_ERR("pthread_setschedparam failed (%i)", ret);
		}
	}

	if (_num_mission_subs > 0) {
		const int ret = tav_mkdir(LOG_ROOT[(int)LogType::Mission], S_IRWXU | S_IRWXG | S_IRWXO);

		if (ret != 0 && errno != EEXIST) {
			TAV_ERR("failed creating log root dir: %s (%i)", LOG_ROOT[(int)LogType::Mission], errno);
		}
	}

	// The message buffer: the largest record and its message head.
	int max_size = (int)sizeof(event_s);

	for (int i = 0; i < _num_subscriptions; i++) {
		const int size = _subscriptions[i].sub.get_topic()->o_size;
		max_size = size > max_size ? size : max_size;
	}

	if (_polling_topic_meta != nullptr && (int)_polling_topic_meta->o_size > max_size) {
		max_size = _polling_topic_meta->o_size;
	}

	// The head is placed in front of the sample in the same buffer, so both go out as one message
	// without another copy. The lower limit leaves room for text records when the topics are
	// small.
	_msg_buffer_len = max_size + (int)ulog::kDataHeadSize;
	_msg_buffer_len = _msg_buffer_len < kMinMessageBuffer ? kMinMessageBuffer : _msg_buffer_len;
	_msg_buffer = static_cast<uint8_t *>(malloc((size_t)_msg_buffer_len));

	if (_msg_buffer == nullptr) {
		TAV_ERR("failed to alloc message buffer");
		return;
	}

	// The message buffer exists by now, as the log starts below write their opening records
	// through it.
	if (!_writer.init()) {
		TAV_ERR("writer init failed");
		return;
	}

	// On a shutdown the hook asks this task to stop, so that the open logs are ended by the code
	// after the loop.
	tav_register_shutdown_hook(&Logger::request_stop_callback);

	if (_log_mode == LogMode::boot_until_disarm || _log_mode == LogMode::boot_until_shutdown) {
		bool start = true;

		if (_param_sdlog_boot_bat.get()) {
			uORB::Subscription battery_sub{ORB_ID(battery_status)};
			battery_status_s battery{};

			if (battery_sub.copy(&battery)) {
				// On a board powered without a battery, as over USB on a desk, this holds back the
				// log from boot.
				start = battery.connected;

			} else {
				TAV_WARN("battery_status not published. Logging anyway");
			}
		}

		if (start) {
			start_log_file(LogType::Full);

			if (_param_sdlog_mission.get() != 0) {
				start_log_file(LogType::Mission);
			}

			// Records that logging is on, so update_log_state does not take the first status
			// message for a change.
			_prev_state = true;
		}
	}

	int polling_fd = -1;

	if (_polling_topic_meta != nullptr) {
		polling_fd = orb_subscribe(_polling_topic_meta);

		if (polling_fd < 0) {
			TAV_ERR("Failed to subscribe (%i)", errno);
		}

	} else {
		// The timer and the polled topic exclude each other, and the watchdog is set up for the
		// timer alone, since timer_callback is what updates it.
		hrt_call_every(&_hrt_call, _log_interval, _log_interval, &Logger::timer_callback, &_timer_callback_data);

		if (backend & LogWriter::BackendFile) {
			const LogWriterFile *file = _writer.file();
			const struct tcb_s *self = nxsched_self();

			// The writer thread records its id when it starts.
			for (int i = 0; i < 100 && file->writer_pid() < 0; i++) {
				usleep(1000);
			}

			watchdog_initialize(self != nullptr ? self->pid : -1, file->writer_pid(), _timer_callback_data.watchdog_data);
		}
	}

	_startup_done.store(true);
	bool full_log_stop_pending = false;
	bool was_started = false;
	_last_subscribe_pass = hrt_absolute_time();

	while (!should_exit()) {
		update_log_state(full_log_stop_pending);
		handle_vehicle_command_update();

		if (_timer_callback_data.watchdog_triggered.load()) {
			// Cleared before the report is prepared, so a trigger that comes meanwhile is kept for
			// the next pass.
			_timer_callback_data.watchdog_triggered.store(false);
			initialize_load_output(PrintLoadReason::Watchdog);
			_next_load_print = hrt_absolute_time() + kWatchdogReportDelay;
		}

		const hrt_abstime now = hrt_absolute_time();
		const bool full_started = _writer.is_started(LogType::Full);

		if (full_started) {
			// At the start of a log, not on later passes, the slow topics are spread out so that
			// they do not all fall due together.
			if (!was_started) {
				stagger_slow_topics();
			}

			was_started = true;

			if (_next_load_print != 0 && now >= _next_load_print) {
				_next_load_print = 0;

				if (_print_load_reason == PrintLoadReason::Watchdog) {
					TAV_ERR("Writing watchdog data");
				}

				// Called before the lock is taken below, because the records it writes take the
				// lock themselves.
				write_load_output();

				// The delayed end of a log: after disarming, the file stays open until the load
				// report is in it. The new pass then reads the started state afresh.
				if (_should_stop_file_log) {
					_should_stop_file_log = false;
					stop_log_file(LogType::Full);
					full_log_stop_pending = false;
					continue;
				}
			}

			parameter_update_s pupdate;

			// The update is taken even while the log is ending, so it is not left over for the
			// next log.
			if (_parameter_update_sub.update(&pupdate) && !_should_stop_file_log) {
				write_parameters(LogType::Full, true);
			}

			// Held for the whole pass: the message buffer, the writer's ring and the statistics
			// are used throughout, and the writer thread gets in once the pass is over.
			_writer.lock();

			for (int i = 0; i < _num_subscriptions; i++) {
				LoggerSubscription &s = _subscriptions[i];
				bool new_data = false;

				if (s.msg_id == LoggerSubscription::MSG_ID_INVALID) {
					// A topic without an id is looked at when the slow walk of _subscribe_index
					// reaches it, so a pass makes at most one check for a newly advertised topic.
					if (i != _subscribe_index || !s.sub.advertised()) {
						continue;
					}

					// The id has to be announced in the log before any data that uses it.
					if (!write_add_logged_msg(LogType::Full, s, s.sub.get_instance())) {
						continue;
					}

					if (i < _num_mission_subs) {
						write_add_logged_msg(LogType::Mission, s, s.sub.get_instance());
					}

					// copy, not update: the first sample is wanted even if it was published before
					// this moment.
					new_data = s.sub.copy(_msg_buffer + ulog::kDataHeadSize);

				} else if (s.interval_us == 0 || now - s.last_update >= s.interval_us) {
					const uint32_t before = s.sub.get_last_generation();
					new_data = s.sub.update(_msg_buffer + ulog::kDataHeadSize);

					if (new_data && s.interval_us == 0) {
						const uint32_t advanced = s.sub.get_last_generation() - before;

						// Missed samples are counted for unthrottled topics alone, since skipping
						// is intended for the others. A generation going from 10 to 13 means two
						// were missed. A value of 0 before means nothing had been read yet, so
						// there is no gap to measure.
						if (advanced > 1 && before != 0) {
							_message_gaps += advanced - 1;
						}
					}
				}

				if (!new_data) {
					continue;
				}

				s.last_update = now;
				const orb_metadata *meta = s.sub.get_topic();
				// Writes the head in front of the sample that is already in place; 0 means it did
				// not fit.
				const size_t size = ulog::data_head(_msg_buffer, (size_t)_msg_buffer_len, s.msg_id, meta);

				if (size == 0) {
					continue;
				}

				write_message(LogType::Full, _msg_buffer, size);

				if (i < _num_mission_subs && _writer.is_started(LogType::Mission)) {
					// Mission times are kept in units of 100 ms. An interval of 1000 ms adds 10,
					// so a sample taken at 52 allows the next at 62; an interval below 100 ms adds
					// 0 and does not thin the topic.
					const unsigned now_100ms = (unsigned)(now / 100000);

					if (now_100ms >= _mission_subscriptions[i].next_write_time) {
						_mission_subscriptions[i].next_write_time = now_100ms + _mission_subscriptions[i].min_delta_ms / 100;
						write_message(LogType::Mission, _msg_buffer, size);
					}
				}
			}

			write_events();
			write_logging_message();

			// Sync records let a reader find its place again after a damaged stretch of the file.
			if (now - _last_sync_time > kSyncInterval) {
				uint8_t sync[ulog::kSyncSize];
				ulog::sync(sync, sizeof(sync));
				write_message(LogType::Full, sync, sizeof(sync));
				_last_sync_time = now;
			}

			for (int i = 0; i < (int)LogType::Count; i++) {
				// During a dropout the buffer is full by definition, which would hide the peak of
				// normal use.
				if (_statistics[i].dropout_start == 0) {
					const size_t used = _writer.get_buffer_fill_count_file((LogType)i);
					_statistics[i].high_water = used > _statistics[i].high_water ? used : _statistics[i].high_water;
				}
			}

			publish_logger_status();
			_writer.unlock();
			// Wakes the writer thread after the lock is released, so it does not wake up just to
			// wait for it.
			_writer.notify();

		} else {
			was_started = false;
		}

		adjust_subscription_updates();

		if (hrt_elapsed_time(&_last_params_update) >= kParamsInterval) {
			updateParams();
			_last_params_update = hrt_absolute_time();
		}

		if (polling_fd >= 0) {
			tav_pollfd_struct_t fds{};
			fds.fd = polling_fd;
			fds.events = TAV_POLLIN;
			// The limit of 20 ms lets the loop notice an exit request or a command even if the
			// topic falls silent.
			const int ret = tav_poll(&fds, 1, 20);

			if (ret < 0) {
				TAV_ERR("poll failed (%i)", errno);
				// Keeps a poll that fails at once from turning the loop into a busy one.
				usleep(20000);

			} else if (ret > 0) {
				bool updated = false;
				orb_check(polling_fd, &updated);

				if (updated) {
					// The sample is not used. Copying it marks it as read, without which the next
					// poll would return immediately.
					orb_copy(_polling_topic_meta, polling_fd, _msg_buffer + ulog::kDataHeadSize);
				}
			}

		} else {
			// sem_wait also returns, with an error, when a signal interrupts it; the wait is
			// repeated until a post has been taken.
			while (sem_wait(&_timer_callback_data.semaphore) != 0) {}
		}
	}

	// The logs are ended while the writer thread still runs, because their closing records have to
	// go through it. The timer is cancelled after the loop, whose wait depends on its posts.
	stop_log_file(LogType::Full);
	stop_log_file(LogType::Mission);
	stop_log_mavlink();

	if (polling_fd >= 0) {
		orb_unsubscribe(polling_fd);

	} else {
		hrt_cancel(&_hrt_call);
	}

	_writer.thread_stop();
	tav_unregister_shutdown_hook(&Logger::request_stop_callback);
}

// Moves a slow walk over the topics one step per pass. An index of -1 is the rest between two
// walks, at least 20 ms long. With 100 topics and a 3500 us interval one walk takes about 350 ms,
// the longest a newly advertised topic waits apart from the rest.
void Logger::adjust_subscription_updates()
{
	const hrt_abstime now = hrt_absolute_time();

	if (_subscribe_index < 0) {
		if (now - _last_subscribe_pass >= kSubscribePassInterval) {
			_subscribe_index = 0;
		}

		return;
	}

	// Outside a log the pass only subscribes.
	if (!_writer.is_started(LogType::Full) && _subscribe_index < _num_subscriptions) {
		_subscriptions[_subscribe_index].sub.subscribe();
	}

	if (++_subscribe_index >= _num_subscriptions) {
		_subscribe_index = -1;
		_last_subscribe_pass = now;
	}
}

void Logger::stagger_slow_topics()
{
	const hrt_abstime now = hrt_absolute_time();
	int j = 0;

	for (int i = 0; i < _num_subscriptions; i++) {
		if (_subscriptions[i].interval_us >= 500000) {
			// The third slow topic (j = 2) at a 3500 us interval gets an offset of 7000 us. The
			// modulo keeps offsets below 500 ms, the shortest interval treated here, and the test
			// below keeps an early clock from wrapping under zero.
			const hrt_abstime offset = ((hrt_abstime)j * _log_interval) % 500000;
			_subscriptions[i].last_update = now > offset ? now - offset : 0;
			j++;
		}
	}
}

// Works out whether file logging is wanted and acts on a change of that wish alone. Without a new
// status or stick message the previous wish stands, so the override given by the on and off
// commands takes effect with the next such message.
void Logger::update_log_state(bool &full_log_stop_pending)
{
	bool want = _prev_state;

	// This log started at boot and has no end before the task's own, so neither arming nor the
	// override matters.
	if (_log_mode == LogMode::boot_until_shutdown) {
		return;
	}

	if (_log_mode == LogMode::rc_aux1) {
		manual_control_setpoint_s m;

		if (_manual_control_setpoint_sub.update(&m)) {
			want = m.aux1 > 0.3f || _manually_logging_override.load();
		}

	} else {
		vehicle_status_s status;

		if (_vehicle_status_sub.update(&status)) {
			const bool armed = status.arming_state == vehicle_status_s::ARMING_STATE_ARMED;
			_armed_once = _armed_once || armed;
			// After arming, arm_until_shutdown holds itself on through the previous wish. The
			// other modes follow the arming state or the override.
			want = armed || (_log_mode == LogMode::arm_until_shutdown && _prev_state) || _manually_logging_override.load()
			       // The log from boot ends at the first disarming, not before the first arming.
			       || (_log_mode == LogMode::boot_until_disarm && _prev_state && !_armed_once);
		}
	}

	if (want == _prev_state) {
		return;
	}

	_prev_state = want;

	if (want) {
		// Armed again within the second in which the last log waits for its load report: that
		// report is given up and the file is ended now, so the new flight gets its own file.
		if (_should_stop_file_log) {
			_should_stop_file_log = false;
			_next_load_print = 0;
			stop_log_file(LogType::Full);
		}

		start_log_file(LogType::Full);

		if (_param_sdlog_mission.get() != 0) {
			start_log_file(LogType::Mission);
		}

	} else {
		if (_writer.is_started(LogType::Full, LogWriter::BackendFile)) {
			initialize_load_output(PrintLoadReason::Postflight);
			_next_load_print = hrt_absolute_time() + kLoadReportDelay;
			// The full log is not closed here but in run(), one second later, when the load
			// measured since disarming has been written. The mission log has no such report and
			// ends at once.
			_should_stop_file_log = true;
			full_log_stop_pending = true;
		}

		stop_log_file(LogType::Mission);
	}
}

void Logger::handle_vehicle_command_update()
{
	vehicle_command_s cmd;

	// Takes one command per pass; further ones wait for the following passes.
	if (!_vehicle_command_sub.update(&cmd)) {
		return;
	}

	if (cmd.command == vehicle_command_s::VEHICLE_CMD_LOGGING_START) {
		if ((int)roundf(cmd.param1) == 0) {
			if ((_writer.backend() & LogWriter::BackendMavlink) && !_writer.is_started(LogType::Full, LogWriter::BackendMavlink)) {
				// Answered before the start, because the opening sequence blocks on
				// acknowledgements from the ground station, which should know by then that a
				// stream is coming.
				ack_vehicle_command(cmd, vehicle_command_s::VEHICLE_CMD_RESULT_ACCEPTED);
				start_log_mavlink();

			} else {
				ack_vehicle_command(cmd, vehicle_command_s::VEHICLE_CMD_RESULT_TEMPORARILY_REJECTED);
			}

		} else {
			ack_vehicle_command(cmd, vehicle_command_s::VEHICLE_CMD_RESULT_UNSUPPORTED);
		}

	} else if (cmd.command == vehicle_command_s::VEHICLE_CMD_LOGGING_STOP) {
		if (_writer.is_started(LogType::Full, LogWriter::BackendMavlink)) {
			// Ending the stream sends its last records reliably and can take a while, so the
			// sender first hears that work is in progress. A stop without a running stream is
			// accepted as well.
			ack_vehicle_command(cmd, vehicle_command_s::VEHICLE_CMD_RESULT_IN_PROGRESS);
			stop_log_mavlink();
		}

		ack_vehicle_command(cmd, vehicle_command_s::VEHICLE_CMD_RESULT_ACCEPTED);
	}
}

void Logger::ack_vehicle_command(const vehicle_command_s &cmd, uint8_t result)
{
	vehicle_command_ack_s ack{};
	ack.timestamp = hrt_absolute_time();
	ack.command = cmd.command;
	ack.result = result;
	// The reply goes back to whoever sent the command, so source becomes target.
	ack.target_system = cmd.source_system;
	ack.target_component = cmd.source_component;
	_command_ack_pub.publish(ack);
}

// Passes a message on and keeps the dropout record. Any result but -1 counts as written. While a
// dropout lasts, its start time goes along with each attempt, so that the writer can record the
// gap ahead of the first message that fits again.
bool Logger::write_message(LogType type, const void *ptr, size_t size)
{
	Statistics &s = _statistics[(int)type];

	if (_writer.write_message(type, ptr, size, s.dropout_start) != -1) {
		if (s.dropout_start != 0) {
			// Cut to whole milliseconds: 12700 us is recorded as 0.012 s.
			const float duration = (float)((hrt_elapsed_time(&s.dropout_start) / 1000) * 1000) * 1e-6f;
			s.max_dropout_duration = duration > s.max_dropout_duration ? duration : s.max_dropout_duration;
			s.dropout_start = 0;
		}

		return true;
	}

	// A run of failed messages counts as one dropout, timed from its first failure.
	if (s.dropout_start == 0) {
		s.dropout_start = hrt_absolute_time();
		++s.write_dropouts;
		s.high_water = 0;
	}

	return false;
}

// Opens the file, writes the opening sequence to it and then starts the figures afresh. Does
// nothing if this log already runs. When no name or file can be had, it returns with the log not
// started.
void Logger::start_log_file(LogType type)
{
	if (!(_writer.backend() & LogWriter::BackendFile) || _writer.is_started(type, LogWriter::BackendFile)) {
		return;
	}

	if (type == LogType::Full) {
		initialize_load_output(PrintLoadReason::Preflight);
		// The load is measured over the first second of the log and written when this time has
		// come.
		_next_load_print = hrt_absolute_time() + kLoadReportDelay;
	}

	TAV_INFO("Start file log (type: %s)", log_type_name(type));
	char file_name[LOG_DIR_LEN];

	if (_file_names.get_log_file_name(type, file_name, sizeof(file_name), type == LogType::Full,
					  _param_sdlog_utc_offset.get() * 60, _mavlink_log_pub) != 0) {
		TAV_ERR("failed to get log file name");
		return;
	}

	_writer.start_log_file(type, file_name);

	if (!_writer.is_started(type, LogWriter::BackendFile)) {
		return;
	}

	// A stream that is already running has had its own opening, so these records go to the file
	// alone.
	_writer.select_write_backend(LogWriter::BackendFile);
	// The opening must be complete, as without it the data cannot be decoded; it may therefore
	// wait for room instead of dropping records.
	_writer.set_need_reliable_transfer(true);
	write_opening_sequence(type);
	_writer.set_need_reliable_transfer(false);
	_writer.select_write_backend(LogWriter::BackendAll);
	_writer.notify();

	if (type == LogType::Full) {
		_writer.lock(); // the writer thread's counters change under it
		// The counters were written above, so clearing them now makes the closing values describe
		// this log alone.
		perf_reset_all();
		_writer.unlock();
	}

	// Cleared after the opening, so the figures describe the recording itself.
	_statistics[(int)type] = Statistics{};
	_statistics[(int)type].start_time_file = hrt_absolute_time();
}

// The order follows the file format: the header comes first, and formats come before the ids that
// refer to them. The mission log leaves out the diagnostic parts to stay small.
void Logger::write_opening_sequence(LogType type)
{
	write_header(type);
	write_version(type);
	write_formats(type);

	if (type == LogType::Full) {
		write_parameters(type, false);
		write_parameter_defaults(type);
		write_perf_data(PrintLoadReason::Preflight);
		write_console_output();
		write_events_metadata();
		write_excluded_optional_topics(type);
	}

	write_all_add_logged_msg(type);
}

void Logger::stop_log_file(LogType type)
{
	if (!_writer.is_started(type, LogWriter::BackendFile)) {
		return;
	}

	if (type == LogType::Full) {
		// The closing values are written while the log is still open, and reliably because nothing
		// after them could make up for a loss.
		_writer.set_need_reliable_transfer(true);
		write_perf_data(PrintLoadReason::Postflight);
		_writer.set_need_reliable_transfer(false);
	}

	_writer.stop_log_file(type);
}

void Logger::start_log_mavlink()
{
	if (!(_writer.backend() & LogWriter::BackendMavlink) || _writer.is_started(LogType::Full, LogWriter::BackendMavlink)) {
		return;
	}

	initialize_load_output(PrintLoadReason::Preflight);
	_next_load_print = hrt_absolute_time() + kLoadReportDelay;
	TAV_INFO("Start mavlink log");
	_writer.start_log_mavlink();
	// The mirror image of start_log_file: a file that is already being written must not receive a
	// second header.
	_writer.select_write_backend(LogWriter::BackendMavlink);
	_writer.set_need_reliable_transfer(true, true);
	write_opening_sequence(LogType::Full);
	_writer.set_need_reliable_transfer(false, true);
	_writer.select_write_backend(LogWriter::BackendAll);
	_writer.notify();
	// Needed here too, since a file log may already be running, in which case run() sees no new
	// start.
	stagger_slow_topics();
}

void Logger::stop_log_mavlink()
{
	if (!_writer.is_started(LogType::Full, LogWriter::BackendMavlink)) {
		return;
	}

	TAV_INFO("Stop mavlink log");
	_writer.select_write_backend(LogWriter::BackendMavlink);
	_writer.set_need_reliable_transfer(true, true);
	write_perf_data(PrintLoadReason::Postflight);
	_writer.set_need_reliable_transfer(false, true);
	_writer.select_write_backend(LogWriter::BackendAll);
	_writer.stop_log_mavlink();
}

void Logger::write_header(LogType type)
{
	uint8_t b[ulog::kHeaderSize + ulog::kFlagBitsSize];
	ulog::file_header(b, sizeof(b), hrt_absolute_time());
	ulog::flag_bits(b + ulog::kHeaderSize, sizeof(b) - ulog::kHeaderSize);
	write_message(type, b, sizeof(b));
}

// Builds the record in the shared message buffer and takes the lock itself, so it is called with
// the lock free. A text that does not fit gives 0 and is left out.
void Logger::write_info(LogType type, const char *name, const char *value)
{
	_writer.lock();
	const size_t n = ulog::info_text(_msg_buffer, (size_t)_msg_buffer_len, name, value);

	if (n > 0) {
		write_message(type, _msg_buffer, n);
	}

	_writer.unlock();
}

void Logger::write_info(LogType type, const char *name, uint32_t value)
{
	_writer.lock();
	const size_t n = ulog::info_uint32(_msg_buffer, (size_t)_msg_buffer_len, name, value);
	write_message(type, _msg_buffer, n);
	_writer.unlock();
}

void Logger::write_info_int32(LogType type, const char *name, int32_t value)
{
	_writer.lock();
	const size_t n = ulog::info_int32(_msg_buffer, (size_t)_msg_buffer_len, name, value);
	write_message(type, _msg_buffer, n);
	_writer.unlock();
}

// One entry of a list under the same name. With is_continued set, a reader joins the value to the
// previous entry instead of starting a new one.
void Logger::write_info_multiple(LogType type, const char *name, const char *value, bool is_continued)
{
	uint8_t b[300];
	_writer.lock();
	const size_t n = ulog::info_multiple(b, sizeof(b), is_continued, "char", name, value, strlen(value));

	if (n > 0) {
		write_message(type, b, n);
	}

	_writer.unlock();
}

void Logger::write_info_multiple_bytes(LogType type, const char *name, const uint8_t *value, size_t len,
				       bool is_continued)
{
	// Static to keep more than a kilobyte off the task's stack; the lock is held while it is in
	// use.
	static uint8_t b[kMetadataChunkMax + 32];
	_writer.lock();
	const size_t n = ulog::info_multiple(b, sizeof(b), is_continued, "uint8_t", name, value, len);

	if (n > 0) {
		write_message(type, b, n);
	}

	_writer.unlock();
}

void Logger::write_version(LogType type)
{
	write_info(type, "ver_sw", tav_firmware_version_string());
	write_info(type, "ver_sw_release", tav_firmware_version());

	// A value of 0 or an empty text means there is nothing to tell, and the key is left out rather
	// than written empty.
	if (tav_firmware_vendor_version() != 0) {
		write_info(type, "ver_vendor_sw_release", tav_firmware_vendor_version());
	}

	write_info(type, "ver_hw", kBoardName);
	write_info(type, "sys_name", "TAV");
	write_info(type, "sys_os_name", tav_os_name());

	if (tav_firmware_git_branch()[0] != '\0') {
		write_info(type, "ver_sw_branch", tav_firmware_git_branch());
	}

	if (tav_os_version_string() != nullptr) {
		write_info(type, "sys_os_ver", tav_os_version_string());
	}

	if (tav_firmware_oem_version_string()[0] != '\0') {
		write_info(type, "ver_oem", tav_firmware_oem_version_string());
	}

	write_info(type, "sys_os_ver_release", tav_os_version());
	write_info(type, "sys_toolchain", tav_toolchain_name());
	write_info(type, "sys_toolchain_ver", tav_toolchain_version());
	char rev = ' ';
	const char *chip = nullptr;

	if (board_mcu_version(&rev, &chip, nullptr) != 0xFFFF && chip != nullptr) {
		char mcu[64];
		snprintf(mcu, sizeof(mcu), "%s, rev. %c", chip, rev);
		write_info(type, "sys_mcu", mcu);
	}

	write_info(type, "ver_data_format", (uint32_t)1);

	if (_param_sdlog_uuid.get()) {
		// Two hexadecimal digits for each byte, and the terminator.
		char uuid[TAV_GUID_BYTE_LENGTH * 2 + 1];
		board_get_tav_guid_formated(uuid, sizeof(uuid));
		write_info(type, "sys_uuid", uuid);
	}

	// The parameter is in minutes and the log wants seconds: 120 becomes 7200.
	write_info_int32(type, "time_ref_utc", _param_sdlog_utc_offset.get() * 60);

	if (type == LogType::Mission) {
		write_info(type, "log_type", "mission");
	}
}

namespace
{
struct FormatWriter {
	Logger *logger;
	uint8_t *buffer;
	size_t size;
	bool written[ORB_TOPICS_COUNT];
	LogType type;
};
} // namespace

void Logger::write_formats(LogType type)
{
	static FormatWriter fw;
	static uint8_t format_buffer[ulog::kMaxFormatLength + ulog::kMsgHeadSize + 1];
	// Cleared for each log, since each file has to hold the formats of its own topics.
	memset(fw.written, 0, sizeof(fw.written));
	fw.logger = this;
	fw.buffer = format_buffer;
	fw.size = sizeof(format_buffer);
	fw.type = type;

	// One format per topic, then depth first the nested records' formats.
	struct Local {
		static void write_one(const orb_metadata *meta, void *user)
		{
			FormatWriter *f = static_cast<FormatWriter *>(user);

			if (f->written[meta->o_id]) {
				return;
			}

			// Marked before the nested records are visited, so a type shared by several topics is
			// written once and the recursion ends.
			f->written[meta->o_id] = true;
			const size_t n = ulog::format(f->buffer, f->size, meta);

			// Written out before going deeper, because the nested formats are built in the same
			// buffer.
			if (n > 0) {
				f->logger->write_locked_message(f->type, f->buffer, n);
			}

			ulog::for_each_nested(meta, &Local::write_one, f);
		}
	};

	_writer.lock();
	const int count = type == LogType::Full ? _num_subscriptions : _num_mission_subs;

	for (int i = 0; i < count; i++) {
		Local::write_one(_subscriptions[i].sub.get_topic(), &fw);
	}

	// Events are read outside the topic list, so their format has to be asked for separately.
	Local::write_one(ORB_ID(event), &fw);
	_writer.unlock();
}

// Gives the subscription an id the first time and announces it in the given log. The id is kept
// for later logs and is the same in the full and the mission log, which lets one built message
// serve both.
bool Logger::write_add_logged_msg(LogType type, LoggerSubscription &subscription, int instance)
{
	if (subscription.msg_id == LoggerSubscription::MSG_ID_INVALID) {
		if (_next_topic_id == LoggerSubscription::MSG_ID_INVALID) {
			TAV_ERR("limit for _next_topic_id reached");
			return false;
		}

		subscription.msg_id = _next_topic_id++;
	}

	uint8_t b[ulog::kMsgHeadSize + 3 + 64];
	const size_t n = ulog::add_logged(b, sizeof(b), (uint8_t)instance, subscription.msg_id,
					  subscription.sub.get_topic()->o_name);
	// Without this record the data of the topic could not be assigned to anything, so it is sent
	// reliably even in the middle of a log. A caller that has already asked for that keeps its
	// setting.
	if (_writer.need_reliable_transfer()) {
		write_message(type, b, n);

	} else {
		_writer.set_need_reliable_transfer(true, true);
		write_message(type, b, n);
		_writer.set_need_reliable_transfer(false, true);
	}

	return true;
}

void Logger::write_all_add_logged_msg(LogType type)
{
	_writer.lock();
	bool added = false;
	const int count = type == LogType::Full ? _num_subscriptions : _num_mission_subs;

	for (int i = 0; i < count; i++) {
		LoggerSubscription &s = _subscriptions[i];

		// Topics that exist now; the others are added when they appear.
		if (s.msg_id != LoggerSubscription::MSG_ID_INVALID || s.sub.advertised()) {
			// The call stands first so that it is made for each topic, whatever came before.
			added = write_add_logged_msg(type, s, s.sub.get_instance()) || added;
		}
	}

	// Gives the event subscription its id; until then write_events leaves the events alone.
	write_add_logged_msg(type, _event_subscription, 0);
	_writer.unlock();

	if (!added) {
		TAV_ERR("No subscriptions added");
	}
}

// Walks the used parameters up to the first invalid index. At a start it writes them all; during a
// log, only those whose value is not saved, which covers recent changes.
void Logger::write_parameters(LogType type, bool only_unsaved)
{
	_writer.lock();

	for (unsigned i = 0; ; i++) {
		const param_t p = param_for_used_index(i);

		if (p == PARAM_INVALID) {
			break;
		}

		const param_type_t t = param_type(p);

		if ((t != PARAM_TYPE_INT32 && t != PARAM_TYPE_FLOAT) || (only_unsaved && !param_value_unsaved(p))) {
			continue;
		}

		// Both accepted types are four bytes wide, so one buffer serves either.
		uint8_t value[4];
		param_get(p, value);
		const size_t n = ulog::parameter(_msg_buffer, (size_t)_msg_buffer_len, param_name(p), t == PARAM_TYPE_FLOAT, value);

		if (n > 0) {
			write_message(type, _msg_buffer, n);
		}
	}

	_writer.unlock();
}

// Writes a default only where it differs from the current value; a reader takes a missing default
// as equal to the value. This keeps the section short when few parameters were changed.
void Logger::write_parameter_defaults(LogType type)
{
	_writer.lock();

	for (unsigned i = 0; ; i++) {
		const param_t p = param_for_used_index(i);

		if (p == PARAM_INVALID) {
			break;
		}

		const param_type_t t = param_type(p);

		if ((t != PARAM_TYPE_INT32 && t != PARAM_TYPE_FLOAT) || param_is_volatile(p)) {
			continue;
		}

		uint8_t value[4], def[4], sys_def[4];

		if (param_get(p, value) != 0 || param_get_default_value(p, def) != 0
		    || param_get_system_default_value(p, sys_def) != 0) {
			continue;
		}

		const bool is_float = t == PARAM_TYPE_FLOAT;
		const char *name = param_name(p);
		size_t n;

		// The setup has its own default here, so the two are judged separately. With setup default
		// 5 and system default 3, a value of 5 writes the 3 alone, a value of 3 writes the 5
		// alone, and a value of 7 writes both.
		if (memcmp(def, sys_def, 4) != 0) {
			if (memcmp(value, def, 4) != 0) {
				n = ulog::parameter_default(_msg_buffer, (size_t)_msg_buffer_len,
							    (uint8_t)ulog_parameter_default_type_t::current_setup, name, is_float, def);
				write_message(type, _msg_buffer, n);
			}

			if (memcmp(value, sys_def, 4) != 0) {
				n = ulog::parameter_default(_msg_buffer, (size_t)_msg_buffer_len,
							    (uint8_t)ulog_parameter_default_type_t::system, name, is_float, sys_def);
				write_message(type, _msg_buffer, n);
			}

		} else if (memcmp(value, def, 4) != 0) {
			n = ulog::parameter_default(_msg_buffer, (size_t)_msg_buffer_len,
						    (uint8_t)ulog_parameter_default_type_t::current_setup | (uint8_t)ulog_parameter_default_type_t::system,
						    name, is_float, def);
			write_message(type, _msg_buffer, n);
		}
	}

	_writer.unlock();
}

void Logger::write_perf_data(PrintLoadReason reason)
{
	static const char *const names[] = {"perf_counter_preflight", "perf_counter_postflight", "perf_counter_watchdog"};
	struct Context {
		Logger *logger;
		const char *name;
	} ctx{this, names[(int)reason]};

	// Under the writer's lock: the writer thread's counters change under it.
	_writer.lock();
	// The callback is a plain function without captures, so the logger and the record name travel
	// through the user pointer.
	perf_iterate_all([](perf_counter_t handle, void *user) {
		Context *c = static_cast<Context *>(user);
		char line[kPerfLine + 1];
		uint8_t msg[kPerfLine + 64];
		const int n = perf_print_counter_buffer(line, sizeof(line), handle);
		const size_t size = n > 0 ? ulog::info_multiple(msg, sizeof(msg), false, "char", c->name, line, strlen(line)) : 0;

		if (size > 0) {
			c->logger->write_locked_message(LogType::Full, msg, size);
		}
	}, &ctx);
	_writer.unlock();
}

// Takes the starting point of the load measurement. The output made later covers the time from
// here on, so a second call before then restarts it.
void Logger::initialize_load_output(PrintLoadReason reason)
{
	init_print_load(&_load);
	_print_load_reason = reason;
}

void Logger::write_load_output()
{
	static const char *const names[] = {"perf_top_preflight", "perf_top_postflight", "perf_top_watchdog"};

	if (_print_load_reason == PrintLoadReason::Watchdog) {
		write_perf_data(PrintLoadReason::Watchdog);
	}

	struct Context {
		Logger *logger;
		const char *name;
		char line[kLoadLine + 1];
	};
	static Context ctx;
	ctx.logger = this;
	ctx.name = names[(int)_print_load_reason];
	_writer.set_need_reliable_transfer(true, true);
	// Called once per line of the table. Each line becomes an entry of its own and takes the lock
	// for itself.
	print_load_buffer(ctx.line, sizeof(ctx.line), [](void *user) {
		Context *c = static_cast<Context *>(user);
		c->logger->write_info_multiple(LogType::Full, c->name, c->line, false);
	}, &ctx, &_load);
	_writer.set_need_reliable_transfer(false, true);
}

void Logger::write_console_output()
{
	char piece[kConsolePiece + 1];
	int offset = -1;
	bool continued = false;

	while (true) {
		// offset carries the reading position from call to call. One byte less than the array is
		// asked for, which leaves room for the terminator.
		const int n = tav_console_buffer_read(piece, (int)kConsolePiece, &offset);

		if (n <= 0) {
			break;
		}

		piece[n] = '\0';
		write_info_multiple(LogType::Full, "boot_console_output", piece, continued);
		// From the second piece on, the text continues the first entry, so the console output
		// reads as one.
		continued = true;
	}
}

void Logger::write_events_metadata()
{
	const int fd = tav_open(kEventsMetadata, O_RDONLY);

	if (fd < 0) {
		// A build without this file is normal and passes without a message.
		if (errno != ENOENT) {
			TAV_ERR("open failed (%i)", errno);
		}

		return;
	}

	struct stat st {};

	if (tav_fstat(fd, &st) != 0) {
		TAV_ERR("fstat failed (%i)", errno);
		tav_close(fd);
		return;
	}

	static const char name[] = "metadata_events";
	static uint8_t chunk[kMetadataChunkMax];
	// The name shares the record with the data, so its 15 characters are taken off: 1169 bytes are
	// read at a time.
	const size_t chunk_max = kMetadataChunkMax - (sizeof(name) - 1);
	bool continued = false;

	while (true) {
		const ssize_t n = tav_read(fd, chunk, chunk_max);

		if (n < 0) {
			TAV_ERR("read failed (%i %i)", (int)n, errno);
			break;
		}

		if (n == 0) {
			break;
		}

		// n may be short at the end of the file; the record takes its length from n, not from the
		// chunk size.
		write_info_multiple_bytes(LogType::Full, name, chunk, (size_t)n, continued);
		continued = true;
	}

	tav_close(fd);
}

void Logger::write_excluded_optional_topics(LogType type)
{
	// Shows a reader of the log that these topics were wanted but did not exist at the start.
	for (int i = 0; i < _num_excluded_optional_topic_ids; i++) {
		const orb_metadata *meta = get_orb_meta((ORB_ID)_excluded_optional_topic_ids[i]);

		if (meta != nullptr) {
			write_info_multiple(type, "excluded_optional_topics", meta->o_name, false);
		}
	}
}

void Logger::write_events()
{
	if (_event_subscription.msg_id == LoggerSubscription::MSG_ID_INVALID) {
		return;
	}

	event_s event;

	// Empties the queue in each pass, as events come in bursts and each one counts.
	while (_event_subscription.sub.update(&event)) {
		const uint8_t internal = event.log_levels >> 4;

		if (internal == 9) { // disabled: not logged, and no gap in the numbers
			_event_sequence_offset++;
			continue;
		}

		const uint16_t sequence = event.event_sequence;
		// Closes the gaps left by events that are not logged: with two of them skipped, number 12
		// is written as 10. A reader would otherwise take the gap for lost events.
		event.event_sequence = (uint16_t)(sequence - _event_sequence_offset);
		const size_t n = ulog::data_head(_msg_buffer, (size_t)_msg_buffer_len, _event_subscription.msg_id, ORB_ID(event));

		if (n == 0) {
			continue;
		}

		// Copied without the padding at the end of the structure, which is not part of the logged
		// record.
		memcpy(_msg_buffer + ulog::kDataHeadSize, &event, ORB_ID(event)->o_size_no_padding);
		write_message(LogType::Full, _msg_buffer, n);

		if (internal >= 5) {
			_event_sequence_offset_mission++;

		} else if (_writer.is_started(LogType::Mission)) {
			event.event_sequence = (uint16_t)(sequence - _event_sequence_offset_mission);
			memcpy(_msg_buffer + ulog::kDataHeadSize, &event, ORB_ID(event)->o_size_no_padding);
			write_message(LogType::Mission, _msg_buffer, n);
		}
	}
}

void Logger::write_logging_message()
{
	log_message_s m;

	while (_log_message_sub.update(&m)) {
		// The text may fill its array completely, so it is ended here before being read as a
		// string.
		m.text[sizeof(m.text) - 1] = '\0';
		const size_t n = ulog::logging(_msg_buffer, (size_t)_msg_buffer_len, m.severity, m.timestamp, m.text);

		if (n > 0) {
			write_message(LogType::Full, _msg_buffer, n);
		}
	}
}

// Called with the writer's lock held, so the counters of one report belong together. Returns at
// once until a second has passed since the last report.
void Logger::publish_logger_status()
{
	const hrt_abstime now = hrt_absolute_time();

	if (now - _logger_status_last < kStatusInterval) {
		return;
	}

	for (int i = 0; i < (int)LogType::Count; i++) {
		const LogType type = (LogType)i;

		if (!_writer.is_started(type, LogWriter::BackendFile)) {
			continue;
		}

		const Statistics &s = _statistics[i];
		logger_status_s status{};
		status.timestamp = now;
		status.total_written_kb = (float)_writer.get_total_written_file(type) / 1024.0f;
		const hrt_abstime elapsed = now - s.start_time_file;
		// Scaled from microseconds to seconds: 500 KiB in 2000000 us give 250 KiB/s. A log started
		// at this very moment gives 0 instead of a division by zero.
		status.write_rate_kb_s = elapsed > 0 ? status.total_written_kb * 1e6f / (float)elapsed : 0.f;
		status.dropouts = (uint32_t)s.write_dropouts;
		status.message_gaps = _message_gaps;
		status.buffer_used_bytes = (uint32_t)_writer.get_buffer_fill_count_file(type);
		status.buffer_size_bytes = (uint32_t)_writer.get_buffer_size_file(type);
		status.type = (uint8_t)i;
		status.backend = (uint8_t)_writer.backend();
		// The field has eight bits, so a larger count is shown as 255 instead of wrapping.
		status.num_messages = (uint8_t)(_num_subscriptions > 255 ? 255 : _num_subscriptions);
		_logger_status_pub[i].publish(status);
	}

	_logger_status_last = now;
}

} // namespace logger
} // namespace tav

// C linkage gives the entry point the plain name by which the shell finds the command.
extern "C" int logger_main(int argc, char *argv[])
{
	return tav::logger::Logger::main(argc, argv);
}
