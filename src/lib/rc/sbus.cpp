// SBUS frame decoding.

#include "sbus.h"
#include "common_rc.h"

#include <tav_platform_common/serial.h>
#include <tav_platform_common/posix.h>

namespace
{
constexpr uint8_t SBUS_START = 0x0F;
constexpr unsigned SBUS_CHANNELS = 16;
constexpr uint8_t FLAG_CH17 = 1u << 0;
constexpr uint8_t FLAG_CH18 = 1u << 1;
constexpr uint8_t FLAG_FRAME_LOST = 1u << 2;
constexpr uint8_t FLAG_FAILSAFE = 1u << 3;

enum class DecodeState : uint8_t { Desync, Collecting };

DecodeState sbus_decode_state = DecodeState::Desync;
unsigned partial_frame_count = 0;
unsigned sbus_frame_drops = 0;

// 0x0F can also occur inside channel data, so the last byte is what tells a real frame from a
// false start.
bool end_byte_valid(uint8_t b)
{
	return b == 0x00 || b == 0x04 || b == 0x14 || b == 0x24 || b == 0x34;
}

// Decodes the frame in rc_decode_buf. False if it is not a frame.
bool decode_frame(uint16_t *values, uint16_t *num_values, bool *failsafe, bool *frame_drop, uint16_t max_channels)
{
	const uint8_t *f = rc_decode_buf;

	// Rejected before any output is written, so the caller's values from an earlier frame stay
	// intact.
	if (f[0] != SBUS_START || !end_byte_valid(f[SBUS_FRAME_SIZE - 1])) {
		sbus_frame_drops++;
		return false;
	}

	const unsigned chans = max_channels < SBUS_CHANNELS ? max_channels : SBUS_CHANNELS;

	for (unsigned n = 0; n < chans; n++) {
		const unsigned bit = 11 * n;
		const unsigned byte = 1 + bit / 8;
		// Eleven bits starting at up to bit 7 of a byte can touch three bytes. Channel 1 starts at
		// bit 11: byte 2, shift 3. Channel 15 starts at byte 21, so the window ends at f[23],
		// still inside the frame.
		const uint32_t window = f[byte] | (uint32_t)f[byte + 1] << 8 | (uint32_t)f[byte + 2] << 16;
		const uint32_t raw = (window >> (bit % 8)) & 0x7FF;
		// Raw 0 gives 874, 1000 gives 1499 and 2047 gives 2153.
		values[n] = (uint16_t)((uint32_t)((float)raw * 0.625f + 0.5f) + 874);
	}

	const uint8_t flags = f[SBUS_FRAME_SIZE - 2];

	// The digital channels come as a pair: a caller with room for 17 gets 16.
	if (max_channels >= 18) {
		values[16] = (flags & FLAG_CH17) ? 1998 : 998;
		values[17] = (flags & FLAG_CH18) ? 1998 : 998;
		*num_values = 18;

	} else {
		*num_values = (uint16_t)chans;
	}

	// Failsafe outranks frame lost and sets both outputs. The channels are still written and the
	// frame still counts as decoded, so the caller has to look at the flags before using the
	// values.
	if (flags & FLAG_FAILSAFE) {
		*failsafe = true;
		*frame_drop = true;

	} else if (flags & FLAG_FRAME_LOST) {
		*failsafe = false;
		*frame_drop = true;

	} else {
		*failsafe = false;
		*frame_drop = false;
	}

	return true;
}
} // namespace

int sbus_config(int fd, bool singlewire)
{
	// Reset comes first, so the decoder starts afresh even if the port cannot be configured.
	sbus_decode_state = DecodeState::Desync;
	partial_frame_count = 0;
	sbus_frame_drops = 0;

	if (rc_serial_config(fd, 100000, true) != 0) {
		return -1;
	}

	if (singlewire && tav_ioctl(fd, TIOCSSINGLEWIRE, SER_SINGLEWIRE_ENABLED) != 0) {
		return -1;
	}

	return 0;
}

bool sbus_parse(uint64_t now, const uint8_t *frame, unsigned len, uint16_t *values, uint16_t *num_values,
		bool *sbus_failsafe, bool *sbus_frame_drop, unsigned *frame_drops, uint16_t max_channels)
{
	// One good frame makes the whole call succeed. With several, the outputs hold the last good
	// one, and a bad frame after it does not undo the result.
	bool decoded = false;

	for (unsigned i = 0; i < len; i++) {
		const uint8_t byte = frame[i];

		// A full buffer left over means the stream is out of step.
		if (partial_frame_count >= SBUS_FRAME_SIZE) {
			sbus_decode_state = DecodeState::Desync;
			partial_frame_count = 0;
		}

		if (sbus_decode_state == DecodeState::Desync) {
			// Bytes outside a frame are skipped without counting as a drop.
			if (byte != SBUS_START) {
				continue;
			}

			sbus_decode_state = DecodeState::Collecting;
			partial_frame_count = 0;
		}

		// Position and state are static, so a frame may be spread over any number of calls.
		rc_decode_buf[partial_frame_count++] = byte;

		if (partial_frame_count == SBUS_FRAME_SIZE) {
			if (decode_frame(values, num_values, sbus_failsafe, sbus_frame_drop, max_channels)) {
				decoded = true;
			}

			// Good or not, the next frame starts at the next start byte.
			sbus_decode_state = DecodeState::Desync;
			partial_frame_count = 0;
		}
	}

	(void)now;
	*frame_drops = sbus_frame_drops;
	return decoded;
}

// Counts full 25-byte frames that failed the start or end byte check, not frames the receiver
// flagged as lost.
unsigned sbus_dropped_frames()
{
	return sbus_frame_drops;
}
