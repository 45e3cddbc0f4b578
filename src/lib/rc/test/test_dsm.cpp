// DSM decoding: format detection, channel order, signal strength, dropped
// frames and resynchronisation by the gap between frames.

#include <lib/rc/dsm.h>

#include <emulation/sim/rc_frames.h>

#include <gtest/gtest.h>

#include <vector>

namespace
{
using namespace emu::sim::rc;

constexpr uint64_t FRAME_US = 11000;

struct Result {
	bool decoded{false};
	uint16_t values[20]{};
	uint16_t num{0};
	bool eleven{false};
	unsigned drops{0};
	int8_t rssi{-1};
};

// A receiver stream on the decoder's clock: one read per frame, frames
// FRAME_US apart.
class DsmTest : public ::testing::Test
{
protected:
	void SetUp() override { dsm_config(-1); }

	Result feed(const Bytes &bytes, uint64_t after_us = FRAME_US, uint16_t max_channels = 18)
	{
		_now += after_us;
		Result r;
		r.decoded = dsm_parse(_now, bytes.data(), (unsigned)bytes.size(), r.values, &r.num, &r.eleven, &r.drops,
				      &r.rssi, max_channels);
		return r;
	}

	// Sends the cycle's frames `cycles` times; the result of the last frame,
	// and the number of frames before the first output.
	Result run(DsmFormat format, const std::vector<uint16_t> &rx, int cycles, int *silent = nullptr, int8_t dbm = -40)
	{
		const std::vector<Bytes> frames = dsm_frames(format, rx, dbm);
		Result last;
		int before = 0;
		bool any = false;

		for (int c = 0; c < cycles; c++) {
			for (const Bytes &f : frames) {
				last = feed(f);
				any = any || last.decoded;
				before += any ? 0 : 1;
			}
		}

		if (silent) {
			*silent = before;
		}

		return last;
	}

	struct Delivery {
		size_t burst;    // the burst whose last byte this read took
		Result result;
	};

	// Sends the bursts FRAME_US apart, each byte 87 us after the one before
	// (115200 baud), and reads what arrived every 4 ms.
	std::vector<Delivery> deliver(const std::vector<Bytes> &bursts)
	{
		struct Timed {
			uint64_t at;
			uint8_t byte;
			size_t burst;
		};
		std::vector<Timed> line;
		const uint64_t start = _now + FRAME_US + 1234;

		for (size_t b = 0; b < bursts.size(); b++) {
			for (size_t i = 0; i < bursts[b].size(); i++) {
				line.push_back({start + b * FRAME_US + (i + 1) * 87, bursts[b][i], b});
			}
		}

		std::vector<Delivery> out;
		size_t next = 0;

		while (next < line.size()) {
			_now += 4000;
			Bytes chunk;
			size_t burst = 0;

			while (next < line.size() && line[next].at <= _now) {
				chunk.push_back(line[next].byte);
				burst = line[next].burst;
				next++;
			}

			if (!chunk.empty()) {
				out.push_back({burst, feed(chunk, 0)});
			}
		}

		return out;
	}

