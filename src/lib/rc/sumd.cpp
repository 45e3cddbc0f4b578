// SUMD / SUMH packet decoding.

#include "sumd.h"
#include "common_rc.h"

#include <stdio.h>

bool sumd_debug = false;

namespace
{
constexpr uint8_t SUMD_HEADER = 0xA8;
constexpr uint8_t STATUS_SUMH = 0x00;
constexpr uint8_t STATUS_VALID = 0x01;
constexpr uint8_t STATUS_FAILSAFE = 0x81;
constexpr unsigned HEADER_BYTES = 3;
constexpr uint16_t NO_VALUE = 65535;

enum class State : uint8_t { Unsynced, GotHeader, GotStatus, GotData, GotCrcHigh, GotTrailer };

const char *const state_names[] = {"unsynced", "header", "status", "data", "crc high", "trailer"};

State sumd_state = State::Unsynced;
unsigned rx_len = 0;          // bytes of the packet in rc_decode_buf
unsigned trailer_len = 0;     // SUMH: bytes after the channels so far
uint16_t crc16 = 0;
uint8_t sum8 = 0;
bool is_sumh = false;
bool crc_ok = false;

void set_state(State s)
{
	sumd_state = s;

	if (sumd_debug) {
		printf("sumd: %s\n", state_names[(int)s]);
	}
}

uint16_t crc16_step(uint16_t crc, uint8_t byte)
{
	crc ^= (uint16_t)byte << 8;

	for (int i = 0; i < 8; i++) {
		crc = (crc & 0x8000) ? (uint16_t)((crc << 1) ^ 0x1021) : (uint16_t)(crc << 1);
	}

	return crc;
}

void add(uint8_t byte)
{
	rc_decode_buf[rx_len++] = byte;
	crc16 = crc16_step(crc16, byte);
	sum8 = (uint8_t)(sum8 + byte);
}

unsigned payload_end()
{
	return HEADER_BYTES + 2u * rc_decode_buf[2];
}

// Channel word n (0-based) of the packet in 1/8 us.
uint16_t word(unsigned n)
{
	return (uint16_t)(rc_decode_buf[HEADER_BYTES + 2 * n] << 8 | rc_decode_buf[HEADER_BYTES + 2 * n + 1]);
}

int finish(uint8_t *rssi, uint8_t *rx_count, uint16_t *channel_count, uint16_t *channels, uint16_t max_chan_count,
	   bool *failsafe)
{
	set_state(State::Unsynced);

	if (!crc_ok) {
		return SUMD_CHECKSUM_ERROR;
	}

	const unsigned n = rc_decode_buf[2];
	const unsigned count = n < max_chan_count ? n : max_chan_count;
	// The first four outputs take words 2, 3, 1, 4; the rest keep their order.
	static constexpr unsigned first_words[4] = {1, 2, 0, 3};

	for (unsigned out = 0; out < count; out++) {
		const unsigned w = out < 4 ? first_words[out] : out;
		// A packet of two channels has no third word to move forward.
		channels[out] = (w < n) ? (uint16_t)(word(w) / 8) : NO_VALUE;
	}

	(*rx_count)++;
	*rssi = 100;
	*failsafe = (rc_decode_buf[1] == STATUS_FAILSAFE);
	*channel_count = (uint16_t)count;
	return SUMD_PACKET_COMPLETE;
}
} // namespace

int sumd_decode(uint8_t byte, uint8_t *rssi, uint8_t *rx_count, uint16_t *channel_count, uint16_t *channels,
		uint16_t max_chan_count, bool *failsafe)
{
	switch (sumd_state) {
	case State::Unsynced:
		if (byte != SUMD_HEADER) {
			return SUMD_NOT_SYNCHRONISED;
		}

		rx_len = 0;
		crc16 = 0;
		sum8 = 0;
		add(byte);
		set_state(State::GotHeader);
		return SUMD_IN_PROGRESS;

	case State::GotHeader:
		if (byte != STATUS_VALID && byte != STATUS_FAILSAFE && byte != STATUS_SUMH) {
			set_state(State::Unsynced);
			return SUMD_NOT_SYNCHRONISED;
		}

		is_sumh = (byte == STATUS_SUMH);
		add(byte);
		set_state(State::GotStatus);
		return SUMD_IN_PROGRESS;

	case State::GotStatus:
		if (byte < 2 || byte > SUMD_MAX_CHANNELS) {
			set_state(State::Unsynced);
			return SUMD_NOT_SYNCHRONISED;
		}

		add(byte);
		set_state(State::GotData);
		return SUMD_IN_PROGRESS;

	case State::GotData:
		add(byte);

		if (rx_len == payload_end()) {
			trailer_len = 0;
			set_state(is_sumh ? State::GotTrailer : State::GotCrcHigh);
		}

		return SUMD_IN_PROGRESS;

	case State::GotCrcHigh:
		// Kept in the buffer after the channels, not added to the checksums.
		rc_decode_buf[rx_len] = byte;
		crc_ok = false;
		set_state(State::GotTrailer);
		trailer_len = 1;
		return SUMD_IN_PROGRESS;

	case State::GotTrailer:
		if (!is_sumh) {
			crc_ok = (((uint16_t)rc_decode_buf[rx_len] << 8) | byte) == crc16;
			return finish(rssi, rx_count, channel_count, channels, max_chan_count, failsafe);
		}

		// SUMH: two bytes not used, a telemetry byte, then the sum.
		if (++trailer_len < 4) {
			return SUMD_IN_PROGRESS;
		}

		crc_ok = (byte == sum8);
		return finish(rssi, rx_count, channel_count, channels, max_chan_count, failsafe);
	}

	return SUMD_NOT_SYNCHRONISED;
}
