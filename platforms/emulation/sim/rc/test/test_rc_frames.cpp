// The receiver encoders against the values the protocols define: unit
// conversions, bit packing, checksums and frame layout.

#include <emulation/sim/rc_frames.h>

#include <gtest/gtest.h>

#include <cstring>

namespace
{
using namespace emu::sim::rc;

// Checks the encoders byte by byte against fixed expectations, from the bottom up: first the CRCs
// and unit conversions, then whole frames that build on them. The layout tests reuse the CRC
// functions to compute expected trailers, so a failure in Checksums can make later tests fail or
// mislead. Inputs are chosen so that each field lands in a known byte or bit.
const uint8_t kCheck[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};

TEST(RcFrames, Checksums)
{
	// The catalogued check values of each CRC over "123456789".
	EXPECT_EQ(crc16_xmodem(kCheck, sizeof(kCheck)), 0x31C3);
	EXPECT_EQ(crc8_msb(0x07, kCheck, sizeof(kCheck)), 0xF4);
	EXPECT_EQ(crc8_msb(0xD5, kCheck, sizeof(kCheck)), 0xBC);
	const uint8_t type = 0x16;
	// 0x16 is the type byte of the CRSF channel frame, the first byte its CRC covers.
	EXPECT_EQ(crc8_msb(0xD5, &type, 1), 0xD3);
}

TEST(RcFrames, UnitConversions)
{
	struct Case {
		const char *what;
		uint16_t (*to_raw)(uint16_t);
		uint16_t us;
		uint16_t raw;
	};
	// The SBUS and CRSF rows rise by 1.6 steps per microsecond, and fractions are cut off: CRSF
	// 988 is 108 above its zero at 880, and 172.8 becomes 172.
	const Case cases[] = {
		{"sbus", sbus_raw, 999, 200},      {"sbus", sbus_raw, 1499, 1000},
		{"sbus", sbus_raw, 1999, 1800},    {"sbus", sbus_raw, 1494, 992},
		{"st24", st24_raw, 1500, 2004},    {"crsf", crsf_raw, 1500, 992},
		{"crsf", crsf_raw, 880, 0},        {"crsf", crsf_raw, 988, 172},
		{"crsf", crsf_raw, 2012, 1811},
	};

	for (const Case &c : cases) {
		EXPECT_EQ(c.to_raw(c.us), c.raw) << c.what << " " << c.us;
	}

	EXPECT_EQ(ghst_aux_raw(1500), 124);   // 124 * 8 = 992
	EXPECT_EQ(dsm_raw(DsmFormat::Bits11, 903), 0);
	EXPECT_EQ(dsm_raw(DsmFormat::Bits10, 903), 0);
}

TEST(RcFrames, SbusLayout)
{
	uint16_t raw[16] = {};
	raw[0] = 0x7FF;
	raw[1] = 0x7FF;
	// Sets only the lowest and highest of the 11 bits. From payload bit 165 they land in bit 5 of
	// f[21] and bit 7 of f[22], giving 0x20 and 0x80.
	raw[15] = 0x401;
	SbusFlags flags;
	flags.ch18 = true;
	flags.failsafe = true;
	flags.end_byte = 0x04;
	const Bytes f = sbus_frame_raw(raw, flags);
	ASSERT_EQ(f.size(), 25u);
	EXPECT_EQ(f[0], 0x0F);
	EXPECT_EQ(f[1], 0xFF);                        // channel 1, bits 0..7
	EXPECT_EQ(f[2], 0xFF);                        // channel 1 bits 8..10, channel 2 bits 0..4
	EXPECT_EQ(f[3], 0x3F);                        // channel 2 bits 5..10
	EXPECT_EQ(f[21], 0x20);                       // channel 16 starts at payload bit 165
	EXPECT_EQ(f[22], 0x80);
	EXPECT_EQ(f[23], 0x0A);                       // ch18 and failsafe
	EXPECT_EQ(f[24], 0x04);
}

TEST(RcFrames, DsmLayout)
{
	// The channel index sits directly above the value: 1 shifted by 11 is 0x0800, and 3 shifted by
	// 10 is 0x0C00.
	EXPECT_EQ(dsm_word(DsmFormat::Bits11, 1, 903), 0x0800);
	EXPECT_EQ(dsm_word(DsmFormat::Bits10, 3, 903), 0x0C00);

	const std::vector<uint16_t> twelve(12, 1500);
	const std::vector<Bytes> frames = dsm_frames(DsmFormat::Bits11, twelve, -50);
	ASSERT_EQ(frames.size(), 2u);

	for (const Bytes &f : frames) {
		ASSERT_EQ(f.size(), 16u);
		EXPECT_EQ(f[0], 0xCE);   // -50 dBm
	}

	// The second frame: channels 7..11, then two fillers.
	EXPECT_EQ(frames[1][2] >> 3, 7);
	// Two header bytes and five channel words fill bytes 0 to 11, so the fillers start at 12.
	EXPECT_EQ(frames[1][12], 0xFF);
	EXPECT_EQ(frames[1][15], 0xFF);
	EXPECT_EQ(dsm_frames(DsmFormat::Bits10, std::vector<uint16_t>(7, 1500), 0).size(), 1u);
}

TEST(RcFrames, SumdLayout)
{
	const Bytes p = sumd_packet({1500, 1000}, true);
	// Values are in eighths of a microsecond, high byte first: 1500 * 8 = 12000 = 0x2EE0 and 1000
	// * 8 = 8000 = 0x1F40.
	const uint8_t head[] = {0xA8, 0x81, 0x02, 0x2E, 0xE0, 0x1F, 0x40};
	ASSERT_EQ(p.size(), sizeof(head) + 2);
	EXPECT_EQ(memcmp(p.data(), head, sizeof(head)), 0);
	const uint16_t crc = crc16_xmodem(head, sizeof(head));
	EXPECT_EQ(p[7], crc >> 8);
	EXPECT_EQ(p[8], crc & 0xFF);

	const Bytes h = sumh_packet({1500, 1000});
	ASSERT_EQ(h.size(), sizeof(head) + 4);
	EXPECT_EQ(h[1], 0x00);
	// The sum is 535, and the cast keeps its low byte, 0x17.
	EXPECT_EQ(h.back(), (uint8_t)(0xA8 + 0x00 + 0x02 + 0x2E + 0xE0 + 0x1F + 0x40));
}

TEST(RcFrames, St24Layout)
{
	std::vector<uint16_t> ch(12, 1500);
	ch[1] = 832;   // raw 0
	const Bytes p = st24_channel_packet(ch, 200, 3);
	ASSERT_EQ(p.size(), 27u);
	EXPECT_EQ(p[0], 0x55);
	EXPECT_EQ(p[1], 0x55);
	EXPECT_EQ(p[2], 24);      // type, time stamp, RSSI, lost, 18 channel bytes, CRC
	EXPECT_EQ(p[3], 0);
	EXPECT_EQ(p[6], 200);
	EXPECT_EQ(p[7], 3);
	// Two 12-bit channels share three bytes. 2004 is 0x7D4, so the bytes are 0x7D, 0x40 and 0x00,
	// the second channel being zero.
	EXPECT_EQ(p[8], 2004 >> 4);
	EXPECT_EQ(p[9], (2004 & 0x0F) << 4);
	EXPECT_EQ(p[10], 0);
	EXPECT_EQ(p.back(), crc8_msb(0x07, p.data() + 2, 24));
	// 24 channels take 36 bytes, plus the same 6 other bytes.
	EXPECT_EQ(st24_channel_packet(std::vector<uint16_t>(24, 1500), 0, 0)[2], 42);
}

TEST(RcFrames, CrsfAndGhstLayout)
{
	const Bytes c = crsf_rc_frame(std::vector<uint16_t>(16, 1500));
	ASSERT_EQ(c.size(), 26u);
	EXPECT_EQ(c[0], 0xC8);
	// Sixteen channels of 11 bits make 22 bytes; type and CRC bring the length to 24.
	EXPECT_EQ(c[1], 24);
	EXPECT_EQ(c[2], 0x16);
	EXPECT_EQ(c[3], 992 & 0xFF);
	EXPECT_EQ(c.back(), crc8_msb(0xD5, c.data() + 2, 23));

	const uint16_t primary[4] = {1500, 1500, 1500, 1500};
	const uint8_t tail[4] = {1, 2, 3, 4};
	const Bytes g = ghst_rc_frame(0x11, primary, tail);
	ASSERT_EQ(g.size(), 14u);
	EXPECT_EQ(g[1], 12);
	EXPECT_EQ(g[2], 0x11);
	// Primary channels have 12 bits, so the 11-bit 992 is doubled to 0x7C0: 0xC0 in g[3] and 7 in
	// the low half of g[4].
	EXPECT_EQ(g[3] | (g[4] & 0x0F) << 8, 992 << 1);
	EXPECT_EQ(g[9], 1);
	EXPECT_EQ(g[12], 4);
	EXPECT_EQ(g.back(), crc8_msb(0xD5, g.data() + 2, 11));
}

TEST(RcFrames, PpmTrain)
{
	const std::vector<uint16_t> ch = {1000, 1500, 2000, 1200, 1800};
	const std::vector<uint64_t> e = ppm_frame_edges(10000, ch, 300);
	// Two edges per channel, plus a closing separator that ends the last channel.
	ASSERT_EQ(e.size(), 2 * (ch.size() + 1));

	for (size_t i = 0; i < ch.size(); i++) {
		EXPECT_EQ(e[2 * i + 1] - e[2 * i], 300u);         // separator
		EXPECT_EQ(e[2 * i + 2] - e[2 * i], ch[i]);         // mark to mark
	}

	// The channels add up to only 7500 us, and the frame is filled up to 22500.
	EXPECT_EQ(ppm_frame_period(ch, 300), 22500u);
	const std::vector<uint16_t> long_frame(12, 2000);
	// Twelve long channels take 24000 us, more than that, so the period grows to the sum, one
	// separator and a 4000 us gap.
	EXPECT_EQ(ppm_frame_period(long_frame, 300), 24000u + 300 + 4000);
}

} // namespace
