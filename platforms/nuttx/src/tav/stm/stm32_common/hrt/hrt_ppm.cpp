// PPM decoding. The timer captures both edges of the receiver's pulse train:
// each channel is the time between two consecutive separator starts (marks);
// a long gap ends a frame. A frame is published only while its channel count
// matches the locked layout, and a new count is locked only after it has been
// seen at several consecutive frame ends.

#include "hrt_ppm.h"

#include <drivers/drv_hrt.h>

uint16_t ppm_buffer[PPM_MAX_CHANNELS];
unsigned ppm_decoded_channels;
uint16_t ppm_frame_length;
hrt_abstime ppm_last_valid_decode;

namespace
{

constexpr uint16_t PPM_MIN_FRAME_GAP = 2300;   // us of idle line that ends a frame
constexpr uint16_t PPM_MIN_PULSE_WIDTH = 200;  // separator pulse, us
constexpr uint16_t PPM_MAX_PULSE_WIDTH = 600;
constexpr uint16_t PPM_MIN_CHANNEL_VALUE = 800;
constexpr uint16_t PPM_MAX_CHANNEL_VALUE = 2200;
constexpr unsigned PPM_MIN_CHANNELS = 5;       // fewer channels are never published
constexpr unsigned PPM_CHANNEL_LOCK = 4;       // frame ends a new count must hold before it is taken

enum Phase : uint8_t {
	UNSYNCH = 0,  // waiting for a frame gap
	ARM = 1,      // gap seen, first separator expected
	ACTIVE = 2,   // inside a separator's channel gap, the next mark expected
	INACTIVE = 3, // inside a separator pulse, its end expected
};

struct Decoder {
	uint16_t last_edge;    // capture time of the previous edge
	uint16_t last_mark;    // capture time of the previous channel mark
	uint16_t frame_start;
	unsigned next_channel;
	Phase phase;
};

uint16_t ppm_temp_buffer[PPM_MAX_CHANNELS];
Decoder ppm;
unsigned new_channel_count;
unsigned new_channel_holdoff;

inline bool pulse_width_valid(uint16_t width)
{
	return width >= PPM_MIN_PULSE_WIDTH && width <= PPM_MAX_PULSE_WIDTH;
}

inline bool channel_value_valid(uint16_t value)
{
	return value >= PPM_MIN_CHANNEL_VALUE && value <= PPM_MAX_CHANNEL_VALUE;
}

// A frame gap: settle the channel count, publish a matching frame, re-arm.
void ppm_frame_end(uint16_t count)
{
	if (ppm.next_channel != ppm_decoded_channels) {
		if (ppm.next_channel != new_channel_count) {
			new_channel_count = ppm.next_channel;
			new_channel_holdoff = PPM_CHANNEL_LOCK;

		} else if (new_channel_holdoff > 0) {
			new_channel_holdoff--;

		} else {
			ppm_decoded_channels = new_channel_count;
			new_channel_count = 0;
		}

	} else if (ppm.next_channel >= PPM_MIN_CHANNELS) {
		for (unsigned i = 0; i < ppm.next_channel; i++) {
			ppm_buffer[i] = ppm_temp_buffer[i];
		}

		ppm_last_valid_decode = hrt_absolute_time();
	}

	ppm.next_channel = 0;
	ppm.phase = ARM;
	ppm.last_edge = count;
}

// Returns false on a malformed edge.
bool ppm_edge(uint16_t count)
{
	const uint16_t width = static_cast<uint16_t>(count - ppm.last_edge);

	if (width >= PPM_MIN_FRAME_GAP) {
		ppm_frame_end(count);
		return true;
	}

	switch (ppm.phase) {
	case UNSYNCH:
		ppm.last_edge = count;
		return true;

	case ARM:
		if (!pulse_width_valid(width)) {
			return false;
		}

		ppm.last_mark = ppm.last_edge;
		ppm_frame_length = static_cast<uint16_t>(ppm.last_edge - ppm.frame_start);
		ppm.frame_start = ppm.last_edge;
		ppm.phase = ACTIVE;
		ppm.last_edge = count;
		return true;

	case ACTIVE: {
			const uint16_t interval = static_cast<uint16_t>(count - ppm.last_mark);
			ppm.last_mark = count;

			if (!channel_value_valid(interval)) {
				return false;
			}

			// Channels beyond the buffer are dropped; the others are kept.
			if (ppm.next_channel < PPM_MAX_CHANNELS) {
				ppm_temp_buffer[ppm.next_channel++] = interval;
			}

			ppm.phase = INACTIVE;
			ppm.last_edge = count;
			return true;
		}

	case INACTIVE:
		if (!pulse_width_valid(width)) {
			return false;
		}

		ppm.phase = ACTIVE;
		ppm.last_edge = count;
		return true;
	}

	return false;
}

} // namespace

void hrt_ppm_init()
{
	ppm = Decoder{};
	new_channel_count = 0;
	new_channel_holdoff = 0;
	ppm_decoded_channels = 0;
	ppm_frame_length = 0;
	ppm_last_valid_decode = 0;
}

void hrt_ppm_decode(uint16_t count, bool overflow)
{
	if (overflow || !ppm_edge(count)) {
		// Lost sync: wait for the next frame gap; last_edge keeps its value.
		ppm.phase = UNSYNCH;
		ppm_decoded_channels = 0;
	}
}
