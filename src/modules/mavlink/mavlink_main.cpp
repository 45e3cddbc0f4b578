// The link: construction and registration, the send task's loop, the port, the send
// path behind the library's hooks, bandwidth control, forwarding and the status output.

#include "mavlink_main.h"

#include "mavlink_messages.h"
#include "mavlink_receiver.h"
#include "mavlink_ulog.h"

#include <containers/LockGuard.hpp>
#include <parameters/param.h>
#include <systemlib/mavlink_log.h>
#include <tav_arch/board_identity.h>
#include <tav_platform_common/getopt.h>
#include <tav_platform_common/log.h>
#include <tav_platform_common/module_usage.h>
#include <tav_platform_common/posix.h>
#include <tav_platform_common/serial.h>
#include <tav_platform_common/tasks.h>
#include <uORB/topics/parameter_update.h>
#include <version/version.h>

#include <errno.h>
#include <fcntl.h>
#include <inttypes.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

// The slot index is the channel number the library's hooks pass in. Slots are filled and cleared
// under _module_mutex, but instance_of_channel reads them without it on the send path, hence the
// atomics.
tav::atomic<Mavlink *> Mavlink::_instances[Mavlink::MAX_INSTANCES];
// Guards changes to the registry and walks over it. The destructor takes it too, so a link must
// not be deleted by a caller that holds it.
pthread_mutex_t Mavlink::_module_mutex = PTHREAD_MUTEX_INITIALIZER;
tav::atomic_bool Mavlink::_boot_complete{false};
// Milliseconds of the first link's construction, shared by the links as the start of the boot
// wait; 0 means no link has been made yet.
tav::atomic<uint32_t> Mavlink::_first_start_time_ms{0};

// The library's hooks: every frame of a channel goes through its link.
void mavlink_start_uart_send(mavlink_channel_t chan, uint16_t length)
{
	Mavlink *m = Mavlink::instance_of_channel(chan);

	if (m != nullptr) {
		m->send_start(length);
	}
}

void mavlink_send_uart_bytes(mavlink_channel_t chan, const uint8_t *bytes, uint16_t length)
{
	Mavlink *m = Mavlink::instance_of_channel(chan);

	if (m != nullptr) {
		m->send_bytes(bytes, length);
	}
}

void mavlink_end_uart_send(mavlink_channel_t chan, uint16_t length)
{
	(void)length;
	Mavlink *m = Mavlink::instance_of_channel(chan);

	if (m != nullptr) {
		m->send_finish();
	}
}

namespace
{
constexpr int MAX_DATA_RATE = 10000000;
constexpr unsigned MAIN_LOOP_DELAY_MIN = 1500;
constexpr unsigned MAIN_LOOP_DELAY_MAX = 10000;
constexpr hrt_abstime FLOW_CONTROL_STALL_US = 500000;
constexpr unsigned FLOW_CONTROL_STALL_FREE = 39;
constexpr hrt_abstime BOOT_COMPLETE_FALLBACK_MS = 20000;
constexpr int SEND_TASK_PRIORITY = 100;
constexpr int SEND_TASK_STACK = 2896;

int32_t read_param(const char *name, int32_t fallback)
{
	int32_t v = fallback;
	const param_t p = param_find(name);

	if (p == PARAM_INVALID || param_get(p, &v) != 0) {
		return fallback;
	}

	return v;
}

bool is_valid_baud(int baud)
{
	static constexpr int BAUDS[] = {0, 50, 75, 110, 134, 150, 200, 300, 600, 1200, 1800, 2400, 4800, 9600, 19200,
					38400, 57600, 115200, 230400, 460800, 500000, 921600, 1000000, 1500000,
					2000000, 3000000
				       };

	for (int b : BAUDS) {
		if (b == baud) {
			return true;
		}
	}

	return false;
}

} // namespace

void Mavlink::print_usage()
{
	PRINT_MODULE_USAGE_NAME("mavlink", "communication");
	PRINT_MODULE_USAGE_COMMAND_DESCR("start", "Start a new instance");
	PRINT_MODULE_USAGE_PARAM_STRING('d', "/dev/ttyS1", "<file:dev>", "Select Serial Device", true);
	PRINT_MODULE_USAGE_PARAM_INT('b', 57600, 9600, 3000000, "Baudrate (can also be p:<param_name>)", true);
	PRINT_MODULE_USAGE_PARAM_INT('r', 0, 10, 10000000, "Maximum sending data rate in B/s (if 0, use baudrate / 20)",
				     true);
	PRINT_MODULE_USAGE_PARAM_STRING('n', nullptr, "<interface_name>", "wifi/ethernet interface name", true);
	PRINT_MODULE_USAGE_PARAM_STRING('m', "normal",
					"custom|camera|onboard|osd|magic|config|iridium|minimal|extvision|extvisionmin|gimbal|onboard_low_bandwidth|uavionix",
					"Mode: sets default streams and rates", true);
	PRINT_MODULE_USAGE_PARAM_FLAG('f', "Enable message forwarding to other Mavlink instances", true);
	PRINT_MODULE_USAGE_PARAM_FLAG('w', "Wait to send, until first message received", true);
	PRINT_MODULE_USAGE_PARAM_FLAG('x', "Enable FTP", true);
	PRINT_MODULE_USAGE_PARAM_FLAG('z', "Force hardware flow control always on", true);
	PRINT_MODULE_USAGE_PARAM_FLAG('Z', "Force hardware flow control always off", true);
	PRINT_MODULE_USAGE_PARAM_FLAG('s', "Enable software throttling of mavlink on RADIO_STATUS", true);
	PRINT_MODULE_USAGE_COMMAND_DESCR("stop-all", "Stop all instances");
	PRINT_MODULE_USAGE_COMMAND_DESCR("stop", "Stop a running instance");
	PRINT_MODULE_USAGE_PARAM_STRING('d', nullptr, "<file:dev>", "Select Mavlink instance via Serial Device", true);
	PRINT_MODULE_USAGE_COMMAND_DESCR("status", "Print status for all instances");
	PRINT_MODULE_USAGE_ARG("streams", "Print all enabled streams", true);
	PRINT_MODULE_USAGE_COMMAND_DESCR("stream", "Configure the sending rate of a stream for a running instance");
	PRINT_MODULE_USAGE_PARAM_STRING('d', nullptr, "<file:dev>", "Select Mavlink instance via Serial Device", true);
	PRINT_MODULE_USAGE_PARAM_STRING('s', nullptr, nullptr, "Mavlink stream to configure", false);
	PRINT_MODULE_USAGE_PARAM_FLOAT('r', -1.0f, 0.0f, 2000.0f, "Rate in Hz (0 = turn off, -1 = set to default)", false);
	PRINT_MODULE_USAGE_COMMAND_DESCR("boot_complete", "Enable sending of messages. (Must be) called as last step in startup script.");
}

namespace
{
void init_mutex(pthread_mutex_t *m)
{
	pthread_mutex_init(m, nullptr);
}
} // namespace

// ---- construction ----

Mavlink::Mavlink() :
	_receiver(new MavlinkReceiver(this)),
	_loop_perf(perf_alloc(PC_ELAPSED, "mavlink: tx run elapsed")),
	_loop_interval_perf(perf_alloc(PC_INTERVAL, "mavlink: tx run interval")),
	_send_byte_error_perf(perf_alloc(PC_COUNT, "mavlink: send_bytes error"))
{
	// The mutexes come before update_parameters, which can reach set_proto_version and lock
	// _send_mutex there.
	init_mutex(&_streams_mutex);
	init_mutex(&_subscribe_mutex);
	init_mutex(&_tstatus_mutex);
	init_mutex(&_message_buffer_mutex);
	init_mutex(&_send_mutex);
	init_mutex(&_radio_status_mutex);

	update_parameters();

	const int32_t sys_id = read_param("MAV_SYS_ID", 1);
	const int32_t comp_id = read_param("MAV_COMP_ID", 1);

	// Other links send with this identity meanwhile: written only when it changes.
	if (sys_id > 0 && sys_id < 255 && mavlink_system.sysid != sys_id) {
		mavlink_system.sysid = (uint8_t)sys_id;
	}

	if (comp_id > 0 && comp_id < 255 && mavlink_system.compid != comp_id) {
		mavlink_system.compid = (uint8_t)comp_id;
	}

	if (_first_start_time_ms.load() == 0) {
		const uint32_t ms = (uint32_t)(hrt_absolute_time() / 1000);
		// 0 stands for unset, so a start within the first millisecond is stored as 1.
		_first_start_time_ms.store(ms > 0 ? ms : 1);
	}

	// orb_exists gives 0 for an existing topic. Otherwise the topic is advertised here with its
	// full queue length, before this link subscribes to it.
	if (orb_exists(ORB_ID(vehicle_command), 0) != 0) {
		orb_advert_t h = orb_advertise_queue(ORB_ID(vehicle_command), nullptr, vehicle_command_s::ORB_QUEUE_LENGTH);
		(void)h;
	}

	_vehicle_command_sub.subscribe();
	_telemetry_status_pub.advertise();
}

