// The receive thread of a link and the dispatch of its messages.

#include "mavlink_receiver.h"

#include "mavlink_command_conversion.h"
#include "mavlink_main.h"
#include "mavlink_messages.h"

#include <containers/LockGuard.hpp>
#include <parameters/param.h>
#include <tav_platform_common/log.h>
#include <tav_platform_common/posix.h>
#include <uORB/topics/autotune_attitude_control_status.h>
#include <uORB/topics/vehicle_status.h>

#include <errno.h>
#include <math.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

namespace
{
constexpr int RECEIVE_PRIORITY = 175;
// In bytes. start() raises it to the platform's minimum where that is larger.
constexpr size_t RECEIVE_STACK = 4584;
constexpr size_t READ_CHUNK = 64;
// Also bounds how long a silent port keeps run() from looking at the exit request, the heartbeats
// and the periodic senders.
constexpr int POLL_TIMEOUT_MS = 10;
constexpr hrt_abstime HEARTBEAT_TIMEOUT_US = telemetry_status_s::HEARTBEAT_TIMEOUT_US;
// Without new heartbeats the flags are worked out again at this interval, so a lapsed one is
// reported up to about 1.25 s after its timeout.
constexpr hrt_abstime HEARTBEAT_CHECK_INTERVAL_US = 1250000;
constexpr uint8_t CAMERA_COMPONENT = 100;
constexpr hrt_abstime PROTOCOL_SEND_INTERVAL_US = 10000;
} // namespace

// Only prepares the members and the mutex; no message is read until start() has created the
// thread.
MavlinkReceiver::MavlinkReceiver(Mavlink *parent) :
	_mavlink(parent),
	_log_handler(*parent),
	_mission_manager(parent),
	_parameters_manager(parent)
{
	pthread_mutex_init(&_component_states_mutex, nullptr);
}

// The order matters: the thread uses the log handler and the mutex, so it has to be finished
// before the files are closed and the mutex goes. By then no other thread may call
// component_was_seen() either.
MavlinkReceiver::~MavlinkReceiver()
{
	stop();
	_log_handler._close_and_unlink_files();
	pthread_mutex_destroy(&_component_states_mutex);
}

// Creates the receive thread and returns 0, or the pthread error number. The thread works on this
// object through the passed pointer, so the object has to stay in place until stop() has returned.
int MavlinkReceiver::start()
{
	pthread_attr_t attr;
	pthread_attr_init(&attr);
	// pthread_attr_setstacksize() rejects a size below PTHREAD_STACK_MIN, and the thread would
	// then get the default size instead of the wanted one.
	pthread_attr_setstacksize(&attr, RECEIVE_STACK < (size_t)PTHREAD_STACK_MIN ? (size_t)PTHREAD_STACK_MIN : RECEIVE_STACK);
	sched_param param{};
	// Read first so that fields other than the priority keep their defaults.
	pthread_attr_getschedparam(&attr, &param);
	param.sched_priority = RECEIVE_PRIORITY;
	pthread_attr_setschedparam(&attr, &param);
	const int ret = pthread_create(&_thread, &attr, &MavlinkReceiver::thread_entry, this);
	pthread_attr_destroy(&attr);

	if (ret != 0) {
		TAV_ERR("receiver thread start failed (%i)", ret);
		return ret;
	}

	// Set only after a successful create, so that stop() never joins a handle that was not filled
	// in.
	_thread_started = true;
	return 0;
}

// Waits for run() to leave its loop. It does not ask for that itself: the link's exit flag has to
// be set beforehand, or the join blocks. A second call, or one without a start, does nothing.
void MavlinkReceiver::stop()
{
	if (_thread_started) {
		pthread_join(_thread, nullptr);
		_thread_started = false;
	}
}

void *MavlinkReceiver::thread_entry(void *arg)
{
	static_cast<MavlinkReceiver *>(arg)->run();
	return nullptr;
}

// The thread's loop. Each pass waits up to 10 ms for input, feeds the bytes to the parser, hands
// complete messages to handle_received(), and then does the timed work whether or not anything
// came in.
void MavlinkReceiver::run()
{
	char name[20];
	snprintf(name, sizeof(name), "mavlink_rcv_if%d", _mavlink->get_instance_id());
	pthread_setname_np(pthread_self(), name);

	// Buffer and status belong to the channel and outlive a read, so a frame split over two reads
	// of 64 bytes is still put together.
	const uint8_t chan = _mavlink->get_channel();
	mavlink_message_t *rx_buffer = mavlink_get_channel_buffer(chan);
	mavlink_status_t *rx_status = mavlink_get_channel_status(chan);
	uint8_t buf[READ_CHUNK];

	while (!_mavlink->should_exit()) {
		tav_pollfd_struct_t fds[1] {};
		// Asked for anew in each pass, so a changed descriptor is picked up.
		fds[0].fd = _mavlink->get_uart_fd();
		fds[0].events = TAV_POLLIN;
		const int ret = tav_poll(fds, 1, POLL_TIMEOUT_MS);

		if (ret > 0 && (fds[0].revents & TAV_POLLIN)) {
			const ssize_t n = tav_read(fds[0].fd, buf, sizeof(buf));

			// The pause keeps the loop from spinning on a port that polls as readable while
			// nothing is connected.
			if (n < 0 && errno == ENOTCONN) {
				usleep(100000);   // USB unplugged

			} else if (n > 0) {
				for (ssize_t i = 0; i < n; i++) {
					mavlink_message_t msg;

					// Other results mean that the frame is incomplete or was rejected; only a
					// complete one with a good checksum is handed on.
					if (mavlink_frame_char_buffer(rx_buffer, rx_status, buf[i], &msg, nullptr) == MAVLINK_FRAMING_OK) {
						handle_received(&msg);
					}
				}

				// Counts raw bytes, including those that never became a message.
				_mavlink->count_rx_bytes((unsigned)n);
				update_parser_counters(*rx_status);
			}

		} else if (ret != 0) {
			// Such a poll returns at once, so without the sleep the loop would run flat out. A
			// plain timeout, 0, has already waited.
			usleep(10000);   // a poll error, or a port that reports only an error or a hang-up
		}

		const hrt_abstime now = hrt_absolute_time();
		check_heartbeats(now);

		// The protocols' own sending, also while input keeps arriving.
		if (now - _last_protocol_send > PROTOCOL_SEND_INTERVAL_US) {
			_last_protocol_send = now;
			_mission_manager.check_active_mission();
			_mission_manager.send();
			_parameters_manager.send();
			_log_handler.send();
		}
	}
}

