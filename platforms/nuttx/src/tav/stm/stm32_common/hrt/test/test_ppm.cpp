// PPM decoding of generated pulse trains fed through the TIM3 capture path.

#include <tav_test/hrt_fixture.h>

#include <algorithm>
#include <ostream>
#include <vector>

namespace
{

constexpr uint64_t TRAIN_START = 10000;  // far enough from time 0 to count as a frame gap
constexpr uint16_t SEPARATOR_US = 400;
constexpr uint16_t SHORT_PULSE_US = 150;
constexpr uint64_t FRAME_GAP_US = 4000;

// One frame: a separator pulse (line low) before each channel and one after
// the last; a channel is the time from one separator start to the next.
struct Frame {
	std::vector<uint16_t> channels;
	int short_pulse{-1};    // index of a separator that is only 150 us wide
	int overflow_edge{-1};  // index of an edge captured with an overflow
};

struct Train {
	std::vector<emu::PpmEdge> edges;
	std::vector<uint64_t> frame_starts;
	std::vector<uint64_t> frame_ends;  // the edge after each frame's gap
};

Train build(const std::vector<Frame> &frames)
{
	Train train;
	uint64_t t = TRAIN_START;

	for (const Frame &frame : frames) {
		if (!train.frame_starts.empty()) {
			train.frame_ends.push_back(t);
		}

		train.frame_starts.push_back(t);
		uint64_t mark = t;
		int edge = 0;

		for (size_t i = 0; i <= frame.channels.size(); i++) {
			const uint16_t width = static_cast<int>(i) == frame.short_pulse ? SHORT_PULSE_US : SEPARATOR_US;
			train.edges.push_back(emu::PpmEdge{mark, edge++ == frame.overflow_edge});
			train.edges.push_back(emu::PpmEdge{mark + width, edge++ == frame.overflow_edge});

			if (i < frame.channels.size()) {
				mark += frame.channels[i];
			}
		}

		t = mark + SEPARATOR_US + FRAME_GAP_US;
	}

	train.frame_ends.push_back(t);
	train.edges.push_back(emu::PpmEdge{t, false});
	return train;
}

std::vector<uint16_t> channels(unsigned count, uint16_t first, uint16_t step)
{
	std::vector<uint16_t> values;

	for (unsigned i = 0; i < count; i++) {
		values.push_back(static_cast<uint16_t>(first + i * step));
	}

	return values;
}

std::vector<Frame> repeat(unsigned count, const Frame &frame)
{
	return std::vector<Frame>(count, frame);
}

std::vector<Frame> operator+(std::vector<Frame> a, const std::vector<Frame> &b)
{
	a.insert(a.end(), b.begin(), b.end());
	return a;
}

const Frame EIGHT{channels(8, 1000, 100)};
const Frame FOUR{channels(4, 1100, 100)};
const Frame SEVEN{channels(7, 1000, 100)};
const Frame TWENTY_ONE{channels(21, 900, 60)};

Frame with_short_pulse()
{
	Frame f = EIGHT;
	f.short_pulse = 3;
	return f;
}

Frame with_long_channel()
{
	Frame f = EIGHT;
	f.channels[4] = 2300;
	return f;
}

Frame with_overflow()
{
	Frame f = EIGHT;
	f.overflow_edge = 5;
	return f;
}

// Seven good frames, one bad, seven good: the bad frame drops the count to 0,
// and the layout is locked again at the sixth good frame end after it.
const std::vector<unsigned> RELOCK_DECODED = {0, 0, 0, 0, 0, 8, 8, 0, 0, 0, 0, 0, 0, 8, 8};
const std::vector<bool> RELOCK_COPIED = {0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1};

struct PpmCase {
	const char *name;
	std::vector<Frame> frames;
	std::vector<unsigned> decoded;  // ppm_decoded_channels after each frame end
	std::vector<bool> copied;       // whether that frame end published the frame
};

void PrintTo(const PpmCase &c, std::ostream *os)
{
	*os << c.name;
}

class PpmTest : public HrtTest, public ::testing::WithParamInterface<PpmCase>
{
};

} // namespace

