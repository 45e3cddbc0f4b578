// The receive side of one link: the receive thread with the frame parser, the dispatch
// of every good message by its id, commands turned into vehicle_command records, the
// receive statistics per remote component and the tracking of remote heartbeats.
#pragma once

#include "mavlink_bridge.h"
#include "mavlink_component_states.h"
#include "mavlink_log_handler.h"
#include "mavlink_mission.h"
#include "mavlink_parameters.h"

#include <drivers/drv_hrt.h>
#include <uORB/Publication.hpp>
#include <uORB/PublicationMulti.hpp>
#include <uORB/Subscription.hpp>
#include <uORB/topics/autotune_attitude_control_status.h>
#include <uORB/topics/camera_status.h>
#include <uORB/topics/gimbal_device_attitude_status.h>
#include <uORB/topics/gimbal_device_information.h>
#include <uORB/topics/gimbal_manager_set_attitude.h>
#include <uORB/topics/gimbal_manager_set_manual_control.h>
#include <uORB/topics/mavlink_tunnel.h>
#include <uORB/topics/ping.h>
#include <uORB/topics/radio_status.h>
#include <uORB/topics/vehicle_command.h>
#include <uORB/topics/vehicle_command_ack.h>
#include <uORB/topics/vehicle_status.h>

#include <pthread.h>

class Mavlink;

// The receive thread does the work and the public methods are its edges: start() and stop() bound
// its life, and component_was_seen() is open to the threads of other links, hence the mutex around
// the component states.
class MavlinkReceiver
{
public:
	explicit MavlinkReceiver(Mavlink *parent);
	~MavlinkReceiver();
	// A copy would share the thread handle and duplicate a pthread mutex, and POSIX leaves using a
	// copied mutex undefined.
	MavlinkReceiver(const MavlinkReceiver &) = delete;
	MavlinkReceiver &operator=(const MavlinkReceiver &) = delete;

	// Starts and joins the receive thread; the link's stop request ends it.
	int start();
	// Joining blocks until the receive thread has returned, so the link's stop request must be
	// raised for this to finish. It can't be called from the receive thread, which would then wait
	// for itself.
	void stop();

	// Handles one good message as the receive thread does (dispatch, forwarding, statistics).
	void handle_received(const mavlink_message_t *msg);

	// Not const: the mutex guarding the component states is an ordinary member, and a const method
	// could not lock it.
	bool component_was_seen(uint8_t system_id, uint8_t component_id);
	void acknowledge(uint8_t sysid, uint8_t compid, uint16_t command, uint8_t result, uint8_t progress = 0);

	// Heartbeat flags into telemetry_status: at most every 1.25 s unless forced.
	void check_heartbeats(hrt_abstime now, bool force = false);

private:
	// Static because pthread_create takes a plain function pointer, and a static member has no
	// this; the object has to arrive through arg.
	static void *thread_entry(void *arg);
	void run();
	void handle_message(const mavlink_message_t *msg);
	void handle_message_heartbeat(const mavlink_message_t *msg);
	void handle_message_ping(const mavlink_message_t *msg);
	void handle_message_set_mode(const mavlink_message_t *msg);
	void handle_message_set_gps_global_origin(const mavlink_message_t *msg);
	void handle_message_command_long(const mavlink_message_t *msg);
	void handle_message_command_int(const mavlink_message_t *msg);
	void handle_message_command_ack(const mavlink_message_t *msg);
	void handle_message_radio_status(const mavlink_message_t *msg);
	void handle_message_gimbal_manager_set_attitude(const mavlink_message_t *msg);
	void handle_message_gimbal_manager_set_manual_control(const mavlink_message_t *msg);
	void handle_message_gimbal_device_information(const mavlink_message_t *msg);
	void handle_message_gimbal_device_attitude_status(const mavlink_message_t *msg);
	void handle_message_tunnel(const mavlink_message_t *msg);
	void handle_message_logging_ack(const mavlink_message_t *msg);
	// A refused conversion (invalid_fields: the fields that made it invalid) is answered DENIED.
	void handle_converted_command(const mavlink_message_t *msg, bool valid, uint16_t command,
				      const char *invalid_fields, const vehicle_command_s &cmd);
	// COMMAND_LONG and COMMAND_INT both end up as a vehicle_command_s, so one handler serves the
	// two. msg comes along because it holds the sender's system and component id, which an
	// acknowledgement needs.
	void handle_command(const mavlink_message_t *msg, const vehicle_command_s &cmd);
	// param2 to param7 have the order and zero defaults of MavlinkStream::request_message().
	uint8_t handle_request_message_command(uint16_t message_id, float param2 = 0.0f, float param3 = 0.0f,
					       float param4 = 0.0f, float param5 = 0.0f, float param6 = 0.0f,
					       float param7 = 0.0f);
	// A float holds whole microseconds exactly only up to 16777216, about 16.8 s; longer intervals
	// may be rounded.
	int set_message_interval(int msg_id, float interval_us, int data_rate = -1);
	void get_message_interval(int msg_id);
	uint8_t handle_autotune_enable();   // sets _autotune_progress
	void update_rx_stats(const mavlink_message_t *msg);
	void update_parser_counters(const mavlink_status_t &status);