// Takes one message past all its users in a fixed order. The sender is entered in the component
// table last, so while a component's first message is being handled it does not yet count as seen.
void MavlinkReceiver::handle_received(const mavlink_message_t *msg)
{
	// One version 2 frame from the other side is enough to switch the link to version 2; nothing
	// here switches it back.
	if (msg->magic == MAVLINK_STX) {
		_mavlink->set_proto_version(2);
	}

	handle_message(msg);
	_log_handler.handle_message(msg);
	_mission_manager.handle_message(msg);

	// Parameter-protocol messages wait for the boot to complete, or for 20 s after the
	// first link started.
	if (Mavlink::boot_complete() || Mavlink::boot_complete_fallback(hrt_absolute_time())) {
		_parameters_manager.handle_message(msg);
	}

	_mavlink->handle_message(msg);   // forwarding
	update_rx_stats(msg);
}

// Called after each read that brought data. It copies the totals of the component table and turns
// the parser's counters into running counts.
void MavlinkReceiver::update_parser_counters(const mavlink_status_t &status)
{
	// No lock is taken, as the table is written only by update_rx_stats(), which runs in this same
	// thread.
	const uint64_t received = _component_states.total_received();
	const uint64_t lost = _component_states.total_lost();
	const float lost_rate = _component_states.lost_rate();
	// Tested for being different, not larger, so a counter that wraps from 255 to 0 still counts
	// as a change.
	const bool overrun = status.buffer_overrun != _last_buffer_overrun;
	const bool parse_error = status.parse_error != _last_parse_error;
	const bool dropped = status.packet_rx_drop_count != _last_packet_rx_drop_count;
	_last_buffer_overrun = status.buffer_overrun;
	_last_parse_error = status.parse_error;
	_last_packet_rx_drop_count = status.packet_rx_drop_count;

	// The first three are replaced by totals, the last three grow by at most 1 per read, however
	// far the parser's counter moved.
	_mavlink->update_telemetry_status([&](telemetry_status_s & t) {
		t.rx_message_count = (uint32_t)received;
		t.rx_message_lost_count = (uint32_t)lost;
		t.rx_message_lost_rate = lost_rate;
		t.rx_buffer_overruns += overrun ? 1 : 0;
		t.rx_parse_errors += parse_error ? 1 : 0;
		t.rx_packet_drop_count += dropped ? 1 : 0;
	});
}

void MavlinkReceiver::update_rx_stats(const mavlink_message_t *msg)
{
	MavlinkComponentStates::Result r;

	{
		// Held only for the table update; the warning below is printed after its release.
		LockGuard lg{_component_states_mutex};
		r = _component_states.update(msg->sysid, msg->compid, msg->seq);
	}

	// A full table would otherwise bring a warning with every message of a component that found no
	// place.
	if (r == MavlinkComponentStates::Result::Full && !_warned_component_states_full_once) {
		TAV_WARN("Max remote components of %u used up", MavlinkComponentStates::MAX);
		_warned_component_states_full_once = true;
	}
}

// The lock keeps a caller in another thread from reading the table in the middle of an update.
bool MavlinkReceiver::component_was_seen(uint8_t system_id, uint8_t component_id)
{
	LockGuard lg{_component_states_mutex};
	return _component_states.was_seen(system_id, component_id);
}

