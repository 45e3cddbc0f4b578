// SUMD / SUMH decoding: packets, failsafe, checksums, channel order, broken
// packets and resynchronisation.

#include <lib/rc/sumd.h>

#include <emulation/sim/rc_frames.h>

#include <gtest/gtest.h>

#include <vector>

namespace
{
using namespace emu::sim::rc;

// The decoder writes its outputs here through pointers, and feed_byte adds up the return codes.
// The values array has 32 entries although 18 is the usual limit passed in, so a raised max still
// has room up to 32.
struct Result {
	int last{SUMD_NOT_SYNCHRONISED};
	int complete{0};        // packets completed
	int checksum_errors{0};
	uint8_t rssi{0};
	uint8_t rx_count{0};
	uint16_t count{0};
	uint16_t values[32]{};
	bool failsafe{false};
};

class SumdTest : public ::testing::Test
{
protected:
	// Ends whatever packet a test before left half-done.
	void SetUp() override
	{
		// sumd_decode takes no state object, so a half-read packet outlives the fixture that fed
		// it. Zeros are fed until the decoder reports that it is idle. The longest accepted
		// packet, 32 channels, is 3 + 64 + 2 = 69 bytes, so 80 are enough.
		for (int i = 0; i < 80 && feed_byte(0x00) != SUMD_NOT_SYNCHRONISED; i++) {
		}

		// Cleared after the drain, because the zeros may have ended an old packet with a counted
		// checksum error.
		_r = Result{};
	}

	int feed_byte(uint8_t b, uint16_t max = 18)
	{
		_r.last = sumd_decode(b, &_r.rssi, &_r.rx_count, &_r.count, _r.values, max, &_r.failsafe);
		_r.complete += _r.last == SUMD_PACKET_COMPLETE;
		_r.checksum_errors += _r.last == SUMD_CHECKSUM_ERROR;
		return _r.last;
	}

	Result feed(const Bytes &bytes, uint16_t max = 18)
	{
		// Only the two counters restart with each call. The other fields carry over, which lets a
		// caller compare rx_count before and after. The result is returned as a copy, so later
		// feeds do not alter it.
		_r.complete = 0;
		_r.checksum_errors = 0;

		for (uint8_t b : bytes) {
			feed_byte(b, max);
		}

		return _r;
	}

