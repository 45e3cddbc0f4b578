// CRSF decoding: RC channel frames among other frames, the CRC, broken
// frames and resynchronisation; the CRC and the telemetry byte writers.

#include <lib/rc/crsf.h>

#include "resync.h"

#include <emulation/sim/rc_frames.h>

#include <gtest/gtest.h>

#include <vector>

namespace
{
using namespace emu::sim::rc;

// What one crsf_parse call gave back. The values start at zero, so a channel the parser does not
// write reads 0.
struct Result {
	bool decoded{false};
	uint16_t values[18]{};
	uint16_t num{0};
};

// Hands the bytes over as one read at time 0, into a fresh Result. Nothing is carried from call to
// call on this side, so a frame cut over several reads decodes only because the parser keeps the
// earlier bytes.
Result feed(const Bytes &bytes, uint16_t max = 18)
{
	Result r;
	r.decoded = crsf_parse(0, bytes.data(), (unsigned)bytes.size(), r.values, &r.num, max);
	return r;
}

// Sixteen values 50 us apart, so a swapped or shifted channel shows up: base 1000 gives 1000, 1050
// and so on up to 1750.
std::vector<uint16_t> channels(uint16_t base)
{
	std::vector<uint16_t> v;

	for (uint16_t i = 0; i < 16; i++) {
		v.push_back((uint16_t)(base + 50 * i));
	}

	return v;
}

class CrsfTest : public ::testing::Test
{
protected:
	// The parser outlives a test, so each one starts by configuring it anew; tests that loop over
	// cases repeat the call per case.
	void SetUp() override { crsf_config(-1); }
};

TEST_F(CrsfTest, Crc)
{
	EXPECT_EQ(crc8_dvb_s2(0, 0x16), 0xD3);
	// The digits 1 to 9 in ASCII are the customary check input for CRCs, and 0xBC is the published
	// result for CRC-8/DVB-S2.
	const uint8_t check[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
	EXPECT_EQ(crc8_dvb_s2_buf(check, sizeof(check)), 0xBC);
}

TEST_F(CrsfTest, RawScale)
{
	// The expected values follow 880 + raw * 5 / 8, rounded to the nearest: 172 adds 107.5 and
	// gives 988, 2047 adds 1279.375 and gives 2159. Entries not listed are 0, which is why value 5
	// is 880.
	uint16_t raw[16] = {992, 0, 172, 1811, 2047};
	const Result r = feed(crsf_rc_frame_raw(raw));
	ASSERT_TRUE(r.decoded);
	ASSERT_EQ(r.num, 16);
	EXPECT_EQ(r.values[0], 1500);
	EXPECT_EQ(r.values[1], 880);
	EXPECT_EQ(r.values[2], 988);
	EXPECT_EQ(r.values[3], 2012);
	EXPECT_EQ(r.values[4], 2159);
	EXPECT_EQ(r.values[5], 880);
}

TEST_F(CrsfTest, StreamsOfFrames)
{
	const Bytes a = crsf_rc_frame(channels(1000));
	const Bytes b = crsf_rc_frame(channels(1100));
	const Bytes link_stats = crsf_frame(0x14, {0x50, 0x40, 0x64, 0x05, 0x00, 0x02, 0x03, 0x50, 0x64, 0x05});
	const Bytes battery = crsf_frame(0x08, {0x00, 0x7E, 0x00, 0x10, 0x00, 0x01, 0x20, 0x55});
	Bytes bad_crc = a;
	bad_crc.back() ^= 0x01;
	Bytes bad_length = a;
	bad_length[1] = 29;   // longer than any frame

	// The two lists must have the same length, because the loop indexes decoded by the read number
	// without a check.
	struct Case {
		const char *what;
		std::vector<Bytes> reads;
		std::vector<bool> decoded;   // per read
		uint16_t first_value;        // of the last decoded frame
	};
	const Case cases[] = {
		{"one frame", {a}, {true}, 1000},
		{"two frames in one read: the last one counts", {concat({a, b})}, {true}, 1100},
		{"link statistics between RC frames", {concat({a, link_stats}), b}, {true, true}, 1100},
		{"battery frame, then RC frame", {concat({battery, a})}, {true}, 1000},
		{"RC frame after a non-RC frame once synchronised", {a, concat({battery, b})}, {true, true}, 1100},
		{"bad CRC drops that frame only", {a, bad_crc, b}, {true, false, true}, 1100},
		{"garbage before the first frame", {concat({Bytes{0x00, 0x18, 0xC8, 0x18, 0x00, 0xFF}, a}), b},
		 {true, true}, 1100},
		// Out of step: the length is out of range, the parser searches again.
		{"oversized length", {a, bad_length, a, b}, {true, false, true, true}, 1100},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		crsf_config(-1);
		Result last;

		for (size_t i = 0; i < c.reads.size(); i++) {
			const Result r = feed(c.reads[i]);
			EXPECT_EQ(r.decoded, c.decoded[i]) << "read " << i;

			// A later read without a frame must not replace the values compared after the loop.
			if (r.decoded) {
				last = r;
			}
		}

		if (c.first_value != 0) {
			EXPECT_EQ(last.values[0], c.first_value);
			EXPECT_EQ(std::vector<uint16_t>(last.values, last.values + 16), channels(c.first_value));
		}
	}
}

// Broken input, then good frames: decoding resumes within a few frames.
TEST_F(CrsfTest, ResynchronisesAfterBrokenInput)
{
	const Bytes good = crsf_rc_frame(channels(1200));
	const Bytes truncated(good.begin(), good.begin() + 12);
	// The extra bytes go in behind the length byte, which still states the old length. The
	// checksum is then looked for in the wrong place and three bytes are left over.
	Bytes oversized = good;
	oversized.insert(oversized.begin() + 10, {0x18, 0x16, 0x00});
	const Bytes garbage = {0xC8, 0x18, 0x16, 0x01, 0x02, 0xC8, 0x0C, 0x14, 0x18};

	struct Case {
		const char *what;
		Bytes broken;
	};
	const Case cases[] = {{"truncated frame", truncated}, {"oversized frame", oversized}, {"garbage", garbage}};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		crsf_config(-1);
		ASSERT_TRUE(feed(good).decoded);
		EXPECT_FALSE(feed(c.broken).decoded);
		// Up to two good frames may be lost while the parser finds its place. The fourth try lies
		// beyond that limit, so slow recovery is told apart from none at all (-1).
		const int first = rc_test::first_decoded([&] {
			const Result r = feed(good);
			// A frame may be missed here, but one that is reported as decoded must carry the right
			// values.
			EXPECT_TRUE(!r.decoded || std::vector<uint16_t>(r.values, r.values + 16) == channels(1200));
			return r.decoded;
		}, 4);

		EXPECT_GE(first, 0) << "never resynchronised";
		EXPECT_LE(first, 2);
	}
}

TEST_F(CrsfTest, ByteByByteAndFewerChannels)
{
	const Bytes a = crsf_rc_frame(channels(1000));
	int decoded = 0;
	Result last;

	for (int round = 0; round < 3; round++) {
		for (uint8_t byte : a) {
			const Result r = feed({byte}, 8);
			decoded += r.decoded;

			if (r.decoded) {
				last = r;
			}
		}
	}

	// One result per frame sent: no frame is lost, and none is reported again by the bytes that
	// follow it.
	EXPECT_EQ(decoded, 3);
	EXPECT_EQ(last.num, 8);
	EXPECT_EQ(last.values[7], 1350);
	// The frame carries 16 channels but only 8 were asked for, so this entry keeps its initial 0.
	EXPECT_EQ(last.values[8], 0);
}

TEST_F(CrsfTest, ByteWriters)
{
	uint8_t buf[16] = {};
	int offset = 0;
	write_uint8_t(buf, offset, 0x12);
	write_uint16_t(buf, offset, 0x3456);
	write_uint24_t(buf, offset, 0x789ABC);
	write_int32_t(buf, offset, -2);
	// Most significant byte first, with offset advanced by each writer: 1 + 2 + 3 + 4 = 10 bytes.
	// The -2 becomes FF FF FF FE in two's complement.
	const uint8_t want[] = {0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xFF, 0xFF, 0xFF, 0xFE};
	ASSERT_EQ(offset, (int)sizeof(want));
	EXPECT_EQ(std::vector<uint8_t>(buf, buf + offset), std::vector<uint8_t>(want, want + sizeof(want)));
}

} // namespace
