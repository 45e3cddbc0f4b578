// Live flight-log streaming to a ground station: the logger's ulog_stream chunks go out
// as LOGGING_DATA, or as LOGGING_DATA_ACKED when the chunk needs an acknowledgement,
// which comes back as LOGGING_ACK and is handed to the logger as ulog_stream_ack. The
// send rate is held to a share of the link's bandwidth.
//
// One streamer per process. The send task of the link that streams drives it
// (handle_update); receive threads hand acknowledgements over (deliver_ack). The
// process-wide lock serialises creation, deletion and the acknowledgement hand-over.
#pragma once

#include "mavlink_bridge.h"

#include <drivers/drv_hrt.h>
#include <perf/perf_counter.h>
#include <uORB/Publication.hpp>
#include <uORB/Subscription.hpp>
#include <uORB/topics/ulog_stream.h>
#include <uORB/topics/ulog_stream_ack.h>

#include <semaphore.h>
#include <stdint.h>

class MavlinkULog
{
public:
	// What handle_update returns when a chunk was never acknowledged (the board's -ETIMEDOUT).
	static constexpr int ACK_TIMED_OUT = -116;
	// Bytes of one LOGGING_DATA_ACKED frame, the unit of the rate limit.
	static constexpr unsigned FRAME_BYTES = MAVLINK_MSG_ID_LOGGING_DATA_ACKED_LEN + MAVLINK_NUM_NON_PAYLOAD_BYTES;
	static constexpr hrt_abstime RATE_CHECK_INTERVAL_US = 100000;
	static constexpr hrt_abstime START_ACK_TIMEOUT_US = 300000;

	// Sets up the process-wide lock; once, before the first link starts.
	static void initialize();

	// The new streamer, or null when one exists already or memory is short.
	static MavlinkULog *try_start(int datarate, float max_rate_factor, uint8_t target_system,
				      uint8_t target_component);

	// Hands a LOGGING_ACK over, when `to` is still the running streamer.
	static void deliver_ack(const MavlinkULog *to, uint16_t sequence);

	// The current and the highest share of the bandwidth of `of`, when it still runs.
	static bool rates(const MavlinkULog *of, float *current, float *maximum);

	// Deletes this streamer.
	void stop();

	// The logger accepted the start: streaming may begin.
	void start_ack_received();
	bool waiting_for_start_ack() const { return _waiting_for_initial_ack; }

	// Sends what the logger published, within the rate limit: 0, or a negative value
	// when streaming must stop (-1: the logger never answered the start).
	int handle_update(mavlink_channel_t channel);

	// Share of the link's bandwidth taken in the last 100 ms (up to the maximum).
	float current_rate_factor() const { return _current_rate_factor; }
	float maximum_rate_factor() const { return _max_rate_factor; }

private:
	MavlinkULog(int datarate, float max_rate_factor, uint8_t target_system, uint8_t target_component);
	~MavlinkULog();
	MavlinkULog(const MavlinkULog &) = delete;
	MavlinkULog &operator=(const MavlinkULog &) = delete;

	static void lock();
	static void unlock();

	// Called with the lock held.
	void handle_ack(uint16_t sequence);
	bool ack_arrived();
	void send_pending(mavlink_channel_t channel);
	// LOGGING_DATA or LOGGING_DATA_ACKED from a chunk, addressed to the requester.
	template<typename Message>
	void fill_from_chunk(Message &msg, const ulog_stream_s &chunk, uint8_t length) const;

	uORB::Subscription _ulog_stream_sub{ORB_ID(ulog_stream)};
	uORB::Publication<ulog_stream_ack_s> _ulog_stream_ack_pub{ORB_ID(ulog_stream_ack)};

	// Under the lock: the chunk that waits for its acknowledgement.
	uint16_t _wait_for_ack_sequence{0};
	bool _ack_received{false};
	bool _awaiting_ack{false};

	// The send task's own.
	mavlink_logging_data_acked_t _pending{};   // the chunk being acknowledged, for re-sending
	uint8_t _sent_tries{0};
	hrt_abstime _last_sent_time{0};           // 0: nothing waits for an acknowledgement
	bool _waiting_for_initial_ack{true};
	const uint8_t _target_system;
	const uint8_t _target_component;
	const float _max_rate_factor;
	const unsigned _max_num_messages;         // per 100 ms
	float _current_rate_factor;
	unsigned _current_num_msgs{0};
	hrt_abstime _next_rate_check;
	perf_counter_t _msg_missed_ulog_stream_perf;

	static MavlinkULog *_instance;
	static sem_t _lock;
	static bool _init;
};
