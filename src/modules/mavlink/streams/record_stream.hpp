// The base of a stream whose message is made from each new record of one topic alone.
#pragma once

#include "mavlink_main.h"
#include "mavlink_stream.h"

#include <uORB/Subscription.hpp>

// T names itself as MavlinkStreamOf asks and gives: Record (the topic's record) and
// Message, static topic() (the ORB_ID), LEN (the message's largest payload), the library's
// send function SEND_MESSAGE and static Message content(const Record &).
template<class T, class Record, class Message>
class MavlinkRecordStream : public MavlinkStreamOf<T>
{
public:
	unsigned get_size() override { return _record_sub.advertised() ? T::LEN + MAVLINK_NUM_NON_PAYLOAD_BYTES : 0; }

protected:
	explicit MavlinkRecordStream(Mavlink *mavlink) : MavlinkStreamOf<T>(mavlink) {}

	bool send() override
	{
		Record record;

		if (!_record_sub.update(&record)) {
			return false;
		}

		const Message msg = T::content(record);
		T::SEND_MESSAGE(this->_mavlink->get_channel(), &msg);
		return true;
	}

	uORB::Subscription _record_sub{T::topic()};
};
