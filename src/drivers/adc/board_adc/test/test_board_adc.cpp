// The board ADC driver on an in-process board: the converter model answers
// its register accesses, the driver is started and queried on the console
// and its reports are read from the message bus, all on the simulated clock.

#include <emulation/board.h>
#include <emulation/chip/adc.h>
#include <emulation/clock.h>
#include <emulation/registers.h>
#include <uORB/topics/adc_report.h>

#include <gtest/gtest.h>
#include <tav_test/bare_board.h>
#include <tav_test/perf_events.h>
#include <tav_test/stdout_capture.h>
#include <tav_test/topic_bus.h>

#include <cmath>
#include <string>
#include <vector>

namespace
{

::testing::Environment *const g_env = ::testing::AddGlobalTestEnvironment(new tav_test::BareBoard("board_adc"));

// The board's channels in table order: 0, the four analog inputs, and the
// temperature sensor.
const int16_t CHANNELS[] = {0, 10, 11, 12, 15, 18};
constexpr size_t COUNT = sizeof(CHANNELS) / sizeof(CHANNELS[0]);

int32_t counts(float volts)
{
	return static_cast<int32_t>(std::lround(volts / 3.3f * 4096.f));
}

class BoardAdcTest : public ::testing::Test
{
protected:
	void SetUp() override
	{
		emu::adc_set_stuck(false);
		emu::adc_set_conversion_time(3);

		for (size_t i = 0; i < COUNT; i++) {
			emu::adc_set_volts(CHANNELS[i], 0.1f * static_cast<float>(i + 1));
		}

		emu::console_read();
	}

	void TearDown() override
	{
		run("board_adc stop");
		emu::adc_set_stuck(false);
	}

	static std::string run(const std::string &command, uint64_t run_us = 25000)
	{
		return tav_test::console_run(command, run_us);
	}

	// Every report of the next `us`, read every 5 ms.
	std::vector<adc_report_s> collect(uint64_t us)
	{
		std::vector<adc_report_s> out;

		for (uint64_t t = 0; t < us; t += 5000) {
			emu::clock_advance(5000);

			for (const adc_report_s &r : _reports.records()) {
				out.push_back(r);
			}
		}

		return out;
	}

