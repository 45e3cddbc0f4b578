// SBUS decoding: frames, flags, end bytes, broken frames and resynchronisation.

#include <lib/rc/sbus.h>

#include <emulation/sim/rc_frames.h>

#include <gtest/gtest.h>

#include <vector>

namespace
{
using namespace emu::sim::rc;

// What one sbus_parse call gave back. frame_drop is the flag of the decoded frame, while drops is
// the parser's running count of rejected frames.
struct Result {
	bool decoded{false};
	uint16_t values[18]{};
	uint16_t num{0};
	bool failsafe{false};
	bool frame_drop{false};
	unsigned drops{0};
};

// Hands the bytes over as one read at time 0. The Result is new each time, so channels the parser
// does not write read 0.
Result feed(const Bytes &bytes, uint16_t max_channels = 18)
{
	Result r;
	r.decoded = sbus_parse(0, bytes.data(), (unsigned)bytes.size(), r.values, &r.num, &r.failsafe, &r.frame_drop,
			       &r.drops, max_channels);
	return r;
}

// Sixteen different values, so a channel in the wrong place is noticed. 999, 1494, 1499 and 1999
// are also results of the raw scale test.
const std::vector<uint16_t> kChannels = {1000, 1100, 1200, 1300, 1400, 1500, 1600, 1700,
					 1800, 1900, 2000, 999, 1494, 1499, 1999, 1234};

class SbusTest : public ::testing::Test
{
protected:
	void SetUp() override { sbus_config(-1, false); }
};

TEST_F(SbusTest, GoodFramesAndFlags)
{
	// The flags are, in order, channel 17, channel 18, frame lost, failsafe and the end byte. In
	// rows with decoded false, the expected values after it are not compared.
	struct Case {
		const char *what;
		SbusFlags flags;
		bool decoded, failsafe, frame_drop;
		uint16_t ch17, ch18;
	};
	const Case cases[] = {
		{"plain frame", {}, true, false, false, 998, 998},
		{"digital channels", {true, true, false, false, 0x00}, true, false, false, 1998, 1998},
		{"frame lost only (0x04)", {false, false, true, false, 0x00}, true, false, true, 998, 998},
		{"failsafe and frame lost (0x0C)", {false, false, true, true, 0x00}, true, true, true, 998, 998},
		{"failsafe alone counts as a drop", {false, false, false, true, 0x00}, true, true, true, 998, 998},
		{"end byte 0x04 (SBUS2)", {false, false, false, false, 0x04}, true, false, false, 998, 998},
		{"end byte 0x14", {false, false, false, false, 0x14}, true, false, false, 998, 998},
		{"end byte 0x34", {false, false, false, false, 0x34}, true, false, false, 998, 998},
		{"end byte 0x08 is rejected", {false, false, false, false, 0x08}, false, false, false, 0, 0},
		{"end byte 0xFF is rejected", {false, false, false, false, 0xFF}, false, false, false, 0, 0},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		// Clears the drop count, so that each case can expect exactly 0 or 1 below.
		sbus_config(-1, false);
		const Result r = feed(sbus_frame(kChannels, c.flags));
		ASSERT_EQ(r.decoded, c.decoded);
		// A rejected end byte counts as a drop. A frame that only reports itself lost is still
		// decoded and leaves the count at 0, even though frame_drop is set.
		EXPECT_EQ(r.drops, c.decoded ? 0u : 1u);

		if (c.decoded) {
			ASSERT_EQ(r.num, 18);
			EXPECT_EQ(std::vector<uint16_t>(r.values, r.values + 16), kChannels);
			EXPECT_EQ(r.values[16], c.ch17);
			EXPECT_EQ(r.values[17], c.ch18);
			EXPECT_EQ(r.failsafe, c.failsafe);
			EXPECT_EQ(r.frame_drop, c.frame_drop);
		}
	}
}

TEST_F(SbusTest, RawValuesScale)
{
	// The results follow 874 + raw * 5 / 8 in whole microseconds: 200 gives 874 + 125 = 999, and
	// 2047 gives 2153 with the fraction dropped. Both ends of the 11-bit range pass without being
	// limited.
	uint16_t raw[16] = {200, 1000, 1800, 992, 0, 2047};
	const Result r = feed(sbus_frame_raw(raw, {}));
	ASSERT_TRUE(r.decoded);
	EXPECT_EQ(r.values[0], 999);
	EXPECT_EQ(r.values[1], 1499);
	EXPECT_EQ(r.values[2], 1999);
	EXPECT_EQ(r.values[3], 1494);
	EXPECT_EQ(r.values[4], 874);
	EXPECT_EQ(r.values[5], 2153);
}

TEST_F(SbusTest, FewerChannelsAsked)
{
	SbusFlags flags;
	// Channel 17 is switched on so that writing it by mistake would give 1998 and not go
	// unnoticed.
	flags.ch17 = true;
	Result r = feed(sbus_frame(kChannels, flags), 8);
	ASSERT_TRUE(r.decoded);
	EXPECT_EQ(r.num, 8);
	EXPECT_EQ(r.values[7], kChannels[7]);
	EXPECT_EQ(r.values[8], 0);   // nothing written beyond the channels asked for
	// The two digital channels come only as a pair: room for 17 is not enough, so the count stays
	// at 16.
	r = feed(sbus_frame(kChannels, flags), 17);
	EXPECT_EQ(r.num, 16);
	EXPECT_EQ(r.values[16], 0);
}

TEST_F(SbusTest, SplitAcrossReads)
{
	const Bytes f = sbus_frame(kChannels, {});
	// The parser has to keep these ten bytes until the next call; the second part alone has no
	// start of a frame.
	EXPECT_FALSE(feed(Bytes(f.begin(), f.begin() + 10)).decoded);
	const Result r = feed(Bytes(f.begin() + 10, f.end()));
	ASSERT_TRUE(r.decoded);
	// Channel 12 lies entirely in the second part, so its value also proves that the two parts
	// were joined at the right place.
	EXPECT_EQ(r.values[12], 1494);
}

// Broken input, then good frames: decoding resumes within a few frames.
// SBUS has no checksum, so a start byte inside the data may first give one
// misaligned frame; from then on the good frames' content comes through.
TEST_F(SbusTest, ResynchronisesAfterBrokenInput)
{
	const Bytes good = sbus_frame(kChannels, {});
	Bytes truncated(good.begin(), good.begin() + 17);
	Bytes oversized = good;
	// Puts a false start byte 0x0F in the middle of the data and shifts the rest of the frame by
	// three bytes.
	oversized.insert(oversized.begin() + 12, {0x55, 0x0F, 0x00});
	Bytes bad_header = good;
	bad_header[0] = 0x0E;
	const Bytes garbage = {0x0F, 0x0F, 0x00, 0x34, 0x0F, 0xFF, 0x12, 0x0F, 0x24, 0x00, 0x0F};

	struct Case {
		const char *what;
		Bytes broken;
	};
	const Case cases[] = {
		{"truncated frame", truncated},
		{"oversized frame", oversized},
		{"frame without start byte", bad_header},
		{"garbage with start and end bytes", garbage},
		{"truncated frame and garbage", concat({truncated, garbage})},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		sbus_config(-1, false);
		// None of the broken inputs may pass as a frame, including the garbage that holds several
		// start and end bytes.
		EXPECT_FALSE(feed(c.broken).decoded);
		int right = 0;
		bool last_right = false;

		for (int i = 0; i < 5; i++) {
			const Result r = feed(good);
			// A misaligned frame can be reported as decoded, so only frames with the right content
			// are counted and a wrong one is not a failure in itself.
			last_right = r.decoded && std::vector<uint16_t>(r.values, r.values + 16) == kChannels;
			right += last_right;
		}

		// At most two of the five good frames may be lost or misread, and the parser must be in
		// step by the last.
		EXPECT_GE(right, 3);
		EXPECT_TRUE(last_right);
	}
}

TEST_F(SbusTest, DropCounterAndReset)
{
	SbusFlags bad;
	bad.end_byte = 0x08;
	const Bytes good = sbus_frame(kChannels, {});
	// All three frames arrive in one read: the good one makes the read count as decoded although a
	// bad one follows, and both bad ones are counted.
	Result r = feed(concat({sbus_frame(kChannels, bad), good, sbus_frame(kChannels, bad)}));
	EXPECT_TRUE(r.decoded);
	EXPECT_EQ(r.drops, 2u);
	EXPECT_EQ(sbus_dropped_frames(), 2u);
	sbus_config(-1, false);
	EXPECT_EQ(sbus_dropped_frames(), 0u);
	// An empty read gives no frame but still reports the drop count, here the one just cleared.
	r = feed({});
	EXPECT_FALSE(r.decoded);
	EXPECT_EQ(r.drops, 0u);
}

} // namespace
