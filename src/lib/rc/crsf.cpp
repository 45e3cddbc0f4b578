// CRSF frame decoding, CRC and telemetry byte writers.

#include "crsf.h"
#include "common_rc.h"

#include <string.h>

namespace
{
constexpr uint8_t CRSF_RC_LENGTH = 24;         // type, 22 payload bytes, CRC
constexpr uint8_t CRSF_LENGTH_MIN = 2;
constexpr uint8_t CRSF_LENGTH_MAX = 28;
constexpr unsigned CRSF_KEEP_WHEN_FULL = 3;

enum class State : uint8_t { Unsynced, Synced };

State parser_state = State::Unsynced;
unsigned current_frame_position = 0;

// Drops the first n bytes of the buffer.
void consume(unsigned n)
{
	memmove(rc_decode_buf, rc_decode_buf + n, current_frame_position - n);
	current_frame_position -= n;
}

// Finds the start of an RC channel frame (its length and type mark it).
void synchronise()
{
	for (unsigned i = 1; i + 1 < current_frame_position; i++) {
		if (rc_decode_buf[i] == CRSF_RC_LENGTH
		    && rc_decode_buf[i + 1] == (uint8_t)crsf_frame_type_t::rc_channels_packed) {
			consume(i - 1);
			parser_state = State::Synced;
			return;
		}
	}

	if (current_frame_position == CRSF_FRAME_SIZE_MAX) {
		consume(current_frame_position - CRSF_KEEP_WHEN_FULL);
	}
}

void decode_channels(uint16_t *values, uint16_t *num_values, uint16_t max_channels)
{
	const uint8_t *payload = rc_decode_buf + 3;
	const unsigned chans = max_channels < CRSF_CHANNELS ? max_channels : CRSF_CHANNELS;

	for (unsigned n = 0; n < chans; n++) {
		const unsigned bit = 11 * n;
		const unsigned byte = bit / 8;
		// The last channel's window ends at the CRC byte, which the mask cuts off.
		const uint32_t window = payload[byte] | (uint32_t)payload[byte + 1] << 8 | (uint32_t)payload[byte + 2] << 16;
		values[n] = crsf_channel_value((window >> (bit % 8)) & 0x7FF);
	}

	*num_values = (uint16_t)chans;
}
} // namespace

uint16_t crsf_channel_value(unsigned raw)
{
	return (uint16_t)((float)raw * 0.6247712f + 880.53937f);
}

int crsf_config(int fd)
{
	// A new line setting starts a new stream.
	parser_state = State::Unsynced;
	current_frame_position = 0;
	return rc_serial_config(fd, 420000, false);
}

bool crsf_parse(uint64_t now, const uint8_t *frame, unsigned len, uint16_t *values, uint16_t *num_values,
		uint16_t max_channels)
{
	(void)now;
	bool decoded = false;

	while (len > 0) {
		unsigned n = CRSF_FRAME_SIZE_MAX - current_frame_position;

		if (n == 0) {
			current_frame_position = 0;
			parser_state = State::Unsynced;
			return false;
		}

		n = n < len ? n : len;
		memcpy(rc_decode_buf + current_frame_position, frame, n);
		current_frame_position += n;
		frame += n;
		len -= n;

		for (;;) {
			if (parser_state == State::Unsynced) {
				synchronise();

				if (parser_state == State::Unsynced) {
					break;
				}
			}

			if (current_frame_position < 3) {
				break;
			}

			const uint8_t length = rc_decode_buf[1];

			if (length < CRSF_LENGTH_MIN || length > CRSF_LENGTH_MAX) {
				parser_state = State::Unsynced;
				current_frame_position = 0;
				break;
			}

			if (current_frame_position < (unsigned)length + 2) {
				break;
			}

			if (rc_decode_buf[2] == (uint8_t)crsf_frame_type_t::rc_channels_packed && length == CRSF_RC_LENGTH
			    && rc_decode_buf[length + 1] == crc8_dvb_s2_buf(rc_decode_buf + 2, length - 1)) {
				decode_channels(values, num_values, max_channels);
				decoded = true;
			}

			consume((unsigned)length + 2);
		}
	}

	return decoded;
}

uint8_t crc8_dvb_s2(uint8_t crc, uint8_t a)
{
	crc ^= a;

	for (int i = 0; i < 8; i++) {
		crc = (crc & 0x80) ? (uint8_t)((crc << 1) ^ 0xD5) : (uint8_t)(crc << 1);
	}

	return crc;
}

uint8_t crc8_dvb_s2_buf(const uint8_t *buf, int len)
{
	uint8_t crc = 0;

	for (int i = 0; i < len; i++) {
		crc = crc8_dvb_s2(crc, buf[i]);
	}

	return crc;
}

void write_uint8_t(uint8_t *buf, int &offset, uint8_t value)
{
	buf[offset++] = value;
}

void write_uint16_t(uint8_t *buf, int &offset, uint16_t value)
{
	buf[offset++] = (uint8_t)(value >> 8);
	buf[offset++] = (uint8_t)value;
}

void write_uint24_t(uint8_t *buf, int &offset, int value)
{
	buf[offset++] = (uint8_t)(value >> 16);
	buf[offset++] = (uint8_t)(value >> 8);
	buf[offset++] = (uint8_t)value;
}

void write_int32_t(uint8_t *buf, int &offset, int32_t value)
{
	buf[offset++] = (uint8_t)((uint32_t)value >> 24);
	buf[offset++] = (uint8_t)((uint32_t)value >> 16);
	buf[offset++] = (uint8_t)((uint32_t)value >> 8);
	buf[offset++] = (uint8_t)value;
}
