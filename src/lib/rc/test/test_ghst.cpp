// GHST decoding: primary and auxiliary channels by frame type, the link
// RSSI, remembered values, broken frames and resynchronisation.

#include <lib/rc/ghst.h>

#include "resync.h"

#include <emulation/sim/rc_frames.h>

#include <gtest/gtest.h>

#include <vector>

namespace
{
using namespace emu::sim::rc;

// What one ghst_parse call gave back. The rssi starts at -2 so that an output left unwritten
// differs from -1, which the parser gives before any link RSSI has arrived.
struct Result {
	bool decoded{false};
	uint16_t values[18]{};
	uint16_t num{0};
	int8_t rssi{-2};
};

Result feed(const Bytes &bytes, uint16_t max = 18)
{
	Result r;
	r.decoded = ghst_parse(0, bytes.data(), (unsigned)bytes.size(), r.values, &r.rssi, &r.num, max);
	return r;
}

// Auxiliary channel values the protocol carries exactly (byte * 8 on the
// 11-bit scale): 100 -> 1380, 124 -> 1500, 150 -> 1630, 80 -> 1280.
const uint8_t kAuxRaw[4] = {100, 124, 150, 80};
// In the order of kAuxRaw, each value is 880 + 5 * byte: 100 gives 880 + 500 = 1380. There is no
// rounding, so the tests can compare exactly.
const std::vector<uint16_t> kAux = {1380, 1500, 1630, 1280};

// Builds a frame with four primary channels 100 us apart and four tail bytes. The type decides
// what the tail means: one of three auxiliary blocks, or for 0x13 link data with the RSSI in its
// second byte.
Bytes rc_frame(uint8_t type, uint16_t base, const uint8_t tail[4] = kAuxRaw)
{
	const uint16_t primary[4] = {base, (uint16_t)(base + 100), (uint16_t)(base + 200), (uint16_t)(base + 300)};
	return ghst_rc_frame(type, primary, tail);
}

// Copies n values starting at 0-based index from; from + n must not exceed the 18 entries of the
// array.
std::vector<uint16_t> slice(const Result &r, size_t from, size_t n)
{
	return std::vector<uint16_t>(r.values + from, r.values + from + n);
}

class GhstTest : public ::testing::Test
{
protected:
	void SetUp() override { ghst_config(-1); }
};

TEST_F(GhstTest, FrameTypesFillTheirChannels)
{
	// 65535 marks a channel for which no frame has brought a value since ghst_config.
	const std::vector<uint16_t> unset(4, 65535);
	struct Case {
		uint8_t type;
		int aux_block;   // 1: channels 5..8, 2: 9..12, 3: 13..16, 0: none
	};
	const Case cases[] = {{0x10, 1}, {0x11, 2}, {0x12, 3}, {0x13, 0}, {0x14, 0}, {0x1F, 0}};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.type);
		// Without this, the auxiliary block of the case before would still be remembered and the
		// unset check would fail.
		ghst_config(-1);
		const Result r = feed(rc_frame(c.type, 1100));
		ASSERT_TRUE(r.decoded);
		// The count is 16 for each type, even though a single frame carries at most eight
		// channels.
		ASSERT_EQ(r.num, 16);
		EXPECT_EQ(slice(r, 0, 4), (std::vector<uint16_t>{1100, 1200, 1300, 1400}));

		for (int block = 1; block <= 3; block++) {
			// Block 1 starts at index 4, right after the primary channels; block 3 ends at index
			// 15.
			EXPECT_EQ(slice(r, 4 * block, 4), block == c.aux_block ? kAux : unset) << "block " << block;
		}
	}
}

