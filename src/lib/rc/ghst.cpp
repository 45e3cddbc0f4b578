// GHST frame decoding.

#include "ghst.h"
#include "common_rc.h"
#include "crsf.h"

#include <string.h>

namespace
{
constexpr uint8_t GHST_RC_LENGTH = 12;   // type, 10 payload bytes, CRC

// Types 0x14 to 0x1F pass too, but have no case in decode_rc_frame, so they update only the four
// primary channels.
bool is_rc_type(uint8_t type)
{
	return type >= (uint8_t)ghst_frame_type_t::rc_channels_5_8 && type <= (uint8_t)ghst_frame_type_t::rc_last;
}

bool starts_rc_frame(uint8_t length, uint8_t type)
{
	return length == GHST_RC_LENGTH && is_rc_type(type);
}

RcFrameStream ghst_stream{GHST_FRAME_SIZE_MAX, 2, 16, starts_rc_frame, false, 0};
// Kept between calls because one RC frame carries only some of the channels. 65535 marks a channel
// not received since ghst_config.
uint16_t prev_rc_vals[GHST_CHANNELS] = {
	65535, 65535, 65535, 65535, 65535, 65535, 65535, 65535,
	65535, 65535, 65535, 65535, 65535, 65535, 65535, 65535,
};
int8_t ghst_rssi = -1;

// Decodes the RC frame in the buffer into prev_rc_vals.
void decode_rc_frame()
{
	const uint8_t type = rc_decode_buf[2];
	const uint8_t *p = rc_decode_buf + 3;

	// Four primary channels of 12 bits, least significant bit first.
	for (unsigned n = 0; n < 4; n++) {
		// Odd channels start in the middle of a byte: n = 1 gives bit 12, so p[1] and p[2] are
		// joined and shifted by 4. The shift is 0 or 4, so two bytes always hold all 12 bits.
		const unsigned bit = 12 * n;
		const unsigned window = p[bit / 8] | (unsigned)p[bit / 8 + 1] << 8;
		const unsigned raw12 = (window >> (bit % 8)) & 0x0FFF;
		// Dropping the lowest bit gives the 11-bit scale crsf_channel_value expects.
		prev_rc_vals[n] = crsf_channel_value(raw12 >> 1);
	}

	const uint8_t *aux = rc_decode_buf + 9;
	unsigned first_aux = 0;

	switch ((ghst_frame_type_t)type) {
	case ghst_frame_type_t::rc_channels_5_8: first_aux = 4; break;

	case ghst_frame_type_t::rc_channels_9_12: first_aux = 8; break;

	case ghst_frame_type_t::rc_channels_13_16: first_aux = 12; break;

	// first_aux stays 0 here, so the auxiliary channels keep their last values.
	case ghst_frame_type_t::rc_channels_rssi: {
			const int dbm = (int8_t)rc_decode_buf[10];
			ghst_rssi = (int8_t)rc_dbm_to_percent[dbm < 0 ? -dbm : dbm];
			break;
		}

	default:
		break;
	}

	if (first_aux != 0) {
		for (unsigned i = 0; i < 4; i++) {
			// Times 8 lifts 8 bits to the same 11-bit scale: 128 becomes 1024, as does a primary
			// value of 2048.
			prev_rc_vals[first_aux + i] = crsf_channel_value((unsigned)aux[i] * 8);
		}
	}
}
} // namespace

int ghst_config(int fd)
{
	// The decoder state is reset before the port is configured, so it is reset even when that
	// fails.
	for (uint16_t &v : prev_rc_vals) {
		v = 65535;
	}

	ghst_rssi = -1;
	rc_frame_stream_reset(ghst_stream);
	return rc_serial_config(fd, 420000, false);
}

bool ghst_parse(uint64_t now, const uint8_t *frame, unsigned len, uint16_t *values, int8_t *rssi,
		uint16_t *num_values, uint16_t max_channels)
{
	(void)now;
	const unsigned chans = max_channels < GHST_CHANNELS ? max_channels : GHST_CHANNELS;
	// Done before decoding, so the caller gets the remembered values even when the result is
	// false.
	memcpy(values, prev_rc_vals, chans * sizeof(values[0]));
	bool decoded = false;

	while (len > 0) {
		if (!rc_frame_stream_take(ghst_stream, frame, len)) {
			continue;   // nothing fitted: start over with the rest of the input
		}

		while (rc_frame_stream_frame(ghst_stream)) {
			const uint8_t length = rc_decode_buf[1];

			// With length 12 the type is at [2], the payload at [3] to [12] and the CRC at [13],
			// computed over the 11 bytes from the type on.
			if (is_rc_type(rc_decode_buf[2]) && length == GHST_RC_LENGTH
			    && rc_decode_buf[length + 1] == crc8_dvb_s2_buf(rc_decode_buf + 2, length - 1)) {
				decode_rc_frame();
				decoded = true;
			}

			rc_frame_stream_pop(ghst_stream);
		}
	}

	if (decoded) {
		// Copied again, as the frames just decoded have changed the remembered values.
		memcpy(values, prev_rc_vals, chans * sizeof(values[0]));
		*rssi = ghst_rssi;
		*num_values = (uint16_t)chans;
	}

	return decoded;
}

void ghst_write_uint8_t(uint8_t *buf, int &offset, uint8_t value)
{
	buf[offset++] = value;
}

void ghst_write_uint16_t(uint8_t *buf, int &offset, uint16_t value)
{
	// Low byte first, so 0x1234 is stored as 34 12, the reverse of the CRSF writers.
	buf[offset++] = (uint8_t)value;
	buf[offset++] = (uint8_t)(value >> 8);
}

void ghst_write_int32_t(uint8_t *buf, int &offset, int32_t value)
{
	// The caller must provide four free bytes at offset; nothing is checked here.
	buf[offset++] = (uint8_t)value;
	buf[offset++] = (uint8_t)((uint32_t)value >> 8);
	buf[offset++] = (uint8_t)((uint32_t)value >> 16);
	buf[offset++] = (uint8_t)((uint32_t)value >> 24);
}