// Ends the send task first, because it uses what is freed below. It waits up to about a second
// (100 times 10 ms) and then deletes the task. After stop_command the task has already ended and
// the wait is skipped.
Mavlink::~Mavlink()
{
	if (_task_running.load()) {
		request_stop();

		for (int i = 0; i < 100 && _task_running.load(); i++) {
			usleep(10000);
		}

		if (_task_running.load()) {
			TAV_ERR("mavlink didn't stop, killing task %d", _task_id);
			tav_task_delete(_task_id);
		}
	}

	{
		// Leaving the registry comes before the receiver and the mutexes go: forwarding and status
		// walks hold this mutex while they use a link, so they are through with it once the slot
		// is cleared. The comparison keeps a link that got no slot from clearing another's.
		LockGuard lg{_module_mutex};

		if (_instance_id >= 0 && _instance_id < MAX_INSTANCES && _instances[_instance_id].load() == this) {
			_instances[_instance_id].store(nullptr);
		}
	}

	delete _receiver;
	delete_streams();
	perf_free(_loop_perf);
	perf_free(_loop_interval_perf);
	perf_free(_send_byte_error_perf);
	pthread_mutex_destroy(&_streams_mutex);
	pthread_mutex_destroy(&_subscribe_mutex);
	pthread_mutex_destroy(&_tstatus_mutex);
	pthread_mutex_destroy(&_message_buffer_mutex);
	pthread_mutex_destroy(&_send_mutex);
	pthread_mutex_destroy(&_radio_status_mutex);
}

void Mavlink::update_parameters()
{
	_param_mav_type.store(read_param("MAV_TYPE", 0));
	_param_mav_usehilgps.store(read_param("MAV_USEHILGPS", 0));
	_param_mav_hb_forw_en.store(read_param("MAV_HB_FORW_EN", 1));
	_param_sys_failure_en.store(read_param("SYS_FAILURE_EN", 0));
	_param_mav_radio_tout = read_param("MAV_RADIO_TOUT", 5);
	_param_sys_hitl = read_param("SYS_HITL", 0);
	_param_sik_radio_id = read_param("MAV_SIK_RADIO_ID", 0);

	const int32_t proto = read_param("MAV_PROTO_VER", 0);

	if (proto != _protocol_version_switch) {
		_protocol_version_switch = proto;
		set_proto_version((unsigned)proto);
	}

	// Values outside 0 to 42 are replaced by 0, in the parameter store as well. The write goes
	// without a notification, since that would bring the send loop straight back into this method.
	if (_param_mav_type.load() >= 43 || _param_mav_type.load() < 0) {
		TAV_ERR("MAV_TYPE parameter invalid, resetting to 0.");
		const int32_t zero = 0;
		param_set_no_notification(param_find("MAV_TYPE"), &zero);
		_param_mav_type.store(0);
	}
}

// Picks the framing from a requested version and the MAV_PROTO_VER setting: 0 lets the request
// decide, 1 or 2 pins it. With setting 0, version 2 gives 2; with setting 1 the same request
// leaves chosen at 0 and nothing changes. It may lock _send_mutex, so it must not be called from
// inside a frame.
void Mavlink::set_proto_version(unsigned version)
{
	const int32_t setting = _protocol_version_switch;

	int32_t chosen = 0;

	if (version <= 1 && (setting == 0 || setting == 1)) {
		chosen = 1;

	} else if (version == 2 && (setting == 0 || setting == 2)) {
		chosen = 2;
	}

	if (chosen != 0 && _protocol_version.load() != chosen) {
		// The framing flag is read by every frame sent on the channel.
		LockGuard lg{_send_mutex};
		_protocol_version.store(chosen);
		mavlink_set_proto_version(get_channel(), (unsigned)chosen);
	}
}

// ---- the registry ----

Mavlink *Mavlink::instance_of_channel(unsigned channel)
{
	return channel < MAX_INSTANCES ? _instances[channel].load() : nullptr;
}

int Mavlink::instance_count()
{
	LockGuard lg{_module_mutex};
	int n = 0;

	for (auto &i : _instances) {
		n += i.load() != nullptr ? 1 : 0;
	}

	return n;
}

// Finds the link whose device name matches exactly. The mutex is released on return, so the
// pointer holds until some command deletes that link.
Mavlink *Mavlink::get_instance_for_device(const char *device)
{
	LockGuard lg{_module_mutex};

	for (auto &i : _instances) {
		Mavlink *m = i.load();

		if (m != nullptr && strcmp(m->_device_name, device) == 0) {
			return m;
		}
	}

	return nullptr;
}

bool Mavlink::register_instance()
{
	LockGuard lg{_module_mutex};

	// The lowest free slot wins: with 0 and 2 in use, the new link becomes number 1. Search and
	// store share one lock, so two links starting together cannot take the same slot. _instance_id
	// is set before the hooks can find the link.
	for (int i = 0; i < MAX_INSTANCES; i++) {
		if (_instances[i].load() == nullptr) {
			_instance_id = i;
			_instances[i].store(this);
			return true;
		}
	}

	TAV_ERR("no instances available");
	return false;
}

bool Mavlink::component_was_seen(uint8_t system_id, uint8_t component_id, const Mavlink *self)
{
	LockGuard lg{_module_mutex};

	for (auto &i : _instances) {
		Mavlink *m = i.load();

		if (m != nullptr && m != self && m->_receiver->component_was_seen(system_id, component_id)) {
			return true;
		}
	}

	return false;
}

// Returns true on the call that sets _boot_complete by itself. With a first start at 3000 ms it
// stays false up to 23000 ms and acts from 23001 ms on.
bool Mavlink::boot_complete_fallback(hrt_abstime now)
{
	const uint32_t first = _first_start_time_ms.load();

	if (_boot_complete.load() || first == 0 || now / 1000 <= first + BOOT_COMPLETE_FALLBACK_MS) {
		return false;
	}

	TAV_INFO("system boot did not complete in 20 seconds");
	_boot_complete.store(true);
	return true;
}

// ---- forwarding ----

void Mavlink::handle_message(const mavlink_message_t *msg)
{
	if (_forwarding_on || msg->msgid == MAVLINK_MSG_ID_GIMBAL_DEVICE_ATTITUDE_STATUS) {
		forward_message(msg, this);
	}
}

// Reads the targets from the payload, drops what is addressed to this vehicle, and queues the rest
// on the forwarding links that have seen the target. Queuing keeps the caller from waiting on
// another link's port; that link's own task sends the message later through forward_from_ring.
void Mavlink::forward_message(const mavlink_message_t *msg, const Mavlink *self)
{
	uint8_t target_system = 0;
	uint8_t target_component = 0;
	const mavlink_msg_entry_t *entry = mavlink_get_msg_entry(msg->msgid);

	if (entry != nullptr) {
		const uint8_t *payload = _MAV_PAYLOAD(msg);

		// The offset has to lie within the received length: MAVLink 2 cuts trailing zero bytes off
		// a payload, so a target field past the end counts as 0.
		if ((entry->flags & MAV_MSG_ENTRY_FLAG_HAVE_TARGET_SYSTEM) && entry->target_system_ofs < msg->len) {
			target_system = payload[entry->target_system_ofs];
		}

		if ((entry->flags & MAV_MSG_ENTRY_FLAG_HAVE_TARGET_COMPONENT) && entry->target_component_ofs < msg->len) {
			target_component = payload[entry->target_component_ofs];
		}
	}

	if (target_system == get_system_id() && target_component == get_component_id()) {
		return;   // for this vehicle only
	}

	if (msg->msgid == MAVLINK_MSG_ID_HEARTBEAT && self->param_hb_forw_en() == 0) {
		return;
	}

	LockGuard lg{_module_mutex};

	for (auto &i : _instances) {
		Mavlink *m = i.load();

		if (m != nullptr && m != self && m->_forwarding_on
		    && m->_receiver->component_was_seen(target_system, target_component)) {
			m->pass_message(msg);
		}
	}
}