TEST_P(PpmTest, DecodesTheTrain)
{
	const PpmCase &c = GetParam();
	const Train train = build(c.frames);
	ASSERT_EQ(train.frame_ends.size(), c.decoded.size());
	ASSERT_EQ(train.frame_ends.size(), c.copied.size());
	ASSERT_TRUE(emu::tim3_inject_ppm_edges(train.edges.data(), train.edges.size()));

	for (size_t end = 0; end < train.frame_ends.size(); end++) {
		SCOPED_TRACE(testing::Message() << "frame end " << end + 1);
		fake_os::run_until(train.frame_ends[end]);
		EXPECT_EQ(ppm_decoded_channels, c.decoded[end]);
		EXPECT_EQ(ppm_last_valid_decode == train.frame_ends[end], c.copied[end]);

		if (c.copied[end]) {
			const std::vector<uint16_t> &sent = c.frames[end].channels;
			const size_t kept = std::min<size_t>(sent.size(), PPM_MAX_CHANNELS);
			EXPECT_EQ(std::vector<uint16_t>(ppm_buffer, ppm_buffer + kept),
				  std::vector<uint16_t>(sent.begin(), sent.begin() + kept));
			EXPECT_EQ(ppm_frame_length,
				  static_cast<uint16_t>(train.frame_starts[end] - train.frame_starts[end - 1]));
		}
	}
}

INSTANTIATE_TEST_SUITE_P(Trains, PpmTest, ::testing::Values(
	PpmCase{"steady_8_channels", repeat(9, EIGHT),
		{0, 0, 0, 0, 0, 8, 8, 8, 8}, {0, 0, 0, 0, 0, 0, 1, 1, 1}},
	PpmCase{"4_channels_never_copied", repeat(9, FOUR),
		{0, 0, 0, 0, 0, 4, 4, 4, 4}, {0, 0, 0, 0, 0, 0, 0, 0, 0}},
	PpmCase{"one_7_channel_frame_among_8", repeat(7, EIGHT) + repeat(1, SEVEN) + repeat(2, EIGHT),
		{0, 0, 0, 0, 0, 8, 8, 8, 8, 8}, {0, 0, 0, 0, 0, 0, 1, 0, 1, 1}},
	PpmCase{"150_us_pulse", repeat(7, EIGHT) + repeat(1, with_short_pulse()) + repeat(7, EIGHT),
		RELOCK_DECODED, RELOCK_COPIED},
	PpmCase{"2300_us_channel", repeat(7, EIGHT) + repeat(1, with_long_channel()) + repeat(7, EIGHT),
		RELOCK_DECODED, RELOCK_COPIED},
	PpmCase{"capture_overflow", repeat(7, EIGHT) + repeat(1, with_overflow()) + repeat(7, EIGHT),
		RELOCK_DECODED, RELOCK_COPIED},
	PpmCase{"21_channels_keep_20", repeat(8, TWENTY_ONE),
		{0, 0, 0, 0, 0, 20, 20, 20}, {0, 0, 0, 0, 0, 0, 1, 1}}),
[](const ::testing::TestParamInfo<PpmCase> &info) { return std::string(info.param.name); });

TEST_F(HrtTest, PpmErrorDropsTheCountAtOnce)
{
	// The count falls to 0 at the malformed edge itself, not at the frame end.
	const Train train = build(repeat(7, EIGHT) + repeat(1, with_short_pulse()) + repeat(1, EIGHT));
	ASSERT_TRUE(emu::tim3_inject_ppm_edges(train.edges.data(), train.edges.size()));

	const uint64_t bad_start = train.frame_starts[7];
	const uint64_t short_pulse_end = bad_start + 1000 + 1100 + 1200 + SHORT_PULSE_US;
	fake_os::run_until(short_pulse_end - 1);
	EXPECT_EQ(ppm_decoded_channels, 8u);
	fake_os::run_until(short_pulse_end);
	EXPECT_EQ(ppm_decoded_channels, 0u);
}
