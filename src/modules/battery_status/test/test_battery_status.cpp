// The battery monitor on an in-process board on the simulated clock: the
// test publishes ADC reports laid out as the board's converter sends them
// and reads battery_status.

#include "../battery_status.hpp"

#include <emulation/clock.h>
#include <parameters/param.h>
#include <uORB/Subscription.hpp>

#include <gtest/gtest.h>
#include <tav_test/module_board.h>
#include <tav_test/module_command.h>
#include <tav_test/stdout_capture.h>

#include <string>
#include <vector>

extern "C" int battery_status_main(int argc, char *argv[]);

namespace
{

::testing::Environment *const g_env = ::testing::AddGlobalTestEnvironment(new tav_test::ModuleBoard("battery_status"));

constexpr uint64_t STEP_US = 10000;
constexpr double COUNTS_PER_VOLT = 4096. / 3.3;
constexpr int TIMED_OUT = -1;

// The board's sampled channels, in report order.
const int16_t CHANNELS[] = {0, 10, 11, 12, 15, 18};

void set_param(const char *name, float v) { ASSERT_EQ(param_set(param_find(name), &v), 0) << name; }
void set_param(const char *name, int32_t v) { ASSERT_EQ(param_set(param_find(name), &v), 0) << name; }

int32_t counts(double pin_volts) { return static_cast<int32_t>(pin_volts * COUNTS_PER_VOLT + 0.5); }
double volts(int32_t raw) { return raw * 3.3 / 4096.; }

class BatteryStatusModule : public tav_test::ModuleFixture<BatteryStatus>
{
protected:
	BatteryStatusModule() : ModuleFixture(battery_status_main, "battery_status", STEP_US) {}

	void SetUp() override
	{
		ModuleFixture::SetUp();
		set_param("BAT1_V_DIV", 11.12f);
		set_param("BAT1_A_PER_V", 31.f);
		set_param("BAT1_N_CELLS", int32_t{4});
		ASSERT_EQ(command({"start"}), 0);
		emu::clock_advance(STEP_US);
		status_sub.update(&status);
	}

	// One report with the raw count of every sampled channel (others 0).
	void report(int32_t raw10, int32_t raw15, int32_t raw11 = 0)
	{
		adc_report_s r{};
		r.timestamp = hrt_absolute_time();
		r.device_id = 0xFFFFFFFF;
		r.resolution = 4096;
		r.v_ref = 3.3f;

		for (int i = 0; i < 12; i++) {
			r.channel_id[i] = -1;
		}

		for (unsigned i = 0; i < sizeof(CHANNELS) / sizeof(CHANNELS[0]); i++) {
			r.channel_id[i] = CHANNELS[i];
			r.raw_data[i] = CHANNELS[i] == 10 ? raw10 : CHANNELS[i] == 15 ? raw15 : CHANNELS[i] == 11 ? raw11 : 0;
		}

		tav_test::publish_record(ORB_ID(adc_report), r);
		emu::clock_advance(STEP_US);
	}

	uORB::Subscription status_sub{ORB_ID(battery_status)};
	battery_status_s status{};
};

// The default channels meet the board's: voltage through the divider,
// current through the shunt amplifier.
TEST_F(BatteryStatusModule, ConvertsTheBoardChannels)
{
	const int32_t v_raw = counts(15.0 / 11.12);
	const int32_t i_raw = counts(12.0 / 31.);
	report(v_raw, i_raw);
	ASSERT_TRUE(status_sub.update(&status));
	EXPECT_NEAR(status.voltage_v, volts(v_raw) * 11.12, 1e-4);
	EXPECT_NEAR(status.current_a, volts(i_raw) * 31., 1e-4);
	EXPECT_TRUE(status.connected);
	EXPECT_EQ(status.id, 1);
	EXPECT_EQ(status.cell_count, 4);

	// A configured channel replaces the default one; a zero-current offset
	// is taken off the current pin's voltage.
	set_param("BAT1_V_CHANNEL", int32_t{11});
	set_param("BAT_V_OFFS_CURR", 0.1f);
	emu::clock_advance(1000000);
	report(counts(0.2), i_raw, v_raw);
	ASSERT_TRUE(status_sub.update(&status));
	EXPECT_NEAR(status.voltage_v, volts(v_raw) * 11.12, 1e-4);
	EXPECT_NEAR(status.current_a, (volts(i_raw) - 0.1) * 31., 1e-4);
}

// A timed-out conversion is no measurement: the battery keeps the last
// voltage or current for that cycle and takes the next good one.
TEST_F(BatteryStatusModule, TimedOutConversionKeepsTheLastValue)
{
	struct Case {
		const char *name;
		bool voltage_times_out;
		bool current_times_out;
	};
	const Case cases[] = {
		{"voltage", true, false},
		{"current", false, true},
		{"both", true, true},
	};
	const int32_t v_raw = counts(14.8 / 11.12);
	const int32_t i_raw = counts(8.0 / 31.);

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		report(v_raw, i_raw);
		ASSERT_TRUE(status_sub.update(&status));
		const battery_status_s before = status;

		report(c.voltage_times_out ? TIMED_OUT : v_raw, c.current_times_out ? TIMED_OUT : i_raw);
		ASSERT_TRUE(status_sub.update(&status));
		EXPECT_FLOAT_EQ(status.voltage_v, before.voltage_v);
		EXPECT_FLOAT_EQ(status.current_a, before.current_a);
		EXPECT_TRUE(status.connected);

		report(v_raw + 100, i_raw + 100);
		ASSERT_TRUE(status_sub.update(&status));
		EXPECT_NEAR(status.voltage_v, volts(v_raw + 100) * 11.12, 1e-4);
		EXPECT_NEAR(status.current_a, volts(i_raw + 100) * 31., 1e-4);
	}
}

// Nothing is published while the voltage channel is missing from the
// reports or has never given a good reading.
TEST_F(BatteryStatusModule, NoVoltageReadingNoRecord)
{
	report(TIMED_OUT, counts(0.3));
	EXPECT_FALSE(status_sub.updated());

	set_param("BAT1_V_CHANNEL", int32_t{5});
	emu::clock_advance(1000000);
	report(counts(1.3), counts(0.3));
	EXPECT_FALSE(status_sub.updated());
}

// The status verb shows the estimate, and an unknown charge as unknown.
TEST_F(BatteryStatusModule, StatusShowsTheEstimate)
{
	set_param("BAT1_N_CELLS", int32_t{0});
	emu::clock_advance(1000000);
	report(counts(15.0 / 11.12), counts(1.0 / 31.));

	tav_test::StdoutCapture cap;
	EXPECT_EQ(command({"status"}), 0);
	const std::string out = cap.text();
	EXPECT_NE(out.find("battery 1: connected, channels 10 (voltage) and 15 (current)"), std::string::npos) << out;
	EXPECT_NE(out.find("remaining: unknown"), std::string::npos) << out;
	EXPECT_NE(out.find("warning: none"), std::string::npos) << out;
	EXPECT_EQ(command({"start"}), -1);
	EXPECT_EQ(stop_command(), 0);
	EXPECT_FALSE(BatteryStatus::is_running());
}

} // namespace
