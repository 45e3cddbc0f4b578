#pragma once

// UBX frames as a receiver sends them, built from the protocol's framing:
// sync 0xB5 0x62, class, id, little-endian length, payload, and the 8-bit
// Fletcher checksum over class..payload. Used by the receiver model and, as
// an independent sender, by the driver's tests.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace emu
{
namespace sim
{
namespace gps
{

using Bytes = std::vector<uint8_t>;

// Little-endian writers into a payload.
void put_u8(Bytes &p, size_t at, uint8_t v);
void put_u16(Bytes &p, size_t at, uint16_t v);
void put_u32(Bytes &p, size_t at, uint32_t v);

// The frame around `payload`.
Bytes ubx_frame(uint8_t cls, uint8_t id, const Bytes &payload);

// A frame with its length field set to `length` whatever the payload is
// (for truncated and oversized frames); the checksum matches what is sent.
Bytes ubx_frame_with_length(uint8_t cls, uint8_t id, uint16_t length, const Bytes &payload);

// The checksum pair of class..payload.
void ubx_checksum(const uint8_t *data, size_t n, uint8_t *ck_a, uint8_t *ck_b);

Bytes ack(uint8_t cls, uint8_t id, bool acknowledged);

// The solution a navigation epoch reports.
struct Solution {
	uint16_t year{2026};
	uint8_t month{1};
	uint8_t day{1};
	uint8_t hour{0};
	uint8_t min{0};
	uint8_t sec{0};
	int32_t nano{0};
	bool time_valid{true};
	uint8_t fix_type{3};        // 0 none, 2 2D, 3 3D
	bool fix_ok{true};
	uint8_t num_sv{12};
	int32_t lat{0};             // 1e-7 deg
	int32_t lon{0};
	int32_t height_mm{0};       // above the ellipsoid
	int32_t hmsl_mm{0};         // above mean sea level
	uint32_t h_acc_mm{800};
	uint32_t v_acc_mm{1200};
	int32_t vel_n_mm_s{0};
	int32_t vel_e_mm_s{0};
	int32_t vel_d_mm_s{0};
	int32_t g_speed_mm_s{0};
	int32_t head_mot_1e5deg{0};
	uint32_t s_acc_mm_s{200};
	uint32_t head_acc_1e5deg{5000000};
	uint16_t p_dop{120};        // 0.01
};

// NAV-PVT (92 bytes).
Bytes nav_pvt(const Solution &s, uint32_t itow_ms);
// NAV-DOP with hDOP and vDOP in 0.01.
Bytes nav_dop(uint32_t itow_ms, uint16_t hdop, uint16_t vdop);
// NAV-STATUS with the spoofing state (0..3) in flags2.
Bytes nav_status(uint32_t itow_ms, uint8_t fix_type, uint8_t spoofing_state);
// MON-RF with one RF block.
Bytes mon_rf(uint8_t jamming_state, uint16_t noise_per_ms, uint16_t agc, uint8_t jam_ind);

// MON-VER: software version (30 bytes) and hardware version (10 bytes),
// then 30-byte extensions. With `terminate` false the texts fill their
// fields completely and carry no terminator (longer texts are cut).
Bytes mon_ver(const std::string &sw, const std::string &hw, const std::vector<std::string> &extensions,
	      bool terminate = true);

} // namespace gps
} // namespace sim
} // namespace emu