	tav_test::TopicReader<adc_report_s> _reports{ORB_ID(adc_report)};
};

// First of the suite: the converter has not been set up yet.
TEST_F(BoardAdcTest, ConverterThatNeverFinishesFailsEveryStartUntilItWorks)
{
	emu::adc_set_stuck(true);
	const std::string out = run("board_adc start");
	EXPECT_NE(out.find("ERROR [board_adc] arch adc init failed"), std::string::npos) << out;
	EXPECT_NE(out.find("Task start failed (-1)"), std::string::npos) << out;
	EXPECT_NE(run("board_adc status").find("not running"), std::string::npos);
	EXPECT_TRUE(collect(30000).empty());

	// A converter that failed is checked again at the next start.
	EXPECT_NE(run("board_adc start").find("arch adc init failed"), std::string::npos);
	EXPECT_NE(run("board_adc status").find("not running"), std::string::npos);

	// The next start sets the converter up in full and runs.
	emu::adc_set_stuck(false);
	EXPECT_EQ(run("board_adc start").find("ERROR"), std::string::npos);
	EXPECT_EQ(emu::adc_register(0x0C), 0x036DB6DBu);   // SMPR1
	EXPECT_EQ(emu::adc_register(0x10), 0x1B6DB6DBu);   // SMPR2
	EXPECT_EQ(emu::adc_register(0x08) & 1u, 1u);       // CR2.ADON
	EXPECT_EQ(emu::adc_common_ccr(), 0x00810000u);
	EXPECT_FALSE(collect(30000).empty());
}

TEST_F(BoardAdcTest, PublishesEveryChannelEvery10ms)
{
	EXPECT_EQ(run("board_adc start", 0).find("ERROR"), std::string::npos);
	EXPECT_NE(run("board_adc start").find("Task already running"), std::string::npos);
	EXPECT_NE(run("board_adc status").find("running"), std::string::npos);

	const std::vector<adc_report_s> r = collect(1000000);
	ASSERT_GE(r.size(), 99u);
	ASSERT_LE(r.size(), 100u);

	for (size_t k = 0; k < r.size(); k++) {
		SCOPED_TRACE(k);
		ASSERT_EQ(r[k].device_id, 0xFFFFFFFFu);
		ASSERT_EQ(r[k].resolution, 4096u);
		ASSERT_FLOAT_EQ(r[k].v_ref, 3.3f);

		if (k > 0) {
			ASSERT_EQ(r[k].timestamp - r[k - 1].timestamp, 10000u);
		}

		for (size_t i = 0; i < 12; i++) {
			if (i < COUNT) {
				ASSERT_EQ(r[k].channel_id[i], CHANNELS[i]);
				ASSERT_EQ(r[k].raw_data[i], counts(0.1f * static_cast<float>(i + 1)));

			} else {
				ASSERT_EQ(r[k].channel_id[i], -1);
				ASSERT_EQ(r[k].raw_data[i], 0);
			}
		}
	}

	// The battery monitor's default channels carry what their pins see:
	// a 14.8 V battery behind the board's divider, and the current sense.
	emu::adc_set_volts(10, 14.8f / 11.12f);
	emu::adc_set_volts(15, 2.5f);
	emu::adc_set_volts(12, 4.0f);   // beyond the reference: full scale
	collect(20000);
	const adc_report_s last = collect(10000).back();
	EXPECT_NEAR(last.raw_data[1] * last.v_ref / last.resolution * 11.12f, 14.8f, 0.01f);
	EXPECT_EQ(last.raw_data[4], counts(2.5f));
	EXPECT_EQ(last.raw_data[3], 4095);

	// One measured conversion per channel and cycle.
	EXPECT_GE(tav_test::perf_events("board_adc: sample"), r.size() * COUNT);
	EXPECT_EQ(run("board_adc stop").find("ERROR"), std::string::npos);
	EXPECT_NE(run("board_adc status").find("not running"), std::string::npos);
	EXPECT_TRUE(collect(30000).empty());
}

TEST_F(BoardAdcTest, WithoutReportsItStillSamples)
{
	run("board_adc start -n");
	const uint32_t before = emu::adc_conversions();
	EXPECT_TRUE(collect(100000).empty());
	EXPECT_EQ(emu::adc_conversions() - before, 10u * COUNT);
}

TEST_F(BoardAdcTest, ConversionTimeOutGivesMinusOneForThatCycleOnly)
{
	struct Case {
		const char *name;
		uint32_t conversion_us;
		bool stuck;
		bool timed_out;
	};
	const Case cases[] = {
		{"40 us", 40, false, false},
		{"60 us", 60, false, true},
		{"never", 3, true, true},
	};
	run("board_adc start");

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		collect(20000);

		// The work queue logs on the process's standard output.
		tav_test::StdoutCapture capture;
		emu::adc_set_conversion_time(c.conversion_us);
		emu::adc_set_stuck(c.stuck);
		const std::vector<adc_report_s> during = collect(10000);
		emu::adc_set_conversion_time(3);
		emu::adc_set_stuck(false);
		const std::string log = capture.text();
		const std::vector<adc_report_s> after = collect(10000);

		ASSERT_EQ(during.size(), 1u);
		ASSERT_EQ(after.size(), 1u);

		for (size_t i = 0; i < COUNT; i++) {
			EXPECT_EQ(during[0].raw_data[i], c.timed_out ? -1 : counts(0.1f * static_cast<float>(i + 1))) << i;
			EXPECT_EQ(during[0].channel_id[i], CHANNELS[i]);
			EXPECT_EQ(after[0].raw_data[i], counts(0.1f * static_cast<float>(i + 1))) << i;
		}

		size_t timeouts = 0;

		for (size_t at = log.find("ERROR [board_adc] sample timeout"); at != std::string::npos;
		     at = log.find("ERROR [board_adc] sample timeout", at + 1)) {
			timeouts++;
		}

		EXPECT_EQ(timeouts, c.timed_out ? COUNT : 0u) << log;
	}
}

TEST_F(BoardAdcTest, RestartFindsTheConverterSetUp)
{
	run("board_adc start");
	run("board_adc stop");

	// A second start leaves the registers as they are.
	putreg32(0x00000249, emu::ADC1_BASE + 0x0C);
	run("board_adc start");
	EXPECT_EQ(emu::adc_register(0x0C), 0x00000249u);
	EXPECT_FALSE(collect(20000).empty());
}

TEST_F(BoardAdcTest, TestVerbPrintsTwentyPasses)
{
	// Not running: an error without output.
	const std::string idle = run("board_adc test");
	EXPECT_EQ(idle, "nsh> ") << idle;

	run("board_adc start");
	const std::string out = run("board_adc test", 11000000);
	EXPECT_NE(out.find("DeviceID: -1\n"), std::string::npos) << out;
	EXPECT_NE(out.find("Resolution: 4096\n"), std::string::npos) << out;
	EXPECT_NE(out.find("Voltage Reference: 3.300000\n"), std::string::npos) << out;
	EXPECT_NE(out.find("\t ADC test successful.\n"), std::string::npos) << out;

	const std::string line = " 0 :   124 10 :   248 11 :   372 12 :   496 15 :   621 18 :   745\n";
	size_t lines = 0;

	for (size_t at = out.find(line); at != std::string::npos; at = out.find(line, at + 1)) {
		lines++;
	}

	EXPECT_EQ(lines, 20u) << out;
}

TEST_F(BoardAdcTest, UnknownVerbPrintsTheUsage)
{
	const std::string out = run("board_adc frobnicate");
	EXPECT_NE(out.find("unknown command"), std::string::npos) << out;
	EXPECT_NE(out.find("Usage: adc"), std::string::npos) << out;
}

} // namespace