	Mavlink *const _mavlink;
	pthread_t _thread{};
	// pthread_t has no portable "no thread" value, so a separate flag has to tell whether there is
	// one to join.
	bool _thread_started{false};

	// The component states are written by this thread and read by other links' threads.
	pthread_mutex_t _component_states_mutex;
	MavlinkComponentStates _component_states;
	bool _warned_component_states_full_once{false};
	// Earlier readings of the parser's running counters, as wide as the fields of
	// mavlink_status_t. A difference cut to the same width survives a wrap: 250 followed by 4
	// gives 10 in 8 bits.
	uint8_t _last_buffer_overrun{0};
	uint8_t _last_parse_error{0};
	uint16_t _last_packet_rx_drop_count{0};

	// The log handler and the two managers are held by value and declared after _mavlink, so that
	// pointer is already set when they are constructed.
	MavlinkLogHandler _log_handler;

	hrt_abstime _last_heartbeat_check{0};
	hrt_abstime _last_protocol_send{0};   // the protocol senders' last turn

	MavlinkMissionManager _mission_manager;
	MavlinkParametersManager _parameters_manager;
	// Indices into _heartbeat_stamps. The values count up from 0, so HB_COUNT must stay last: with
	// HB_UART_BRIDGE at 15 it is 16 and sizes the array.
	enum Heartbeat : uint8_t {
		HB_ANTENNA_TRACKER, HB_GCS, HB_ONBOARD_CONTROLLER, HB_GIMBAL, HB_ADSB, HB_CAMERA, HB_PARACHUTE,
		HB_OPEN_DRONE_ID, HB_TELEMETRY_RADIO, HB_LOG, HB_OSD, HB_OBSTACLE_AVOIDANCE, HB_VIO,
		HB_PAIRING_MANAGER, HB_UDP_BRIDGE, HB_UART_BRIDGE, HB_COUNT
	};
	// A stamp of 0 means no heartbeat of that kind has been noted yet.
	hrt_abstime _heartbeat_stamps[HB_COUNT] {};
	bool _avoidance_healthy{false};
	bool _open_drone_id_healthy{false};
	bool _parachute_healthy{false};
	// handle_autotune_enable() returns just the result code, so the progress that acknowledge()
	// also accepts travels through this field.
	uint8_t _autotune_progress{0};

	// Commands and their acknowledgements are queued: with room for one, a second publication
	// would overwrite the first before a subscriber had read it.
	uORB::Publication<vehicle_command_s, vehicle_command_s::ORB_QUEUE_LENGTH> _cmd_pub{ORB_ID(vehicle_command)};
	uORB::Publication<vehicle_command_ack_s, vehicle_command_ack_s::ORB_QUEUE_LENGTH> _command_ack_pub{ORB_ID(vehicle_command_ack)};
	uORB::Publication<camera_status_s> _camera_status_pub{ORB_ID(camera_status)};
	uORB::Publication<gimbal_manager_set_attitude_s> _gimbal_manager_set_attitude_pub{ORB_ID(gimbal_manager_set_attitude)};
	uORB::Publication<gimbal_manager_set_manual_control_s> _gimbal_manager_set_manual_control_pub{ORB_ID(gimbal_manager_set_manual_control)};
	uORB::Publication<gimbal_device_information_s> _gimbal_device_information_pub{ORB_ID(gimbal_device_information)};
	uORB::Publication<gimbal_device_attitude_status_s> _gimbal_device_attitude_status_pub{ORB_ID(gimbal_device_attitude_status)};
	uORB::Publication<mavlink_tunnel_s> _mavlink_tunnel_pub{ORB_ID(mavlink_tunnel)};
	// Multi-instance topics: each receiver can publish to its own instance, so several links don't
	// overwrite each other's ping and radio status.
	uORB::PublicationMulti<ping_s> _ping_pub{ORB_ID(ping)};
	uORB::PublicationMulti<radio_status_s> _radio_status_pub{ORB_ID(radio_status)};
	uORB::Subscription _autotune_status_sub{ORB_ID(autotune_attitude_control_status)};
	uORB::Subscription _vehicle_status_sub{ORB_ID(vehicle_status)};
};
