// The shared frame buffer, the dBm-to-percent table and the serial set-up of
// the RC receiver decoders.

#include "common_rc.h"

#include <string.h>
#include <termios.h>

uint8_t rc_decode_buf[RC_DECODE_BUF_SIZE];

// The index is the dBm value without its sign and must not exceed 128: -50 dBm reads entry 50,
// which is 93 percent.
const uint8_t rc_dbm_to_percent[RC_DBM_TABLE_SIZE] = {
	// 0..42 dBm below 0: full strength
	100, 100, 100, 100, 100, 100, 100, 100, 100, 100,
	100, 100, 100, 100, 100, 100, 100, 100, 100, 100,
	100, 100, 100, 100, 100, 100, 100, 100, 100, 100,
	100, 100, 100, 100, 100, 100, 100, 100, 100, 100,
	100, 100, 100,
	// 43..91
	99, 98, 98, 97, 96, 95, 94, 93, 92, 91, 90, 89, 88, 87, 86, 85, 84, 83, 82, 81,
	79, 78, 77, 75, 74, 73, 71, 70, 68, 66, 65, 63, 61, 59, 57, 55, 52, 50, 47, 45,
	42, 39, 35, 32, 28, 24, 19, 13, 7,
	// 92..128: no usable signal
	0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
	0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
};

static_assert(sizeof(rc_dbm_to_percent) == RC_DBM_TABLE_SIZE, "the table has one entry per dBm");

int rc_serial_config(int fd, uint32_t baud, bool even_parity_two_stop)
{
	struct termios t;

	if (fd < 0 || tcgetattr(fd, &t) != 0) {
		return -1;
	}

	cfmakeraw(&t);
	// Cleared first so that settings left by an earlier user of the port do not survive; with
	// PARODD off, PARENB below means even parity.
	t.c_cflag &= ~(CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS);
	t.c_cflag |= CS8 | CLOCAL | CREAD;

	if (even_parity_two_stop) {
		t.c_cflag |= PARENB | CSTOPB;
	}

	if (cfsetspeed(&t, baud) != 0 || tcsetattr(fd, TCSANOW, &t) != 0) {
		return -1;
	}

	return 0;
}

namespace
{
// The last bytes may be an address and length whose type has not arrived yet, so they must
// survive.
constexpr unsigned KEEP_WHEN_FULL = 3;

// n must not exceed the position, or the unsigned subtraction wraps. The regions overlap, hence
// memmove.
void consume(RcFrameStream &s, unsigned n)
{
	memmove(rc_decode_buf, rc_decode_buf + n, s.position - n);
	s.position -= n;
}

// Moves the first frame start found to the buffer's start.
void synchronise(RcFrameStream &s)
{
	// i is the index of the length byte; the address before it is kept but not checked.
	for (unsigned i = 1; i + 1 < s.position; i++) {
		if (s.starts_frame(rc_decode_buf[i], rc_decode_buf[i + 1])) {
			consume(s, i - 1);
			s.synced = true;
			return;
		}
	}

	if (s.position == s.size_max) {
		consume(s, s.position - KEEP_WHEN_FULL);
	}
}
} // namespace

void rc_frame_stream_reset(RcFrameStream &s)
{
	s.synced = false;
	s.position = 0;
}

bool rc_frame_stream_take(RcFrameStream &s, const uint8_t *&data, unsigned &len)
{
	unsigned n = s.size_max - s.position;

	if (n == 0) {
		rc_frame_stream_reset(s);
		return false;
	}

	// What does not fit stays with the caller, who empties the buffer of whole frames and calls
	// again until len is 0.
	n = n < len ? n : len;
	memcpy(rc_decode_buf + s.position, data, n);
	s.position += n;
	data += n;
	len -= n;
	return true;
}

bool rc_frame_stream_frame(RcFrameStream &s)
{
	if (!s.synced) {
		synchronise(s);

		if (!s.synced) {
			return false;
		}
	}

	// After a pop the stream is still in step but may hold less than a frame's head.
	if (s.position < 3) {
		return false;
	}

	const uint8_t length = rc_decode_buf[1];

	if (length < s.length_min || length > s.length_max) {
		rc_frame_stream_reset(s);
		return false;
	}

	// The length leaves out the address and itself: 24 means 26 bytes.
	return s.position >= (unsigned)length + 2;
}

void rc_frame_stream_pop(RcFrameStream &s)
{
	// Valid only after rc_frame_stream_frame() returned true; the next frame must follow directly.
	consume(s, (unsigned)rc_decode_buf[1] + 2);
}