void MavlinkReceiver::handle_message(const mavlink_message_t *msg)
{
	switch (msg->msgid) {
	case MAVLINK_MSG_ID_HEARTBEAT:
		handle_message_heartbeat(msg);
		break;

	case MAVLINK_MSG_ID_PING:
		handle_message_ping(msg);
		break;

	case MAVLINK_MSG_ID_SET_MODE:
		handle_message_set_mode(msg);
		break;

	case MAVLINK_MSG_ID_SET_GPS_GLOBAL_ORIGIN:
		handle_message_set_gps_global_origin(msg);
		break;

	case MAVLINK_MSG_ID_COMMAND_INT:
		handle_message_command_int(msg);
		break;

	case MAVLINK_MSG_ID_COMMAND_LONG:
		handle_message_command_long(msg);
		break;

	case MAVLINK_MSG_ID_COMMAND_ACK:
		handle_message_command_ack(msg);
		break;

	case MAVLINK_MSG_ID_RADIO_STATUS:
		handle_message_radio_status(msg);
		break;

	case MAVLINK_MSG_ID_GIMBAL_MANAGER_SET_ATTITUDE:
		handle_message_gimbal_manager_set_attitude(msg);
		break;

	case MAVLINK_MSG_ID_GIMBAL_DEVICE_INFORMATION:
		handle_message_gimbal_device_information(msg);
		break;

	case MAVLINK_MSG_ID_GIMBAL_DEVICE_ATTITUDE_STATUS:
		handle_message_gimbal_device_attitude_status(msg);
		break;

	case MAVLINK_MSG_ID_GIMBAL_MANAGER_SET_MANUAL_CONTROL:
		handle_message_gimbal_manager_set_manual_control(msg);
		break;

	case MAVLINK_MSG_ID_TUNNEL:
		handle_message_tunnel(msg);
		break;

	case MAVLINK_MSG_ID_LOGGING_ACK:
		handle_message_logging_ack(msg);
		break;

	default:
		break;
	}

	// Set for any message, including ids that none of the cases above takes.
	_mavlink->set_has_received_messages();
}

// ---- heartbeats ----

void MavlinkReceiver::handle_message_heartbeat(const mavlink_message_t *msg)
{
	// One heartbeat can refresh two stamps: the first switch goes by the reported type, the second
	// by the sender's component id.
	mavlink_heartbeat_t hb;
	mavlink_msg_heartbeat_decode(msg, &hb);

	// Components count only when they belong to this vehicle. A ground station has a system id of
	// its own and so is let through.
	if (msg->sysid != Mavlink::get_system_id() && hb.type != MAV_TYPE_GCS) {
		return;
	}

	const hrt_abstime now = hrt_absolute_time();

	switch (hb.type) {
	case MAV_TYPE_ANTENNA_TRACKER: _heartbeat_stamps[HB_ANTENNA_TRACKER] = now; break;

	case MAV_TYPE_GCS: _heartbeat_stamps[HB_GCS] = now; break;

	case MAV_TYPE_ONBOARD_CONTROLLER: _heartbeat_stamps[HB_ONBOARD_CONTROLLER] = now; break;

	case MAV_TYPE_GIMBAL: _heartbeat_stamps[HB_GIMBAL] = now; break;

	case MAV_TYPE_ADSB: _heartbeat_stamps[HB_ADSB] = now; break;

	case MAV_TYPE_CAMERA: {
			_heartbeat_stamps[HB_CAMERA] = now;
			// Tells the rest of the system which system and component id the camera answers under,
			// renewed with each of its heartbeats.
			camera_status_s cs{};
			cs.timestamp = now;
			cs.active_sys_id = msg->sysid;
			cs.active_comp_id = msg->compid;
			_camera_status_pub.publish(cs);
			break;
		}

	case MAV_TYPE_PARACHUTE:
		_heartbeat_stamps[HB_PARACHUTE] = now;
		// Standby counts as healthy for the parachute and for ODID, but not for obstacle avoidance
		// below, which has to be active.
		_parachute_healthy = hb.system_status == MAV_STATE_STANDBY || hb.system_status == MAV_STATE_ACTIVE;
		break;

	case MAV_TYPE_ODID:
		_heartbeat_stamps[HB_OPEN_DRONE_ID] = now;
		_open_drone_id_healthy = hb.system_status == MAV_STATE_STANDBY || hb.system_status == MAV_STATE_ACTIVE;
		break;

	default:
		break;
	}

	switch (msg->compid) {
	case MAV_COMP_ID_TELEMETRY_RADIO: _heartbeat_stamps[HB_TELEMETRY_RADIO] = now; break;

	case MAV_COMP_ID_LOG: _heartbeat_stamps[HB_LOG] = now; break;

	case MAV_COMP_ID_OSD: _heartbeat_stamps[HB_OSD] = now; break;

	case MAV_COMP_ID_OBSTACLE_AVOIDANCE:
		_heartbeat_stamps[HB_OBSTACLE_AVOIDANCE] = now;
		_avoidance_healthy = hb.system_status == MAV_STATE_ACTIVE;
		break;

	case MAV_COMP_ID_VISUAL_INERTIAL_ODOMETRY: _heartbeat_stamps[HB_VIO] = now; break;

	case MAV_COMP_ID_PAIRING_MANAGER: _heartbeat_stamps[HB_PAIRING_MANAGER] = now; break;

	case MAV_COMP_ID_UDP_BRIDGE: _heartbeat_stamps[HB_UDP_BRIDGE] = now; break;

	case MAV_COMP_ID_UART_BRIDGE: _heartbeat_stamps[HB_UART_BRIDGE] = now; break;

	default:
		break;
	}

	// Forced, so that a newly heard component shows at once instead of after up to 1.25 s.
	check_heartbeats(now, true);
}