	uint64_t _now{2000000};
};

// The receiver sends throttle, aileron, elevator first; the decoder gives
// roll, pitch, throttle.
std::vector<uint16_t> reordered(std::vector<uint16_t> rx)
{
	std::vector<uint16_t> out = rx;
	out[0] = rx[1];
	out[1] = rx[2];
	out[2] = rx[0];
	return out;
}

TEST_F(DsmTest, FormatDetectionAndValues)
{
	const std::vector<uint16_t> seven = {1100, 1200, 1300, 1400, 1500, 1600, 1700};
	const std::vector<uint16_t> twelve = {1100, 1200, 1300, 1400, 1500, 1600, 1700, 1800, 1900, 2000, 1050, 1950};
	const std::vector<uint16_t> seven10 = {1101, 1201, 1301, 1401, 1501, 1601, 1701};

	struct Case {
		const char *what;
		DsmFormat format;
		std::vector<uint16_t> rx;
		bool eleven;
		int silent;      // frames without output
		int tolerance;   // microseconds (10-bit words step by 1.166)
	};
	const Case cases[] = {
		{"11-bit, 7 channels", DsmFormat::Bits11, seven, true, 14, 0},
		// The deciding frame carries only the first seven channels.
		{"11-bit, 12 channels in two frames", DsmFormat::Bits11, twelve, true, 15, 0},
		{"10-bit, 7 channels", DsmFormat::Bits10, seven10, false, 14, 1},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		dsm_config(-1);
		int silent = 0;
		const Result r = run(c.format, c.rx, 20, &silent);
		EXPECT_EQ(silent, c.silent);
		ASSERT_TRUE(r.decoded);
		EXPECT_EQ(r.eleven, c.eleven);
		ASSERT_EQ(r.num, c.rx.size());
		const std::vector<uint16_t> want = reordered(c.rx);

		for (size_t i = 0; i < want.size(); i++) {
			EXPECT_NEAR(r.values[i], want[i], c.tolerance) << "channel " << i;
		}
	}
}

TEST_F(DsmTest, SignalStrength)
{
	struct Case {
		int8_t dbm;
		int8_t percent;
	};
	const Case cases[] = {{-50, 93}, {-70, 70}, {-30, 100}, {-91, 7}, {-100, 0}, {-128, 0}, {0, 127}, {20, 127}};
	const std::vector<uint16_t> seven(7, 1500);

	for (const Case &c : cases) {
		SCOPED_TRACE(c.dbm);
		dsm_config(-1);
		const Result r = run(DsmFormat::Bits11, seven, 16, nullptr, c.dbm);
		ASSERT_TRUE(r.decoded);
		EXPECT_EQ(r.rssi, c.percent);
	}
}

TEST_F(DsmTest, BadFramesAreDroppedAndCounted)
{
	const std::vector<uint16_t> seven = {1100, 1200, 1300, 1400, 1500, 1600, 1700};
	const Bytes good = dsm_frames(DsmFormat::Bits11, seven, -40)[0];
	Bytes repeated = good;   // word 2 names channel 0 again
	repeated[4] = repeated[2];
	repeated[5] = repeated[3];
	Bytes invalid = good;    // channel 13 without the extension bit
	invalid[14] = (uint8_t)(13 << 3);
	Bytes beyond = good;     // channel 9 of a 7-channel layout
	beyond[14] = (uint8_t)(9 << 3);

	struct Case {
		const char *what;
		Bytes bad;
		bool guess_again;   // the format is detected anew afterwards
	};
	const Case cases[] = {
		{"a channel twice", repeated, true},
		{"an invalid word", invalid, false},
		{"a channel beyond the layout", beyond, true},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		dsm_config(-1);
		const Result before = run(DsmFormat::Bits11, seven, 16);
		ASSERT_TRUE(before.decoded);
		const Result r = feed(c.bad);
		EXPECT_FALSE(r.decoded);
		EXPECT_EQ(r.drops, before.drops + 1);
		int silent = 0;
		const Result after = run(DsmFormat::Bits11, seven, 16, &silent);
		EXPECT_TRUE(after.decoded);
		EXPECT_EQ(silent, c.guess_again ? 14 : 0);
		EXPECT_EQ(after.values[0], 1200);
	}
}

// Broken bursts in a receiver stream read as the RC driver reads it, every
// 4 ms: decoding resumes on good frames. A misread frame that names a
// channel twice or beyond the layout makes the decoder detect the format
// anew, which takes 15 frames.
TEST_F(DsmTest, ResynchronisesOnTheFrameGap)
{
	const std::vector<uint16_t> seven = {1100, 1200, 1300, 1400, 1500, 1600, 1700};
	const Bytes good = dsm_frames(DsmFormat::Bits11, seven, -40)[0];
	const Bytes truncated(good.begin(), good.begin() + 9);
	Bytes oversized = good;
	oversized.insert(oversized.end(), {0x12, 0x34, 0x56});
	const Bytes garbage = {0xFF, 0x00, 0x3C, 0x99, 0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x70, 0x80, 0x90, 0xA0,
			       0xB0, 0xC0, 0xD0, 0xE0, 0xF0, 0x01, 0x02};

	struct Case {
		const char *what;
		Bytes broken;
	};
	const Case cases[] = {{"truncated frame", truncated}, {"oversized frame", oversized}, {"garbage", garbage}};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		dsm_config(-1);
		std::vector<Bytes> bursts(16, good);
		bursts.push_back(c.broken);
		const size_t after = bursts.size();
		bursts.insert(bursts.end(), 24, good);
		const std::vector<Delivery> reads = deliver(bursts);
		bool locked = false;
		int first = -1;

		for (const Delivery &d : reads) {
			locked = locked || (d.burst == after - 2 && d.result.decoded);
		}

		ASSERT_TRUE(locked);

		for (const Delivery &d : reads) {
			if (d.burst >= after && d.result.decoded) {
				first = first < 0 ? (int)(d.burst - after) : first;
				EXPECT_EQ(d.result.values[0], 1200);
				EXPECT_EQ(d.result.values[2], 1100);
			}
		}

		EXPECT_GE(first, 0) << "never resynchronised";
		EXPECT_LE(first, 16) << first;
		EXPECT_TRUE(reads.back().result.decoded);
	}

	// Bytes soon after a frame never start one.
	dsm_config(-1);
	ASSERT_TRUE(run(DsmFormat::Bits11, seven, 16).decoded);
	EXPECT_FALSE(feed(good, 1000).decoded);
	EXPECT_TRUE(feed(good).decoded);
}

TEST_F(DsmTest, StaleChannelsGiveNoOutput)
{
	const std::vector<uint16_t> twelve(12, 1500);
	const std::vector<Bytes> frames = dsm_frames(DsmFormat::Bits11, twelve, -40);
	ASSERT_TRUE(run(DsmFormat::Bits11, twelve, 16).decoded);

	// Only the first half: after 50 ms channels 7..11 are stale.
	for (int i = 1; i <= 5; i++) {
		EXPECT_EQ(feed(frames[0]).decoded, i * FRAME_US <= 50000) << i;
	}

	feed(frames[1]);
	EXPECT_TRUE(feed(frames[0]).decoded);
}

TEST_F(DsmTest, SilenceStartsDetectionAgain)
{
	const std::vector<uint16_t> seven(7, 1500);
	ASSERT_TRUE(run(DsmFormat::Bits11, seven, 16).decoded);
	const Bytes good = dsm_frames(DsmFormat::Bits11, seven, -40)[0];
	EXPECT_FALSE(feed(good, 1100000).decoded);
	int silent = 0;
	EXPECT_TRUE(run(DsmFormat::Bits11, seven, 16, &silent).decoded);
	EXPECT_EQ(silent, 13);   // with the frame after the silence, 14 in all
}

} // namespace
