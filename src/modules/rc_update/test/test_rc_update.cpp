// rc_update on an in-process board on the simulated clock: input_rc records
// are published by the test, rc_channels, manual_control_input and
// manual_control_switches are read back.

#include "../rc_update.h"

#include <tav_test/module_board.h>
#include <tav_test/topic_bus.h>
#include <uORB/Publication.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

namespace
{

using tav_test::ModuleBoard;
using S = manual_control_switches_s;

::testing::Environment *const g_env = ::testing::AddGlobalTestEnvironment(new ModuleBoard("rc_update"));

constexpr uint8_t SBUS = input_rc_s::RC_INPUT_SOURCE_TAVFMU_SBUS;
constexpr uint8_t PPM = input_rc_s::RC_INPUT_SOURCE_TAVFMU_PPM;

// Tests rely on records() returning only what arrived since its last call, so they often call it
// and drop the result to discard set-up output.
template<typename T>
using Reader = tav_test::TopicReader<T>;

// A failed ASSERT_EQ returns from this helper alone: the test is marked failed, but its body runs
// on with the old parameter value.
void set_int(const char *name, int32_t v) { ASSERT_EQ(param_set(param_find(name), &v), 0) << name; }
void set_float(const char *name, float v) { ASSERT_EQ(param_set(param_find(name), &v), 0) << name; }

int32_t get_int(const char *name)
{
	int32_t v = 0;
	param_get(param_find(name), &v);
	return v;
}

// One receiver input in aggregate form, so the member order matters: {centred(8), SBUS, true,
// false} sets lost and leaves failsafe clear. Omitted members mean an SBUS input with neither flag
// set.
struct Input {
	std::vector<uint16_t> values;
	uint8_t source{SBUS};
	bool lost{false};
	bool failsafe{false};
};

class RcUpdateTest : public ::testing::Test
{
protected:
	// Drops the log left by earlier tests, so a test that counts warnings sees only its own.
	void SetUp() override { ModuleBoard::take_log(); }

	void TearDown() override
	{
		// The module is stopped before the parameters are reset, so that it does not run on with a
		// half-reset configuration and the next test starts from the defaults.
		ModuleBoard::run("rc_update stop", 200000);
		param_reset_all();
		emu::clock_advance(1000);
	}

	// A failed start shows only as ERROR in the command's output. Parameters that shape the
	// start-up have to be set before this call.
	static void start() { ASSERT_EQ(ModuleBoard::run("rc_update start").find("ERROR"), std::string::npos); }

	// Publishes one input (its signal time is now) and lets the module run.
	void feed(const Input &in)
	{
		input_rc_s r{};
		r.timestamp = r.timestamp_last_signal = hrt_absolute_time();
		r.channel_count = static_cast<uint8_t>(in.values.size());
		r.rssi = 100;
		r.rc_lost = in.lost;
		r.rc_failsafe = in.failsafe;
		r.input_source = in.source;

		for (size_t i = 0; i < input_rc_s::RC_INPUT_MAX_CHANNELS; i++) {
			// Channels beyond the count carry 65535, far outside every calibration, so a value
			// read past channel_count would show up as full deflection instead of passing for a
			// centred stick.
			r.values[i] = (i < in.values.size()) ? in.values[i] : UINT16_MAX;
		}

		_input_pub.publish(r);
		// Runs the work item scheduled by the publish before returning, so the module's output for
		// this input can be read straight after feed().
		emu::clock_settle();
	}

	// Feeds the same input every `step` for `us`.
	void hold(const Input &in, uint64_t us, uint64_t step = 20000)
	{
		// Feeds at 0, step, 2 * step and so on below `us`. With 200000 and 20000 that is ten
		// inputs, the last at 180 ms, and the clock ends at 200 ms.
		for (uint64_t t = 0; t < us; t += step) {
			feed(in);
			emu::clock_advance(step);
		}
	}

