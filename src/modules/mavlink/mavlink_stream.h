// One outgoing message of a link: the base of every stream, with its schedule.
#pragma once

#include <containers/List.hpp>
#include <drivers/drv_hrt.h>

#include <stdint.h>

class Mavlink;

// What a stream needs to know of its link to schedule itself.
struct StreamPacing {
	float rate_mult{1.0f};            // the link's stream rate multiplier
	unsigned main_loop_delay_us{1000}; // the sleep of the link's send loop
};

class MavlinkStream : public ListNode<MavlinkStream *>
{
public:
	// The creation time counts as the last send, so a new stream first sends about one
	// interval later.
	explicit MavlinkStream(Mavlink *mavlink);
	virtual ~MavlinkStream() = default;
	MavlinkStream(const MavlinkStream &) = delete;
	MavlinkStream &operator=(const MavlinkStream &) = delete;

	virtual const char *get_name() const = 0;
	virtual uint16_t get_id() = 0;
	// True for streams that keep their rate whatever the link's bandwidth.
	virtual bool const_rate() { return false; }
	// Bytes a message of this stream needs on the wire now; 0 when there is nothing to send.
	virtual unsigned get_size() = 0;
	// An answer to a request for this message: sends one now.
	virtual bool request_message(float param2 = 0.0f, float param3 = 0.0f, float param4 = 0.0f,
				     float param5 = 0.0f, float param6 = 0.0f, float param7 = 0.0f);
	virtual unsigned get_size_avg() { return get_size(); }

	// Send period in µs: -1 at every pass of the send loop, 0 only on request.
	void set_interval(int interval_us) { _interval = interval_us; }
	int get_interval() const { return _interval; }

	// Sends when the schedule says so, with the link's current pacing; 0 when sent (or
	// nothing is scheduled), -1 otherwise.
	int update(hrt_abstime now, const StreamPacing &pacing);

	bool first_message_sent() const { return _first_message_sent; }

protected:
	// Builds and sends one message from the latest data; true when one went out.
	virtual bool send() = 0;
	// Called before every scheduling decision.
	virtual void update_data() {}

	Mavlink *const _mavlink;

private:
	int _interval{1000000};
	hrt_abstime _last_sent{0};
	bool _first_message_sent{false};
};

// The base of a stream class T that names itself with static NAME and ID: the factory and
// the two name queries. T makes MavlinkStreamOf<T> a friend to keep its constructor private.
template<class T>
class MavlinkStreamOf : public MavlinkStream
{
public:
	static MavlinkStream *new_instance(Mavlink *mavlink) { return new T(mavlink); }
	const char *get_name() const override { return T::NAME; }
	uint16_t get_id() override { return T::ID; }

protected:
	explicit MavlinkStreamOf(Mavlink *mavlink) : MavlinkStream(mavlink) {}
};

// Interval in µs of a rate in Hz: -1 for a negative rate (unlimited), 0 for a rate of
// 0.000001 Hz or less (only on request).
int stream_interval_of_rate(float rate_hz);
