// The forwarding ring of a link: received messages of other links waiting to be sent
// on this one. Each record is a message's header and payload (len + 12 bytes), kept
// whole: a record that does not fit is dropped, and taking one advances by its own size.
// Not locked: the link guards it with its ring mutex.
#pragma once

#include "mavlink_bridge.h"

#include <stdint.h>

class MavlinkMessageRing
{
public:
	static constexpr int SIZE = 583;

	// Appends the message's record; false (nothing stored) when it does not fit whole.
	bool push(const mavlink_message_t &msg);
	// Takes the oldest record into msg (the payload past its length zeroed); false when empty.
	bool pop(mavlink_message_t *msg);
	bool empty() const { return _read == _write; }
	int free_space() const;

private:
	void copy_out(int from, uint8_t *dst, int n) const;

	int _write{0};
	int _read{0};
	uint8_t _data[SIZE] {};
};