void Mavlink::pass_message(const mavlink_message_t *msg)
{
	LockGuard lg{_message_buffer_mutex};

	if (_message_buffer != nullptr) {
		_message_buffer->push(*msg);   // dropped whole when it does not fit
	}
}

void Mavlink::forward_from_ring()
{
	mavlink_message_t msg;
	bool have = false;

	{
		// The message is copied out before it is sent, so links that forward to this one do not
		// wait on the ring mutex while the port is written. At most one message leaves per loop
		// pass.
		LockGuard lg{_message_buffer_mutex};
		have = _message_buffer != nullptr && _message_buffer->pop(&msg);
	}

	if (have) {
		_mavlink_resend_uart(get_channel(), &msg);
	}
}

// ---- send path ----

unsigned Mavlink::get_free_tx_buf()
{
	int buf_free = 0;

	if (_uart_fd < 0 || tav_ioctl(_uart_fd, FIONSPACE, (unsigned long)&buf_free) != 0 || buf_free < 0) {
		buf_free = 0;
	}

	return (unsigned)buf_free;
}

unsigned Mavlink::free_tx_buf_with_fallback()
{
	const unsigned buf_free = get_free_tx_buf();

	// A receiver that holds CTS inactive for too long: go on without flow control. The
	// write times are the send path's, so this runs with the send mutex held.
	if (_flow_control_mode.load() == FLOW_CONTROL_AUTO && buf_free <= FLOW_CONTROL_STALL_FREE
	    && _last_write_try_time != 0 && hrt_elapsed_time(&_last_write_success_time) > FLOW_CONTROL_STALL_US
	    && _last_write_success_time != _last_write_try_time) {
		// begin_frame sets the try time and end_frame copies it to the success time, so equal
		// times mean the last frame went out. An idle link therefore does not look stalled,
		// however long ago it last wrote.
		setup_flow_control(FLOW_CONTROL_OFF);
	}

	return buf_free;
}

// Opens a frame for the library's hooks and returns with _send_mutex locked; send_finish unlocks
// it. The two must stay paired. Holding the lock in between keeps frames of the send task and the
// receive thread from mixing in _buf.
void Mavlink::send_start(int length)
{
	pthread_mutex_lock(&_send_mutex);
	begin_frame(length);
}

void Mavlink::begin_frame(int length)
{
	const unsigned buf_free = free_tx_buf_with_fallback();
	_last_write_try_time = hrt_absolute_time();

	// A frame goes out whole or not at all: one that does not fit is counted as an overrun and as
	// error bytes, and the flag makes send_bytes and end_frame skip it.
	if (buf_free < (unsigned)length) {
		update_telemetry_status([](telemetry_status_s & t) { t.tx_buffer_overruns++; });
		_bytes_txerr += (unsigned)length;
		_tx_buffer_low = true;

	} else {
		_tx_buffer_low = false;
	}
}

void Mavlink::send_bytes(const uint8_t *buf, unsigned length)
{
	if (_tx_buffer_low) {
		return;
	}

	if (_buf_fill + length >= FRAME_BUFFER_SIZE) {
		perf_count(_send_byte_error_perf);
		return;
	}

	memcpy(&_buf[_buf_fill], buf, length);
	_buf_fill += length;
}

void Mavlink::send_finish()
{
	end_frame();
	pthread_mutex_unlock(&_send_mutex);
}

void Mavlink::end_frame()
{
	if (!_tx_buffer_low && _buf_fill > 0 && _uart_fd >= 0) {
		// One write for the collected frame. A short write counts as an error of the full length,
		// and the success time stays behind the try time, which feeds the stall check.
		const ssize_t ret = tav_write(_uart_fd, _buf, _buf_fill);

		if (ret == (ssize_t)_buf_fill) {
			update_telemetry_status([](telemetry_status_s & t) { t.tx_message_count++; });
			_bytes_tx += _buf_fill;
			_last_write_success_time = _last_write_try_time;

		} else {
			_bytes_txerr += _buf_fill;
		}
	}

	// Runs for dropped frames as well, so the next frame starts at the front of the buffer.
	_buf_fill = 0;
}

void Mavlink::send_message_v2(mavlink_message_t *msg, uint8_t min_length, uint8_t length, uint8_t crc_extra)
{
	// Locks once for the whole method and then calls begin_frame and end_frame, not send_start and
	// send_finish, which would lock the same mutex again. Numbering and writing share the lock, so
	// sequence numbers leave in order.
	LockGuard lg{_send_mutex};
	mavlink_status_t *status = mavlink_get_channel_status(get_channel());

	if (status == nullptr) {
		return;
	}

	// Works on a copy with the MAVLink 1 flag cleared, so this message goes out in version 2
	// framing while the channel's own setting stays. The sequence number is taken back below, or
	// the next frame would repeat it.
	mavlink_status_t v2 = *status;
	v2.flags &= (uint8_t)~MAVLINK_STATUS_FLAG_OUT_MAVLINK1;
	mavlink_finalize_message_buffer(msg, get_system_id(), get_component_id(), &v2, min_length, length, crc_extra);
	status->current_tx_seq = v2.current_tx_seq;

	uint8_t frame[MAVLINK_MAX_PACKET_LEN];
	const uint16_t n = mavlink_msg_to_send_buffer(frame, msg);
	begin_frame(n);
	send_bytes(frame, n);
	end_frame();
}

// ---- identity messages ----

void Mavlink::send_autopilot_capabilities()
{
	vehicle_status_s status;

	if (!_vehicle_status_sub.copy(&status)) {
		return;
	}

	const uint64_t capabilities = 0xECFF;
	uint8_t flight_custom[8];
	uint8_t middleware_custom[8];
	uint8_t os_custom[8];
	const uint64_t fw_git = tav_firmware_version_binary();
	const uint64_t os_git = tav_os_version_binary();
	memcpy(flight_custom, &fw_git, sizeof(flight_custom));
	memcpy(middleware_custom, &fw_git, sizeof(middleware_custom));
	memcpy(os_custom, &os_git, sizeof(os_custom));
	// The vendor version replaces the first three bytes of the flight hash, so it has to be copied
	// after the hash. The same three bytes of the middleware hash are zeroed. On a little-endian
	// CPU the copy takes the low 24 bits of the shifted value.
	const uint32_t vendor = tav_firmware_vendor_version() >> 8;
	memcpy(flight_custom, &vendor, 3);
	memset(middleware_custom, 0, 3);

	uint32_t uid_words[3];
	board_get_uuid32(uid_words);
	const uint64_t uid = (uint64_t)uid_words[1] << 32 | uid_words[2];
	uint8_t uid2[TAV_GUID_BYTE_LENGTH];
	board_get_tav_guid(uid2);

	// The board has no USB vendor and product id of its own.
	mavlink_msg_autopilot_version_send(get_channel(), capabilities, tav_firmware_version(), tav_firmware_version(),
					   tav_os_version(), tav_board_version(), flight_custom, middleware_custom, os_custom,
					   0, 0, uid, uid2);
}

void Mavlink::send_protocol_version()
{
	mavlink_message_t msg{};
	const uint8_t spec_hash[8] {};
	const uint64_t lib_version = tav_mavlink_lib_version_binary();
	uint8_t lib_hash[8];
	memcpy(lib_hash, &lib_version, sizeof(lib_hash));
	// Versions travel times 100: framing 2 is sent as 200, next to the fixed minimum 100 and
	// maximum 200. The answer itself is framed as version 2 whatever the channel uses.
	const uint16_t version = (uint16_t)(get_protocol_version() * 100);
	_mav_msg_protocol_version_fill(_MAV_PAYLOAD_NON_CONST(&msg), version, 100, 200, spec_hash, lib_hash);
	msg.msgid = MAVLINK_MSG_ID_PROTOCOL_VERSION;
	send_message_v2(&msg, MAVLINK_MSG_ID_PROTOCOL_VERSION_MIN_LEN, MAVLINK_MSG_ID_PROTOCOL_VERSION_LEN,
			MAVLINK_MSG_ID_PROTOCOL_VERSION_CRC);
}

void Mavlink::send_statustext_info(const char *text)
{
	mavlink_vasprintf(MAVLINK_LOG_SEVERITY_INFO, &_mavlink_log_pub, "%s", text);
	TAV_INFO("%s", text);
}

