#pragma once

// State shared by the serial RC receiver decoders. Only one receiver
// protocol is active at a time, so all decoders assemble their frames in one
// buffer.

#include <stdint.h>

// Large enough for the longest frame: a SUMH packet of 32 channels.
#define RC_DECODE_BUF_SIZE 71

extern uint8_t rc_decode_buf[RC_DECODE_BUF_SIZE];

// Signal strength in percent by received power, indexed by -dBm (0..128).
#define RC_DBM_TABLE_SIZE 129
extern const uint8_t rc_dbm_to_percent[RC_DBM_TABLE_SIZE];

// Puts a serial port into raw mode at `baud` with 8 data bits, and either no
// parity with one stop bit or even parity with two. 0 or -1.
int rc_serial_config(int fd, uint32_t baud, bool even_parity_two_stop);

// A stream of frames [address][length][type][payload][CRC], the length
// counting type, payload and CRC, assembled in rc_decode_buf. While out of
// step the buffer is searched for a length and type that mark a frame start;
// a full buffer without one keeps its last 3 bytes.
struct RcFrameStream {
	unsigned size_max;                                    // buffer bytes this protocol uses
	uint8_t length_min;
	uint8_t length_max;
	bool (*starts_frame)(uint8_t length, uint8_t type);
	bool synced;
	unsigned position;                                    // bytes in the buffer
};

// Empties the buffer; the stream is out of step.
void rc_frame_stream_reset(RcFrameStream &s);
// Copies as many of the `len` bytes at `data` as fit and moves past them.
// False if none fit: the buffer is then emptied and the stream out of step.
bool rc_frame_stream_take(RcFrameStream &s, const uint8_t *&data, unsigned &len);
// True when a whole frame stands at the start of rc_decode_buf;
// rc_frame_stream_pop then removes it.
bool rc_frame_stream_frame(RcFrameStream &s);
void rc_frame_stream_pop(RcFrameStream &s);