// Turns the stamps into the flags of the telemetry status and asks for its publication. run()
// calls it in every pass and is held back by the interval; a heartbeat passes force and skips that
// wait, but not the start-up limit.
void MavlinkReceiver::check_heartbeats(hrt_abstime now, bool force)
{
	if (now < HEARTBEAT_TIMEOUT_US) {
		return;   // nothing is known in the first moments after boot
	}

	if (!force && now - _last_heartbeat_check < HEARTBEAT_CHECK_INTERVAL_US) {
		return;
	}

	bool live[HB_COUNT];

	for (int i = 0; i < HB_COUNT; i++) {
		// A stamp of 0 means never heard. The timeout is added to the stamp instead of subtracting
		// the stamp from now, so a stamp slightly newer than now cannot wrap the unsigned
		// difference.
		live[i] = _heartbeat_stamps[i] != 0 && _heartbeat_stamps[i] + HEARTBEAT_TIMEOUT_US >= now;
	}

	_mavlink->update_telemetry_status([&](telemetry_status_s & t) {
		t.heartbeat_type_antenna_tracker = live[HB_ANTENNA_TRACKER];
		t.heartbeat_type_gcs = live[HB_GCS];
		t.heartbeat_type_onboard_controller = live[HB_ONBOARD_CONTROLLER];
		t.heartbeat_type_gimbal = live[HB_GIMBAL];
		t.heartbeat_type_adsb = live[HB_ADSB];
		t.heartbeat_type_camera = live[HB_CAMERA];
		t.heartbeat_type_parachute = live[HB_PARACHUTE];
		t.heartbeat_type_open_drone_id = live[HB_OPEN_DRONE_ID];
		t.heartbeat_component_telemetry_radio = live[HB_TELEMETRY_RADIO];
		t.heartbeat_component_log = live[HB_LOG];
		t.heartbeat_component_osd = live[HB_OSD];
		t.heartbeat_component_obstacle_avoidance = live[HB_OBSTACLE_AVOIDANCE];
		t.heartbeat_component_vio = live[HB_VIO];
		t.heartbeat_component_pairing_manager = live[HB_PAIRING_MANAGER];
		t.heartbeat_component_udp_bridge = live[HB_UDP_BRIDGE];
		t.heartbeat_component_uart_bridge = live[HB_UART_BRIDGE];
		// These three hold the last reported state and are not reset when the heartbeat lapses;
		// whether the component is still there is told by its own heartbeat flag.
		t.avoidance_system_healthy = _avoidance_healthy;
		t.open_drone_id_system_healthy = _open_drone_id_healthy;
		t.parachute_system_healthy = _parachute_healthy;
	});
	_last_heartbeat_check = now;
	_mavlink->request_telemetry_status_publication();
}

// ---- link-level messages ----

void MavlinkReceiver::handle_message_ping(const mavlink_message_t *msg)
{
	mavlink_ping_t ping;
	mavlink_msg_ping_decode(msg, &ping);

	// Both targets 0 mark a request. The sender's ids become the targets of the answer, which is
	// how it knows the answer is meant for it.
	if (ping.target_system == 0 && ping.target_component == 0) {
		mavlink_msg_ping_send(_mavlink->get_channel(), ping.time_usec, ping.seq, msg->sysid, msg->compid);
		return;
	}

	if (ping.target_system != Mavlink::get_system_id() || ping.target_component != Mavlink::get_component_id()) {
		return;
	}

	// The answer to our own PING stream: the round trip.
	const hrt_abstime now = hrt_absolute_time();
	// The time in the answer is the one this side put into its request, so both ends of the
	// difference come from the same clock. 25000 us gives 25 ms.
	const float rtt_ms = (float)(now - ping.time_usec) * 0.001f;
	uint32_t dropped = 0;
	_mavlink->update_ping_statistics([&](Mavlink::ping_statistics_s & s) {
		s.last_ping_time = now;

		// The first answer only sets the starting point: with sequence 7 the last one is taken as
		// 6, so the earlier six are not counted as lost.
		if (s.last_ping_seq == 0 && ping.seq > 0) {
			s.last_ping_seq = ping.seq - 1;
		}

		if (s.last_ping_seq < ping.seq) {
			// The gap without its two ends: from 5 to 8 the sequences 6 and 7 are missing, so 2
			// are added.
			s.dropped_packets += ping.seq - s.last_ping_seq - 1;
		}

		s.last_ping_seq = ping.seq;
		s.last_rtt = rtt_ms;
		// A running mean in which the newest value weighs one half: a mean of 10 ms and a new 20
		// ms give 15.
		s.mean_rtt = (rtt_ms + s.mean_rtt) / 2.0f;
		s.max_rtt = rtt_ms > s.max_rtt ? rtt_ms : s.max_rtt;
		// A minimum of 0 means that there is none yet, so the first value is taken as it is.
		s.min_rtt = s.min_rtt > 0.0f ? (rtt_ms < s.min_rtt ? rtt_ms : s.min_rtt) : rtt_ms;
		// Carried out of the callback so that the published ping uses the count belonging to this
		// same update.
		dropped = s.dropped_packets;
	});

	ping_s p{};
	p.timestamp = now;
	p.ping_time = ping.time_usec;
	p.ping_sequence = ping.seq;
	p.dropped_packets = dropped;
	p.rtt_ms = rtt_ms;
	p.system_id = msg->sysid;
	p.component_id = msg->compid;
	_ping_pub.publish(p);
}