	uORB::Publication<input_rc_s> _input_pub{ORB_ID(input_rc)};
	Reader<rc_channels_s> _channels{ORB_ID(rc_channels)};
	Reader<manual_control_setpoint_s> _manual{ORB_ID(manual_control_input)};
	Reader<manual_control_switches_s> _switches{ORB_ID(manual_control_switches)};
};

// 1500 is the default trim, so these channels calibrate to 0 unless a test changes their
// calibration.
std::vector<uint16_t> centred(size_t n) { return std::vector<uint16_t>(n, 1500); }

// Row i configures channel i + 1 and gives its raw value, so one input checks all the rows. The
// dead band shortens the span on both sides: with 1000, 1500, 2000 and 10, 1755 gives (1755 -
// 1510) / (2000 - 1510) = 245 / 490 = 0.5, and 1245 gives (1245 - 1490) / 490 = -0.5.
TEST_F(RcUpdateTest, CalibrationPerChannelConfiguration)
{
	struct Row {
		float min, trim, max, dz, rev;
		uint16_t raw;
		float expected;
	};
	// One configuration per channel; channel 18 is the throttle.
	const std::vector<Row> rows = {
		{1000, 1500, 2000, 10, 1, 1500, 0.f},       // centre
		{1000, 1500, 2000, 10, 1, 1510, 0.f},       // edge of the dead band
		{1000, 1500, 2000, 10, 1, 1755, 0.5f},
		{1000, 1500, 2000, 10, 1, 1245, -0.5f},
		{1000, 1500, 2000, 10, 1, 2100, 1.f},       // beyond max
		{1000, 1500, 2000, 10, 1, 900, -1.f},       // below min
		{1000, 1500, 2000, 10, -1, 1755, -0.5f},    // reversed
		{1000, 1500, 2000, 10, -1, 2000, -1.f},
		{1100, 1400, 1900, 0, 1, 1650, 0.5f},       // off-centre trim
		{1100, 1400, 1900, 0, 1, 1250, -0.5f},
		{1000, 1500, 2000, 50, 1, 1540, 0.f},       // wide dead band
		{1000, 1500, 2000, 50, 1, 1775, 0.5f},
		{1000, 1500, 2000, 50, 1, 1450, 0.f},
		{1000, 1500, 2000, 0, 1, 1501, 0.002f},     // no dead band
		{990, 1510, 2010, 0, 1, 1760, 0.5f},
		{1000, 1500, 2000, 0, 1, 1000, -1.f},       // at min
		{1000, 1500, 2000, 0, 1, 2000, 1.f},        // at max
		{1000, 1000, 2000, 0, 1, 1750, 0.5f},       // throttle: a trim at min is centred
	};
	// The mapping below names channel 18 as the throttle, which must be the last row; a row added
	// or removed would shift it.
	ASSERT_EQ(rows.size(), 18u);
	std::vector<uint16_t> raw;

	for (size_t i = 0; i < rows.size(); i++) {
		const std::string n = "RC" + std::to_string(i + 1) + "_";
		set_float((n + "MIN").c_str(), rows[i].min);
		set_float((n + "TRIM").c_str(), rows[i].trim);
		set_float((n + "MAX").c_str(), rows[i].max);
		set_float((n + "DZ").c_str(), rows[i].dz);
		set_float((n + "REV").c_str(), rows[i].rev);
		raw.push_back(rows[i].raw);
	}

	// The mapping is what makes the last row special: its trim of 1000 is replaced by the middle,
	// 1500, so 1750 gives 250 / 500 = 0.5. As a plain channel it would give 750 / 1000 = 0.75.
	set_int("RC_MAP_THROTTLE", 18);
	start();
	feed({raw});
	const auto out = _channels.records();
	// One input is enough here because rc_channels is published even while the signal still counts
	// as lost, as it does right after the start.
	ASSERT_EQ(out.size(), 1u);
	EXPECT_EQ(out[0].channel_count, 18);

	for (size_t i = 0; i < rows.size(); i++) {
		EXPECT_NEAR(out[0].channels[i], rows[i].expected, 1e-4f) << "channel " << i + 1;
	}
}

TEST_F(RcUpdateTest, FunctionsReachManualControlInput)
{
	set_int("RC_MAP_ROLL", 1);
	set_int("RC_MAP_PITCH", 2);
	set_int("RC_MAP_YAW", 3);
	set_int("RC_MAP_THROTTLE", 4);
	set_int("RC_MAP_FLAPS", 5);
	set_int("RC_MAP_AUX1", 6);
	set_int("RC_MAP_AUX6", 8);
	start();
	// 200 ms of good input outlasts the 100 ms the signal needs to count as good; before that no
	// manual_control_input is published.
	hold({{1755, 1245, 2000, 1000, 1500, 1755, 1500, 1245}}, 200000);

	const auto channels = _channels.records();
	ASSERT_FALSE(channels.empty());
	// The parameters count channels from 1 and function[] from 0, so mapping 1 reads back as 0,
	// mapping 8 as 7, and an unmapped function as -1.
	EXPECT_EQ(channels.back().function[rc_channels_s::FUNCTION_ROLL], 0);
	EXPECT_EQ(channels.back().function[rc_channels_s::FUNCTION_AUX_6], 7);
	EXPECT_EQ(channels.back().function[rc_channels_s::FUNCTION_AUX_2], -1);

	const auto m = _manual.records();
	ASSERT_FALSE(m.empty());
	const manual_control_setpoint_s &s = m.back();
	EXPECT_EQ(s.data_source, manual_control_setpoint_s::SOURCE_RC);
	// The record is only a candidate for manual control, and this module leaves it marked as not
	// valid.
	EXPECT_FALSE(s.valid);
	EXPECT_NEAR(s.roll, 0.5f, 1e-4f);
	EXPECT_NEAR(s.pitch, -0.5f, 1e-4f);
	EXPECT_NEAR(s.yaw, 1.f, 1e-4f);
	// The throttle uses the full range like the other sticks: its low end is -1, not 0.
	EXPECT_NEAR(s.throttle, -1.f, 1e-4f);
	EXPECT_NEAR(s.flaps, 0.f, 1e-4f);
	EXPECT_NEAR(s.aux1, 0.5f, 1e-4f);
	EXPECT_NEAR(s.aux2, 0.f, 1e-4f);
	EXPECT_NEAR(s.aux6, -0.5f, 1e-4f);
}

// Mappings that name no channel the receiver sends now are unmapped: beyond
// the 18 channels, negative, or beyond the received count.
TEST_F(RcUpdateTest, MappingsOutsideTheReceivedChannelsAreUnmapped)
{
	set_int("RC_MAP_AUX1", 12);     // sent at first, then no longer
	set_int("RC_MAP_AUX2", 40);
	set_int("RC_MAP_AUX3", -3);
	set_int("RC_MAP_KILL_SW", 12);
	set_int("RC_MAP_ARM_SW", 19);
	set_int("RC_MAP_FLTMODE", 25);
	start();

	std::vector<uint16_t> twelve = centred(12);
	twelve[11] = 2000;
	hold({twelve}, 200000);
	auto m = _manual.records();
	ASSERT_FALSE(m.empty());
	EXPECT_NEAR(m.back().aux1, 1.f, 1e-4f);
	auto sw = _switches.records();
	ASSERT_FALSE(sw.empty());
	EXPECT_EQ(sw.back().kill_switch, S::SWITCH_POS_ON);

	// The receiver now sends fewer channels than AUX1 and the kill switch are mapped to, while the
	// module keeps running with unchanged parameters.
	hold({centred(8)}, 400000);
	const auto channels = _channels.records();
	ASSERT_FALSE(channels.empty());
	// function[] reports the configured mapping, so channel 12 stays listed as 11 although it no
	// longer arrives. The received count matters only when a value is looked up. Mappings outside
	// 1 to 18 are already refused here and read -1.
	EXPECT_EQ(channels.back().function[rc_channels_s::FUNCTION_AUX_1], 11);
	EXPECT_EQ(channels.back().function[rc_channels_s::FUNCTION_AUX_2], -1);
	EXPECT_EQ(channels.back().function[rc_channels_s::FUNCTION_AUX_3], -1);
	EXPECT_EQ(channels.back().function[rc_channels_s::FUNCTION_ARMSWITCH], -1);

	m = _manual.records();
	ASSERT_FALSE(m.empty());
	// The comparison is exact because an unmapped function yields a plain 0, with no calibration
	// arithmetic behind it.
	EXPECT_EQ(m.back().aux1, 0.f);  // not channel 12's last value
	EXPECT_EQ(m.back().aux2, 0.f);
	EXPECT_EQ(m.back().aux3, 0.f);

	sw = _switches.records();
	ASSERT_FALSE(sw.empty());
	EXPECT_EQ(sw.back().kill_switch, S::SWITCH_POS_NONE);
	EXPECT_EQ(sw.back().arm_switch, S::SWITCH_POS_NONE);
	// An unmapped mode channel must not be treated as the value 0, which would select slot 4.
	EXPECT_EQ(sw.back().mode_slot, S::MODE_SLOT_NONE);
}

TEST_F(RcUpdateTest, FailsafeChannelOutsideTheReceivedChannelsFallsBackToThrottle)
{
	set_int("RC_MAP_THROTTLE", 3);
	set_int("RC_MAP_FAILSAFE", 30);
	set_int("RC_FAILS_THR", 950);
	start();
	std::vector<uint16_t> v = centred(8);
	hold({v}, 200000);
	_channels.records();
	v[2] = 900;
	// A single input suffices, since loss takes effect at once and only the return of the signal
	// is delayed. Channel 3 at 900 is below the threshold of 950, and channel 30 cannot be used in
	// its place.
	feed({v});
	const auto out = _channels.records();
	ASSERT_EQ(out.size(), 1u);
	EXPECT_TRUE(out[0].signal_lost);
}

TEST_F(RcUpdateTest, SignalLostDetection)
{
	set_int("RC_MAP_THROTTLE", 3);
	set_int("RC_FAILS_THR", 950);
	start();

	// The pattern has its live channels at 1000 to 1004 and channels 6 and 13 to 16 at 0. Channel
	// 3 stays at 1000, above the failsafe threshold of 950, so the throttle check cannot be what
	// reports the loss.
	std::vector<uint16_t> ppm_lost(16, 1000);
	ppm_lost[3] = 1004;
	ppm_lost[5] = 0;

	for (size_t i = 12; i < 16; i++) {
		ppm_lost[i] = 0;
	}

	// Each of the next two inputs breaks the pattern in one channel only, to show that one channel
	// is enough to make the signal count as good.
	std::vector<uint16_t> ppm_live = ppm_lost;
	ppm_live[13] = 1500;
	std::vector<uint16_t> ppm_high = ppm_lost;
	ppm_high[7] = 1005;
	std::vector<uint16_t> throttle_low = centred(8);
	throttle_low[2] = 900;
	std::vector<uint16_t> throttle_at = centred(8);
	// The threshold is compared with the raw value and is exclusive: 900 is lost, 950 is not.
	throttle_at[2] = 950;

	struct Case {
		const char *name;
		Input input;
		bool lost;
	};
	const std::vector<Case> cases = {
		{"good", {centred(8)}, false},
		{"receiver lost", {centred(8), SBUS, true, false}, true},
		{"receiver failsafe", {centred(8), SBUS, false, true}, true},
		{"three channels", {centred(3)}, true},
		{"four channels", {centred(4)}, false},
		{"PPM modem pattern", {ppm_lost, PPM}, true},
		{"PPM modem pattern, second PPM input", {ppm_lost, input_rc_s::RC_INPUT_SOURCE_TAVIO_PPM}, true},
		{"the same values over SBUS", {ppm_lost, SBUS}, false},
		{"PPM with a live channel 14", {ppm_live, PPM}, false},
		{"PPM with a channel above 1004", {ppm_high, PPM}, false},
		{"throttle below the failsafe threshold", {throttle_low}, true},
		{"throttle at the threshold", {throttle_at}, false},
	};

	for (const Case &c : cases) {
		hold({centred(8)}, 200000);  // good for longer than the hysteresis
		_channels.records();
		// Every case starts from a good signal, so a bad input has to be reported lost with its
		// very first record, and a good one must not disturb the state.
		feed(c.input);
		const auto out = _channels.records();
		ASSERT_EQ(out.size(), 1u) << c.name;
		EXPECT_EQ(out[0].signal_lost, c.lost) << c.name;
		emu::clock_advance(20000);
	}
}

TEST_F(RcUpdateTest, SignalComesBackAfterOneHundredMilliseconds)
{
	start();
	hold({centred(8)}, 200000);
	hold({centred(8), SBUS, false, true}, 100000);
	_channels.records();
	_manual.records();

	// Good input again every 10 ms: still lost through 90 ms, good at 100 ms.
	std::vector<bool> lost;
	hrt_abstime good_again = 0;

	// The delay counts from the first good input at i = 0, so the input at i = 10, 100 ms later,
	// is the first reported good. Its time is noted before it is fed, as the lower bound for the
	// samples checked below.
	for (int i = 0; i <= 11; i++) {
		if (i == 10) {
			good_again = hrt_absolute_time();
		}

		feed({centred(8)});
		const auto out = _channels.records();
		ASSERT_EQ(out.size(), 1u);
		lost.push_back(out[0].signal_lost);
		emu::clock_advance(10000);
	}

	const std::vector<bool> expected = {true, true, true, true, true, true, true, true, true, true, false, false};
	EXPECT_EQ(lost, expected);

	// No manual_control_input while the signal counts as lost.
	for (const auto &m : _manual.records()) {
		EXPECT_GE(m.timestamp_sample, good_again);
	}
}

TEST(RcUpdateFunctions, ModeSlotOfTheModeChannel)
{
	struct Row {
		float value;
		uint8_t slot;
	};
	// The values close in on each boundary from both sides: slot 1 ends between -0.8 and -0.75,
	// slot 2 between -0.45 and -0.4, slot 3 between -0.1 and 0, slot 4 between 0.25 and 0.3, slot
	// 5 between 0.6 and 0.65. A centred channel is therefore slot 4.
	const Row rows[] = {
		{-1.f, 1}, {-0.8f, 1}, {-0.75f, 2}, {-0.45f, 2}, {-0.4f, 3}, {-0.1f, 3},
		{0.f, 4}, {0.25f, 4}, {0.3f, 5}, {0.6f, 5}, {0.65f, 6}, {1.f, 6},
	};

	for (const Row &r : rows) {
		EXPECT_EQ(rc_update::mode_slot_of(r.value), r.slot) << r.value;
	}
}

TEST(RcUpdateFunctions, TwoPositionSwitches)
{
	struct Row {
		float value, threshold;
		uint8_t position;
	};
	// The channel value is first moved to 0..1 as v = 0.5 * value + 0.5, so 0.52 becomes 0.76 and
	// exceeds 0.75. A negative threshold reverses the switch: it is on while v is below the
	// threshold's magnitude, so 0 becomes 0.5 and is on for -0.75 but off for -0.25.
	const Row rows[] = {
		{1.f, 0.75f, S::SWITCH_POS_ON},
		{0.5f, 0.75f, S::SWITCH_POS_OFF},   // v = 0.75: not above
		{0.52f, 0.75f, S::SWITCH_POS_ON},
		{0.f, 0.75f, S::SWITCH_POS_OFF},
		{0.f, 0.25f, S::SWITCH_POS_ON},
		{-1.f, 0.f, S::SWITCH_POS_OFF},
		{-0.9f, 0.f, S::SWITCH_POS_ON},
		{0.f, -0.75f, S::SWITCH_POS_ON},    // negative threshold: on below it
		{0.52f, -0.75f, S::SWITCH_POS_OFF},
		{-1.f, -0.25f, S::SWITCH_POS_ON},
		{0.f, -0.25f, S::SWITCH_POS_OFF},
	};

	for (const Row &r : rows) {
		EXPECT_EQ(rc_update::two_position_switch(r.value, r.threshold), r.position) << r.value << " " << r.threshold;
	}
}

TEST_F(RcUpdateTest, SwitchPositionsAndModeSlot)
{
	set_int("RC_MAP_FLTMODE", 5);
	set_int("RC_MAP_RETURN_SW", 6);
	set_int("RC_MAP_KILL_SW", 7);
	set_int("RC_MAP_GEAR_SW", 8);
	set_float("RC_GEAR_TH", -0.75f);
	set_int("RC_MAP_ARM_SW", 9);
	set_float("RC_ARMSWITCH_TH", 0.25f);
	start();
	hold({centred(10)}, 200000);
	_switches.records();

	struct Row {
		uint16_t mode, ret, kill, gear, arm;
		uint8_t slot, ret_pos, kill_pos, gear_pos, arm_pos;
	};
	constexpr uint8_t ON = S::SWITCH_POS_ON;
	constexpr uint8_t OFF = S::SWITCH_POS_OFF;
	// Raw values pass the calibration before the threshold. Arm at 1400 gives -90 / 490 = -0.18,
	// then v = 0.41, above 0.25 and on; at 1200 v is 0.20 and off. Gear at 1500 gives v = 0.5,
	// which is on because its threshold is negative.
	const Row rows[] = {
		{1000, 2000, 1000, 1000, 1500, 1, ON, OFF, ON, ON},
		{1500, 1500, 2000, 2000, 1000, 4, OFF, ON, OFF, OFF},
		{2000, 1900, 1700, 1500, 1200, 6, ON, OFF, ON, OFF},
		{1300, 1000, 2000, 1900, 1400, 3, OFF, ON, OFF, ON},
	};

	for (const Row &r : rows) {
		std::vector<uint16_t> v = centred(10);
		v[4] = r.mode;
		v[5] = r.ret;
		v[6] = r.kill;
		v[7] = r.gear;
		v[8] = r.arm;
		hold({v}, 100000);
		const auto sw = _switches.records();
		// Each row differs from the one before, so it is published once, and 100 ms is too short
		// for the periodic repeat of unchanged switches.
		ASSERT_EQ(sw.size(), 1u) << r.mode;
		EXPECT_EQ(sw[0].mode_slot, r.slot) << r.mode;
		EXPECT_EQ(sw[0].return_switch, r.ret_pos) << r.ret;
		EXPECT_EQ(sw[0].kill_switch, r.kill_pos) << r.kill;
		EXPECT_EQ(sw[0].gear_switch, r.gear_pos) << r.gear;
		EXPECT_EQ(sw[0].arm_switch, r.arm_pos) << r.arm;
		// A switch without a channel reads NONE, which differs from a mapped switch that is OFF.
		EXPECT_EQ(sw[0].loiter_switch, S::SWITCH_POS_NONE);
		EXPECT_EQ(sw[0].photo_switch, 0);
	}
}

// Buttons on channels 5, 6 and 9 (bits 4, 5 and 8); bit 20 is beyond the
// channels and means nothing.
TEST_F(RcUpdateTest, ModeButtons)
{
	// Bit n stands for channel n + 1, and the set bits take the slots in ascending order. Bits 4,
	// 5 and 8 thus become slots 1, 2 and 3, whatever the gaps between them.
	set_int("RC_MAP_FLTM_BTN", (1 << 4) | (1 << 5) | (1 << 8) | (1 << 20));
	start();
	hold({centred(10)}, 200000);
	const auto channels = _channels.records();
	ASSERT_FALSE(channels.empty());
	EXPECT_EQ(channels.back().function[rc_channels_s::FUNCTION_FLTBTN_SLOT_1], 4);
	EXPECT_EQ(channels.back().function[rc_channels_s::FUNCTION_FLTBTN_SLOT_2], 5);
	EXPECT_EQ(channels.back().function[rc_channels_s::FUNCTION_FLTBTN_SLOT_3], 8);
	EXPECT_EQ(channels.back().function[rc_channels_s::FUNCTION_FLTBTN_SLOT_4], -1);
	auto sw = _switches.records();
	ASSERT_FALSE(sw.empty());
	EXPECT_EQ(sw.back().mode_slot, S::MODE_SLOT_NONE);

	// A 40 ms press is too short; a held one selects its slot.
	std::vector<uint16_t> pressed = centred(10);
	pressed[8] = 2000;
	// Two inputs, at 0 and 20 ms, show the button pressed, and the one at 40 ms shows it released.
	hold({pressed}, 40000);
	hold({centred(10)}, 100000);
	sw = _switches.records();

	// The list may be empty, since an unchanged slot need not be published; what matters is that
	// no record names a slot.
	for (const auto &s : sw) {
		EXPECT_EQ(s.mode_slot, S::MODE_SLOT_NONE);
	}

	hold({pressed}, 200000);
	sw = _switches.records();
	ASSERT_FALSE(sw.empty());
	// Channel 9 is the third button, so it selects slot 3: the slot follows the order of the
	// buttons, not the channel number.
	EXPECT_EQ(sw.back().mode_slot, 3);

	// Releasing the button leaves no slot selected.
	hold({centred(10)}, 100000);
	sw = _switches.records();
	ASSERT_FALSE(sw.empty());
	EXPECT_EQ(sw.back().mode_slot, S::MODE_SLOT_NONE);
}

TEST_F(RcUpdateTest, SteadyInputIsRepublished)
{
	set_int("RC_MAP_KILL_SW", 5);
	start();
	hold({centred(8)}, 200000);
	_manual.records();
	auto sw = _switches.records();
	ASSERT_EQ(sw.size(), 1u);
	// The counter is kept as a base, so the checks below do not depend on how many changes the
	// start itself caused.
	const uint32_t changes = sw[0].switch_changes;

	// The topics keep one record: read them after every input.
	std::vector<manual_control_setpoint_s> m;
	sw.clear();

	for (int i = 0; i < 100; i++) {
		feed({centred(8)});
		emu::clock_advance(20000);

		for (const auto &r : _manual.records()) {
			m.push_back(r);
		}

		for (const auto &r : _switches.records()) {
			sw.push_back(r);
		}
	}

	// 100 inputs 20 ms apart cover 2 s. Publishing needs more than 300 ms since the last record
	// and happens only on an input, so the gap becomes 320 ms and six records fit.
	ASSERT_GE(m.size(), 6u);

	for (size_t i = 1; i < m.size(); i++) {
		const uint64_t gap = m[i].timestamp - m[i - 1].timestamp;
		EXPECT_GT(gap, 300000u);
		EXPECT_LE(gap, 320000u);
	}

	// Unchanged switches are repeated about once a second, which gives two records in 2 s. Repeats
	// must leave switch_changes alone, or a reader would take them for new switch actions.
	ASSERT_EQ(sw.size(), 2u);

	for (const auto &s : sw) {
		EXPECT_EQ(s.switch_changes, changes);
	}

	EXPECT_GE(sw[1].timestamp - sw[0].timestamp, 1000000u);

	// A change is published once it has been seen twice, with the count up.
	std::vector<uint16_t> on = centred(8);
	on[4] = 2000;
	feed({on});
	EXPECT_TRUE(_switches.records().empty());
	emu::clock_advance(20000);
	feed({on});
	sw = _switches.records();
	ASSERT_EQ(sw.size(), 1u);
	EXPECT_EQ(sw[0].kill_switch, S::SWITCH_POS_ON);
	EXPECT_EQ(sw[0].switch_changes, changes + 1);
}

// Entries found by name (a float and an integer parameter) and by used
// index; an entry without its RC_MAP_PARAM channel does nothing.
TEST_F(RcUpdateTest, ParametersDrivenFromRcChannels)
{
	set_int("RC_MAP_PARAM1", 5);
	set_int("RC_MAP_PARAM2", 6);
	set_int("RC_MAP_PARAM3", 7);
	start();
	hold({centred(8)}, 200000);

	rc_parameter_map_s map{};
	const char *names[] = {"MPC_XY_P", "COM_FLTMODE1", ""};

	for (int i = 0; i < 3; i++) {
		map.valid[i] = true;
		// An index of -1 makes the module look the parameter up by name.
		map.param_index[i] = -1;
		// param_id is one flat array with PARAM_ID_LEN + 1 characters per entry. strncpy writes at
		// most PARAM_ID_LEN of them, so the last one keeps the zero from map{} and ends the
		// string.
		strncpy(&map.param_id[i * (rc_parameter_map_s::PARAM_ID_LEN + 1)], names[i], rc_parameter_map_s::PARAM_ID_LEN);
		map.scale[i] = 2.f;
		map.value0[i] = 3.f;
		map.value_min[i] = 0.f;
		map.value_max[i] = 4.5f;
	}

	// The index among the used parameters, once the two found by name count
	// as used (as they do after the lookup).
	param_find(names[0]);
	param_find(names[1]);
	// The third entry has an empty name and is found by this index alone. The index depends on
	// which parameters are in use, so it must be taken after the lookups above.
	map.param_index[2] = param_get_used_index(param_find("RC_FAILS_THR"));
	uORB::Publication<rc_parameter_map_s> map_pub{ORB_ID(rc_parameter_map)};
	map_pub.publish(map);

	std::vector<uint16_t> v = centred(8);
	v[4] = 1755;   // 0.5 -> 4
	v[5] = 1245;   // -0.5 -> 2
	v[6] = 2000;   // 1 -> 5, limited to 4.5, rounded for the integer
	hold({v}, 1200000);

	float xy_p = 0.f;
	param_get(param_find("MPC_XY_P"), &xy_p);
	// The result is value0 + scale * channel, limited to the entry's range: 3 + 2 * 0.5 = 4 here,
	// and 3 - 2 * 0.5 = 2 for the next one.
	EXPECT_FLOAT_EQ(xy_p, 4.f);
	EXPECT_EQ(get_int("COM_FLTMODE1"), 2);
	// 3 + 2 * 1 = 5 is limited to 4.5 and then rounded to 5; cutting off the fraction would have
	// given 4.
	EXPECT_EQ(get_int("RC_FAILS_THR"), 5);

	// Without its channel mapping the entry stays idle.
	set_int("RC_MAP_PARAM1", 0);
	set_float("MPC_XY_P", 1.f);
	v[4] = 2000;
	// The module looks for parameter updates at most once a second, and 2.2 s outlasts that.
	// Channel 5 moves to full deflection, so an entry still active would have written 4.5 over the
	// 1.
	hold({v}, 2200000);
	param_get(param_find("MPC_XY_P"), &xy_p);
	EXPECT_FLOAT_EQ(xy_p, 1.f);
}

TEST_F(RcUpdateTest, DeprecatedMappingIsResetAtStart)
{
	set_int("RC_MAP_MODE_SW", 5);
	set_int("RC_MAP_ACRO_SW", 6);
	// The old mappings must be set before the start, because that is when they are cleared and
	// warned about.
	start();
	EXPECT_EQ(get_int("RC_MAP_MODE_SW"), 0);
	EXPECT_EQ(get_int("RC_MAP_ACRO_SW"), 0);
	const auto log = ModuleBoard::take_log();
	int warnings = 0;

	for (const std::string &line : log) {
		// Each comparison adds 1 for a matching line, so the two expected warnings make 2.
		warnings += (line.find("RC_MAP_MODE_SW deprecated") != std::string::npos);
		warnings += (line.find("RC_MAP_ACRO_SW deprecated") != std::string::npos);
	}

	EXPECT_EQ(warnings, 2);
}

TEST_F(RcUpdateTest, StatusListsTheChannelsSeen)
{
	set_float("RC2_REV", -1.f);
	set_float("RC3_MIN", 1100.f);
	start();
	// One input of four channels is enough for the table, which lists channels up to the count
	// received and leaves out the rest.
	feed({centred(4)});
	const std::string out = ModuleBoard::run("rc_update status");
	EXPECT_NE(out.find("Running"), std::string::npos) << out;
	// REV prints as a flag: the parameter value -1 shows as 1, and the normal direction as 0.
	EXPECT_NE(out.find(" #  MIN  MAX TRIM  DZ REV\n"
			   " 1 1000 2000 1500  10   0\n"
			   " 2 1000 2000 1500  10   1\n"
			   " 3 1100 2000 1500  10   0\n"
			   " 4 1000 2000 1500  10   0\n"), std::string::npos) << out;
	EXPECT_EQ(out.find(" 5 1000"), std::string::npos) << out;
	EXPECT_NE(out.find("rc_update: cycle"), std::string::npos) << out;
	EXPECT_NE(out.find("rc_update: valid data interval"), std::string::npos) << out;
}

} // namespace
