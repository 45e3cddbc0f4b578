// Performance counters: statistics of each type, their printed lines, the
// process-wide list, and null handles.

#include <perf/perf_counter.h>

#include <tav_test/hrt_fixture.h>
#include <tav_test/stdout_capture.h>

#include <cmath>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace
{

// Counters made through alloc() are freed after each test, even when an ASSERT ends the body
// early. The list is process-wide, so a leftover counter would appear in the exact name lists of
// ListHoldsCountersNewestFirst.
class PerfTest : public HrtTest
{
protected:
	void TearDown() override
	{
		for (perf_counter_t c : _counters) {
			perf_free(c);
		}

		HrtTest::TearDown();
	}

	// A null result is stored too, which perf_free ignores. A counter that the test frees itself
	// must come from perf_alloc directly, or TearDown would free it a second time.
	perf_counter_t alloc(perf_counter_type type, const char *name)
	{
		perf_counter_t c = perf_alloc(type, name);
		_counters.push_back(c);
		return c;
	}

	static std::string buffer_line(perf_counter_t c)
	{
		char buf[220];
		perf_print_counter_buffer(buf, sizeof(buf), c);
		return buf;
	}

	static std::string printed_line(perf_counter_t c)
	{
		// The capture has to exist before the print; the text it returns includes the new line.
		tav_test::StdoutCapture cap;
		perf_print_counter(c);
		return cap.text();
	}

private:
	std::vector<perf_counter_t> _counters;
};

void collect_name(perf_counter_t c, void *user)
{
	// Runs with the list locked, so it must not allocate or free a counter. A line longer than 63
	// characters is cut, which does no harm as the name comes first. The name ends at the first
	// colon, so "test: shared" would be collected as "test".
	char buf[64];
	perf_print_counter_buffer(buf, sizeof(buf), c);
	const std::string line(buf);
	static_cast<std::vector<std::string> *>(user)->push_back(line.substr(0, line.find(':')));
}

// The deviation of a single sample is 0 / 0: the C library's not-a-number text
// (its sign depends on the processor), in the line's field width.
std::string nan_field()
{
	// The volatile keeps the compiler from folding 0 / 0 itself, so the sign of the result is the
	// one the processor produces at run time.
	volatile float zero = 0.f;
	char buf[16];
	// The width of 5 pads the text: "nan" becomes two spaces and "nan", "-nan" gets one space.
	snprintf(buf, sizeof(buf), "%5.3f", static_cast<double>(sqrtf(zero / zero) * 1e6f));
	return buf;
}

std::string with_nan(const char *line)
{
	std::string s(line);
	// Replaces the first NAN only, which is enough for one deviation per line; a line without it
	// comes back unchanged.
	const size_t at = s.find("NAN");
	return (at == std::string::npos) ? s : s.replace(at, 3, nan_field());
}

std::vector<std::string> all_names()
{
	std::vector<std::string> names;
	perf_iterate_all(collect_name, &names);
	return names;
}

} // namespace

TEST_F(PerfTest, CountCounterCountsEvents)
{
	perf_counter_t c = alloc(PC_COUNT, "test: bad transfer");
	ASSERT_NE(c, nullptr);

	for (int i = 0; i < 3; i++) {
		perf_count(c);
	}

	// Elapsed-only operations leave it alone.
	perf_begin(c);
	perf_set_elapsed(c, 100);
	perf_end(c);

	EXPECT_EQ(perf_event_count(c), 3u);
	EXPECT_EQ(printed_line(c), "test: bad transfer: 3 events\n");
	EXPECT_EQ(buffer_line(c), "test: bad transfer: 3 events");
}

TEST_F(PerfTest, CountCounterSharedByThreadsLosesNoEvent)
{
	perf_counter_t c = alloc(PC_COUNT, "test: shared");
	ASSERT_NE(c, nullptr);
	constexpr int THREADS = 4;
	constexpr int EACH = 100000;
	std::vector<std::thread> counters;

	for (int t = 0; t < THREADS; t++) {
		// The handle is captured by value, so all threads update the same counter.
		counters.emplace_back([c] {
			for (int i = 0; i < EACH; i++) {
				perf_count(c);
			}
		});
	}

	for (std::thread &t : counters) {
		t.join();
	}

	// Exactly 4 * 100000 = 400000 after the joins. Two threads adding at the same moment must both
	// be counted, which a separate read and write of the count would not ensure.
	EXPECT_EQ(perf_event_count(c), static_cast<uint64_t>(THREADS) * EACH);
}

