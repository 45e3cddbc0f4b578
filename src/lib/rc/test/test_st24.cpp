// ST24 decoding: channel packets, signal strength and lost count, the
// transmitter GPS packet, checksums, lengths and resynchronisation.

#include <lib/rc/st24.h>

#include <emulation/sim/rc_frames.h>

#include <gtest/gtest.h>

#include <vector>

namespace
{
using namespace emu::sim::rc;

// The outputs of st24_decode gathered over many bytes. last is the result of the latest byte,
// while codes keeps the results that say something about a whole packet.
struct Result {
	int last{ST24_NOT_SYNCHRONISED};
	std::vector<int> codes;   // every result other than "in progress" and "not synchronised"
	uint8_t rssi{0};
	uint8_t lost{0};
	uint16_t count{0};
	uint16_t values[24]{};
};

// Feeds the decoder byte by byte and keeps its outputs in _r, which lasts for the whole test.
// Values from an earlier packet therefore stay visible after a later one.
class St24Test : public ::testing::Test
{
protected:
	void SetUp() override
	{
		// The decoder offers no reset call, so zero bytes are fed until it reports that it is
		// searching again. A packet left half read could still want up to ST24_MAX_LENGTH (66)
		// bytes, which 80 covers.
		for (int i = 0; i < 80 && feed_byte(0x00) != ST24_NOT_SYNCHRONISED; i++) {
		}

		// The zeros may have completed a packet and left codes behind, so the gathered results are
		// dropped last.
		_r = Result{};
	}

	int feed_byte(uint8_t b, uint16_t max = 18)
	{
		_r.last = st24_decode(b, &_r.rssi, &_r.lost, &_r.count, _r.values, max);

		if (_r.last != ST24_IN_PROGRESS && _r.last != ST24_NOT_SYNCHRONISED) {
			_r.codes.push_back(_r.last);
		}

		return _r.last;
	}

	// Only the codes are cleared, so they belong to this call alone; signal strength, counts and
	// values carry over. max must not exceed 24, the size of the values array.
	Result feed(const Bytes &bytes, uint16_t max = 18)
	{
		_r.codes.clear();

		for (uint8_t b : bytes) {
			feed_byte(b, max);
		}

		return _r;
	}

