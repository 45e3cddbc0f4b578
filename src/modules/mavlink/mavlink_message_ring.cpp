/*
 * Packs variable-length records back to back in a circular byte array, where pop finds each
 * boundary only from the length byte that push copied in.
 */
#include "mavlink_message_ring.h"

#include <string.h>

namespace
{
constexpr int LEN_OFFSET = 3;   // of the payload length within the record header
}

int MavlinkMessageRing::free_space() const
{
	// One byte stays unused so that equal indices mean only empty: an empty ring offers 582.
	// Adding SIZE keeps the dividend from going negative.
	return (_read - _write - 1 + SIZE) % SIZE;
}

bool MavlinkMessageRing::push(const mavlink_message_t &msg)
{
	const int n = MAVLINK_MESSAGE_HEADER_LEN + msg.len;

	if (n > free_space()) {
		return false;
	}

	const uint8_t *src = reinterpret_cast<const uint8_t *>(&msg);
	// With _write at 580 and n 20, 3 bytes go at the end and 17 at the start.
	const int first = n < SIZE - _write ? n : SIZE - _write;
	memcpy(_data + _write, src, (size_t)first);
	memcpy(_data, src + first, (size_t)(n - first));
	_write = (_write + n) % SIZE;
	return true;
}

void MavlinkMessageRing::copy_out(int from, uint8_t *dst, int n) const
{
	const int first = n < SIZE - from ? n : SIZE - from;
	memcpy(dst, _data + from, (size_t)first);
	memcpy(dst + first, _data, (size_t)(n - first));
}

bool MavlinkMessageRing::pop(mavlink_message_t *msg)
{
	if (empty()) {
		return false;
	}

	// The header itself may wrap: with _read at 581 the length is at index 1.
	const uint8_t len = _data[(_read + LEN_OFFSET) % SIZE];
	const int n = MAVLINK_MESSAGE_HEADER_LEN + len;
	memset(msg, 0, sizeof(*msg));
	copy_out(_read, reinterpret_cast<uint8_t *>(msg), n);
	_read = (_read + n) % SIZE;
	return true;
}