// Rewrites the older mode message as the equivalent command and publishes it, so that one handler
// serves both. The sender's ids go along as the source.
void MavlinkReceiver::handle_message_set_mode(const mavlink_message_t *msg)
{
	mavlink_set_mode_t m;
	mavlink_msg_set_mode_decode(msg, &m);

	vehicle_command_s c{};
	c.timestamp = hrt_absolute_time();
	c.param1 = (float)m.base_mode;
	// The two upper bytes of custom_mode become separate parameters: 0x03040000 gives param2 = 4
	// and param3 = 3. The lower 16 bits are not passed on.
	c.param2 = (float)((m.custom_mode >> 16) & 0xff);
	c.param3 = (float)((m.custom_mode >> 24) & 0xff);
	c.command = vehicle_command_s::VEHICLE_CMD_DO_SET_MODE;
	c.target_system = m.target_system;
	c.target_component = 0;
	c.source_system = msg->sysid;
	c.source_component = msg->compid;
	c.confirmation = 1;
	c.from_external = true;
	_cmd_pub.publish(c);
}

void MavlinkReceiver::handle_message_set_gps_global_origin(const mavlink_message_t *msg)
{
	mavlink_set_gps_global_origin_t origin;
	mavlink_msg_set_gps_global_origin_decode(msg, &origin);

	if (origin.target_system == Mavlink::get_system_id()) {
		vehicle_command_s c{};
		c.timestamp = hrt_absolute_time();
		c.command = vehicle_command_s::VEHICLE_CMD_SET_GPS_GLOBAL_ORIGIN;
		// The wire has degrees times 1e7 and millimetres: 473977420 becomes 47.397742 degrees and
		// 488000 becomes 488 m. The coordinates are computed as double, since a float would lose
		// metres.
		c.param5 = (double)origin.latitude * 1e-7;
		c.param6 = (double)origin.longitude * 1e-7;
		c.param7 = (float)origin.altitude * 0.001f;
		c.target_system = origin.target_system;
		c.source_system = msg->sysid;
		c.source_component = msg->compid;
		c.from_external = true;
		_cmd_pub.publish(c);
	}

	handle_request_message_command(MAVLINK_MSG_ID_GPS_GLOBAL_ORIGIN);
}

// The report goes two ways: published for other modules, and handed to this link itself.
void MavlinkReceiver::handle_message_radio_status(const mavlink_message_t *msg)
{
	mavlink_radio_status_t r;
	mavlink_msg_radio_status_decode(msg, &r);

	radio_status_s s{};
	s.timestamp = hrt_absolute_time();
	s.rssi = r.rssi;
	s.remote_rssi = r.remrssi;
	s.txbuf = r.txbuf;
	s.noise = r.noise;
	s.remote_noise = r.remnoise;
	s.rxerrors = r.rxerrors;
	s.fix = r.fixed;
	_radio_status_pub.publish(s);
	_mavlink->update_radio_status(s);
}

void MavlinkReceiver::handle_message_command_ack(const mavlink_message_t *msg)
{
	mavlink_command_ack_t ack;
	mavlink_msg_command_ack_decode(msg, &ack);

	// Passes on another component's answer. from_external tells it apart from the answers that
	// acknowledge() publishes, where the flag stays false.
	vehicle_command_ack_s a{};
	a.timestamp = hrt_absolute_time();
	a.command = ack.command;
	a.result = ack.result;
	a.result_param1 = ack.progress;
	a.result_param2 = ack.result_param2;
	a.target_system = ack.target_system;
	a.target_component = ack.target_component;
	a.from_external = true;
	_command_ack_pub.publish(a);

	if (ack.result == MAV_RESULT_FAILED && msg->compid == CAMERA_COMPONENT) {
		TAV_WARN("Got unsuccessful result %u from camera", (unsigned)ack.result);
	}
}

// ---- relays ----

void MavlinkReceiver::handle_message_gimbal_manager_set_attitude(const mavlink_message_t *msg)
{
	mavlink_gimbal_manager_set_attitude_t in;
	mavlink_msg_gimbal_manager_set_attitude_decode(msg, &in);
	gimbal_manager_set_attitude_s out{};
	out.timestamp = hrt_absolute_time();
	out.origin_sysid = msg->sysid;
	out.origin_compid = msg->compid;
	out.target_system = in.target_system;
	out.target_component = in.target_component;
	out.flags = in.flags;
	out.gimbal_device_id = in.gimbal_device_id;
	memcpy(out.q, in.q, sizeof(out.q));
	out.angular_velocity_x = in.angular_velocity_x;
	out.angular_velocity_y = in.angular_velocity_y;
	out.angular_velocity_z = in.angular_velocity_z;
	_gimbal_manager_set_attitude_pub.publish(out);
}

void MavlinkReceiver::handle_message_gimbal_manager_set_manual_control(const mavlink_message_t *msg)
{
	mavlink_gimbal_manager_set_manual_control_t in;
	mavlink_msg_gimbal_manager_set_manual_control_decode(msg, &in);
	gimbal_manager_set_manual_control_s out{};
	out.timestamp = hrt_absolute_time();
	out.origin_sysid = msg->sysid;
	out.origin_compid = msg->compid;
	out.target_system = in.target_system;
	out.target_component = in.target_component;
	out.flags = in.flags;
	out.gimbal_device_id = in.gimbal_device_id;
	out.pitch = in.pitch;
	out.yaw = in.yaw;
	out.pitch_rate = in.pitch_rate;
	out.yaw_rate = in.yaw_rate;
	_gimbal_manager_set_manual_control_pub.publish(out);
}