	Result _r;
};

// Values 40 us apart from 1000: 12 channels end at 1440 and 24 at 1920.
std::vector<uint16_t> channels(size_t n)
{
	std::vector<uint16_t> v;

	for (size_t i = 0; i < n; i++) {
		v.push_back((uint16_t)(1000 + 40 * i));
	}

	return v;
}

TEST_F(St24Test, ChannelPackets)
{
	struct Case {
		const char *what;
		size_t sent;
		uint16_t max;
		uint8_t rssi_raw, rssi, lost;
	};
	// The signal strength is raw * 100 / 255 with the fraction dropped: 128 gives 50, 100 gives 39
	// and 51 gives 20.
	const Case cases[] = {
		{"12 channels", 12, 18, 255, 100, 0, },
		{"24 channels, 18 asked", 24, 18, 128, 50, 0},
		{"24 channels, all asked", 24, 24, 0, 0, 0},
		{"lost packets reported", 12, 18, 100, 39, 7},
		{"12 channels, 8 asked", 12, 8, 51, 20, 0},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		const std::vector<uint16_t> sent = channels(c.sent);
		const Result r = feed(st24_channel_packet(sent, c.rssi_raw, c.lost), c.max);
		// Exactly one code is expected, so a packet that is reported twice or followed by an error
		// fails too.
		ASSERT_EQ(r.codes, std::vector<int>{ST24_PACKET_COMPLETE});
		EXPECT_EQ(r.rssi, c.rssi);
		EXPECT_EQ(r.lost, c.lost);
		// The count is the smaller of the channels sent and those asked for: 24 sent with 18 asked
		// gives 18.
		const size_t n = c.sent < c.max ? c.sent : c.max;
		ASSERT_EQ(r.count, n);
		EXPECT_EQ(std::vector<uint16_t>(r.values, r.values + n), std::vector<uint16_t>(sent.begin(), sent.begin() + n));
	}
}

TEST_F(St24Test, RawScale)
{
	// Raw 2004 is 1500 us; raw 0 is 832.
	std::vector<uint16_t> sent(12, 1500);
	// From 832 to 1500 is 668 us over 2004 raw steps, so three steps make one microsecond and
	// whole microseconds can be sent exactly.
	sent[1] = 832;
	const Result r = feed(st24_channel_packet(sent, 0, 0));
	ASSERT_EQ(r.last, ST24_PACKET_COMPLETE);
	EXPECT_EQ(r.values[0], 1500);
	EXPECT_EQ(r.values[1], 832);
}

TEST_F(St24Test, GpsPacketChangesNoChannel)
{
	ASSERT_EQ(feed(st24_channel_packet(channels(12), 0, 0)).last, ST24_PACKET_COMPLETE);
	const Result r = feed(st24_packet(2, Bytes(20, 0x77)));
	EXPECT_EQ(r.codes, std::vector<int>{ST24_GPS_PACKET});
	// These are still the values of the channel packet before, kept in _r; the GPS packet must not
	// write over them.
	EXPECT_EQ(std::vector<uint16_t>(r.values, r.values + 12), channels(12));
}

TEST_F(St24Test, BrokenPacketsAndResynchronisation)
{
	const Bytes good = st24_channel_packet(channels(12), 200, 0);
	Bytes bad_crc = good;
	bad_crc.back() ^= 0x01;
	Bytes corrupted = good;
	corrupted[12] ^= 0x40;
	const Bytes truncated(good.begin(), good.begin() + 15);
	// A 12-channel type whose length claims a shorter or longer packet:
	// its channels would be read from bytes that were never received.
	const Bytes short_for_type = st24_packet(0, Bytes(10, 0x11));
	// As with the short one, the length alone must lead to the refusal: the expected code is
	// unknown packet, not checksum error.
	const Bytes long_for_type = st24_packet(0, Bytes(40, 0x11));
	const Bytes short_24 = st24_packet(1, Bytes(22, 0x11));
	Bytes too_long = good;
	// One above ST24_MAX_LENGTH. Such a packet is given up without a result code, so its list in
	// the table is empty.
	too_long[2] = 67;
	const Bytes unknown_type = st24_packet(9, Bytes(22, 0x11));
	const Bytes garbage = {0x55, 0x00, 0x55, 0x55, 0x03, 0x55, 0x55};

	struct Case {
		const char *what;
		Bytes broken;
		std::vector<int> codes;   // reported for the broken bytes
		int good_after;           // of two good packets
	};
	const Case cases[] = {
		{"bad CRC", bad_crc, {ST24_CHECKSUM_ERROR}, 2},
		{"corrupted channel", corrupted, {ST24_CHECKSUM_ERROR}, 2},
		{"length too short for 12 channels", short_for_type, {ST24_UNKNOWN_PACKET}, 2},
		{"length too long for 12 channels", long_for_type, {ST24_UNKNOWN_PACKET}, 2},
		{"length too short for 24 channels", short_24, {ST24_UNKNOWN_PACKET}, 2},
		{"length above 66", too_long, {}, 2},
		{"unknown packet type", unknown_type, {ST24_UNKNOWN_PACKET}, 2},
		// The cut packet takes the next one's bytes; the second is found.
		{"truncated packet", truncated, {}, 1},
		{"garbage", garbage, {ST24_UNKNOWN_PACKET}, 1},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		// Called by hand between cases, since the framework runs it only once per test; it flushes
		// what the last case left in the decoder.
		SetUp();
		Result r = feed(c.broken);
		EXPECT_EQ(r.codes, c.codes);
		int decoded = 0;

		for (int i = 0; i < 2; i++) {
			r = feed(good);

			for (int code : r.codes) {
				// Adds 1 for each complete packet; other codes, such as the error that ends a cut
				// packet, are passed over.
				decoded += code == ST24_PACKET_COMPLETE;
			}
		}

		EXPECT_EQ(decoded, c.good_after);
		// Whatever came before, the second good packet must decode, and on its very last byte.
		EXPECT_EQ(r.last, ST24_PACKET_COMPLETE);
		// Channel 3 of the good packet: 1000 + 3 * 40.
		EXPECT_EQ(r.values[3], 1120);
	}
}

} // namespace
