// Live flight-log streaming. See mavlink_ulog.h.

#include "mavlink_ulog.h"

#include "mavlink_main.h"

#include <tav_platform_common/log.h>

#include <errno.h>
#include <math.h>
#include <new>
#include <string.h>

// At most one stream exists across all links, and _instance points to it. The static _lock guards
// this pointer as well as the acknowledgement fields and rate factor that other threads reach
// through deliver_ack() and rates(). Both compare the caller's pointer with _instance before using
// the object, so a pointer to a stream already stopped is not dereferenced.
MavlinkULog *MavlinkULog::_instance{nullptr};
sem_t MavlinkULog::_lock;
bool MavlinkULog::_init{false};

// Has to run before anything takes the lock; the check of _init is itself unlocked, so the first
// call must not race with another.
void MavlinkULog::initialize()
{
	if (_init) {
		return;
	}

	sem_init(&_lock, 0, 1);
	_init = true;
}

void MavlinkULog::lock()
{
	while (sem_wait(&_lock) != 0) {
		// interrupted: wait again
	}
}

void MavlinkULog::unlock()
{
	sem_post(&_lock);
}

// Returns null both when a stream is already running and when the allocation fails; only the
// second is logged. A stream obtained here is ended with stop(), which deletes it.
MavlinkULog *MavlinkULog::try_start(int datarate, float max_rate_factor, uint8_t target_system,
				    uint8_t target_component)
{
	MavlinkULog *created = nullptr;
	lock();

	if (_instance == nullptr) {
		created = new (std::nothrow) MavlinkULog(datarate, max_rate_factor, target_system, target_component);

		if (created == nullptr) {
			TAV_ERR("alloc failed");
		}

		_instance = created;
	}

	unlock();
	return created;
}

void MavlinkULog::stop()
{
	lock();

	if (_instance == this) {
		_instance = nullptr;
	}

	// Deleting under the lock lets a deliver_ack() or rates() call in progress finish first. The
	// semaphore is static, so unlocking still works once the object is gone.
	delete this;
	unlock();
}

void MavlinkULog::deliver_ack(const MavlinkULog *to, uint16_t sequence)
{
	if (to == nullptr) {
		return;
	}

	lock();

	if (_instance == to) {
		_instance->handle_ack(sequence);
	}

	unlock();
}

bool MavlinkULog::rates(const MavlinkULog *of, float *current, float *maximum)
{
	bool running = false;
	lock();

	if (of != nullptr && _instance == of) {
		*current = _instance->_current_rate_factor;
		*maximum = _instance->_max_rate_factor;
		running = true;
	}

	unlock();
	return running;
}

MavlinkULog::MavlinkULog(int datarate, float max_rate_factor, uint8_t target_system, uint8_t target_component) :
	_target_system(target_system),
	_target_component(target_component),
	_max_rate_factor(max_rate_factor),
	_max_num_messages([datarate, max_rate_factor] {
		// Message budget for one rate check interval: a tenth of the data rate, scaled by the
		// factor. A rate of 10000 with factor 0.5 gives 500 bytes' worth of frames, rounded up.
		// The minimum of 1 keeps the division in handle_update() away from zero.
		const float per_interval = ceilf(max_rate_factor * 0.1f * (float)datarate / (float)FRAME_BYTES);
		return per_interval > 1.0f ? (unsigned)per_interval : 1u;
	}()),
	_current_rate_factor(max_rate_factor),
	_msg_missed_ulog_stream_perf(perf_alloc(PC_COUNT, "mavlink: ulog_stream messages missed"))
{
	// Chunks of an earlier stream are not this one's.
	ulog_stream_s old;

	while (_ulog_stream_sub.update(&old)) {}

	const hrt_abstime now = hrt_absolute_time();
	// Until the logger's first acknowledgement this holds the start of the wait, not a send time.
	_last_sent_time = now;
	_next_rate_check = now + RATE_CHECK_INTERVAL_US;
}

MavlinkULog::~MavlinkULog()
{
	perf_free(_msg_missed_ulog_stream_perf);
}

void MavlinkULog::start_ack_received()
{
	if (_waiting_for_initial_ack) {
		// Zero means nothing is outstanding, so the next handle_update() goes straight to sending.
		_last_sent_time = 0;
		_waiting_for_initial_ack = false;
		TAV_DEBUG("got logger ack");
	}
}

