// UBX frame encoders. See emulation/sim/ubx_frames.h.

#include <emulation/sim/ubx_frames.h>

namespace emu
{
namespace sim
{
namespace gps
{

// Builds UBX messages as byte vectors. The put functions store little-endian fields at fixed
// payload offsets and lengthen the vector with zeros when a field lies past its end. Each message
// encoder fills a payload this way and hands it to ubx_frame(), which passes the true length to
// ubx_frame_with_length() for header and checksum. Nothing is shared between calls.
void put_u8(Bytes &p, size_t at, uint8_t v)
{
	if (p.size() < at + 1) {
		p.resize(at + 1);
	}

	p[at] = v;
}

void put_u16(Bytes &p, size_t at, uint16_t v)
{
	put_u8(p, at, (uint8_t)(v & 0xFF));
	put_u8(p, at + 1, (uint8_t)(v >> 8));
}

void put_u32(Bytes &p, size_t at, uint32_t v)
{
	put_u16(p, at, (uint16_t)(v & 0xFFFF));
	put_u16(p, at + 2, (uint16_t)(v >> 16));
}

// Two running sums modulo 256, the second adding up the first, so swapped bytes change the result.
// For 05 01 02 00 06 01 the first ends at 0x0F and the second at 0x38.
void ubx_checksum(const uint8_t *data, size_t n, uint8_t *ck_a, uint8_t *ck_b)
{
	unsigned a = 0;
	unsigned b = 0;

	for (size_t i = 0; i < n; i++) {
		a = (a + data[i]) & 0xFF;
		b = (b + a) & 0xFF;
	}

	*ck_a = (uint8_t)a;
	*ck_b = (uint8_t)b;
}

Bytes ubx_frame_with_length(uint8_t cls, uint8_t id, uint16_t length, const Bytes &payload)
{
	Bytes f;
	f.reserve(payload.size() + 8);
	f.push_back(0xB5);
	f.push_back(0x62);
	f.push_back(cls);
	f.push_back(id);
	f.push_back((uint8_t)(length & 0xFF));
	f.push_back((uint8_t)(length >> 8));

	for (uint8_t b : payload) {
		f.push_back(b);
	}

	uint8_t a = 0;
	uint8_t b = 0;
	// Skips the two sync bytes. The length field goes into the sum as written, so a frame with a
	// false length still has a matching checksum.
	ubx_checksum(f.data() + 2, f.size() - 2, &a, &b);
	f.push_back(a);
	f.push_back(b);
	return f;
}

// The payload has to stay within 65535 bytes to fit the 16-bit length field.
Bytes ubx_frame(uint8_t cls, uint8_t id, const Bytes &payload)
{
	return ubx_frame_with_length(cls, id, (uint16_t)payload.size(), payload);
}

// The payload names the message being answered; the frame's own id tells ACK (1) from NAK (0).
Bytes ack(uint8_t cls, uint8_t id, bool acknowledged)
{
	return ubx_frame(0x05, acknowledged ? 0x01 : 0x00, Bytes{cls, id});
}

Bytes nav_pvt(const Solution &s, uint32_t itow_ms)
{
	Bytes p(92, 0);
	put_u32(p, 0, itow_ms);
	put_u16(p, 4, s.year);
	put_u8(p, 6, s.month);
	put_u8(p, 7, s.day);
	put_u8(p, 8, s.hour);
	put_u8(p, 9, s.min);
	put_u8(p, 10, s.sec);
	// validDate, validTime, fullyResolved
	put_u8(p, 11, s.time_valid ? 0x07 : 0x00);
	put_u32(p, 12, 50);
	put_u32(p, 16, (uint32_t)s.nano);
	put_u8(p, 20, s.fix_type);
	put_u8(p, 21, s.fix_ok ? 0x01 : 0x00);
	put_u8(p, 22, 0xE0);
	put_u8(p, 23, s.num_sv);
	// Longitude comes before latitude in this message. Casting signed values to unsigned keeps
	// their two's complement bits, which is what goes on the wire.
	put_u32(p, 24, (uint32_t)s.lon);
	put_u32(p, 28, (uint32_t)s.lat);
	put_u32(p, 32, (uint32_t)s.height_mm);
	put_u32(p, 36, (uint32_t)s.hmsl_mm);
	put_u32(p, 40, s.h_acc_mm);
	put_u32(p, 44, s.v_acc_mm);
	put_u32(p, 48, (uint32_t)s.vel_n_mm_s);
	put_u32(p, 52, (uint32_t)s.vel_e_mm_s);
	put_u32(p, 56, (uint32_t)s.vel_d_mm_s);
	put_u32(p, 60, (uint32_t)s.g_speed_mm_s);
	put_u32(p, 64, (uint32_t)s.head_mot_1e5deg);
	put_u32(p, 68, s.s_acc_mm_s);
	put_u32(p, 72, s.head_acc_1e5deg);
	put_u16(p, 76, s.p_dop);
	return ubx_frame(0x01, 0x07, p);
}

Bytes nav_dop(uint32_t itow_ms, uint16_t hdop, uint16_t vdop)
{
	Bytes p(18, 0);
	put_u32(p, 0, itow_ms);
	// With hdop 100 and vdop 150 this gives a gDOP of 250 and a pDOP of 175.
	put_u16(p, 4, (uint16_t)(hdop + vdop));  // gDOP
	put_u16(p, 6, (uint16_t)(hdop + vdop / 2)); // pDOP
	put_u16(p, 8, 100);                      // tDOP
	put_u16(p, 10, vdop);
	put_u16(p, 12, hdop);
	put_u16(p, 14, hdop);                    // nDOP
	put_u16(p, 16, hdop);                    // eDOP
	return ubx_frame(0x01, 0x04, p);
}

Bytes nav_status(uint32_t itow_ms, uint8_t fix_type, uint8_t spoofing_state)
{
	Bytes p(16, 0);
	put_u32(p, 0, itow_ms);
	put_u8(p, 4, fix_type);
	put_u8(p, 5, fix_type >= 2 ? 0x0D : 0x00);
	// The state sits in bits 3 and 4, so state 1 is sent as 0x08. The mask keeps larger values out
	// of the neighbouring bits.
	put_u8(p, 7, (uint8_t)((spoofing_state & 0x03) << 3));
	put_u32(p, 12, itow_ms);
	return ubx_frame(0x01, 0x03, p);
}

Bytes mon_rf(uint8_t jamming_state, uint16_t noise_per_ms, uint16_t agc, uint8_t jam_ind)
{
	// A 4-byte header and one 24-byte block; offsets below are written as 4 plus the place within
	// the block.
	Bytes p(4 + 24, 0);
	put_u8(p, 0, 0);   // version
	put_u8(p, 1, 1);   // one block
	put_u8(p, 4 + 0, 0);
	put_u8(p, 4 + 1, jamming_state & 0x03);
	put_u8(p, 4 + 2, 2);   // antenna OK
	put_u8(p, 4 + 3, 1);   // antenna powered
	put_u16(p, 4 + 12, noise_per_ms);
	put_u16(p, 4 + 14, agc);
	put_u8(p, 4 + 16, jam_ind);
	return ubx_frame(0x0A, 0x38, p);
}

namespace
{
// Fills exactly `field` bytes, padding with zeros. With `terminate` a 30-byte field takes at most
// 29 characters, so a zero always follows the text.
void put_text(Bytes &p, size_t at, size_t field, const std::string &text, bool terminate)
{
	const size_t room = terminate ? field - 1 : field;

	for (size_t i = 0; i < field; i++) {
		put_u8(p, at + i, i < text.size() && i < room ? (uint8_t)text[i] : 0);
	}
}
} // namespace

Bytes mon_ver(const std::string &sw, const std::string &hw, const std::vector<std::string> &extensions, bool terminate)
{
	Bytes p;
	put_text(p, 0, 30, sw, terminate);
	put_text(p, 30, 10, hw, terminate);

	for (size_t i = 0; i < extensions.size(); i++) {
		// Extension i starts at 40 + 30 * i, so four of them make a payload of 160 bytes.
		put_text(p, 40 + 30 * i, 30, extensions[i], terminate);
	}

	return ubx_frame(0x0A, 0x04, p);
}

} // namespace gps
} // namespace sim
} // namespace emu