void MavlinkReceiver::handle_message_gimbal_device_information(const mavlink_message_t *msg)
{
	mavlink_gimbal_device_information_t in;
	mavlink_msg_gimbal_device_information_decode(msg, &in);
	gimbal_device_information_s out{};
	out.timestamp = hrt_absolute_time();
	static_assert(sizeof(out.vendor_name) == sizeof(in.vendor_name), "name lengths");
	memcpy(out.vendor_name, in.vendor_name, sizeof(out.vendor_name));
	// The names are copied as whole fields; one that fills its field loses its last character to
	// the terminator set below.
	memcpy(out.model_name, in.model_name, sizeof(out.model_name));
	memcpy(out.custom_name, in.custom_name, sizeof(out.custom_name));
	// A full-length name on the wire has no terminator.
	out.vendor_name[sizeof(out.vendor_name) - 1] = '\0';
	out.model_name[sizeof(out.model_name) - 1] = '\0';
	out.custom_name[sizeof(out.custom_name) - 1] = '\0';
	out.firmware_version = in.firmware_version;
	out.hardware_version = in.hardware_version;
	out.uid = in.uid;
	out.cap_flags = in.cap_flags;
	out.custom_cap_flags = in.custom_cap_flags;
	out.roll_min = in.roll_min;
	out.roll_max = in.roll_max;
	out.pitch_min = in.pitch_min;
	out.pitch_max = in.pitch_max;
	out.yaw_min = in.yaw_min;
	out.yaw_max = in.yaw_max;
	// The device is identified by the component id it sends under, which is not a field of the
	// message body.
	out.gimbal_device_compid = msg->compid;
	_gimbal_device_information_pub.publish(out);
}

void MavlinkReceiver::handle_message_gimbal_device_attitude_status(const mavlink_message_t *msg)
{
	mavlink_gimbal_device_attitude_status_t in;
	mavlink_msg_gimbal_device_attitude_status_decode(msg, &in);
	gimbal_device_attitude_status_s out{};
	out.timestamp = hrt_absolute_time();
	out.target_system = in.target_system;
	out.target_component = in.target_component;
	out.device_flags = in.flags;
	memcpy(out.q, in.q, sizeof(out.q));
	out.angular_velocity_x = in.angular_velocity_x;
	out.angular_velocity_y = in.angular_velocity_y;
	out.angular_velocity_z = in.angular_velocity_z;
	out.failure_flags = in.failure_flags;
	// Marks the attitude as coming from a device on a link, so that readers can tell it from one
	// produced on board.
	out.received_from_mavlink = true;
	_gimbal_device_attitude_status_pub.publish(out);
}

void MavlinkReceiver::handle_message_tunnel(const mavlink_message_t *msg)
{
	mavlink_tunnel_t in;
	mavlink_msg_tunnel_decode(msg, &in);
	mavlink_tunnel_s out{};
	out.timestamp = hrt_absolute_time();
	out.payload_type = in.payload_type;
	out.target_system = in.target_system;
	out.target_component = in.target_component;
	// A length beyond the payload's 128 bytes would send readers past it.
	out.payload_length = in.payload_length < sizeof(out.payload) ? in.payload_length : (uint8_t)sizeof(out.payload);
	// The whole array is copied whatever the length says; bytes from payload_length on carry no
	// meaning. A claimed length of 200 is published as 128.
	memcpy(out.payload, in.payload, sizeof(out.payload));
	_mavlink_tunnel_pub.publish(out);
}

void MavlinkReceiver::handle_message_logging_ack(const mavlink_message_t *msg)
{
	mavlink_logging_ack_t ack;
	mavlink_msg_logging_ack_decode(msg, &ack);
	// The sequence goes to the link, which runs the log stream that is being acknowledged.
	_mavlink->handle_ulog_ack(ack.sequence);
}

// ---- commands ----

void MavlinkReceiver::acknowledge(uint8_t sysid, uint8_t compid, uint16_t command, uint8_t result, uint8_t progress)
{
	vehicle_command_ack_s a{};
	a.timestamp = hrt_absolute_time();
	a.command = command;
	a.result = result;
	a.result_param1 = progress;
	a.target_system = sysid;
	a.target_component = compid;
	_command_ack_pub.publish(a);
}

// Both command messages are converted to the same internal command and meet in
// handle_converted_command(). They differ only in the conversion and in the field names for the
// error text.
void MavlinkReceiver::handle_message_command_long(const mavlink_message_t *msg)
{
	mavlink_command_long_t in;
	mavlink_msg_command_long_decode(msg, &in);
	vehicle_command_s cmd;
	const bool valid = vehicle_command_from_long(in, msg->sysid, msg->compid, hrt_absolute_time(), &cmd);
	handle_converted_command(msg, valid, in.command, "param5/param6", cmd);
}

void MavlinkReceiver::handle_message_command_int(const mavlink_message_t *msg)
{
	mavlink_command_int_t in;
	mavlink_msg_command_int_decode(msg, &in);
	vehicle_command_s cmd;
	const bool valid = vehicle_command_from_int(in, msg->sysid, msg->compid, hrt_absolute_time(), &cmd);
	handle_converted_command(msg, valid, in.command, "x/y", cmd);
}