void Mavlink::send_statustext_critical(const char *text)
{
	mavlink_vasprintf(MAVLINK_LOG_SEVERITY_CRITICAL, &_mavlink_log_pub, "%s", text);
	TAV_WARN("%s", text);
}

bool Mavlink::gcs_heartbeat_valid()
{
	bool valid = false;
	update_telemetry_status([&valid](telemetry_status_s & t) { valid = t.heartbeat_type_gcs; });
	return valid;
}

// ---- streams ----

unsigned Mavlink::stream_count()
{
	LockGuard lg{_streams_mutex};
	return (unsigned)_streams.size();
}

// Changes, adds or removes the stream of this name. It takes _streams_mutex, so it must not be
// called from a stream's own update, which runs inside that lock.
int Mavlink::configure_stream(const char *stream_name, float rate)
{
	const int interval = stream_interval_of_rate(rate);
	LockGuard lg{_streams_mutex};

	for (MavlinkStream *stream : _streams) {
		if (strcmp(stream_name, stream->get_name()) == 0) {
			if (interval != 0) {
				stream->set_interval(interval);

			} else {
				// The method returns right after the delete; going on with the loop would step
				// from a freed stream.
				_streams.remove(stream);
				delete stream;
			}

			return 0;
		}
	}

	MavlinkStream *stream = create_mavlink_stream(stream_name, this);

	if (stream != nullptr) {
		stream->set_interval(interval);
		_streams.add(stream);
	}

	return 0;
}

// Lets another thread change a stream and waits until the send task has applied it. There is one
// request slot: the first loop waits for it to be free, fills it and takes a token, the second
// waits for that token. Called from the link's own send task it would wait for itself, since that
// task applies the request. A stop request ends both waits.
void Mavlink::configure_stream_threadsafe(const char *stream_name, float rate)
{
	uint32_t token = 0;

	while (token == 0) {
		if (_task_should_exit.load()) {
			return;
		}

		{
			LockGuard lg{_subscribe_mutex};

			// Equal counters mean the last request was applied and the slot is free, so a pending
			// request of another caller is not overwritten.
			if (_subscribe_applied == _subscribe_requested) {
				strncpy(_subscribe_to_stream, stream_name, sizeof(_subscribe_to_stream) - 1);
				_subscribe_to_stream[sizeof(_subscribe_to_stream) - 1] = '\0';
				_subscribe_to_stream_rate = rate;
				token = ++_subscribe_requested;
				break;
			}
		}

		usleep(5000);
	}

	while (!_task_should_exit.load()) {
		{
			LockGuard lg{_subscribe_mutex};

			// Unsigned distance, so it holds across counter overflow. For token 5, applied 4 gives
			// 0xFFFFFFFF and the wait goes on; applied 5 gives 0 and applied 7 gives 2, both done.
			if (_subscribe_applied - token < 0x80000000u) {
				return;
			}
		}

		usleep(5000);
	}
}

void Mavlink::check_requested_subscriptions()
{
	char name[sizeof(_subscribe_to_stream)];
	float rate;
	uint32_t token;

	{
		LockGuard lg{_subscribe_mutex};

		if (_subscribe_applied == _subscribe_requested) {
			return;
		}

		// The request is copied and the mutex released before the stream is configured, so waiting
		// callers can poll meanwhile. The slot stays taken because _subscribe_applied moves at the
		// very end.
		memcpy(name, _subscribe_to_stream, sizeof(name));
		rate = _subscribe_to_stream_rate;
		token = _subscribe_requested;
	}

	// Rates below -1.5 ask for the mode's default; stream_command passes -2 when no rate is given.
	if (rate < -1.5f) {
		configure_streams_to_default(name);

	} else {
		configure_stream(name, rate);
	}

	LockGuard lg{_subscribe_mutex};
	_subscribe_applied = token;
}

// With nullptr it applies the mode's whole default table, with a name just that entry. A named
// stream the mode does not list is set to rate 0, except HEARTBEAT, which is left as it is.
int Mavlink::configure_streams_to_default(const char *configure_single_stream)
{
	if (_mode >= MAVLINK_MODE_COUNT) {
		return -1;
	}

	bool found = false;
	const DefaultStream *d;

	for (size_t i = 0; (d = mavlink_mode_default_stream(_mode, i)) != nullptr; i++) {
		if (configure_single_stream == nullptr || strcmp(configure_single_stream, d->name) == 0) {
			configure_stream(d->name, d->rate_hz);
			found = true;
		}
	}

	if (configure_single_stream != nullptr && !found && strcmp(configure_single_stream, "HEARTBEAT") != 0) {
		configure_stream(configure_single_stream, 0.0f);
	}

	return 0;
}

void Mavlink::delete_streams()
{
	LockGuard lg{_streams_mutex};

	while (!_streams.empty()) {
		MavlinkStream *s = _streams.head();
		_streams.remove(s);
		delete s;
	}
}

void Mavlink::set_data_rate(int rate)
{
	if (rate > 0) {
		_datarate.store(rate > MAX_DATA_RATE ? MAX_DATA_RATE : rate);
	}
}

void Mavlink::set_hil_enabled(bool hil_enabled)
{
	// Acts on changes only. At 5000 B/s or less _hil_enabled stays false, so the switch is tried
	// again on a later status update. The state stream gets a rate above 0 only with SYS_HITL at
	// 2.
	if (hil_enabled && !_hil_enabled && get_data_rate() > 5000) {
		_hil_enabled = true;
		configure_stream("HIL_ACTUATOR_CONTROLS", 200.0f);
		configure_stream("HIL_STATE_QUATERNION", _param_sys_hitl == 2 ? 25.0f : 0.0f);

	} else if (!hil_enabled && _hil_enabled) {
		_hil_enabled = false;
		configure_stream("HIL_ACTUATOR_CONTROLS", 0.0f);
		configure_stream("HIL_STATE_QUATERNION", 0.0f);
	}
}

// ---- bandwidth ----

void Mavlink::update_rate_mult()
{
	// Works out how far the variable streams must slow down for the link to cope. Streams of
	// constant rate are paid in full and the rest share what remains: at 2880 B/s with 880 B/s
	// constant and 4000 B/s variable, the factor is (2880 - 880) / 4000 = 0.5. The lower of this
	// and the hardware factor counts.
	float const_rate = 0.0f;
	float rate = 0.0f;

	{
		LockGuard lg{_streams_mutex};

		for (MavlinkStream *stream : _streams) {
			if (stream->get_interval() > 0) {
				// Intervals are in microseconds: 50 bytes at 100000 us make 500 B/s. Streams with
				// an interval of 0 or less have no such rate and are left out.
				const float bytes_per_s = (float)stream->get_size_avg() * 1000000.0f / (float)stream->get_interval();

				if (stream->const_rate()) {
					const_rate += bytes_per_s;

				} else {
					rate += bytes_per_s;
				}
			}
		}
	}

	// Live log streaming takes its share of the link first.
	const MavlinkULog *ulog = _mavlink_ulog.load();
	const float ulog_share = ulog != nullptr ? 1.0f - ulog->current_rate_factor() : 1.0f;
	// With no variable stream there is nothing to divide by and the factor is 1. It turns negative
	// when the constant streams alone exceed the link; the clamp at the end catches that.
	float bandwidth_mult = rate > 0.0f ? ((float)get_data_rate() * ulog_share - const_rate) / rate : 1.0f;

	if (_flow_control_mode.load() == FLOW_CONTROL_OFF && bandwidth_mult > 1.0f) {
		bandwidth_mult = 1.0f;
	}

	float hardware_mult = 1.0f;

	{
		LockGuard lg{_radio_status_mutex};
		float tx_rate = 0.0f;
		float tx_error_rate = 0.0f;
		update_telemetry_status([&](telemetry_status_s & t) { tx_rate = t.tx_rate_avg; tx_error_rate = t.tx_error_rate_avg; });

		if (tx_error_rate > 0.0f && !_radio_status_critical) {
			// Share of the bytes that got out: 900 B/s sent and 300 B/s failed give 0.75. While
			// the radio is critical this is skipped in favour of the radio's own factor.
			hardware_mult = tx_rate / (tx_rate + tx_error_rate);

		} else if (_radio_status_available) {
			// Without a RADIO_STATUS for MAV_RADIO_TOUT seconds the radio counts as gone. The
			// critical flag is cleared as well, because there may be no later status to clear it.
			if (hrt_elapsed_time(&_rstatus.timestamp) > (hrt_abstime)_param_mav_radio_tout * 1000000) {
				_radio_status_available = false;
				TAV_ERR("instance %d: RADIO_STATUS timeout", _instance_id);

				if (_use_software_mav_throttling) {
					_radio_status_critical = false;
					_radio_status_mult = 1.0f;
				}
			}

			hardware_mult = _radio_status_mult;
		}
	}

	const float mult = bandwidth_mult < hardware_mult ? bandwidth_mult : hardware_mult;
	// The floor of 0.05 keeps the streams going at a twentieth of their rate on an overloaded link
	// and covers the negative case. The ceiling of 1 keeps them from running above their
	// configured rate.
	set_rate_mult(mult < 0.05f ? 0.05f : (mult > 1.0f ? 1.0f : mult));
}

