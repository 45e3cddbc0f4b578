// DSM frame decoding and format detection.

#include "dsm.h"
#include "common_rc.h"

#include <tav_platform_common/posix.h>

#include <fcntl.h>
#include <string.h>

namespace
{
constexpr uint64_t FRAME_GAP_US = 5000;         // silence that starts a frame
constexpr uint64_t CHANNEL_FRESH_US = 50000;    // every channel within this
constexpr uint64_t GUESS_RESTART_US = 1000000;  // no good frame for this long
constexpr unsigned GUESS_SAMPLES = 15;
constexpr unsigned WORDS = 7;

enum class DecodeState : uint8_t { Unsynch, Sync };

int dsm_fd = -1;
DecodeState dsm_decode_state = DecodeState::Unsynch;
unsigned dsm_partial_frame_count = 0;
unsigned dsm_channel_shift = 0;          // 0: format not known yet, else 10 or 11
unsigned dsm_channel_count = 0;
unsigned dsm_frame_drops = 0;
uint64_t dsm_last_rx_time = 0;
uint64_t dsm_last_frame_time = 0;
uint16_t dsm_chan_buf[DSM_MAX_CHANNELS];
uint64_t dsm_chan_time[DSM_MAX_CHANNELS];

// Format guessing, index 0 for 10-bit and 1 for 11-bit words.
struct Guess {
	uint32_t mask[2];
	unsigned good[2];
	unsigned samples;
	uint8_t seen[2][DSM_MAX_CHANNELS];
} guess;

void guess_reset()
{
	memset(&guess, 0, sizeof(guess));
}

// A word as a channel number and value. Invalid words and fillers have
// their own results.
enum class Word : uint8_t { Channel, Filler, Invalid };

Word decode_word(uint16_t raw, unsigned shift, unsigned *channel, unsigned *value)
{
	if (shift == 10) {
		*channel = raw >> 10;
		*value = raw & 0x3FF;
		return (*channel < DSM_MAX_CHANNELS) ? Word::Channel : Word::Invalid;
	}

	const unsigned ch = (raw >> 11) & 0x0F;
	const bool phase = (raw & 0x8000) != 0;

	if (ch < 12) {
		*channel = ch;
		*value = raw & 0x7FF;
		return Word::Channel;
	}

	if (ch == 12) {
		// Extended channels 12..19 with 9-bit values.
		*channel = 12 + ((phase ? 4u : 0u) + ((raw >> 9) & 0x03));
		*value = (raw & 0x1FF) << 2;
		return Word::Channel;
	}

	if (ch == 15 && phase) {
		return Word::Filler;
	}

	return Word::Invalid;
}

uint16_t word_at(const uint8_t *frame, unsigned i)
{
	return (uint16_t)(frame[2 + 2 * i] << 8 | frame[3 + 2 * i]);
}

// Channels from 0 up to the first one never seen; gap: a channel seen above
// one that was not.
unsigned mask_count(uint32_t mask, bool *gap)
{
	unsigned count = 0;

	while (count < DSM_MAX_CHANNELS && (mask & (1u << count))) {
		count++;
	}

	*gap = (mask >> count) != 0;
	return count;
}

bool format_fits(unsigned f, unsigned *count)
{
	bool gap = false;
	*count = mask_count(guess.mask[f], &gap);

	if (guess.good[f] + 4 < guess.samples || gap || *count < 5) {
		return false;
	}

	const unsigned checked = *count < 12 ? *count : 12;

	for (unsigned ch = 0; ch < checked; ch++) {
		if (guess.seen[f][ch] < 4) {
			return false;
		}
	}

	return true;
}

// Adds a frame to the statistics; after enough frames picks a format or
// starts over.
void guess_format(const uint8_t *frame)
{
	for (unsigned f = 0; f < 2; f++) {
		const unsigned shift = 10 + f;
		uint32_t mask = 0;
		bool good = true;

		for (unsigned i = 0; i < WORDS && good; i++) {
			unsigned ch = 0, value = 0;
			const Word w = decode_word(word_at(frame, i), shift, &ch, &value);

			if (w == Word::Filler) {
				continue;
			}

			if (w == Word::Invalid || (mask & (1u << ch))) {
				good = false;
				break;
			}

			mask |= 1u << ch;
		}

		if (good) {
			guess.good[f]++;
			guess.mask[f] |= mask;

			for (unsigned ch = 0; ch < DSM_MAX_CHANNELS; ch++) {
				if ((mask & (1u << ch)) && guess.seen[f][ch] < UINT8_MAX) {
					guess.seen[f][ch]++;
				}
			}
		}
	}

	if (++guess.samples < GUESS_SAMPLES) {
		return;
	}

	unsigned count = 0;

	if (format_fits(1, &count)) {
		dsm_channel_shift = 11;
		dsm_channel_count = count;

	} else if (format_fits(0, &count)) {
		dsm_channel_shift = 10;
		dsm_channel_count = count;
	}

	guess_reset();
}

void restart_guessing()
{
	dsm_channel_shift = 0;
	dsm_channel_count = 0;
	guess_reset();
}

int8_t rssi_of(uint8_t signal)
{
	const int8_t dbm = (int8_t)signal;

	if (dbm >= 0) {
		return 127;   // the frame carries no signal strength
	}

	if (dbm == -128) {
		return 0;
	}

	return (int8_t)rc_dbm_to_percent[-dbm];
}

// Decodes the frame in rc_decode_buf; true when its channels were stored.
bool decode_frame(uint64_t now, bool *dsm_11_bit, int8_t *rssi_percent)
{
	const uint8_t *frame = rc_decode_buf;

	if (now - dsm_last_frame_time > GUESS_RESTART_US) {
		restart_guessing();
	}

	if (dsm_channel_shift == 0) {
		dsm_last_frame_time = now;
		guess_format(frame);

		if (dsm_channel_shift == 0) {
			return false;
		}
	}

	// All words are checked before any is stored, so a dropped frame
	// changes nothing.
	unsigned channels[WORDS];
	unsigned values[WORDS];
	unsigned n = 0;
	uint32_t mask = 0;

	for (unsigned i = 0; i < WORDS; i++) {
		unsigned ch = 0, value = 0;
		const Word w = decode_word(word_at(frame, i), dsm_channel_shift, &ch, &value);

		if (w == Word::Filler) {
			continue;
		}

		if (w == Word::Invalid) {
			dsm_frame_drops++;
			return false;
		}

		if ((mask & (1u << ch)) || ch >= DSM_MAX_CHANNELS || ch >= dsm_channel_count) {
			// The layout changed under us.
			dsm_frame_drops++;
			restart_guessing();
			return false;
		}

		mask |= 1u << ch;
		channels[n] = ch;
		values[n] = value;
		n++;
	}

	if (rssi_percent) {
		*rssi_percent = rssi_of(frame[0]);
	}

	for (unsigned i = 0; i < n; i++) {
		// Throttle, aileron, elevator on the receiver become roll, pitch, throttle.
		unsigned pos = channels[i];

		if (pos == 0) {
			pos = 2;

		} else if (pos <= 2) {
			pos -= 1;
		}

		const float scaled = (dsm_channel_shift == 10) ? (float)values[i] * 1.166f : (float)values[i] * 0.583f;
		dsm_chan_buf[pos] = (uint16_t)((unsigned)(scaled + 0.5f) + 903);
		dsm_chan_time[pos] = now;
	}

	*dsm_11_bit = (dsm_channel_shift == 11);
	dsm_last_frame_time = now;
	return true;
}

void decoder_reset()
{
	dsm_decode_state = DecodeState::Unsynch;
	dsm_partial_frame_count = 0;
	dsm_last_rx_time = 0;
	dsm_last_frame_time = 0;
	dsm_frame_drops = 0;
	memset(dsm_chan_buf, 0, sizeof(dsm_chan_buf));
	memset(dsm_chan_time, 0, sizeof(dsm_chan_time));
	restart_guessing();
}
} // namespace

