#pragma once

// What RC receivers put on the wire, built from channel values in
// microseconds: SBUS, DSM, SUMD/SUMH, ST24, CRSF and GHST frames, and the
// edge times of a PPM pulse train. Each protocol's unit conversion picks the
// wire value that a receiver-side decoder turns back into the given
// microseconds (where the protocol's resolution allows).

#include <cstddef>
#include <cstdint>
#include <vector>

namespace emu
{
namespace sim
{
namespace rc
{

using Bytes = std::vector<uint8_t>;

// Appends `n` bytes at `data` to `out`.
void append(Bytes &out, const uint8_t *data, size_t n);
inline void append(Bytes &out, const Bytes &more) { append(out, more.data(), more.size()); }
// The parts one after the other.
Bytes concat(const std::vector<Bytes> &parts);

// SBUS: 25 bytes, 16 channels of 11 bits, flags, end byte.
struct SbusFlags {
	bool ch17{false};
	bool ch18{false};
	bool frame_lost{false};
	bool failsafe{false};
	uint8_t end_byte{0x00};
};
uint16_t sbus_raw(uint16_t us);
// Up to 16 channel values; missing ones are sent as 1500 us.
Bytes sbus_frame(const std::vector<uint16_t> &us, const SbusFlags &flags);
Bytes sbus_frame_raw(const uint16_t raw[16], const SbusFlags &flags);

// DSM: 16 bytes, signal byte, system byte, seven big-endian words.
enum class DsmFormat { Bits10, Bits11 };
uint16_t dsm_raw(DsmFormat format, uint16_t us);
uint16_t dsm_word(DsmFormat format, unsigned channel, uint16_t us);
// The frames of one transmission cycle in receiver channel order (throttle,
// aileron, elevator, ...): one frame of up to 7 channels, or (11-bit only,
// up to 12 channels) two frames, the second filled up with filler words.
// `dbm` is the signal byte (negative dBm, or 0 for none).
std::vector<Bytes> dsm_frames(DsmFormat format, const std::vector<uint16_t> &us, int8_t dbm);

// SUMD: 0xA8, status (0x01, or 0x81 in failsafe), count, words in 1/8 us,
// CRC-16 (XMODEM). SUMH: status 0x00 and an 8-bit sum after two spare bytes
// and a telemetry byte.
Bytes sumd_packet(const std::vector<uint16_t> &us, bool failsafe);
Bytes sumh_packet(const std::vector<uint16_t> &us);

// ST24: 0x55 0x55, length, type, time stamp, RSSI, lost count, 12-bit
// channel pairs, CRC-8 (polynomial 0x07). 12 or 24 channels (type 0 or 1).
uint16_t st24_raw(uint16_t us);
Bytes st24_channel_packet(const std::vector<uint16_t> &us, uint8_t rssi, uint8_t lost);
// A packet of any type and data (the transmitter GPS packet is type 2).
Bytes st24_packet(uint8_t type, const Bytes &data);

// CRSF: [0xC8][length][type][payload][CRC-8 DVB-S2 over type and payload].
uint16_t crsf_raw(uint16_t us);
Bytes crsf_frame(uint8_t type, const Bytes &payload);
Bytes crsf_rc_frame(const std::vector<uint16_t> &us);   // 16 channels (missing: 1500)
Bytes crsf_rc_frame_raw(const uint16_t raw[16]);

// GHST: [0x80][12][type][10 bytes][CRC-8 DVB-S2]: four primary channels of
// 12 bits, then four auxiliary bytes (types 0x10..0x12) or the link RSSI
// (type 0x13, dBm in the second byte).
uint8_t ghst_aux_raw(uint16_t us);
Bytes ghst_rc_frame(uint8_t type, const uint16_t primary_us[4], const uint8_t tail[4]);
Bytes ghst_frame(uint8_t type, const Bytes &payload);

// CRCs of the protocols.
uint8_t crc8_msb(uint8_t poly, const uint8_t *data, size_t n);
uint16_t crc16_xmodem(const uint8_t *data, size_t n);

// PPM: the edge times of one frame starting at `start_us`: a separator
// pulse before each channel and one after the last, the mark-to-mark
// interval of each channel equal to its value. The next frame starts at
// start_us + ppm_frame_period(...).
std::vector<uint64_t> ppm_frame_edges(uint64_t start_us, const std::vector<uint16_t> &us, uint16_t separator_us);
uint64_t ppm_frame_period(const std::vector<uint16_t> &us, uint16_t separator_us);

} // namespace rc
} // namespace sim
} // namespace emu