	Result _r;
};

// Output order: words 2, 3, 1, 4, then 5.. unchanged.
std::vector<uint16_t> reordered(const std::vector<uint16_t> &w)
{
	// Needs at least three words. For kEight the result starts 1200, 1300, 1100, 1400.
	std::vector<uint16_t> out = w;
	out[0] = w[1];
	out[1] = w[2];
	out[2] = w[0];
	return out;
}

// All values differ, so a swapped or repeated channel shows up in a comparison.
const std::vector<uint16_t> kEight = {1100, 1200, 1300, 1400, 1500, 1600, 1700, 1800};

TEST_F(SumdTest, GoodPackets)
{
	const std::vector<uint16_t> sixteen = {1000, 1100, 1200, 1300, 1400, 1500, 1600, 1700,
					       1800, 1900, 2000, 1050, 1150, 1250, 1350, 1450};
	struct Case {
		const char *what;
		Bytes packet;
		std::vector<uint16_t> want;
		bool failsafe;
	};
	const Case cases[] = {
		{"SUMD", sumd_packet(kEight, false), reordered(kEight), false},
		{"SUMD in failsafe (0x81)", sumd_packet(kEight, true), reordered(kEight), true},
		{"SUMH", sumh_packet(kEight), reordered(kEight), false},
		{"16 channels", sumd_packet(sixteen, false), reordered(sixteen), false},
		{"32 channels, 18 asked", sumd_packet(std::vector<uint16_t>(32, 1234), false),
		 std::vector<uint16_t>(18, 1234), false},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		// The receive counter runs on from packet to packet, so only its step is checked. The cast
		// below keeps that right across the wrap: 0 - 255 becomes 1.
		const uint8_t before = _r.rx_count;
		const Result r = feed(c.packet);
		EXPECT_EQ(r.last, SUMD_PACKET_COMPLETE);
		EXPECT_EQ(r.complete, 1);
		EXPECT_EQ((uint8_t)(r.rx_count - before), 1);
		EXPECT_EQ(r.rssi, 100);
		EXPECT_EQ(r.failsafe, c.failsafe);
		// Must stop the test on a mismatch, since the count sets how much of the array is read
		// next.
		ASSERT_EQ(r.count, c.want.size());
		EXPECT_EQ(std::vector<uint16_t>(r.values, r.values + r.count), c.want);
	}
}

TEST_F(SumdTest, WordScale)
{
	// Word 0x2EE0 is 1500 us; 1/8 us fractions are cut off.
	const Bytes p = {0xA8, 0x01, 0x04, 0x2E, 0xE0, 0x2E, 0xE7, 0x1F, 0x40, 0x3E, 0x80};
	Bytes packet = p;
	// The CRC covers the header as well as the channel words and is sent high byte first.
	const uint16_t crc = crc16_xmodem(p.data(), p.size());
	packet.push_back((uint8_t)(crc >> 8));
	packet.push_back((uint8_t)crc);
	const Result r = feed(packet);
	ASSERT_EQ(r.last, SUMD_PACKET_COMPLETE);
	// The expected values are the words divided by 8: 0x2EE7 is 12007, or 1500.875, and gives
	// 1500; 0x1F40 is 8000 and gives 1000; 0x3E80 is 16000 and gives 2000.
	EXPECT_EQ(r.values[2], 1500);   // word 1
	EXPECT_EQ(r.values[0], 1500);   // word 2, 0x2EE7
	EXPECT_EQ(r.values[1], 1000);
	EXPECT_EQ(r.values[3], 2000);
}

TEST_F(SumdTest, TwoChannelPacketHasNoThirdWord)
{
	// With the usual reordering word 1 (1100) belongs at index 2, which lies beyond the count of
	// 2, so it is not checked.
	const Result r = feed(sumd_packet({1100, 1200}, false));
	ASSERT_EQ(r.last, SUMD_PACKET_COMPLETE);
	ASSERT_EQ(r.count, 2);
	EXPECT_EQ(r.values[0], 1200);
	EXPECT_EQ(r.values[1], 65535);   // would be word 3
}

TEST_F(SumdTest, BrokenPacketsAndResynchronisation)
{
	const Bytes good = sumd_packet(kEight, false);
	Bytes bad_crc = good;
	bad_crc.back() ^= 0x01;
	Bytes bad_sum = sumh_packet(kEight);
	bad_sum.back() ^= 0x80;
	Bytes corrupted = good;
	// Byte 7 is the high byte of channel word 3: three header bytes and two words of two bytes
	// come before it.
	corrupted[7] ^= 0x10;
	// A full packet of eight channels has 21 bytes. Cut at 10, it still waits for 11, which it
	// takes from the good packet that follows.
	const Bytes truncated(good.begin(), good.begin() + 10);
	Bytes too_many = good;
	// The CRC is left as it was, yet no checksum error is expected: a bad count or status must be
	// refused in the header, before any CRC is compared.
	too_many[2] = 33;
	Bytes too_few = good;
	too_few[2] = 1;
	Bytes bad_status = good;
	bad_status[1] = 0x02;
	// Ends inside a packet header of four channels.
	const Bytes garbage = {0x00, 0xA8, 0xA8, 0x55, 0xA8, 0x01, 0x04, 0x12, 0x34};

	struct Case {
		const char *what;
		Bytes broken;
		int checksum_errors;   // reported while the broken bytes and two good packets are read
		int good_after;        // good packets then decoded (of two)
	};
	// The garbage ends five bytes into a four-channel packet of 3 + 8 + 2 = 13 bytes, so it
	// swallows eight bytes of the first good packet.
	const Case cases[] = {
		{"bad CRC", bad_crc, 1, 2},
		{"bad SUMH sum", bad_sum, 1, 2},
		{"corrupted channel word", corrupted, 1, 2},
		{"channel count 33", too_many, 0, 2},
		{"channel count 1", too_few, 0, 2},
		{"unknown status", bad_status, 0, 2},
		// The cut packet takes the next packet's bytes, fails its CRC, and
		// the decoder then finds the second packet.
		{"truncated packet", truncated, 1, 1},
		{"garbage", garbage, 1, 1},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		// The framework calls SetUp once per test, not per case, so the decoder is drained by hand
		// here.
		SetUp();
		Result r = feed(c.broken);
		// Each feed restarts the counters, so the totals over the three calls are summed here.
		int errors = r.checksum_errors;
		EXPECT_EQ(r.complete, 0);
		r = feed(good);
		errors += r.checksum_errors;
		int decoded = r.complete;
		r = feed(good);
		errors += r.checksum_errors;
		decoded += r.complete;
		EXPECT_EQ(errors, c.checksum_errors);
		EXPECT_EQ(decoded, c.good_after);
		EXPECT_EQ(r.last, SUMD_PACKET_COMPLETE);
		EXPECT_EQ(r.values[0], 1200);
	}
}

TEST_F(SumdTest, ResultCodes)
{
	EXPECT_EQ(feed_byte(0x12), SUMD_NOT_SYNCHRONISED);
	EXPECT_EQ(feed_byte(0xA8), SUMD_IN_PROGRESS);
	EXPECT_EQ(feed_byte(0x01), SUMD_IN_PROGRESS);
	// The count is refused as soon as it is read, which also leaves the decoder idle for the next
	// test.
	EXPECT_EQ(feed_byte(0x40), SUMD_NOT_SYNCHRONISED);   // 64 channels
}

} // namespace
