// Receiver frame encoders.

#include <emulation/sim/rc_frames.h>

#include <algorithm>
#include <cmath>

namespace emu
{
namespace sim
{
namespace rc
{
namespace
{
// The smallest raw value r with floor(r * scale + offset) == us: receivers
// send the value that reads back as the intended microseconds.
uint32_t raw_for(uint16_t us, double scale, double offset, uint32_t max)
{
	// For SBUS, 1500 us gives 625.5 / 0.625 = 1000.8, so 1001, which reads back as
	// floor(1500.125). The small subtraction stops floating-point error from lifting an exact
	// quotient to the next integer.
	const double r = std::ceil(((double)us - offset) / scale - 1e-9);

	// Times below the offset go to 0. This test must precede the unsigned cast, which is undefined
	// for values of -1 and below.
	if (r < 0) {
		return 0;
	}

	return r > max ? max : (uint32_t)r;
}

uint16_t value_or_center(const std::vector<uint16_t> &us, size_t i)
{
	return i < us.size() ? us[i] : 1500;
}

// Packs 11-bit values least significant bit first.
void pack11(Bytes &out, const uint16_t *raw, size_t n)
{
	// At most 7 bits are left over when 11 more arrive, so 18 bits is the most this holds.
	uint32_t acc = 0;
	unsigned bits = 0;

	for (size_t i = 0; i < n; i++) {
		acc |= (uint32_t)(raw[i] & 0x7FF) << bits;
		bits += 11;

		while (bits >= 8) {
			out.push_back((uint8_t)acc);
			acc >>= 8;
			bits -= 8;
		}
	}

	// Sixteen channels make 176 bits, exactly 22 bytes, and nothing is left here. Other counts may
	// end in a byte padded with zero bits.
	if (bits > 0) {
		out.push_back((uint8_t)acc);
	}
}

void put16be(Bytes &out, uint16_t v)
{
	out.push_back((uint8_t)(v >> 8));
	out.push_back((uint8_t)v);
}
} // namespace

void append(Bytes &out, const uint8_t *data, size_t n)
{
	// `data` must not point into `out`, since growing the vector can move its storage.
	out.reserve(out.size() + n);

	for (size_t i = 0; i < n; i++) {
		out.push_back(data[i]);
	}
}

Bytes concat(const std::vector<Bytes> &parts)
{
	Bytes out;

	for (const Bytes &p : parts) {
		append(out, p);
	}

	return out;
}

// Works bit by bit from the top, starting at 0, with no final inversion. `poly` omits the x^8
// term: the single byte 0x01 with poly 0x07 gives 0x07.
uint8_t crc8_msb(uint8_t poly, const uint8_t *data, size_t n)
{
	uint8_t crc = 0;

	for (size_t i = 0; i < n; i++) {
		for (int bit = 7; bit >= 0; bit--) {
			const bool top = ((crc >> 7) ^ (data[i] >> bit)) & 1;
			crc = (uint8_t)(crc << 1);

			if (top) {
				crc ^= poly;
			}
		}
	}

	return crc;
}

uint16_t crc16_xmodem(const uint8_t *data, size_t n)
{
	uint16_t crc = 0;

	for (size_t i = 0; i < n; i++) {
		for (int bit = 7; bit >= 0; bit--) {
			// The outgoing top bit is combined with the data bit before the shift discards it.
			const bool top = ((crc >> 15) ^ (data[i] >> bit)) & 1;
			crc = (uint16_t)(crc << 1);

			if (top) {
				crc ^= 0x1021;
			}
		}
	}

	return crc;
}

uint16_t sbus_raw(uint16_t us)
{
	// value = floor(raw * 0.625 + 874.5)
	return (uint16_t)raw_for(us, 0.625, 874.5, 2047);
}

Bytes sbus_frame(const std::vector<uint16_t> &us, const SbusFlags &flags)
{
	uint16_t raw[16];

	for (size_t i = 0; i < 16; i++) {
		raw[i] = sbus_raw(value_or_center(us, i));
	}

	return sbus_frame_raw(raw, flags);
}

Bytes sbus_frame_raw(const uint16_t raw[16], const SbusFlags &flags)
{
	// The header, 22 packed bytes, flags and end byte add up to the 25 bytes of a frame.
	Bytes f{0x0F};
	pack11(f, raw, 16);
	f.push_back((uint8_t)((flags.ch17 ? 1 : 0) | (flags.ch18 ? 2 : 0) | (flags.frame_lost ? 4 : 0)
			      | (flags.failsafe ? 8 : 0)));
	f.push_back(flags.end_byte);
	return f;
}

// Rounding to nearest is floor(x + 0.5), hence the offset 903.5 for a base of 903. 1500 us gives
// 512 in 10 bits and 1024 in 11. A 10-bit step is longer than 1 us, so some times read back
// slightly high.
uint16_t dsm_raw(DsmFormat format, uint16_t us)
{
	// value = round(raw * scale) + 903
	return format == DsmFormat::Bits10 ? (uint16_t)raw_for(us, 1.166, 903.5, 1023)
	       : (uint16_t)raw_for(us, 0.583, 903.5, 2047);
}

uint16_t dsm_word(DsmFormat format, unsigned channel, uint16_t us)
{
	const uint16_t raw = dsm_raw(format, us);
	// The channel number sits directly above the value: channel 2 with raw 1024 in 11-bit format
	// is 0x1400.
	return format == DsmFormat::Bits10 ? (uint16_t)(channel << 10 | raw) : (uint16_t)(channel << 11 | raw);
}

std::vector<Bytes> dsm_frames(DsmFormat format, const std::vector<uint16_t> &us, int8_t dbm)
{
	std::vector<Bytes> frames;
	const size_t per_frame = 7;

	// The test for 0 makes an empty list still yield one frame, all filler. Eight 11-bit channels
	// give a second frame with one channel and six filler words.
	for (size_t first = 0; first < us.size() || first == 0; first += per_frame) {
		Bytes f{(uint8_t)dbm, format == DsmFormat::Bits11 ? (uint8_t)0xB2 : (uint8_t)0x01};

		for (size_t i = first; i < first + per_frame; i++) {
			put16be(f, i < us.size() ? dsm_word(format, (unsigned)i, us[i]) : 0xFFFF);
		}

		frames.push_back(f);

		// The 10-bit format ends after one frame, so channels past the seventh are not sent.
		if (format == DsmFormat::Bits10) {
			break;
		}
	}

	return frames;
}

namespace
{
Bytes sum_packet_head(uint8_t status, const std::vector<uint16_t> &us)
{
	Bytes p{0xA8, status, (uint8_t)us.size()};

	for (uint16_t v : us) {
		// 1500 us is sent as 12000 (0x2EE0). Times above 8191 us would wrap in 16 bits.
		put16be(p, (uint16_t)(v * 8));
	}

	return p;
}
} // namespace

Bytes sumd_packet(const std::vector<uint16_t> &us, bool failsafe)
{
	Bytes p = sum_packet_head(failsafe ? 0x81 : 0x01, us);
	// The CRC covers everything from the 0xA8 on and is computed before its own bytes are
	// appended.
	put16be(p, crc16_xmodem(p.data(), p.size()));
	return p;
}

Bytes sumh_packet(const std::vector<uint16_t> &us)
{
	Bytes p = sum_packet_head(0x00, us);
	uint8_t sum = 0;

	// The sum, modulo 256, is taken before the three zero bytes are added, which would not change
	// it.
	for (uint8_t b : p) {
		sum = (uint8_t)(sum + b);
	}

	p.push_back(0x00);
	p.push_back(0x00);
	p.push_back(0x00);   // telemetry
	p.push_back(sum);
	return p;
}

// 1500 us gives 668 * 3 = 2004. The 12-bit limit of 4095 is reached at 2197 us.
uint16_t st24_raw(uint16_t us)
{
	// Three raw steps per microsecond: the middle one.
	return us <= 832 ? 0 : (uint16_t)std::min(4095, (us - 832) * 3);
}

Bytes st24_packet(uint8_t type, const Bytes &data)
{
	// The length counts type, data and CRC, hence the 2. The CRC covers length and type but not
	// the two 0x55 bytes.
	Bytes body{(uint8_t)(data.size() + 2), type};
	append(body, data);
	const uint8_t crc = crc8_msb(0x07, body.data(), body.size());
	Bytes p{0x55, 0x55};
	append(p, body);
	p.push_back(crc);
	return p;
}

Bytes st24_channel_packet(const std::vector<uint16_t> &us, uint8_t rssi, uint8_t lost)
{
	// Lists of 13 to 23 channels are filled up to 24, and channels past the 24th are dropped.
	const size_t n = us.size() > 12 ? 24 : 12;
	Bytes data{0x12, 0x34, rssi, lost};

	for (size_t i = 0; i < n; i += 2) {
		const uint16_t a = st24_raw(value_or_center(us, i));
		const uint16_t b = st24_raw(value_or_center(us, i + 1));
		// Two 12-bit values share three bytes: 0x7D4 twice becomes 0x7D, 0x47, 0xD4.
		data.push_back((uint8_t)(a >> 4));
		data.push_back((uint8_t)((a & 0x0F) << 4 | b >> 8));
		data.push_back((uint8_t)b);
	}

	return st24_packet(n == 12 ? 0 : 1, data);
}

uint16_t crsf_raw(uint16_t us)
{
	// 1500 us gives 991.5, rounded up to 992. 991 would read back as 1499.
	return (uint16_t)raw_for(us, 0.6247712, 880.53937, 2047);
}

Bytes crsf_frame(uint8_t type, const Bytes &payload)
{
	Bytes f{0xC8, (uint8_t)(payload.size() + 2), type};
	append(f, payload);
	// The CRC skips the first two bytes, address and length, though the length does count the CRC
	// byte.
	f.push_back(crc8_msb(0xD5, f.data() + 2, f.size() - 2));
	return f;
}

Bytes crsf_rc_frame(const std::vector<uint16_t> &us)
{
	uint16_t raw[16];

	for (size_t i = 0; i < 16; i++) {
		raw[i] = crsf_raw(value_or_center(us, i));
	}

	return crsf_rc_frame_raw(raw);
}

Bytes crsf_rc_frame_raw(const uint16_t raw[16])
{
	Bytes payload;
	pack11(payload, raw, 16);
	return crsf_frame(0x16, payload);
}

// One step is about 5 us, so a time between steps reads back up to 4 us high. 1500 us gives 124.
uint8_t ghst_aux_raw(uint16_t us)
{
	// Auxiliary channels have an eighth of the 11-bit resolution.
	return (uint8_t)raw_for(us, 8 * 0.6247712, 880.53937, 255);
}

Bytes ghst_frame(uint8_t type, const Bytes &payload)
{
	Bytes f{0x80, (uint8_t)(payload.size() + 2), type};
	append(f, payload);
	f.push_back(crc8_msb(0xD5, f.data() + 2, f.size() - 2));
	return f;
}

Bytes ghst_rc_frame(uint8_t type, const uint16_t primary_us[4], const uint8_t tail[4])
{
	// Four 12-bit channels fill 48 bits, the first one lowest, so 32 bits would not do. 1500 us
	// becomes 992 * 2 = 0x7C0, and its low byte 0xC0 goes out first.
	uint64_t acc = 0;

	for (int i = 0; i < 4; i++) {
		// 12-bit channels at twice the 11-bit resolution.
		const uint64_t r12 = (uint64_t)raw_for(primary_us[i], 0.6247712, 880.53937, 2047) << 1;
		acc |= r12 << (12 * i);
	}

	Bytes payload;

	for (int i = 0; i < 6; i++) {
		payload.push_back((uint8_t)(acc >> (8 * i)));
	}

	append(payload, tail, 4);
	return ghst_frame(type, payload);
}

std::vector<uint64_t> ppm_frame_edges(uint64_t start_us, const std::vector<uint16_t> &us, uint16_t separator_us)
{
	std::vector<uint64_t> edges;
	uint64_t mark = start_us;

	// Runs once past the last channel to add the closing pulse. Channels of 1000 and 1500 us from
	// time 0 with 300 us separators give edges at 0, 300, 1000, 1300, 2500 and 2800. Edges stay in
	// order only while each channel is longer than the separator.
	for (size_t i = 0; i <= us.size(); i++) {
		edges.push_back(mark);
		edges.push_back(mark + separator_us);

		if (i < us.size()) {
			mark += us[i];
		}
	}

	return edges;
}

uint64_t ppm_frame_period(const std::vector<uint16_t> &us, uint16_t separator_us)
{
	// Starts with the closing pulse, so the sum reaches the frame's last edge. With 300 us
	// separators, eight channels of 2000 us need 20300 us and get 22500, while ten get 24300.
	uint64_t sum = separator_us;

	for (uint16_t v : us) {
		sum += v;
	}

	// A standard 22.5 ms frame, longer when the channels need it, always
	// with a gap of at least 4 ms.
	return sum + 4000 > 22500 ? sum + 4000 : 22500;
}

} // namespace rc
} // namespace sim
} // namespace emu