void MavlinkULog::handle_ack(uint16_t sequence)
{
	// Runs with the lock held by deliver_ack(). Clearing _awaiting_ack makes a repeated
	// acknowledgement fall through, so the logger is told once per chunk.
	if (_awaiting_ack && sequence == _wait_for_ack_sequence) {
		_ack_received = true;
		_awaiting_ack = false;
		ulog_stream_ack_s ack{};
		ack.timestamp = hrt_absolute_time();
		ack.msg_sequence = sequence;
		_ulog_stream_ack_pub.publish(ack);
	}
}

bool MavlinkULog::ack_arrived()
{
	lock();
	const bool arrived = _ack_received;
	unlock();
	return arrived;
}

template<typename Message>
void MavlinkULog::fill_from_chunk(Message &msg, const ulog_stream_s &chunk, uint8_t length) const
{
	static_assert(sizeof(msg.data) == sizeof(chunk.data), "a chunk fills a message");
	msg.sequence = chunk.msg_sequence;
	msg.length = length;
	msg.first_message_offset = chunk.first_message_offset;
	msg.target_system = _target_system;
	msg.target_component = _target_component;
	memcpy(msg.data, chunk.data, sizeof(msg.data));
}

void MavlinkULog::send_pending(mavlink_channel_t channel)
{
	mavlink_msg_logging_data_acked_send_struct(channel, &_pending);
}

// Returns 0 while the stream goes on, -1 if the initial acknowledgement never came, and
// ACK_TIMED_OUT when a chunk stayed unacknowledged through all its tries.
int MavlinkULog::handle_update(mavlink_channel_t channel)
{
	const hrt_abstime now = hrt_absolute_time();

	if (_waiting_for_initial_ack) {
		if (now - _last_sent_time > START_ACK_TIMEOUT_US) {
			TAV_WARN("no ack from logger (is it running?)");
			return -1;
		}

		return 0;
	}

	if (_last_sent_time != 0) {
		if (ack_arrived()) {
			_last_sent_time = 0;

		} else if (now - _last_sent_time < (hrt_abstime)ulog_stream_ack_s::ACK_TIMEOUT * 1000) {
			return 0;

		} else {
			// The first transmission already counts as try 1. With a limit of 3, a chunk is sent
			// three times and the next timeout gives up.
			if (++_sent_tries > ulog_stream_ack_s::ACK_MAX_TRIES) {
				return ACK_TIMED_OUT;
			}

			send_pending(channel);
			_last_sent_time = now;
			return 0;
		}
	}

	// A chunk waits in the topic's queue while the port has no room for its frame.
	Mavlink *link = Mavlink::instance_of_channel(channel);

	while (_current_num_msgs < _max_num_messages && _ulog_stream_sub.updated()
	       && (link == nullptr || link->get_free_tx_buf() >= FRAME_BYTES)) {
		const uint32_t before = _ulog_stream_sub.get_last_generation();
		ulog_stream_s chunk;

		if (!_ulog_stream_sub.update(&chunk)) {
			break;
		}

		// The generation grows by one per published chunk, so a bigger step means chunks were
		// overwritten unread. A jump from 7 to 10 lost two but counts as one event.
		if (_ulog_stream_sub.get_last_generation() != before + 1) {
			perf_count(_msg_missed_ulog_stream_perf);
		}

		if (chunk.timestamp == 0) {
			continue;
		}

		const uint8_t length = chunk.length <= sizeof(chunk.data) ? chunk.length : (uint8_t)sizeof(chunk.data);
		++_current_num_msgs;

		if (chunk.flags & ulog_stream_s::FLAGS_NEED_ACK) {
			fill_from_chunk(_pending, chunk, length);
			_sent_tries = 1;
			_last_sent_time = now;
			// Armed before sending: an acknowledgement arriving while _awaiting_ack is still false
			// would be ignored. The lock is released first so that sending does not hold up other
			// threads.
			lock();
			_wait_for_ack_sequence = chunk.msg_sequence;
			_ack_received = false;
			_awaiting_ack = true;
			unlock();
			send_pending(channel);
			// Nothing else goes out before this chunk is acknowledged.
			break;
		}

		mavlink_logging_data_t data{};
		fill_from_chunk(data, chunk, length);
		mavlink_msg_logging_data_send_struct(channel, &data);
	}

	if (now > _next_rate_check) {
		// The share of the budget used, scaled to the maximum: 5 of 20 messages at a maximum of
		// 0.8 gives 0.2.
		const float factor = _current_num_msgs < _max_num_messages
				     ? (float)_current_num_msgs * _max_rate_factor / (float)_max_num_messages
				     : _max_rate_factor;
		lock();   // the status output reads it
		_current_rate_factor = factor;
		unlock();
		_current_num_msgs = 0;
		_next_rate_check = now + RATE_CHECK_INTERVAL_US;
	}

	return 0;
}
