// One MAVLink link on a serial port or the USB port: its send task (streams, command
// acknowledgements, forwarding, statistics), its port and send path, bandwidth control
// and the links' shared registry.
#pragma once

#include "mavlink_bridge.h"
#include "mavlink_message_ring.h"
#include "mavlink_modes.h"
#include "mavlink_stream.h"

#include <containers/List.hpp>
#include <drivers/drv_hrt.h>
#include <perf/perf_counter.h>
#include <tav_platform_common/atomic.h>
#include <uORB/Publication.hpp>
#include <uORB/PublicationMulti.hpp>
#include <uORB/Subscription.hpp>
#include <uORB/SubscriptionInterval.hpp>
#include <uORB/topics/parameter_update.h>
#include <uORB/topics/radio_status.h>
#include <uORB/topics/telemetry_status.h>
#include <uORB/topics/vehicle_command.h>
#include <uORB/topics/vehicle_command_ack.h>
#include <uORB/topics/vehicle_status.h>

#include <pthread.h>
#include <stdint.h>
#include <string.h>

class MavlinkReceiver;
class MavlinkULog;

class Mavlink
{
public:
	static constexpr int MAX_INSTANCES = 4;
	static constexpr unsigned FRAME_BUFFER_SIZE = 280;

	enum FLOW_CONTROL_MODE : uint8_t { FLOW_CONTROL_OFF = 0, FLOW_CONTROL_AUTO, FLOW_CONTROL_ON };

	struct ping_statistics_s {
		uint64_t last_ping_time;
		uint32_t last_ping_seq;
		uint32_t dropped_packets;
		float last_rtt;
		float mean_rtt;
		float max_rtt;
		float min_rtt;
	};

	Mavlink();
	~Mavlink();
	Mavlink(const Mavlink &) = delete;
	Mavlink &operator=(const Mavlink &) = delete;

	// ---- the shell command's verbs ----
	static void print_usage();
	static int start(int argc, char *argv[]);
	static int stop_command(int argc, char *argv[]);
	static int stop_all();
	static int stream_command(int argc, char *argv[]);
	static int get_status_all_instances(bool show_streams);
	static void set_boot_complete() { _boot_complete.store(true); }
	static bool boot_complete() { return _boot_complete.load(); }
	// Sets boot complete when the first link started more than 20 s ago; true when it did.
	static bool boot_complete_fallback(hrt_abstime now);

	// ---- the registry ----
	// The running link on a device, or null (under the module mutex).
	static Mavlink *get_instance_for_device(const char *device);
	// The link of a channel, or null. For the send hooks: no lock taken.
	static Mavlink *instance_of_channel(unsigned channel);
	static int instance_count();
	// True when a link other than `self` has seen the component.
	static bool component_was_seen(uint8_t system_id, uint8_t component_id, const Mavlink *self);
	// Passes a received message to the other links that forward it.
	static void forward_message(const mavlink_message_t *msg, const Mavlink *self);

	// ---- send path (the library's hooks call these; one frame at a time) ----
	void send_start(int length);
	void send_bytes(const uint8_t *buf, unsigned length);
	void send_finish();
	// Frames and sends a packed message as version 2 whatever the channel's setting.
	void send_message_v2(mavlink_message_t *msg, uint8_t min_length, uint8_t length, uint8_t crc_extra);
	// Free bytes in the port's transmit buffer (with the flow-control fallback).
	unsigned get_free_tx_buf();

	// ---- streams ----
	int configure_stream(const char *stream_name, float rate);
	// From another task: hands the change to the send task and waits until it is applied.
	// A rate of -2 means back to this mode's default.
	void configure_stream_threadsafe(const char *stream_name, float rate);
	int configure_streams_to_default(const char *configure_single_stream = nullptr);
	// The streams, for looking one up and asking it for a message; hold it only briefly.
	pthread_mutex_t &streams_mutex() { return _streams_mutex; }
	List<MavlinkStream *> &streams() { return _streams; }
	unsigned stream_count();