int dsm_init(const char *device)
{
	if (dsm_fd < 0) {
		dsm_fd = tav_open(device, O_RDWR | O_NONBLOCK);
	}

	decoder_reset();

	if (dsm_fd >= 0 && dsm_config(dsm_fd) != 0) {
		tav_close(dsm_fd);
		dsm_fd = -1;
	}

	return dsm_fd;
}

int dsm_config(int fd)
{
	const int ret = rc_serial_config(fd, 115200, false);
	dsm_decode_state = DecodeState::Unsynch;
	dsm_partial_frame_count = 0;
	restart_guessing();
	return ret;
}

void dsm_deinit()
{
	if (dsm_fd >= 0) {
		tav_close(dsm_fd);
	}

	dsm_fd = -1;
}

bool dsm_parse(uint64_t now, const uint8_t *frame, unsigned len, uint16_t *values, uint16_t *num_values,
	       bool *dsm_11_bit, unsigned *frame_drops, int8_t *rssi_percent, uint16_t max_channels)
{
	bool decoded = false;

	for (unsigned i = 0; i < len; i++) {
		if (dsm_partial_frame_count == DSM_FRAME_SIZE || dsm_partial_frame_count == 24) {
			dsm_partial_frame_count = 0;
			dsm_decode_state = DecodeState::Unsynch;
		}

		if (dsm_decode_state == DecodeState::Unsynch) {
			// Only the first byte after a silence starts a frame: bytes
			// behind a complete or broken frame in the same read did not
			// follow a gap, and taking them would keep the stream out of
			// step for good.
			if (i != 0 || now - dsm_last_rx_time <= FRAME_GAP_US) {
				continue;
			}

			dsm_decode_state = DecodeState::Sync;
			dsm_partial_frame_count = 0;
		}

		rc_decode_buf[dsm_partial_frame_count++] = frame[i];

		if (dsm_partial_frame_count == DSM_FRAME_SIZE) {
			if (decode_frame(now, dsm_11_bit, rssi_percent)) {
				decoded = true;

			} else {
				dsm_decode_state = DecodeState::Unsynch;
			}
		}
	}

	dsm_last_rx_time = now;

	if (frame_drops) {
		*frame_drops = dsm_frame_drops;
	}

	if (!decoded) {
		return false;
	}

	for (unsigned ch = 0; ch < dsm_channel_count; ch++) {
		if (now - dsm_chan_time[ch] > CHANNEL_FRESH_US) {
			return false;
		}
	}

	unsigned count = dsm_channel_count < DSM_MAX_CHANNELS ? dsm_channel_count : DSM_MAX_CHANNELS;

	if (max_channels < count) {
		count = max_channels;
	}

	for (unsigned ch = 0; ch < count; ch++) {
		if (dsm_chan_buf[ch] == 0) {
			return false;
		}

		values[ch] = dsm_chan_buf[ch];
	}

	*num_values = (uint16_t)count;
	return true;
}
