// The line model: characters sent with one setting and sampled by a receiver
// with the same or another one; line settings as text.
#include "../wire.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{
using emu::LineSetting;
using emu::Parity;
using emu::serial::Decoded;
using emu::serial::ReceiveErrors;
using emu::serial::Wire;

// Uses EXPECT rather than ASSERT because a function with a return value cannot use gtest's fatal
// checks. Both directions get the same polarity.
LineSetting line(uint32_t baud, const char *format = "8N1", bool inverted = false)
{
	LineSetting l;
	l.baud = baud;
	EXPECT_TRUE(emu::parse_line_format(format, &l)) << format;
	l.rx_inverted = l.tx_inverted = inverted;
	return l;
}

// Characters with a parity or framing error appear in `errors`; `got` holds the decoded ones with
// the time of their decision.
struct Result {
	std::vector<Decoded> got;
	ReceiveErrors errors;
};

// Sends `bytes` back to back from t = 1 ms (the line idles at the sender's
// polarity from the start) and runs the receiver well past the end.
Result transfer(const std::vector<uint8_t> &bytes, const LineSetting &tx, const LineSetting &rx)
{
	Wire w;
	// Without this an inverted sender's first change of level would come with its first character
	// and the receiver would start from the wrong idle level.
	w.set_idle_polarity(0, tx.tx_inverted);
	uint64_t t = 1000000000ull;

	for (uint8_t b : bytes) {
		w.transmit(b, t, tx);
		// Steps by the sender's frame, so 8N2 characters lie 11 bits apart even when the receiver
		// expects 10.
		t += tx.frame_ps();
	}

	Result r;
	// Waits in the receiver's frames, so that a slower receiver can also finish what it began.
	w.receive(t + 100 * rx.frame_ps(), rx, r.got, r.errors);
	return r;
}

// Every value the data bits can hold, in rising order: 128 values for 7 bits, 256 for 8.
std::vector<uint8_t> all_bytes(uint32_t data_bits)
{
	std::vector<uint8_t> v;

	for (uint32_t i = 0; i < (1u << data_bits); i++) {
		v.push_back((uint8_t)i);
	}

	return v;
}

struct MatchCase {
	const char *name;
	LineSetting tx;
	LineSetting rx;
};

TEST(Wire, EqualSettingsPassEveryCharacterAtItsStopBit)
{
	const MatchCase cases[] = {
		{"115200 8N1", line(115200), line(115200)},
		{"SBUS 100000 8E2 inverted", line(100000, "8E2", true), line(100000, "8E2", true)},
		{"CRSF 420000 8N1", line(420000), line(420000)},
		{"9600 7O1", line(9600, "7O1"), line(9600, "7O1")},
		{"4000000 8N1", line(4000000), line(4000000)},
		// A receiver set for one stop bit reads two-stop-bit characters.
		{"8N2 sent, 8N1 read", line(57600, "8N2"), line(57600, "8N1")},
	};

	for (const MatchCase &c : cases) {
		const std::vector<uint8_t> sent = all_bytes(c.tx.data_bits);
		const Result r = transfer(sent, c.tx, c.rx);
		ASSERT_EQ(r.got.size(), sent.size()) << c.name;
		EXPECT_EQ(r.errors.framing + r.errors.parity, 0u) << c.name;
		const uint64_t bit = c.tx.bit_ps();
		// Index of the first stop bit, after the start bit, data bits and parity bit if there is
		// one. For 8E2 it is 10, so the decision falls at 10.5 bits, 105 us into a character at
		// 100000 baud.
		const uint64_t stop = 1u + c.tx.data_bits + (c.tx.parity != Parity::None ? 1u : 0u);

		for (size_t i = 0; i < sent.size(); i++) {
			EXPECT_EQ(r.got[i].byte, sent[i]) << c.name << " #" << i;
			EXPECT_EQ(r.got[i].at_ps, 1000000000ull + i * c.tx.frame_ps() + stop * bit + bit / 2) << c.name;
		}
	}
}

TEST(Wire, CharacterTimesFollowTheFrame)
{
	EXPECT_EQ(line(100000, "8E2").frame_ps(), 120000000u);   // SBUS: 12 bits of 10 us
	// The tolerance of 10 ps leaves room for a bit time held in whole picoseconds, off by less
	// than 1 ps in each of ten bits.
	EXPECT_NEAR((double)line(115200).frame_ps(), 86805556.0, 10.0);
	EXPECT_NEAR((double)line(420000).frame_ps(), 23809524.0, 10.0);
}

struct MismatchCase {
	const char *name;
	LineSetting tx;
	LineSetting rx;
};