	// ---- receiver's calls ----
	void update_radio_status(const radio_status_s &status);
	// The radio reports its buffer nearly full.
	bool radio_status_critical();
	void set_proto_version(unsigned version);
	// The forwarding hook, last for every received message.
	void handle_message(const mavlink_message_t *msg);
	void set_has_received_messages() { _received_messages.store(true); }
	void count_rx_bytes(unsigned n) { _bytes_rx.fetch_add(n); }
	// The PING round-trip statistics, written by the receive thread, shown by the status.
	template<typename F>
	void update_ping_statistics(F &&change)
	{
		pthread_mutex_lock(&_tstatus_mutex);
		change(_ping_stats);
		pthread_mutex_unlock(&_tstatus_mutex);
	}
	// The shared statistics record, written in place by the receive thread under its lock.
	template<typename F>
	void update_telemetry_status(F &&change)
	{
		pthread_mutex_lock(&_tstatus_mutex);
		change(_tstatus);
		pthread_mutex_unlock(&_tstatus_mutex);
	}
	bool gcs_heartbeat_valid();
	void request_telemetry_status_publication() { _tstatus_updated.store(true); }

	void send_autopilot_capabilities();
	void send_protocol_version();
	void send_statustext_info(const char *text);
	void send_statustext_critical(const char *text);
	void acknowledge_via_topic(const vehicle_command_ack_s &ack) { _vehicle_command_ack_pub.publish(ack); }
	void set_hil_enabled(bool hil_enabled);
	// Live log streaming to the sender of LOGGING_START, unless a link streams already.
	void try_start_ulog_streaming(uint8_t target_system, uint8_t target_component);
	// A LOGGING_ACK from this link's peer.
	void handle_ulog_ack(uint16_t sequence);
	void request_stop() { _task_should_exit.store(true); }

	// ---- read accessors ----
	MavlinkReceiver &receiver() { return *_receiver; }
	mavlink_channel_t get_channel() const { return (mavlink_channel_t)_instance_id; }
	int get_instance_id() const { return _instance_id; }
	const char *get_device_name() const { return _device_name; }
	int get_uart_fd() const { return _uart_fd; }
	MAVLINK_MODE get_mode() const { return _mode; }
	float get_rate_mult() const
	{
		const uint32_t bits = _rate_mult_bits.load();
		float f;
		memcpy(&f, &bits, sizeof(f));
		return f;
	}
	unsigned get_main_loop_delay() const { return _main_loop_delay; }
	int get_data_rate() const { return _datarate.load(); }
	void set_data_rate(int rate);
	int get_protocol_version() const { return _protocol_version.load(); }
	bool get_forwarding_on() const { return _forwarding_on; }
	bool get_hil_enabled() const { return _hil_enabled; }
	bool is_usb_uart() const { return _is_usb_uart; }
	bool should_exit() const { return _task_should_exit.load(); }
	bool running() const { return _task_running.load(); }
	int32_t mav_type() const { return _param_mav_type.load(); }
	int32_t param_mav_use_hil_gps() const { return _param_mav_usehilgps.load(); }
	int32_t param_sys_failure_en() const { return _param_sys_failure_en.load(); }
	int32_t param_hb_forw_en() const { return _param_mav_hb_forw_en.load(); }
	static uint8_t get_system_id() { return mavlink_system.sysid; }
	static uint8_t get_component_id() { return mavlink_system.compid; }
	StreamPacing pacing() const { return {get_rate_mult(), _main_loop_delay}; }

private:
	static int task_entry(int argc, char *argv[]);
	int task_main(int argc, char *argv[]);
	bool parse_options(int argc, char *argv[]);
	bool register_instance();
	int open_uart(int baud, const char *device, FLOW_CONTROL_MODE flow_control);
	int setup_flow_control(FLOW_CONTROL_MODE mode);
	void close_uart();
	void send_loop_pass(hrt_abstime now);
	void check_requested_subscriptions();
	void update_rate_mult();
	void update_parameters();
	void configure_sik_radio();
	void handle_vehicle_commands_iridium();
	void send_command_acks();
	void update_ulog_streaming();
	void stop_ulog_streaming();
	void forward_from_ring();
	void pass_message(const mavlink_message_t *msg);
	void update_byte_statistics(hrt_abstime now);
	void publish_telemetry_status();
	void display_status();
	void display_status_streams();
	void begin_frame(int length);
	void end_frame();
	void delete_streams();
	unsigned free_tx_buf_with_fallback();
	void set_rate_mult(float mult)
	{
		uint32_t bits;
		memcpy(&bits, &mult, sizeof(bits));
		_rate_mult_bits.store(bits);
	}

	static tav::atomic<Mavlink *> _instances[MAX_INSTANCES];
	static pthread_mutex_t _module_mutex;
	static tav::atomic_bool _boot_complete;
	static tav::atomic<uint32_t> _first_start_time_ms;  // when the first link was made; 0: not yet

