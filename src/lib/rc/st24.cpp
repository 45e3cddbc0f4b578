// ST24 packet decoding.

#include "st24.h"
#include "common_rc.h"

namespace
{
constexpr uint8_t STX = 0x55;
constexpr uint8_t TYPE_CHANNELS_12 = 0;
constexpr uint8_t TYPE_CHANNELS_24 = 1;
constexpr uint8_t TYPE_TX_GPS = 2;

// The length byte of a channel packet: type, time stamp (2), RSSI, lost
// count, 3 bytes per two channels, CRC.
constexpr uint8_t channel_packet_length(unsigned channels)
{
	return (uint8_t)(1 + 2 + 1 + 1 + channels / 2 * 3 + 1);
}

enum class State : uint8_t { Unsynced, GotStx1, GotStx2, GotLength, GotType };

State st24_state = State::Unsynced;
unsigned rx_len = 0;   // bytes of the packet in rc_decode_buf: length, type, data, CRC

int resync(int result)
{
	st24_state = State::Unsynced;
	return result;
}

int finish(uint8_t *rssi, uint8_t *lost_count, uint16_t *channel_count, uint16_t *channels, uint16_t max_chan_count)
{
	const uint8_t *p = rc_decode_buf;   // [0] length, [1] type, [2..] data
	const unsigned length = p[0];

	if (st24_common_crc8(p, length) != p[length]) {
		return resync(ST24_CHECKSUM_ERROR);
	}

	st24_state = State::Unsynced;
	const uint8_t type = p[1];

	if (type == TYPE_TX_GPS) {
		return ST24_GPS_PACKET;
	}

	const unsigned chans = (type == TYPE_CHANNELS_12) ? 12 : 24;
	const uint8_t *data = p + 2;   // time stamp (2), RSSI, lost count, channels
	*rssi = (uint8_t)((float)data[2] * 0.39215687f);
	*lost_count = data[3];
	const unsigned count = chans < max_chan_count ? chans : max_chan_count;
	const uint8_t *c = data + 4;

	for (unsigned i = 0; i < count; i++) {
		const uint8_t *t = c + (i / 2) * 3;
		const unsigned raw = (i % 2 == 0) ? ((unsigned)t[0] << 4 | t[1] >> 4) : ((unsigned)(t[1] & 0x0F) << 8 | t[2]);
		channels[i] = (uint16_t)((unsigned)((float)raw * 0.33333334f + 0.5f) + 832);
	}

	*channel_count = (uint16_t)count;
	return ST24_PACKET_COMPLETE;
}
} // namespace

uint8_t st24_common_crc8(const uint8_t *data, unsigned len)
{
	uint8_t crc = 0;

	for (unsigned i = 0; i < len; i++) {
		crc ^= data[i];

		for (int b = 0; b < 8; b++) {
			crc = (crc & 0x80) ? (uint8_t)((crc << 1) ^ 0x07) : (uint8_t)(crc << 1);
		}
	}

	return crc;
}

int st24_decode(uint8_t byte, uint8_t *rssi, uint8_t *lost_count, uint16_t *channel_count, uint16_t *channels,
		uint16_t max_chan_count)
{
	switch (st24_state) {
	case State::Unsynced:
		if (byte != STX) {
			return ST24_NOT_SYNCHRONISED;
		}

		st24_state = State::GotStx1;
		return ST24_IN_PROGRESS;

	case State::GotStx1:
		if (byte != STX) {
			return resync(ST24_NOT_SYNCHRONISED);
		}

		st24_state = State::GotStx2;
		return ST24_IN_PROGRESS;

	case State::GotStx2:
		// At least the type and the CRC follow the length.
		if (byte > ST24_MAX_LENGTH || byte < 2) {
			return resync(ST24_NOT_SYNCHRONISED);
		}

		rc_decode_buf[0] = byte;
		rx_len = 1;
		st24_state = State::GotLength;
		return ST24_IN_PROGRESS;

	case State::GotLength: {
			// A packet whose length does not fit its type is dropped here,
			// so that its channels are never read beyond what was received.
			const uint8_t length = rc_decode_buf[0];

			if ((byte == TYPE_CHANNELS_12 && length != channel_packet_length(12))
			    || (byte == TYPE_CHANNELS_24 && length != channel_packet_length(24))) {
				return resync(ST24_UNKNOWN_PACKET);
			}

			if (byte != TYPE_CHANNELS_12 && byte != TYPE_CHANNELS_24 && byte != TYPE_TX_GPS) {
				return resync(ST24_UNKNOWN_PACKET);
			}

			rc_decode_buf[rx_len++] = byte;
			st24_state = State::GotType;
			return ST24_IN_PROGRESS;
		}

	case State::GotType:
		rc_decode_buf[rx_len++] = byte;

		// Length byte, then `length` bytes: type, data, CRC.
		if (rx_len < 1u + rc_decode_buf[0]) {
			return ST24_IN_PROGRESS;
		}

		return finish(rssi, lost_count, channel_count, channels, max_chan_count);
	}

	return resync(ST24_NOT_SYNCHRONISED);
}