void MavlinkReceiver::handle_converted_command(const mavlink_message_t *msg, bool valid, uint16_t command,
		const char *invalid_fields, const vehicle_command_s &cmd)
{
	// The command is used only after this test. The sender gets a denial, so it need not wait for
	// a timeout.
	if (!valid) {
		TAV_ERR("%s invalid of command %u", invalid_fields, (unsigned)command);
		acknowledge(msg->sysid, msg->compid, command, vehicle_command_ack_s::VEHICLE_CMD_RESULT_DENIED);
		return;
	}

	handle_command(msg, cmd);
}

// Decides who answers a command. It is answered here, or published for another module that
// answers, or left to forwarding; send_ack keeps the sender from getting two answers.
void MavlinkReceiver::handle_command(const mavlink_message_t *msg, const vehicle_command_s &cmd)
{
	const uint16_t command = (uint16_t)cmd.command;

	if (!command_target_ok(command, cmd.target_system, cmd.target_component, Mavlink::get_system_id(),
			       Mavlink::get_component_id())) {
		// Another link that saw the target carries it there through forwarding.
		if (!(_mavlink->get_forwarding_on()
		      && Mavlink::component_was_seen(cmd.target_system, cmd.target_component, _mavlink))) {
			// Reached when forwarding is off or no other link has seen the target, so nobody else
			// would answer.
			acknowledge(msg->sysid, msg->compid, command, vehicle_command_ack_s::VEHICLE_CMD_RESULT_FAILED);
		}

		return;
	}

	bool send_ack = true;
	uint8_t result = vehicle_command_ack_s::VEHICLE_CMD_RESULT_ACCEPTED;
	uint8_t progress = 0;

	// The commands that each ask for one message.
	struct MessageRequest {
		uint16_t command;
		uint16_t message_id;
	};
	static constexpr MessageRequest MESSAGE_REQUESTS[] = {
		{MAV_CMD_REQUEST_AUTOPILOT_CAPABILITIES, MAVLINK_MSG_ID_AUTOPILOT_VERSION},
		{MAV_CMD_REQUEST_PROTOCOL_VERSION, MAVLINK_MSG_ID_PROTOCOL_VERSION},
		{MAV_CMD_GET_HOME_POSITION, MAVLINK_MSG_ID_HOME_POSITION},
		{MAV_CMD_REQUEST_FLIGHT_INFORMATION, MAVLINK_MSG_ID_FLIGHT_INFORMATION},
		{MAV_CMD_REQUEST_STORAGE_INFORMATION, MAVLINK_MSG_ID_STORAGE_INFORMATION},
	};

	// These older commands each stand for one fixed message, so they are served like
	// MAV_CMD_REQUEST_MESSAGE with the id from the table.
	for (const MessageRequest &r : MESSAGE_REQUESTS) {
		if (r.command == command) {
			acknowledge(msg->sysid, msg->compid, command, handle_request_message_command(r.message_id));
			return;
		}
	}

	switch (command) {
	case MAV_CMD_REQUEST_MESSAGE:
		// The id arrives as a float, so it is rounded instead of cut off: 147.9999 still means
		// 147.
		result = handle_request_message_command((uint16_t)lroundf(cmd.param1), cmd.param2, cmd.param3, cmd.param4,
							(float)cmd.param5, (float)cmd.param6, cmd.param7);
		break;

	case MAV_CMD_SET_MESSAGE_INTERVAL:
		result = set_message_interval((int)lroundf(cmd.param1), cmd.param2, (int)cmd.param3) == 0
			 ? vehicle_command_ack_s::VEHICLE_CMD_RESULT_ACCEPTED : vehicle_command_ack_s::VEHICLE_CMD_RESULT_FAILED;
		break;

	case MAV_CMD_GET_MESSAGE_INTERVAL:
		// The answer is a message of its own; the acknowledgement is sent besides it, as accepted.
		get_message_interval((int)lroundf(cmd.param1));
		break;

	case MAV_CMD_INJECT_FAILURE:
		if (_mavlink->param_sys_failure_en() != 0) {
			_cmd_pub.publish(cmd);
			send_ack = false;   // the failure injection answers

		} else {
			result = vehicle_command_ack_s::VEHICLE_CMD_RESULT_DENIED;
		}

		break;

	case MAV_CMD_DO_AUTOTUNE_ENABLE:
		result = handle_autotune_enable();
		// Read after the call above, which sets it anew each time.
		progress = _autotune_progress;
		break;

	default:
		// Commands under our own ids are dropped without an answer, so that the vehicle does not
		// react to its own traffic coming back.
		if (msg->sysid == Mavlink::get_system_id() && msg->compid == Mavlink::get_component_id()) {
			TAV_WARN("ignoring CMD with same SYS/COMP (%u/%u) ID", (unsigned)msg->sysid, (unsigned)msg->compid);
			return;
		}

		if (command == MAV_CMD_LOGGING_START) {
			if (_mavlink->get_data_rate() < 5000) {
				_mavlink->send_statustext_critical("Not enough bandwidth to enable log streaming");
				result = vehicle_command_ack_s::VEHICLE_CMD_RESULT_DENIED;
				// Leaves the switch with send_ack still true, so the denial is sent and the
				// command is not published.
				break;
			}

			// Comes before the publication, so the link is asked to take the stream before the
			// logger hears of the command.
			_mavlink->try_start_ulog_streaming(msg->sysid, msg->compid);
		}

		// Its handler (the commander, the logger, ...) answers.
		_cmd_pub.publish(cmd);
		send_ack = false;
		break;
	}

	if (send_ack) {
		acknowledge(msg->sysid, msg->compid, command, result, progress);
	}
}