bool Mavlink::radio_status_critical()
{
	LockGuard lg{_radio_status_mutex};
	return _radio_status_critical;
}

// With software throttling on, each status moves a running factor by the radio's free buffer: 20
// multiplies it by 0.8, 30 by 0.975, 35 to 50 leaves it and 60 multiplies it by 1.025. Backing off
// is quick and recovery slow. The lower bound stays above 0, since a factor of 0 could not grow
// again.
void Mavlink::update_radio_status(const radio_status_s &status)
{
	LockGuard lg{_radio_status_mutex};
	_rstatus = status;
	_radio_status_available = true;

	if (_use_software_mav_throttling) {
		_radio_status_critical = status.txbuf < 35;

		if (status.txbuf < 25) {
			_radio_status_mult *= 0.8f;

		} else if (status.txbuf < 35) {
			_radio_status_mult *= 0.975f;

		} else if (status.txbuf > 50) {
			_radio_status_mult *= 1.025f;
		}

		_radio_status_mult = _radio_status_mult < 0.01f ? 0.01f : (_radio_status_mult > 1.0f ? 1.0f : _radio_status_mult);
	}
}

// ---- the port ----

int Mavlink::open_uart(int baud, const char *device, FLOW_CONTROL_MODE flow_control)
{
	if (!is_valid_baud(baud)) {
		TAV_ERR("Unsupported baudrate: %d\n\tsupported examples:\n\t9600, 19200, 38400, 57600\t\n115200\n230400\n460800\n500000\n921600\n1000000\n",
			baud);
		return -EINVAL;
	}

	const int fd = tav_open(device, O_RDWR | O_NOCTTY);

	if (fd < 0) {
		return fd;
	}

	// Stored before the configuration, since close_uart and setup_flow_control work on the member,
	// not on fd.
	_uart_fd = fd;

	if (_mode == MAVLINK_MODE_IRIDIUM) {
		return fd;
	}

	struct termios uart_config;
	int termios_state;

	if ((termios_state = tcgetattr(fd, &uart_config)) < 0) {
		TAV_ERR("ERR GET CONF %s: %d\n", device, termios_state);
		close_uart();
		return -1;
	}

	// ONLCR would turn a 0x0A byte inside a frame into 0x0D 0x0A and break the binary stream.
	uart_config.c_oflag &= ~ONLCR;

	if (cfsetispeed(&uart_config, (speed_t)baud) < 0 || cfsetospeed(&uart_config, (speed_t)baud) < 0) {
		TAV_ERR("ERR SET BAUD %s: %d\n", device, termios_state);
		close_uart();
		return -1;
	}

	if (tcsetattr(fd, TCSANOW, &uart_config) < 0) {
		TAV_WARN("ERR SET CONF %s\n", device);
		close_uart();
		return -1;
	}

	if (setup_flow_control(flow_control) != 0 && flow_control != FLOW_CONTROL_AUTO) {
		TAV_WARN("hardware flow control not supported");
	}

	return fd;
}

int Mavlink::setup_flow_control(FLOW_CONTROL_MODE mode)
{
	struct termios uart_config;

	if (_uart_fd < 0 || tcgetattr(_uart_fd, &uart_config) != 0) {
		return -1;
	}

	if (mode != FLOW_CONTROL_OFF) {
		uart_config.c_cflag |= CRTSCTS;

	} else {
		uart_config.c_cflag &= ~CRTSCTS;
	}

	if (tcsetattr(_uart_fd, TCSANOW, &uart_config) != 0) {
		return -1;
	}

	// Recorded after the port took the setting, so on failure the old mode stays. AUTO sets
	// CRTSCTS just as ON does; it differs in that free_tx_buf_with_fallback may switch it off
	// later.
	_flow_control_mode.store(mode);
	return 0;
}

void Mavlink::close_uart()
{
	if (_uart_fd >= 0) {
		tav_close(_uart_fd);
		_uart_fd = -1;
	}
}

// Sets up a SiK radio over the link's port, once per request: the id goes back to 0 at the end. A
// negative id restores the radio's defaults, a positive one goes into S3; AT&W stores the settings
// and ATZ restarts the radio. The send loop stands still for about 3 seconds meanwhile.
void Mavlink::configure_sik_radio()
{
	const int32_t radio_id = _param_sik_radio_id;

	if (_uart_fd < 0 || radio_id == 0) {
		return;
	}

	// The radio takes "+++" as an escape only with silence around it; tcdrain makes the second
	// pause start after the bytes have left.
	usleep(1200000);
	tav_write(_uart_fd, "+++", 3);
	tcdrain(_uart_fd);
	usleep(1200000);

	char command[24];
	const int n = radio_id < 0 ? snprintf(command, sizeof(command), "AT&F\r\n")
		      : snprintf(command, sizeof(command), "ATS3=%" PRIu32 "\r\n", (uint32_t)radio_id);
	tav_write(_uart_fd, command, (size_t)n);
	usleep(200000);
	tav_write(_uart_fd, "AT&W\r\n", 6);
	usleep(200000);
	tav_write(_uart_fd, "ATZ\r\n", 5);
	usleep(200000);

	const int32_t zero = 0;
	param_set_no_notification(param_find("MAV_SIK_RADIO_ID"), &zero);
	_param_sik_radio_id = 0;
}

// ---- the send task ----

int Mavlink::start(int argc, char *argv[])
{
	MavlinkULog::initialize();

	if (instance_count() >= MAX_INSTANCES) {
		TAV_ERR("Maximum MAVLink instance count of %d reached.", MAX_INSTANCES);
		return 1;
	}

	const int before = instance_count();
	// The task gets the options after "start".
	const int task = tav_task_spawn_cmd("mavlink_main", SCHED_DEFAULT, SEND_TASK_PRIORITY, SEND_TASK_STACK, task_entry,
					    argv + 1);
	(void)argc;

	if (task < 0) {
		TAV_ERR("task start failed");
		return 1;
	}

	// Waits up to about 100 ms (200 times 500 us) for the new task to show up in the registry. The
	// count is the sign of success, as the task reports nothing back; one that fails on its
	// options does not raise it.
	for (int i = 0; i < 200; i++) {
		if (instance_count() > before) {
			return 0;
		}

		usleep(500);
	}

	return 1;
}

int Mavlink::task_entry(int argc, char *argv[])
{
	Mavlink *link = new Mavlink();

	if (link == nullptr) {
		TAV_ERR("OUT OF MEM");
		return 1;
	}

	const int ret = link->task_main(argc, argv);

	// A failed start is cleaned up by the task itself. After a return of 0 the link must not be
	// touched here, because stop_command may already have deleted it.
	if (ret != 0) {
		delete link;
	}

	return ret;
}