TEST_F(PerfTest, ElapsedCounterKeepsMeanAndDeviation)
{
	// The deviation divides by the number of samples less one. For 100 and 300 the mean is 200,
	// the squares sum to 20000, and the root of 20000 / 1 is 141.421. For 10, 20 and 30 it is the
	// root of 200 / 2, which is 10.
	struct Case {
		std::vector<int64_t> samples;
		const char *line;
	} cases[] = {
		{{}, "e: 0 events, 0us elapsed, 0.00us avg, min 0us max 0us 0.000us rms"},
		// One sample: the deviation has a zero divisor.
		{{100}, "e: 1 events, 100us elapsed, 100.00us avg, min 100us max 100us NANus rms"},
		{{100, 300}, "e: 2 events, 400us elapsed, 200.00us avg, min 100us max 300us 141.421us rms"},
		{{200, 200, 200, 200}, "e: 4 events, 800us elapsed, 200.00us avg, min 200us max 200us 0.000us rms"},
		// Negative values are ignored.
		{{10, -5, 20, 30}, "e: 3 events, 60us elapsed, 20.00us avg, min 10us max 30us 10.000us rms"},
	};

	perf_counter_t c = alloc(PC_ELAPSED, "e");

	for (const Case &k : cases) {
		// One counter serves all cases, so the reset is tested as well: a minimum of 100 left from
		// the third case would show in the fourth, whose samples are all 200.
		perf_reset(c);

		for (int64_t s : k.samples) {
			perf_set_elapsed(c, s);
		}

		EXPECT_EQ(buffer_line(c), with_nan(k.line));
		EXPECT_EQ(printed_line(c), with_nan(k.line) + "\n");
	}
}

TEST_F(PerfTest, ElapsedCounterMeasuresBetweenBeginAndEnd)
{
	perf_counter_t c = alloc(PC_ELAPSED, "section");
	// With the clock at 1000, an end that measured from a zero start time would record an event
	// and fail the check below.
	fake_os::run_until(1000);

	// End without begin records nothing.
	perf_end(c);
	EXPECT_EQ(perf_event_count(c), 0u);

	perf_begin(c);
	fake_os::advance(250);
	perf_end(c);

	// A second end after the measurement was taken records nothing more.
	fake_os::advance(100);
	// If the first end had kept its start time, this one would record 350 us.
	perf_end(c);

	// A cancelled measurement is dropped.
	perf_begin(c);
	fake_os::advance(900);
	perf_cancel(c);
	// A start time that survived the cancel would give a third event of 900 us and a new maximum.
	perf_end(c);

	perf_begin(c);
	fake_os::advance(50);
	perf_end(c);

	// The two measurements are 250 and 50: mean 150, squares 10000 + 10000, deviation the root of
	// 20000.
	EXPECT_EQ(buffer_line(c), "section: 2 events, 300us elapsed, 150.00us avg, min 50us max 250us 141.421us rms");
}

TEST_F(PerfTest, ResetThenOneMeasurementStartsFresh)
{
	perf_counter_t c = alloc(PC_ELAPSED, "r");
	perf_set_elapsed(c, 5000);
	perf_set_elapsed(c, 7000);
	// The running mean stands at 6000 here. If it survived, the samples of 100 that follow would
	// be measured against it and the deviation would be wrong.
	perf_reset(c);
	perf_set_elapsed(c, 100);
	EXPECT_EQ(buffer_line(c), with_nan("r: 1 events, 100us elapsed, 100.00us avg, min 100us max 100us NANus rms"));

	// The mean is 100 us again: an equal second sample leaves no deviation.
	perf_set_elapsed(c, 100);
	EXPECT_EQ(buffer_line(c), "r: 2 events, 200us elapsed, 100.00us avg, min 100us max 100us 0.000us rms");
}

TEST_F(PerfTest, IntervalCounterAveragesTheIntervalsBetweenEvents)
{
	// Two texts per case, because the buffer line has no "us" after the average while the printed
	// line has.
	struct Case {
		std::vector<hrt_abstime> events;
		const char *printed;
		const char *buffer;
	} cases[] = {
		{{}, "i: 0 events, 0.00us avg, min 0us max 0us 0.000us rms\n",
		 "i: 0 events, 0.00 avg, min 0us max 0us 0.000us rms"},
		{{5000}, "i: 1 events, 0.00us avg, min 0us max 0us NANus rms\n",
		 "i: 1 events, 0.00 avg, min 0us max 0us NANus rms"},
		// Intervals 1000 and 3000: average over the 3 events, deviation over the 2 intervals.
		{{1000, 2000, 5000}, "i: 3 events, 1333.33us avg, min 1000us max 3000us 1000.000us rms\n",
		 "i: 3 events, 1333.33 avg, min 1000us max 3000us 1000.000us rms"},
		{{0, 4000, 8000, 12000, 16000}, "i: 5 events, 3200.00us avg, min 4000us max 4000us 0.000us rms\n",
		 "i: 5 events, 3200.00 avg, min 4000us max 4000us 0.000us rms"},
	};

	perf_counter_t c = alloc(PC_INTERVAL, "i");

	for (const Case &k : cases) {
		perf_reset(c);

		// Times are passed in, so the fake clock plays no part. The average is last minus first
		// over the event count: (5000 - 1000) / 3 = 1333.33. The last case begins at time 0, which
		// must count as a real first event: 16000 / 5 = 3200.
		for (hrt_abstime t : k.events) {
			perf_count_interval(c, t);
		}

		EXPECT_EQ(printed_line(c), with_nan(k.printed));
		EXPECT_EQ(buffer_line(c), with_nan(k.buffer));
		EXPECT_EQ(perf_event_count(c), k.events.size());
	}
}

