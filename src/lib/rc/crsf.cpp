// CRSF frame decoding, CRC and telemetry byte writers.

#include "crsf.h"
#include "common_rc.h"


namespace
{
constexpr uint8_t CRSF_RC_LENGTH = 24;         // type, 22 payload bytes, CRC

// Only channel frames bring the stream into step; afterwards frames of other types are stepped
// over by their length.
bool starts_rc_frame(uint8_t length, uint8_t type)
{
	return length == CRSF_RC_LENGTH && type == (uint8_t)crsf_frame_type_t::rc_channels_packed;
}

RcFrameStream crsf_stream{CRSF_FRAME_SIZE_MAX, 2, 28, starts_rc_frame, false, 0};

void decode_channels(uint16_t *values, uint16_t *num_values, uint16_t max_channels)
{
	// Skips address, length and type.
	const uint8_t *payload = rc_decode_buf + 3;
	const unsigned chans = max_channels < CRSF_CHANNELS ? max_channels : CRSF_CHANNELS;

	for (unsigned n = 0; n < chans; n++) {
		// Channels are packed low bit first, 11 bits each. Channel 1 starts at bit 11, so it is
		// read from byte 1 on with a shift of 3.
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
	// The cast drops the fraction: 992 gives 1500.31, so 1500. The 11-bit range maps to 880..2159.
	return (uint16_t)((float)raw * 0.6247712f + 880.53937f);
}

int crsf_config(int fd)
{
	// A new line setting starts a new stream.
	rc_frame_stream_reset(crsf_stream);
	return rc_serial_config(fd, 420000, false);
}

bool crsf_parse(uint64_t now, const uint8_t *frame, unsigned len, uint16_t *values, uint16_t *num_values,
		uint16_t max_channels)
{
	(void)now;
	bool decoded = false;

	while (len > 0) {
		if (!rc_frame_stream_take(crsf_stream, frame, len)) {
			return false;
		}

		// One read may complete several frames; the values of the last good one remain.
		while (rc_frame_stream_frame(crsf_stream)) {
			const uint8_t length = rc_decode_buf[1];

			// The CRC covers type and payload: for length 24 that is 23 bytes from index 2,
			// compared with the byte at index 25.
			if (rc_decode_buf[2] == (uint8_t)crsf_frame_type_t::rc_channels_packed && length == CRSF_RC_LENGTH
			    && rc_decode_buf[length + 1] == crc8_dvb_s2_buf(rc_decode_buf + 2, length - 1)) {
				decode_channels(values, num_values, max_channels);
				decoded = true;
			}

			// A frame with a bad CRC or another type is removed as well, or the loop would never
			// end.
			rc_frame_stream_pop(crsf_stream);
		}
	}

	return decoded;
}

uint8_t crc8_dvb_s2(uint8_t crc, uint8_t a)
{
	crc ^= a;

	for (int i = 0; i < 8; i++) {
		// Highest bit first: from crc 0, the byte 0x01 reaches the top bit after seven shifts and
		// the eighth gives 0xD5.
		crc = (crc & 0x80) ? (uint8_t)((crc << 1) ^ 0xD5) : (uint8_t)(crc << 1);
	}

	return crc;
}

uint8_t crc8_dvb_s2_buf(const uint8_t *buf, int len)
{
	// Starts at 0, which is also the result for an empty buffer.
	uint8_t crc = 0;

	for (int i = 0; i < len; i++) {
		crc = crc8_dvb_s2(crc, buf[i]);
	}

	return crc;
}

void write_uint8_t(uint8_t *buf, int &offset, uint8_t value)
{
	// The writers move the offset on and check no bounds, so the caller must provide the room.
	buf[offset++] = value;
}

void write_uint16_t(uint8_t *buf, int &offset, uint16_t value)
{
	// High byte first: 0x1234 is written as 0x12, 0x34.
	buf[offset++] = (uint8_t)(value >> 8);
	buf[offset++] = (uint8_t)value;
}

void write_uint24_t(uint8_t *buf, int &offset, int value)
{
	// The top 8 bits of the value are dropped.
	buf[offset++] = (uint8_t)(value >> 16);
	buf[offset++] = (uint8_t)(value >> 8);
	buf[offset++] = (uint8_t)value;
}

void write_int32_t(uint8_t *buf, int &offset, int32_t value)
{
	// Shifting as unsigned keeps the sign bit out of it; -2 becomes FF FF FF FE.
	buf[offset++] = (uint8_t)((uint32_t)value >> 24);
	buf[offset++] = (uint8_t)((uint32_t)value >> 16);
	buf[offset++] = (uint8_t)((uint32_t)value >> 8);
	buf[offset++] = (uint8_t)value;
}
