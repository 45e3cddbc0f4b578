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