TEST_F(PerfTest, IntervalCounterCountsAtTheCurrentTime)
{
	perf_counter_t c = alloc(PC_INTERVAL, "tick");
	fake_os::run_until(10000);
	// The first event only sets the starting point; an interval counted from time 0 would show as
	// a maximum of 10000.
	perf_count(c);
	fake_os::advance(2000);
	perf_count(c);
	fake_os::advance(2000);
	perf_count(c);
	EXPECT_EQ(buffer_line(c), "tick: 3 events, 1333.33 avg, min 2000us max 2000us 0.000us rms");
}

TEST_F(PerfTest, BufferLinesAreCutAndTerminated)
{
	perf_counter_t c = alloc(PC_COUNT, "long counter name");
	perf_count(c);

	// The full text has 27 characters, so 28 is the smallest length that holds it with its
	// terminator. At 27 the last letter is lost and the result is 26: the count is of characters
	// written, not of characters wanted.
	struct Case {
		int length;
		const char *text;
		int written;
	} cases[] = {
		{1, "", 0},
		{5, "long", 4},
		{27, "long counter name: 1 event", 26},
		{28, "long counter name: 1 events", 27},
		{100, "long counter name: 1 events", 27},
	};

	for (const Case &k : cases) {
		char buf[100];
		// Filling with 'x' makes a missing terminator show as extra text in the comparison.
		memset(buf, 'x', sizeof(buf));
		EXPECT_EQ(perf_print_counter_buffer(buf, k.length, c), k.written) << k.length;
		EXPECT_STREQ(buf, k.text) << k.length;
	}

	// With length 0 there is no room even for the terminator, so not a single byte may change.
	char untouched = 'x';
	EXPECT_EQ(perf_print_counter_buffer(&untouched, 0, c), 0);
	EXPECT_EQ(untouched, 'x');
}

TEST_F(PerfTest, ListHoldsCountersNewestFirst)
{
	// The value 3 is one past the last type and still fits the enum's value range, so the cast is
	// well defined. The name lists below also show that the refused counter was not linked in.
	EXPECT_EQ(perf_alloc(static_cast<perf_counter_type>(3), "bad type"), nullptr);

	perf_counter_t a = alloc(PC_COUNT, "a");
	perf_counter_t b = alloc(PC_ELAPSED, "b");
	// Taken from perf_alloc directly because the test frees it below.
	perf_counter_t c = perf_alloc(PC_INTERVAL, "c");
	EXPECT_EQ(all_names(), (std::vector<std::string> {"c", "b", "a"}));

	perf_free(c);
	EXPECT_EQ(all_names(), (std::vector<std::string> {"b", "a"}));

	perf_count(a);
	perf_set_elapsed(b, 10);
	// Set by hand so that the check at the end proves perf_reset_all clears the histogram too.
	latency_counters[2] = 7;
	perf_reset_all();
	EXPECT_EQ(perf_event_count(a), 0u);
	EXPECT_EQ(buffer_line(b), "b: 0 events, 0us elapsed, 0.00us avg, min 0us max 0us 0.000us rms");
	EXPECT_EQ(latency_counters[2], 0u);
}

TEST_F(PerfTest, NullCountersAreIgnored)
{
	perf_count(nullptr);
	perf_begin(nullptr);
	perf_end(nullptr);
	perf_cancel(nullptr);
	perf_set_elapsed(nullptr, 1);
	perf_count_interval(nullptr, 1);
	perf_reset(nullptr);
	perf_free(nullptr);
	EXPECT_EQ(perf_event_count(nullptr), 0u);
	EXPECT_EQ(printed_line(nullptr), "");

	// Starts as "x" so that the empty string afterwards proves the call wrote a terminator even
	// for a null counter.
	char buf[8] = "x";
	EXPECT_EQ(perf_print_counter_buffer(buf, sizeof(buf), nullptr), 0);
	EXPECT_STREQ(buf, "");
}