bool Mavlink::parse_options(int argc, char *argv[])
{
	int myoptind = 1;
	const char *myoptarg = nullptr;
	int ch;
	int baud = 57600;
	int datarate = 0;
	bool datarate_given = false;
	bool mode_given = false;
	bool err = false;

	while ((ch = tav_getopt(argc, argv, "b:r:d:n:u:o:m:t:c:fswxzZp", &myoptind, &myoptarg)) != EOF) {
		switch (ch) {
		case 'b':
			if (tav_get_parameter_value(myoptarg, baud) != 0) {
				TAV_ERR("baudrate parsing failed");
				err = true;

			} else if (baud < 9600 || baud > 3000000) {
				TAV_ERR("invalid baud rate '%s'", myoptarg);
				err = true;
			}

			break;

		case 'r':
			if (tav_get_parameter_value(myoptarg, datarate) != 0) {
				TAV_ERR("datarate parsing failed");
				err = true;

			} else if (datarate > MAX_DATA_RATE || datarate < 0) {
				TAV_ERR("invalid data rate '%s'", myoptarg);
				err = true;

			} else {
				datarate_given = datarate > 0;
			}

			break;

		case 'd':
			strncpy(_device_name, myoptarg, sizeof(_device_name) - 1);
			_device_name[sizeof(_device_name) - 1] = '\0';

			if (tav_access(_device_name, F_OK) != 0) {
				TAV_ERR("Device %s does not exist", _device_name);
				err = true;
			}

			break;

		case 'n':
			strncpy(_interface_name, myoptarg, sizeof(_interface_name) - 1);
			break;

		case 'm': {
				int mode = 0;
				MAVLINK_MODE word_mode;

				if (mavlink_mode_of_word(myoptarg, &word_mode)) {
					_mode = word_mode;
					mode_given = true;

				} else if (tav_get_parameter_value(myoptarg, mode) == 0 && mode >= 0 && mode < MAVLINK_MODE_COUNT) {
					_mode = (MAVLINK_MODE)mode;
					mode_given = true;

				} else {
					TAV_ERR("invalid mode");
					err = true;
				}

				break;
			}

		case 'f':
			_forwarding_on = true;
			break;

		case 's':
			_use_software_mav_throttling = true;
			break;

		case 'w':
			_wait_to_transmit = true;
			break;

		case 'x':
			_ftp_on = true;
			break;

		case 'z':
			_flow_control_requested = FLOW_CONTROL_ON;
			break;

		case 'Z':
			_flow_control_requested = FLOW_CONTROL_OFF;
			break;

		case 'u':
		case 'o':
		case 't':
		case 'p':
			TAV_ERR("UDP options not supported on this platform");
			err = true;
			break;

		default:
			err = true;
			break;
		}
	}

	if (err) {
		print_usage();
		return false;
	}

	// USB ports replace the baud rate even when -b was given, while a data rate above 0 and a mode
	// from the options are kept. Forwarding and FTP are switched on regardless of the options.
	if (strncmp(_device_name, "/dev/ttyACM", 11) == 0) {
		_is_usb_uart = true;
		baud = 2000000;

		if (!datarate_given) {
			datarate = 100000;
		}

		if (!mode_given) {
			_mode = MAVLINK_MODE_CONFIG;
		}

		_forwarding_on = true;
		_ftp_on = true;
	}

	if (_mode == MAVLINK_MODE_COUNT) {
		_mode = MAVLINK_MODE_NORMAL;
	}

	// A twentieth of the baud rate: 57600 gives 2880 B/s, half of the 5760 B/s a line carries at
	// ten bits per byte.
	if (datarate == 0) {
		datarate = baud / 20;
	}

	_baudrate = baud;
	_datarate.store(datarate > MAX_DATA_RATE ? MAX_DATA_RATE : datarate);
	return true;
}

int Mavlink::task_main(int argc, char *argv[])
{
	if (!parse_options(argc, argv)) {
		return 1;
	}

	if (get_instance_for_device(_device_name) != nullptr) {
		TAV_ERR("%s already running", _device_name);
		return 1;
	}

	TAV_INFO("mode: %s, data rate: %d B/s on %s @ %dB", mavlink_mode_name(_mode), get_data_rate(), _device_name,
		 _baudrate);

	if (!register_instance()) {
		return 1;
	}

	char name[20];
	snprintf(name, sizeof(name), "mavlink_if%d", _instance_id);
	pthread_setname_np(pthread_self(), name);

	update_telemetry_status([this](telemetry_status_s & t) {
		t.type = _is_usb_uart ? telemetry_status_s::LINK_TYPE_USB
			 : (_mode == MAVLINK_MODE_IRIDIUM ? telemetry_status_s::LINK_TYPE_IRIDIUM : telemetry_status_s::LINK_TYPE_GENERIC);
	});

	// The channel starts with the framing of the protocol setting.
	mavlink_set_proto_version(get_channel(), _protocol_version.load() == 2 ? 2 : 1);
	mavlink_reset_channel_status(get_channel());

	if (_forwarding_on) {
		LockGuard lg{_message_buffer_mutex};
		_message_buffer = new MavlinkMessageRing();

		if (_message_buffer == nullptr) {
			TAV_ERR("msg buf alloc fail");
			return 1;
		}
	}

	_transmitting_enabled.store(true);
	_transmitting_enabled_commanded = true;

	if (_mode == MAVLINK_MODE_IRIDIUM) {
		// For Iridium, sending starts out enabled but not by command, so send_loop_pass may switch
		// it off when the high latency link is lost, once the first message is out.
		_transmitting_enabled_commanded = false;

	} else {
		configure_stream("HEARTBEAT", 1.0f);
		configure_stream("STATUSTEXT", 20.0f);
		configure_stream("COMMAND_LONG", -1.0f);
	}

	configure_streams_to_default();

	// Ten million over the data rate, in microseconds and clamped: 2880 B/s gives 3472, 100000 B/s
	// gives 100 and is raised to 1500, 500 B/s gives 20000 and is cut to 10000.
	unsigned delay = get_data_rate() > 0 ? (unsigned)(10000000 / get_data_rate()) : MAIN_LOOP_DELAY_MAX;
	_main_loop_delay = delay < MAIN_LOOP_DELAY_MIN ? MAIN_LOOP_DELAY_MIN : (delay > MAIN_LOOP_DELAY_MAX ? MAIN_LOOP_DELAY_MAX : delay);

	if (open_uart(_baudrate, _device_name, _flow_control_requested) < 0) {
		TAV_ERR("could not open %s", _device_name);
		return 1;
	}

	_task_id = getpid();
	send_autopilot_capabilities();

	// The receiver starts once the port is open and before _task_running is set, so stop_command
	// turns down a link that is still starting up.
	if (_receiver->start() != 0) {
		close_uart();
		return 1;
	}

	_mavlink_start_time = hrt_absolute_time();
	_task_running.store(true);

	while (!_task_should_exit.load()) {
		usleep(_main_loop_delay);
		perf_begin(_loop_perf);
		perf_count(_loop_interval_perf);
		send_loop_pass(hrt_absolute_time());
		perf_end(_loop_perf);
	}

	// The receiver goes first, since its thread sends answers and starts log streams on this link.
	_receiver->stop();
	delete_streams();
	stop_ulog_streaming();
	{
		// Other links may be pushing into the ring at this moment; after this they find nullptr
		// and drop the message.
		LockGuard lg{_message_buffer_mutex};
		delete _message_buffer;
		_message_buffer = nullptr;
	}
	{
		LockGuard lg{_send_mutex};
		close_uart();
	}
	TAV_INFO("exiting channel %i", (int)_instance_id);
	// Set last: once it is false the stopping command may delete the link, so nothing after this
	// line may touch a member.
	_task_running.store(false);
	// A link that ends by its own stop request is deleted by the command that asked.
	return 0;
}

void Mavlink::send_loop_pass(hrt_abstime now)
{
	// A silent link still applies stream requests, or callers of configure_stream_threadsafe would
	// wait until it stops.
	if (!_transmitting_enabled.load() || (_wait_to_transmit && !_received_messages.load())) {
		check_requested_subscriptions();
		return;
	}

	update_rate_mult();

	if (_parameter_update_sub.updated()) {
		parameter_update_s pu;
		_parameter_update_sub.copy(&pu);
		update_parameters();
	}

	configure_sik_radio();

	if (_vehicle_status_sub.updated()) {
		vehicle_status_s status;

		if (_vehicle_status_sub.copy(&status)) {
			set_hil_enabled(status.hil_state == vehicle_status_s::HIL_STATE_ON);

			if (_mode == MAVLINK_MODE_IRIDIUM && _transmitting_enabled.load() && status.high_latency_data_link_lost
			    && !_transmitting_enabled_commanded && _first_heartbeat_sent) {
				_transmitting_enabled.store(false);
				mavlink_log_info(&_mavlink_log_pub, "Disable transmitting with IRIDIUM mavlink on device %s",
						 _device_name);
			}
		}
	}

	if (_mode == MAVLINK_MODE_IRIDIUM) {
		handle_vehicle_commands_iridium();
	}

	send_command_acks();

	check_requested_subscriptions();

	{
		const StreamPacing p = pacing();
		LockGuard lg{_streams_mutex};

		for (MavlinkStream *stream : _streams) {
			stream->update(now, p);

			if (!_first_heartbeat_sent) {
				const uint16_t hb_id = _mode == MAVLINK_MODE_IRIDIUM ? MAVLINK_MSG_ID_HIGH_LATENCY2 : MAVLINK_MSG_ID_HEARTBEAT;

				if (stream->get_id() == hb_id) {
					_first_heartbeat_sent = stream->first_message_sent();
				}
			}
		}
	}

	update_ulog_streaming();

	if (_forwarding_on) {
		forward_from_ring();
	}

	update_byte_statistics(now);

	if (_tstatus_updated.load() || now - _tstatus_last_publish >= 1000000) {
		publish_telemetry_status();
	}
}