	char _device_name[32] {"/dev/ttyS1"};
	MavlinkReceiver *_receiver{nullptr};
	int _instance_id{-1};
	int _task_id{-1};
	tav::atomic_bool _task_should_exit{false};
	tav::atomic_bool _task_running{false};
	tav::atomic_bool _transmitting_enabled{true};
	bool _transmitting_enabled_commanded{false};
	bool _first_heartbeat_sent{false};
	orb_advert_t _mavlink_log_pub{nullptr};

	uORB::Publication<vehicle_command_ack_s, 4> _vehicle_command_ack_pub{ORB_ID(vehicle_command_ack)};
	uORB::PublicationMulti<telemetry_status_s> _telemetry_status_pub{ORB_ID(telemetry_status)};
	uORB::SubscriptionInterval _parameter_update_sub{ORB_ID(parameter_update), 1000000};
	uORB::Subscription _vehicle_command_sub{ORB_ID(vehicle_command)};
	uORB::Subscription _vehicle_command_ack_sub{ORB_ID(vehicle_command_ack)};
	uORB::Subscription _vehicle_status_sub{ORB_ID(vehicle_status)};

	bool _hil_enabled{false};
	bool _is_usb_uart{false};
	bool _wait_to_transmit{false};
	tav::atomic_bool _received_messages{false};
	unsigned _main_loop_delay{1000};

	pthread_mutex_t _streams_mutex;
	List<MavlinkStream *> _streams;

	MAVLINK_MODE _mode{MAVLINK_MODE_COUNT};
	bool _forwarding_on{false};
	bool _ftp_on{false};
	bool _use_software_mav_throttling{false};
	int _uart_fd{-1};
	int _baudrate{57600};
	tav::atomic<int32_t> _datarate{1000};
	tav::atomic<uint32_t> _rate_mult_bits{0x3f800000u};   // the float 1.0: read by the status output
	FLOW_CONTROL_MODE _flow_control_requested{FLOW_CONTROL_AUTO};

	bool _radio_status_available{false};
	bool _radio_status_critical{false};
	float _radio_status_mult{1.0f};

	// One stream change handed over from another task.
	pthread_mutex_t _subscribe_mutex;
	char _subscribe_to_stream[40] {};
	float _subscribe_to_stream_rate{0.0f};
	uint32_t _subscribe_requested{0};
	uint32_t _subscribe_applied{0};

	tav::atomic<uint8_t> _flow_control_mode{FLOW_CONTROL_OFF};
	hrt_abstime _last_write_success_time{0};
	hrt_abstime _last_write_try_time{0};
	hrt_abstime _mavlink_start_time{0};
	int32_t _protocol_version_switch{-1};
	tav::atomic<int32_t> _protocol_version{0};

	unsigned _bytes_tx{0};
	unsigned _bytes_txerr{0};
	tav::atomic<uint32_t> _bytes_rx{0};
	hrt_abstime _bytes_timestamp{0};

	uint8_t _buf[FRAME_BUFFER_SIZE] {};
	unsigned _buf_fill{0};
	bool _tx_buffer_low{false};
	char _interface_name[16] {};

	radio_status_s _rstatus{};
	pthread_mutex_t _tstatus_mutex;
	telemetry_status_s _tstatus{};
	tav::atomic_bool _tstatus_updated{false};
	tav::atomic_bool _tstatus_published{false};
	hrt_abstime _tstatus_last_publish{0};
	ping_statistics_s _ping_stats{};

	MavlinkMessageRing *_message_buffer{nullptr};
	pthread_mutex_t _message_buffer_mutex;
	pthread_mutex_t _send_mutex;
	pthread_mutex_t _radio_status_mutex;

	// Parameters, read by the send task and by the receive thread.
	tav::atomic<int32_t> _param_mav_type{0};
	tav::atomic<int32_t> _param_mav_usehilgps{0};
	tav::atomic<int32_t> _param_mav_hb_forw_en{1};
	tav::atomic<int32_t> _param_sys_failure_en{0};
	int32_t _param_mav_radio_tout{5};
	int32_t _param_sys_hitl{0};
	int32_t _param_sik_radio_id{0};

	// The live log stream of this link (set by the receive thread, run by the send task)
	// and the logger's answers to its start and stop seen in this pass.
	tav::atomic<MavlinkULog *> _mavlink_ulog{nullptr};
	bool _logging_start_acked{false};
	bool _logging_start_refused{false};
	bool _logging_stop_acked{false};

	perf_counter_t _loop_perf;
	perf_counter_t _loop_interval_perf;
	perf_counter_t _send_byte_error_perf;
};