// Finds the stream of the message and lets it send once. The first round may find none and create
// it; the second then looks again. Denied when the id has no stream, when creating it did not
// help, or when the stream refuses.
uint8_t MavlinkReceiver::handle_request_message_command(uint16_t message_id, float param2, float param3,
		float param4, float param5, float param6, float param7)
{
	for (int attempt = 0; attempt < 2; attempt++) {
		{
			// Held while the list is walked and the stream used. The block ends before the stream
			// is configured below, so that call does not run with the mutex already held.
			LockGuard lg{_mavlink->streams_mutex()};

			for (MavlinkStream *stream : _mavlink->streams()) {
				if (stream->get_id() == message_id) {
					return stream->request_message(param2, param3, param4, param5, param6, param7)
					       ? vehicle_command_ack_s::VEHICLE_CMD_RESULT_ACCEPTED
					       : vehicle_command_ack_s::VEHICLE_CMD_RESULT_DENIED;
				}
			}
		}

		const char *name = get_stream_name(message_id);

		if (attempt > 0 || name == nullptr) {
			break;
		}

		// Created unscheduled, so that it is sent only on request.
		_mavlink->configure_stream_threadsafe(name, 0.0f);
	}

	return vehicle_command_ack_s::VEHICLE_CMD_RESULT_DENIED;
}

// Sets the rate of one stream from an interval in microseconds and returns 0, or -1 for an id that
// is out of range, has no stream, or is the heartbeat, whose rate others rely on to see that the
// link is alive.
int MavlinkReceiver::set_message_interval(int msg_id, float interval_us, int data_rate)
{
	if (msg_id == MAVLINK_MSG_ID_HEARTBEAT || msg_id < 0 || msg_id > UINT16_MAX) {
		return -1;
	}

	if (data_rate > 0) {
		_mavlink->set_data_rate(data_rate);
	}

	float rate = -2.0f;   // back to the mode's default

	// The narrow band around 0 stands for exactly 0 in a float. So -1 switches the stream off, 0
	// restores the default, and 20000 us gives 50 Hz.
	if (interval_us < -0.00001f) {
		rate = 0.0f;

	} else if (interval_us > 0.00001f) {
		rate = 1000000.0f / interval_us;
	}

	const char *name = get_stream_name((uint16_t)msg_id);

	if (name == nullptr) {
		return -1;
	}

	_mavlink->configure_stream_threadsafe(name, rate);
	return 0;
}

// Answers with the interval of the stream. Without a stream for the id the interval stays 0, which
// in the protocol means that the message is not available.
void MavlinkReceiver::get_message_interval(int msg_id)
{
	int32_t interval = 0;

	{
		LockGuard lg{_mavlink->streams_mutex()};

		for (MavlinkStream *stream : _mavlink->streams()) {
			if (stream->get_id() == msg_id) {
				interval = stream->get_interval();
				break;
			}
		}
	}

	mavlink_msg_message_interval_send(_mavlink->get_channel(), (uint16_t)msg_id, interval);
}

// Serves both as the start and as the progress query: a sender repeats the command and gets the
// current state. Only the idle state starts anything, so repeats during a run do not start it
// again.
uint8_t MavlinkReceiver::handle_autotune_enable()
{
	autotune_attitude_control_status_s at{};
	_autotune_status_sub.copy(&at);
	_autotune_progress = 0;

	if (at.state == autotune_attitude_control_status_s::STATE_IDLE) {
		vehicle_status_s status{};
		_vehicle_status_sub.copy(&status);
		const char *param_name = nullptr;

		if (status.vehicle_type == vehicle_status_s::VEHICLE_TYPE_ROTARY_WING) {
			param_name = "MC_AT_START";

		} else if (status.vehicle_type == vehicle_status_s::VEHICLE_TYPE_FIXED_WING) {
			param_name = "FW_AT_START";
		}

		// Other vehicle types leave the name null and end as unsupported, as does a vehicle in
		// transition between its flight modes.
		const param_t p = param_name != nullptr ? param_find(param_name) : PARAM_INVALID;

		if (status.in_transition_mode || p == PARAM_INVALID) {
			return vehicle_command_ack_s::VEHICLE_CMD_RESULT_UNSUPPORTED;
		}

		const int32_t one = 1;
		// The tuning is started through this parameter; no command is published for it.
		param_set(p, &one);
	}

	struct Step {
		uint8_t result;
		uint8_t progress;
	};
	static constexpr Step STEPS[] = {
		{5, 0}, {5, 0}, {5, 20}, {5, 20}, {5, 40}, {5, 40}, {5, 60}, {5, 60}, {5, 80}, {5, 85}, {5, 90}, {0, 100},
		{4, 0}, {5, 95},
	};

	// The state was copied before the start, so a run just requested answers with the idle state's
	// entry. State 6 gives result 5 and progress 60, state 11 gives 0 and 100. A state past the
	// table is reported as in progress, with progress 0.
	if (at.state < sizeof(STEPS) / sizeof(STEPS[0])) {
		_autotune_progress = STEPS[at.state].progress;
		return STEPS[at.state].result;
	}

	return vehicle_command_ack_s::VEHICLE_CMD_RESULT_IN_PROGRESS;
}