void Mavlink::handle_vehicle_commands_iridium()
{
	// At most eight commands per pass, so a flood of them cannot hold up the streams.
	for (int i = 0; i < 8 && _vehicle_command_sub.updated(); i++) {
		const uint32_t before = _vehicle_command_sub.get_last_generation();
		vehicle_command_s cmd;

		if (!_vehicle_command_sub.update(&cmd)) {
			break;
		}

		// Generations count publications, so a step other than 1 means commands were missed. The
		// gap is logged and the command just read is still handled.
		if (_vehicle_command_sub.get_last_generation() != before + 1) {
			TAV_ERR("vehicle_command lost, generation %u -> %u", (unsigned)before,
				(unsigned)_vehicle_command_sub.get_last_generation());
		}

		if (cmd.command != vehicle_command_s::VEHICLE_CMD_CONTROL_HIGH_LATENCY) {
			continue;
		}

		const bool enable = cmd.param1 > 0.5f;

		if (enable != _transmitting_enabled.load()) {
			if (enable) {
				mavlink_log_info(&_mavlink_log_pub, "Enable transmitting with IRIDIUM mavlink on device %s by command",
						 _device_name);

			} else {
				mavlink_log_info(&_mavlink_log_pub, "Disable transmitting with IRIDIUM mavlink on device %s by command",
						 _device_name);
			}
		}

		_transmitting_enabled.store(enable);
		_transmitting_enabled_commanded = enable;

		vehicle_command_ack_s ack{};
		ack.timestamp = cmd.timestamp;
		ack.command = cmd.command;
		ack.result = vehicle_command_ack_s::VEHICLE_CMD_RESULT_ACCEPTED;
		ack.target_system = cmd.source_system;
		ack.target_component = cmd.source_component;
		// The flag is inverted so that the ack of an external command counts as internal and
		// send_command_acks lets it out, while the ack of an internal command is skipped there.
		ack.from_external = !cmd.from_external;
		_vehicle_command_ack_pub.publish(ack);
	}
}

void Mavlink::send_command_acks()
{
	// The room is checked before an ack is read, because reading takes it from the queue and a
	// frame that does not fit is dropped. Unread acks wait for the next pass.
	while (get_free_tx_buf() > MAVLINK_MSG_ID_COMMAND_ACK_LEN + MAVLINK_NUM_NON_PAYLOAD_BYTES
	       && _vehicle_command_ack_sub.updated()) {
		const uint32_t before = _vehicle_command_ack_sub.get_last_generation();
		vehicle_command_ack_s ack;

		if (!_vehicle_command_ack_sub.update(&ack)) {
			break;
		}

		if (_vehicle_command_ack_sub.get_last_generation() != before + 1) {
			TAV_ERR("vehicle_command_ack lost, generation %u -> %u", (unsigned)before,
				(unsigned)_vehicle_command_ack_sub.get_last_generation());
		}

		if (ack.from_external || ack.command > 65536) {
			continue;
		}

		if (ack.command == vehicle_command_s::VEHICLE_CMD_LOGGING_START) {
			if (ack.result == vehicle_command_ack_s::VEHICLE_CMD_RESULT_ACCEPTED) {
				_logging_start_acked = true;

			} else {
				_logging_start_refused = true;
			}

		} else if (ack.command == vehicle_command_s::VEHICLE_CMD_LOGGING_STOP
			   && ack.result == vehicle_command_ack_s::VEHICLE_CMD_RESULT_ACCEPTED) {
			_logging_stop_acked = true;
		}

		// Back to the link the command came in on: the one whose receiver saw its sender.
		if (_receiver->component_was_seen(ack.target_system, ack.target_component)) {
			mavlink_msg_command_ack_send(get_channel(), (uint16_t)ack.command, ack.result, ack.result_param1,
						     ack.result_param2, ack.target_system, ack.target_component);
		}
	}
}

void Mavlink::try_start_ulog_streaming(uint8_t target_system, uint8_t target_component)
{
	MavlinkULog *ulog = MavlinkULog::try_start(get_data_rate(), 0.7f, target_system, target_component);

	if (ulog != nullptr) {
		_mavlink_ulog.store(ulog);
	}
}

void Mavlink::handle_ulog_ack(uint16_t sequence)
{
	MavlinkULog::deliver_ack(_mavlink_ulog.load(), sequence);
}

void Mavlink::update_ulog_streaming()
{
	// The flags are taken and cleared even without a stream, so an old ack cannot act on one
	// started later.
	const bool start_acked = _logging_start_acked;
	const bool start_refused = _logging_start_refused;
	const bool stop_acked = _logging_stop_acked;
	_logging_start_acked = _logging_start_refused = _logging_stop_acked = false;
	MavlinkULog *ulog = _mavlink_ulog.load();

	if (ulog == nullptr) {
		return;
	}

	// A logger that refuses the start (no streaming back-end) ends a stream that never began.
	if (stop_acked || (!start_acked && start_refused && ulog->waiting_for_start_ack())) {
		stop_ulog_streaming();
		return;
	}

	if (start_acked) {
		ulog->start_ack_received();
	}

	const int ret = ulog->handle_update(get_channel());

	if (ret < 0) {
		if (ret != -1) {
			TAV_WARN("mavlink ulog stream update failed, stopping (%i)", ret);
		}

		stop_ulog_streaming();
	}
}

void Mavlink::stop_ulog_streaming()
{
	MavlinkULog *ulog = _mavlink_ulog.load();

	// The link lets go of the stream before it ends, so that a new stream the receive
	// thread starts meanwhile (possibly at the same address) is never cleared with it.
	if (ulog != nullptr && _mavlink_ulog.compare_exchange(&ulog, nullptr)) {
		ulog->stop();
	}
}

void Mavlink::update_byte_statistics(hrt_abstime now)
{
	// The first call just opens the window. After that, rates are worked out when more than a
	// second has passed, over the real time: 5000 bytes in 1.25 s are 4000 B/s.
	if (_bytes_timestamp != 0 && now - _bytes_timestamp > 1000000) {
		const float dt = (float)(now - _bytes_timestamp) / 1000000.0f;
		unsigned bytes_tx;
		unsigned bytes_txerr;

		{
			// The receive thread sends too (answers), counting into the same window.
			LockGuard lg{_send_mutex};
			bytes_tx = _bytes_tx;
			bytes_txerr = _bytes_txerr;
			_bytes_tx = 0;
			_bytes_txerr = 0;
		}

		const float tx = (float)bytes_tx / dt;
		const float txerr = (float)bytes_txerr / dt;
		const float rx = (float)_bytes_rx.load() / dt;
		update_telemetry_status([&](telemetry_status_s & t) {
			t.tx_rate_avg = tx;
			t.tx_error_rate_avg = txerr;
			t.rx_rate_avg = rx;
		});
		_bytes_rx.store(0);
		_bytes_timestamp = now;

	} else if (_bytes_timestamp == 0) {
		_bytes_timestamp = now;
	}
}

void Mavlink::publish_telemetry_status()
{
	telemetry_status_s t;
	// Counted beforehand, outside the callback: streams send with _streams_mutex held and update
	// the telemetry status from there, so nesting the two the other way round could deadlock.
	const unsigned streams = stream_count();
	update_telemetry_status([&](telemetry_status_s & s) {
		s.mode = _mode;
		s.data_rate = (float)get_data_rate();
		s.rate_multiplier = get_rate_mult();
		s.flow_control = _flow_control_mode.load() != FLOW_CONTROL_OFF;
		s.ftp = _ftp_on;
		s.forwarding = _forwarding_on;
		s.mavlink_v2 = get_protocol_version() == 2;
		s.streams = (uint8_t)streams;
		s.timestamp = hrt_absolute_time();
		t = s;
	});
	_telemetry_status_pub.publish(t);
	_tstatus_published.store(true);
	_tstatus_last_publish = t.timestamp;
	_tstatus_updated.store(false);
}