TEST_F(GhstTest, ChannelsNotCarriedKeepTheirValues)
{
	ASSERT_TRUE(feed(rc_frame(0x10, 1100)).decoded);
	// These bytes decode to 1500 in all four places, unlike kAux, so a value shows which frame it
	// came from.
	const uint8_t other[4] = {124, 124, 124, 124};
	ASSERT_TRUE(feed(rc_frame(0x12, 1100, other)).decoded);
	const Result r = feed(rc_frame(0x11, 1600));
	ASSERT_TRUE(r.decoded);
	EXPECT_EQ(slice(r, 0, 4), (std::vector<uint16_t>{1600, 1700, 1800, 1900}));
	EXPECT_EQ(slice(r, 4, 4), kAux);                          // from the 0x10 frame
	EXPECT_EQ(slice(r, 8, 4), kAux);                          // this frame
	EXPECT_EQ(slice(r, 12, 4), std::vector<uint16_t>(4, 1500));  // from the 0x12 frame

	// A read without a frame gives the remembered values.
	Result none = feed({0x00, 0x01});
	// The Result is new for each call, so the values compared next were written by the parser
	// during this read although it reports no frame.
	EXPECT_FALSE(none.decoded);
	EXPECT_EQ(slice(none, 0, 16), slice(r, 0, 16));
}

TEST_F(GhstTest, LinkRssi)
{
	// The order of the feeds matters: -1 holds only until the first 0x13 frame, and its RSSI is
	// then repeated with frames of other types until a newer one replaces it.
	EXPECT_EQ(feed(rc_frame(0x10, 1100)).rssi, -1);   // none received yet
	const uint8_t link[4] = {0x00, (uint8_t)-60, 0x00, 0x00};
	EXPECT_EQ(feed(rc_frame(0x13, 1100, link)).rssi, 83);
	EXPECT_EQ(feed(rc_frame(0x10, 1100)).rssi, 83);
	EXPECT_EQ(feed(rc_frame(0x11, 1100)).rssi, 83);
	// -95 is weak enough to give 0, a real reading that must stay distinct from the -1 for none.
	const uint8_t weak[4] = {0x00, (uint8_t)-95, 0x00, 0x00};
	EXPECT_EQ(feed(rc_frame(0x13, 1100, weak)).rssi, 0);
}

TEST_F(GhstTest, BrokenFramesAndResynchronisation)
{
	const Bytes good = rc_frame(0x10, 1200);
	Bytes bad_crc = good;
	bad_crc.back() ^= 0x01;
	const Bytes telemetry = ghst_frame(0x23, Bytes(10, 0x5A));
	const Bytes truncated(good.begin(), good.begin() + 7);
	// Only the length byte changes, so the stated length no longer matches the bytes that follow.
	Bytes oversized = good;
	oversized[1] = 17;
	const Bytes garbage = {0x80, 0x0C, 0x10, 0x0C, 0x11, 0x00, 0xFF};

	struct Case {
		const char *what;
		Bytes broken;
		int max_lost;   // good frames that may go by before decoding resumes
	};
	// The first two cases keep the frame's boundaries intact, so the very next good frame must
	// decode. The others can leave the parser out of step, and it may use up two good frames to
	// recover.
	const Case cases[] = {
		{"bad CRC", bad_crc, 0},
		{"telemetry frame", telemetry, 0},
		{"truncated frame", truncated, 2},
		{"oversized length", oversized, 2},
		{"garbage", garbage, 2},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		ghst_config(-1);
		ASSERT_TRUE(feed(good).decoded);
		EXPECT_FALSE(feed(c.broken).decoded);
		// Four tries are more than any limit in the table, so late recovery is reported as a
		// number and not as -1.
		const int first = rc_test::first_decoded([&] {
			const Result r = feed(good);
			EXPECT_TRUE(!r.decoded || slice(r, 0, 4) == (std::vector<uint16_t>{1200, 1300, 1400, 1500}));
			return r.decoded;
		}, 4);

		EXPECT_GE(first, 0) << "never resynchronised";
		EXPECT_LE(first, c.max_lost);
	}
}

TEST_F(GhstTest, ByteWriters)
{
	uint8_t buf[8] = {};
	int offset = 0;
	ghst_write_uint8_t(buf, offset, 0x12);
	ghst_write_uint16_t(buf, offset, 0x3456);
	ghst_write_int32_t(buf, offset, -2);
	// Least significant byte first: 0x3456 is stored as 56 34 and -2 as FE FF FF FF, 1 + 2 + 4 = 7
	// bytes in all.
	const uint8_t want[] = {0x12, 0x56, 0x34, 0xFE, 0xFF, 0xFF, 0xFF};
	ASSERT_EQ(offset, (int)sizeof(want));
	EXPECT_EQ(std::vector<uint8_t>(buf, buf + offset), std::vector<uint8_t>(want, want + sizeof(want)));
}

} // namespace