TEST(Wire, MismatchedSettingsGiveGarbageAndCountedErrors)
{
	const MismatchCase cases[] = {
		{"sent 115200, read 57600", line(115200), line(57600)},
		{"sent 57600, read 115200", line(57600), line(115200)},
		{"sent 9600, read 115200", line(9600), line(115200)},
		{"sent 115200 8E1, read 8N1", line(115200, "8E1"), line(115200, "8N1")},
		{"sent 100000 8E2, read 8O2", line(100000, "8E2"), line(100000, "8O2")},
		{"sent inverted, read normal", line(100000, "8E2", true), line(100000, "8E2")},
	};

	const std::vector<uint8_t> sent = all_bytes(8);

	for (const MismatchCase &c : cases) {
		const Result r = transfer(sent, c.tx, c.rx);
		size_t same = 0;

		// Compares position by position up to the shorter length, so a right byte that slipped to
		// another place usually counts as wrong. Chance hits are allowed, up to 127 of the 256.
		for (size_t i = 0; i < r.got.size() && i < sent.size(); i++) {
			same += r.got[i].byte == sent[i] ? 1 : 0;
		}

		EXPECT_GT(r.errors.framing + r.errors.parity, 0u) << c.name;
		EXPECT_LT(same, sent.size() / 2) << c.name;
		// The same waveform always gives the same garbage.
		const Result again = transfer(sent, c.tx, c.rx);
		ASSERT_EQ(again.got.size(), r.got.size()) << c.name;
		EXPECT_EQ(again.errors.framing, r.errors.framing) << c.name;
	}
}

TEST(Wire, ParityErrorsAreTheirOwnCount)
{
	// Odd parity read as even: every stop bit is right, every parity bit wrong.
	const Result r = transfer(all_bytes(8), line(19200, "8O1"), line(19200, "8E1"));
	// A character with wrong parity is counted but not delivered, so all 256 end up in the error
	// count.
	EXPECT_TRUE(r.got.empty());
	EXPECT_EQ(r.errors.parity, 256u);
	EXPECT_EQ(r.errors.framing, 0u);
}

TEST(Wire, AReceiverDecidesOnlyOnceItSampledTheStopBit)
{
	const LineSetting l = line(115200);
	Wire w;
	w.transmit(0x55, 0, l);
	// The start bit and 8 data bits take 9 bit times, and the stop bit is sampled in its middle.
	const uint64_t decision = 9 * l.bit_ps() + l.bit_ps() / 2;
	EXPECT_EQ(w.next_decision(l), decision);
	std::vector<Decoded> got;
	ReceiveErrors e;
	// One picosecond early, the receiver is in the middle of a character: nothing is delivered,
	// but it is not idle either. The second call continues from that state.
	w.receive(decision - 1, l, got, e);
	EXPECT_TRUE(got.empty());
	EXPECT_FALSE(w.receiver_idle());
	w.receive(decision, l, got, e);
	ASSERT_EQ(got.size(), 1u);
	EXPECT_EQ(got[0].byte, 0x55);
	EXPECT_TRUE(w.receiver_idle());
	EXPECT_EQ(w.next_decision(l), emu::serial::kNever);
}

TEST(Wire, AReceiverAtSpeedZeroHearsNothing)
{
	Result r = transfer({1, 2, 3}, line(115200), line(0));
	EXPECT_TRUE(r.got.empty());
	EXPECT_EQ(r.errors.framing + r.errors.parity, 0u);
}

TEST(Wire, AnInvertedLineIdlesLowAndStillDecodesWhenBothEndsInvert)
{
	const LineSetting normal = line(100000, "8E2");
	const LineSetting inverted = line(100000, "8E2", true);
	Wire w;
	// The transmitter switches to inverted before sending: the idle level
	// drops, which an inverted receiver does not take for a start bit.
	w.set_idle_polarity(0, true);
	w.transmit(0x0F, 1000000, inverted);
	std::vector<Decoded> got;
	ReceiveErrors e;
	// Ten frames of 120 us reach far beyond the single character, so a false character caused by
	// the polarity change would be seen as well.
	w.receive(10 * normal.frame_ps(), inverted, got, e);
	ASSERT_EQ(got.size(), 1u);
	EXPECT_EQ(got[0].byte, 0x0F);
	EXPECT_EQ(e.framing, 0u);
}

TEST(LineText, ParsesAndFormatsSettings)
{
	LineSetting l;
	ASSERT_TRUE(emu::parse_line("100000,8E2,inverted", &l));
	EXPECT_EQ(l.baud, 100000u);
	EXPECT_EQ(l.data_bits, 8);
	EXPECT_EQ(l.parity, Parity::Even);
	EXPECT_EQ(l.stop_bits, 2);
	EXPECT_TRUE(l.rx_inverted && l.tx_inverted);
	EXPECT_EQ(emu::format_line(l), "100000 8E2 inverted");
	// `l` still holds 8E2 inverted from above. A rate alone must reset format and polarity to 8N1
	// normal instead of keeping them.
	ASSERT_TRUE(emu::parse_line("57600", &l));
	EXPECT_EQ(emu::format_line(l), "57600 8N1 normal");

	// Among these are an unsupported number of data bits, parity letter and number of stop bits,
	// an unknown polarity word and a surplus field.
	for (const char *bad : {"", "fast", "9600,9N1", "9600,8X1", "9600,8N3", "9600,8N1,upside", "1,2,3,4"}) {
		EXPECT_FALSE(emu::parse_line(bad, &l)) << bad;
	}
}

} // namespace