// ---- shell verbs ----

int Mavlink::stop_command(int argc, char *argv[])
{
	const char *device = nullptr;

	for (int i = 2; i < argc; i++) {
		if (strcmp(argv[i], "-d") == 0 && i + 1 < argc) {
			device = argv[++i];

		} else {
			print_usage();
			return 1;
		}
	}

	if (device == nullptr) {
		return 1;
	}

	Mavlink *link = get_instance_for_device(device);

	if (link == nullptr || !link->running() || link->should_exit()) {
		return 1;
	}

	// Waits about a second for the send task to clear _task_running. Deleting earlier would free a
	// link in use, so a task that does not stop keeps its link and the command fails.
	for (int i = 0; i < 1000 && link->running(); i++) {
		link->request_stop();
		usleep(1000);
	}

	if (link->running()) {
		TAV_ERR("unable to stop instance %d", link->get_instance_id());
		return 1;
	}

	delete link;   // clears its slot under the module mutex
	return 0;
}

int Mavlink::stop_all()
{
	TAV_INFO("waiting for instances to stop");

	for (int pass = 0; pass < 1000; pass++) {
		int running = 0;

		{
			LockGuard lg{_module_mutex};

			for (auto &i : _instances) {
				Mavlink *m = i.load();

				if (m != nullptr && m->running()) {
					m->request_stop();
					running++;
				}
			}
		}

		if (running == 0) {
			break;
		}

		printf(".");
		fflush(stdout);
		usleep(10000);
	}

	printf("\n");

	// Deleting needs the module mutex free, because the destructor takes it. A link still running
	// after about 10 seconds of passes is waited for again, and if need be ended, in the
	// destructor.
	for (auto &i : _instances) {
		Mavlink *m = i.load();

		if (m != nullptr) {
			delete m;
		}
	}

	TAV_INFO("all instances stopped");
	return 0;
}

int Mavlink::stream_command(int argc, char *argv[])
{
	const char *device = nullptr;
	const char *stream = nullptr;
	// -2 stands for no rate given. Negative rates on the command line are refused below, so they
	// cannot be mistaken for it.
	float rate = -2.0f;
	bool err = false;

	for (int i = 2; i < argc && !err; i += 2) {
		if (i + 1 >= argc) {
			err = true;

		} else if (strcmp(argv[i], "-r") == 0) {
			char *end = nullptr;
			rate = strtof(argv[i + 1], &end);
			err = end == argv[i + 1] || *end != '\0' || rate < 0.0f;

		} else if (strcmp(argv[i], "-d") == 0) {
			device = argv[i + 1];

		} else if (strcmp(argv[i], "-s") == 0) {
			stream = argv[i + 1];

		} else {
			err = true;
		}
	}

	if (err || stream == nullptr) {
		print_usage();
		return 1;
	}

	if (device == nullptr) {
		return 1;
	}

	Mavlink *link = get_instance_for_device(device);

	if (link == nullptr) {
		TAV_WARN("mavlink for device %s is not running", device);
		return 1;
	}

	link->configure_stream_threadsafe(stream, rate);
	return 0;
}

int Mavlink::get_status_all_instances(bool show_streams)
{
	// Holding the module mutex throughout keeps links from being freed while they are printed,
	// since the destructor has to clear its slot under it first.
	LockGuard lg{_module_mutex};
	int shown = 0;

	for (auto &i : _instances) {
		Mavlink *m = i.load();

		if (m == nullptr) {
			continue;
		}

		printf("\ninstance #%u:\n", (unsigned)m->_instance_id);

		if (show_streams) {
			m->display_status_streams();

		} else {
			m->display_status();
		}

		shown++;
	}

	return shown > 0 ? 0 : 1;
}

void Mavlink::display_status()
{
	telemetry_status_s t;
	update_telemetry_status([&t](telemetry_status_s & s) { t = s; });

	if (t.heartbeat_type_gcs) {
		printf("\tGCS heartbeat valid\n");
	}

	printf("\tmavlink chan: #%u\n", (unsigned)_instance_id);

	if (_tstatus_published.load()) {
		printf("\ttype:\t\t");

		bool radio;
		radio_status_s r;
		{
			LockGuard lg{_radio_status_mutex};
			radio = _radio_status_available;
			r = _rstatus;
		}

		if (radio) {
			printf("RADIO Link\n");
			printf("\t  rssi:\t\t%" PRIu8 "\n", r.rssi);
			printf("\t  remote rssi:\t%" PRIu8 "\n", r.remote_rssi);
			printf("\t  txbuf:\t%" PRIu8 "\n", r.txbuf);
			printf("\t  noise:\t%" PRIu8 "\n", r.noise);
			printf("\t  remote noise:\t%" PRIu8 "\n", r.remote_noise);
			printf("\t  rx errors:\t%" PRIu16 "\n", r.rxerrors);
			printf("\t  fixed:\t%" PRIu16 "\n", r.fix);

		} else if (_is_usb_uart) {
			printf("USB CDC\n");

		} else {
			printf("GENERIC LINK OR RADIO\n");
		}

	} else {
		printf("\tno radio status.\n");
	}

	printf("\tflow control: %s\n", _flow_control_mode.load() != FLOW_CONTROL_OFF ? "ON" : "OFF");
	printf("\trates:\n");
	printf("\t  tx: %.1f B/s\n", (double)t.tx_rate_avg);
	printf("\t  txerr: %.1f B/s\n", (double)t.tx_error_rate_avg);
	printf("\t  tx rate mult: %.3f\n", (double)get_rate_mult());
	printf("\t  tx rate max: %i B/s\n", get_data_rate());
	printf("\t  rx: %.1f B/s\n", (double)t.rx_rate_avg);
	printf("\t  rx loss: %.1f%%\n", (double)(t.rx_message_lost_rate * 100.0f));

	float ulog_rate = 0.0f;
	float ulog_max = 0.0f;

	if (MavlinkULog::rates(_mavlink_ulog.load(), &ulog_rate, &ulog_max)) {
		printf("\tULog rate: %.1f%% of max %.1f%%\n", (double)(ulog_rate * 100.0f), (double)(ulog_max * 100.0f));
	}

	printf("\tFTP enabled: %s, TX enabled: %s\n", _ftp_on ? "YES" : "NO", _transmitting_enabled.load() ? "YES" : "NO");
	printf("\tmode: %s\n", mavlink_mode_name(_mode));
	printf("\tForwarding: %s\n", _forwarding_on ? "On" : "Off");
	printf("\tMAVLink version: %ld\n", (long)get_protocol_version());
	printf("\ttransport protocol: ");
	printf("serial (%s @%i)\n", _device_name, _baudrate);

	ping_statistics_s ping{};
	update_ping_statistics([&ping](ping_statistics_s & p) { ping = p; });

	if (ping.last_ping_time > 0) {
		printf("\tping statistics:\n");
		printf("\t  last: %0.2f ms\n", (double)ping.last_rtt);
		printf("\t  mean: %0.2f ms\n", (double)ping.mean_rtt);
		printf("\t  max: %0.2f ms\n", (double)ping.max_rtt);
		printf("\t  min: %0.2f ms\n", (double)ping.min_rtt);
		printf("\t  dropped packets: %li\n", (long)ping.dropped_packets);
	}
}

void Mavlink::display_status_streams()
{
	printf("\t%-20s%-16s %s\n", "Name", "Rate Config (current) [Hz]", "Message Size (if active) [B]");
	// The send pass needs this mutex for its streams, so they wait until the list is printed.
	LockGuard lg{_streams_mutex};

	for (MavlinkStream *stream : _streams) {
		const int interval = stream->get_interval();
		const unsigned size = stream->get_size();
		char rate[32];

		if (interval < 0) {
			snprintf(rate, sizeof(rate), "unlimited");

		} else {
			const float rate_hz = interval > 0 ? 1000000.0f / (float)interval : 0.0f;
			// An interval of 20000 us shows as 50 Hz; at a multiplier of 0.5 the current rate is
			// 25 Hz, while a constant-rate stream stays at 50.
			const float current = stream->const_rate() ? rate_hz : rate_hz * get_rate_mult();
			snprintf(rate, sizeof(rate), "%6.2f (%.3f)", (double)rate_hz, (double)current);
		}

		printf("\t%-30s%-16s", stream->get_name(), rate);

		if (size > 0) {
			printf(" %3u", size);
		}

		printf("\n");
	}
}
