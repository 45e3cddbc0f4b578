// The RC input driver on an in-process board: the protocol scan and the
// port set-up of each state, RSSI, the fixed and disabled protocol choices,
// the armed lock, PPM frames, ST24 lost packets, pairing requests and the
// command's options, all on the simulated clock.

#include <emulation/board.h>
#include <emulation/chip/gpio.h>
#include <emulation/chip/serial.h>
#include <emulation/clock.h>
#include <emulation/sim/rc_receiver.h>
#include <drivers/drv_hrt.h>
#include <parameters/param.h>
#include <tav_arch/stm32_gpio.h>
#include <uORB/Publication.hpp>
#include <uORB/Subscription.hpp>
#include <uORB/topics/input_rc.h>
#include <uORB/topics/vehicle_command.h>
#include <uORB/topics/vehicle_command_ack.h>
#include <uORB/topics/vehicle_status.h>
#include <uORB/uORB.h>

#include <tav_test/bare_board.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace
{
namespace rc = emu::sim::rc;

constexpr uint32_t PPM_PIN = GPIO_PORTB | GPIO_PIN5;

::testing::Environment *const g_env = ::testing::AddGlobalTestEnvironment(new tav_test::BareBoard("rc_input"));

void set_param(const char *name, int32_t value)
{
	ASSERT_EQ(param_set(param_find(name), &value), 0) << name;
}

int32_t get_param(const char *name)
{
	int32_t v = 0;
	param_get(param_find(name), &v);
	return v;
}

class RcInputTest : public ::testing::Test
{
protected:
	void SetUp() override { emu::console_read(); }

	void TearDown() override
	{
		run("rc_input stop", 100000);
		rc::ppm_stop();
		emu::serial_attach_peer("ttyS0", nullptr);

		for (const char *p : {"RC_INPUT_PROTO", "RC_RSSI_PWM_CHAN", "RC_RSSI_PWM_MIN", "RC_RSSI_PWM_MAX"}) {
			param_reset(param_find(p));
		}

		armed(false);
	}

	static std::string run(const std::string &command, uint64_t run_us = 20000)
	{
		emu::console_read();
		emu::console_write(command + "\n");
		emu::clock_advance(run_us);
		return emu::console_read();
	}

	static void attach(const char *protocol)
	{
		ASSERT_TRUE(emu::serial_attach_peer("ttyS0", rc::receiver_peer(protocol)));
	}

	static void armed(bool on)
	{
		vehicle_status_s s{};
		s.timestamp = hrt_absolute_time();
		s.arming_state = on ? vehicle_status_s::ARMING_STATE_ARMED : 1;
		static uORB::Publication<vehicle_status_s> pub{ORB_ID(vehicle_status)};
		pub.publish(s);
	}

	// Records published on input_rc while the clock runs for `us`.
	std::vector<input_rc_s> collect(uint64_t us, uint64_t step = 4000)
	{
		std::vector<input_rc_s> out;

		for (uint64_t t = 0; t < us; t += step) {
			emu::clock_advance(step);
			input_rc_s r;

			while (_input_rc.update(&r)) {
				out.push_back(r);
			}
		}

		return out;
	}

	uORB::Subscription _input_rc{ORB_ID(input_rc)};
};

// No receiver: every protocol in turn for 500 ms, each with its own port
// setting and the PPM pin in its timer function only while PPM is tried.
TEST_F(RcInputTest, ScansEveryProtocolWithItsPortSetting)
{
	struct Step {
		const char *state;
		const char *line;   // the port's setting ("" for PPM: whatever was before)
		bool ppm_pin;
	};
	const Step steps[] = {
		{"SBUS", "100000 8E2 inverted", false}, {"DSM", "115200 8N1 normal", false},
		{"ST24", "115200 8N1 normal", false},   {"SUMD", "115200 8N1 normal", false},
		{"PPM", "", true},                      {"CRSF", "420000 8N1 normal", false},
		{"GHST", "420000 8N1 normal", false},   {"SBUS", "100000 8E2 inverted", false},
	};

	const std::string started = run("rc_input start", 250000);
	EXPECT_EQ(started.find("ERROR"), std::string::npos) << started;

	for (const Step &s : steps) {
		SCOPED_TRACE(s.state);
		const std::string status = run("rc_input status", 0);
		EXPECT_NE(status.find(std::string("RC state: searching for signal: ") + s.state), std::string::npos) << status;
		emu::PortSetting port;
		ASSERT_TRUE(emu::serial_setting("ttyS0", &port));

		if (s.line[0] != '\0') {
			EXPECT_EQ(emu::format_line(port.line), s.line);
		}

		const uint32_t mode = emu::gpio_config(PPM_PIN) & GPIO_MODE_MASK;
		EXPECT_EQ(mode, s.ppm_pin ? GPIO_ALT : GPIO_INPUT);
		emu::clock_advance(500000);
	}

	EXPECT_EQ(run("rc_input status", 0).find("locked"), std::string::npos);
	EXPECT_EQ(get_param("RC_INPUT_PROTO"), -1);
}

// RSSI from a PWM channel of an 8-channel PPM signal, or not available.
TEST_F(RcInputTest, RssiFromAChannel)
{
	struct Case {
		int32_t chan, min, max;
		uint16_t value;   // of channel 8
		int32_t rssi;
	};
	const Case cases[] = {
		{0, 1000, 2000, 1750, 255},     // the receiver's own: none
		{8, 1000, 2000, 1750, 75},
		{8, 1000, 2000, 2100, 100},
		{8, 1000, 2000, 900, 0},
		{8, 1500, 1500, 1750, 0},       // no range
		{9, 1000, 2000, 1750, 255},     // beyond the channels received
		{3, 1000, 1800, 1400, 50},
	};
	set_param("RC_INPUT_PROTO", 1);

	for (const Case &c : cases) {
		SCOPED_TRACE(::testing::Message() << "chan " << c.chan << " value " << c.value);
		set_param("RC_RSSI_PWM_CHAN", c.chan);
		set_param("RC_RSSI_PWM_MIN", c.min);
		set_param("RC_RSSI_PWM_MAX", c.max);
		ASSERT_TRUE(rc::ppm_start({1100, 1200, 1400, 1500, 1600, 1700, 1800, c.value}));
		run("rc_input start", 100000);
		const std::vector<input_rc_s> got = collect(400000);
		ASSERT_FALSE(got.empty());
		const input_rc_s &r = got.back();
		EXPECT_EQ(r.input_source, input_rc_s::RC_INPUT_SOURCE_TAVFMU_PPM);
		EXPECT_EQ(r.channel_count, 8);
		EXPECT_EQ(r.values[7], c.value);
		EXPECT_EQ(r.rssi, c.rssi);
		EXPECT_NEAR(r.rc_ppm_frame_length, 22500, 1);
		run("rc_input stop", 100000);
	}
}

// The driver reads the timer's PPM results: fewer than 4 channels are no
// signal.
TEST_F(RcInputTest, PpmNeedsFourChannels)
{
	set_param("RC_INPUT_PROTO", 1);
	run("rc_input start", 100000);
	struct Case {
		unsigned channels;
		bool published;
	};
	const Case cases[] = {{3, false}, {4, true}, {0, false}};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.channels);
		collect(20000);

		for (unsigned i = 0; i < PPM_MAX_CHANNELS; i++) {
			ppm_buffer[i] = (uint16_t)(1000 + i);
		}

		ppm_decoded_channels = c.channels;
		ppm_last_valid_decode = hrt_absolute_time();
		const std::vector<input_rc_s> got = collect(20000);
		ASSERT_EQ(got.size(), c.published ? 1u : 0u);

		if (c.published) {
			EXPECT_EQ(got[0].channel_count, c.channels);
			EXPECT_EQ(got[0].timestamp_last_signal, ppm_last_valid_decode);
		}
	}
}

TEST_F(RcInputTest, FixedAndDisabledProtocol)
{
	attach("crsf");

	// Disabled: no decoding at all.
	set_param("RC_INPUT_PROTO", 0);
	run("rc_input start", 100000);
	EXPECT_TRUE(collect(1000000).empty());
	EXPECT_NE(run("rc_input status", 0).find("RC state: searching for signal: None"), std::string::npos);
	run("rc_input stop", 100000);

	// Fixed on another protocol: it never scans.
	set_param("RC_INPUT_PROTO", 2);
	run("rc_input start", 100000);
	EXPECT_TRUE(collect(1200000).empty());
	EXPECT_NE(run("rc_input status", 0).find("RC state: searching for signal: SBUS"), std::string::npos);
	run("rc_input stop", 100000);

	// Fixed on this one: locked at once.
	set_param("RC_INPUT_PROTO", 6);
	run("rc_input start", 20000);
	const std::vector<input_rc_s> got = collect(100000);
	ASSERT_FALSE(got.empty());
	EXPECT_EQ(got.back().input_source, input_rc_s::RC_INPUT_SOURCE_TAVFMU_CRSF);
	EXPECT_NE(run("rc_input status", 0).find("RC state: found: CRSF"), std::string::npos);
}

// Armed, a lost link keeps the lock (no scanning in flight); the values
// come back with the frames.
TEST_F(RcInputTest, ArmedKeepsTheLock)
{
	attach("sumd");
	run("rc_input start", 100000);
	std::vector<input_rc_s> got = collect(3000000);
	ASSERT_FALSE(got.empty());
	EXPECT_EQ(got.back().input_source, input_rc_s::RC_INPUT_SOURCE_TAVFMU_SUMD);
	armed(true);
	ASSERT_TRUE(rc::receiver_set_on("ttyS0", false));
	collect(20000);
	EXPECT_TRUE(collect(3000000).empty());
	EXPECT_NE(run("rc_input status", 0).find("RC state: found: SUMD"), std::string::npos);
	ASSERT_TRUE(rc::receiver_set_on("ttyS0", true));
	got = collect(100000);
	ASSERT_FALSE(got.empty());
	EXPECT_EQ(got.back().input_source, input_rc_s::RC_INPUT_SOURCE_TAVFMU_SUMD);
	// Disarmed, the same silence unlocks after a second.
	armed(false);
	ASSERT_TRUE(rc::receiver_set_on("ttyS0", false));
	collect(1020000);
	EXPECT_NE(run("rc_input status", 0).find("RC state: searching for signal"), std::string::npos);
}

// ST24 packets reporting lost packets publish the last values marked lost;
// SUMD failsafe and SBUS frame-lost flags come through.
TEST_F(RcInputTest, ReceiverFlags)
{
	struct Case {
		const char *protocol;
		int32_t proto;
		bool (*knob)(const char *, bool);
		bool failsafe, lost;
		uint16_t lost_frames;
	};
	const Case cases[] = {
		{"st24", 5, rc::receiver_set_frame_lost, false, true, 0},
		{"sumd", 4, rc::receiver_set_failsafe, true, false, 0},
		{"sbus", 2, rc::receiver_set_failsafe, true, false, 0},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.protocol);
		attach(c.protocol);
		set_param("RC_INPUT_PROTO", c.proto);
		run("rc_input start", 100000);
		ASSERT_TRUE(rc::receiver_set_channels("ttyS0", {1234, 1500, 1000, 1500, 1500, 1500, 1500, 1500}));
		std::vector<input_rc_s> got = collect(200000);
		ASSERT_FALSE(got.empty());
		EXPECT_FALSE(got.back().rc_failsafe);
		EXPECT_FALSE(got.back().rc_lost);
		const uint64_t last_signal = got.back().timestamp_last_signal;
		ASSERT_TRUE(c.knob("ttyS0", true));
		got = collect(200000);
		ASSERT_FALSE(got.empty());
		EXPECT_EQ(got.back().rc_failsafe, c.failsafe);
		EXPECT_EQ(got.back().rc_lost, c.lost);

		if (c.lost) {
			// The values and signal time of the last good packet.
			EXPECT_EQ(got.back().timestamp_last_signal, last_signal);
		}

		// First channel sent: first out, or third where receivers send throttle first.
		EXPECT_EQ(got.back().values[c.proto == 4 ? 2 : 0], 1234);
		run("rc_input stop", 100000);
	}
}

// Locked, every frame of the receiver is published once: frames paced at
// each protocol's period on the emulated line, one 4 ms cycle each.
TEST_F(RcInputTest, EveryFrameIsPublished)
{
	struct Case {
		const char *protocol;
		int32_t proto;
		uint8_t source;
	};
	const Case cases[] = {
		{"sbus", 2, input_rc_s::RC_INPUT_SOURCE_TAVFMU_SBUS}, {"dsm", 3, input_rc_s::RC_INPUT_SOURCE_TAVFMU_DSM},
		{"sumd", 4, input_rc_s::RC_INPUT_SOURCE_TAVFMU_SUMD}, {"st24", 5, input_rc_s::RC_INPUT_SOURCE_TAVFMU_ST24},
		{"crsf", 6, input_rc_s::RC_INPUT_SOURCE_TAVFMU_CRSF}, {"ghst", 7, input_rc_s::RC_INPUT_SOURCE_TAVFMU_GHST},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.protocol);
		attach(c.protocol);
		set_param("RC_INPUT_PROTO", c.proto);
		run("rc_input start", 20000);
		collect(500000);
		rc::ReceiverStats before;
		ASSERT_TRUE(rc::receiver_stats("ttyS0", &before));
		const std::vector<input_rc_s> got = collect(1000000);
		rc::ReceiverStats after;
		ASSERT_TRUE(rc::receiver_stats("ttyS0", &after));
		const int frames = (int)(after.frames - before.frames);
		EXPECT_GT(frames, 80);
		EXPECT_NEAR((int)got.size(), frames, 1);

		for (const input_rc_s &r : got) {
			EXPECT_EQ(r.input_source, c.source);
		}

		run("rc_input stop", 100000);
	}
}

TEST_F(RcInputTest, PairingRequestIsUnsupported)
{
	run("rc_input start", 100000);
	uORB::Subscription acks{ORB_ID(vehicle_command_ack)};
	vehicle_command_s cmd{};
	cmd.timestamp = hrt_absolute_time();
	cmd.command = vehicle_command_s::VEHICLE_CMD_START_RX_PAIR;
	cmd.source_system = 42;
	cmd.source_component = 190;
	uORB::Publication<vehicle_command_s> pub{ORB_ID(vehicle_command)};
	pub.publish(cmd);
	emu::clock_advance(10000);
	vehicle_command_ack_s ack{};
	ASSERT_TRUE(acks.update(&ack));
	EXPECT_EQ(ack.command, vehicle_command_s::VEHICLE_CMD_START_RX_PAIR);
	EXPECT_EQ(ack.result, vehicle_command_ack_s::VEHICLE_CMD_RESULT_UNSUPPORTED);
	EXPECT_EQ(ack.target_system, 42);
	EXPECT_EQ(ack.target_component, 190);
}

TEST_F(RcInputTest, CommandOptions)
{
	struct Case {
		const char *command;
		const char *says;
		bool running;
	};
	const Case cases[] = {
		{"rc_input start -x", "unrecognized flag", false},
		{"rc_input start -d /dev/ttyS42", "invalid device (-d) /dev/ttyS42", false},
		{"rc_input frobnicate", "unknown command", true},
		{"rc_input start -d /dev/ttyS1", "", true},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.command);
		const std::string out = run(c.command, 50000);
		EXPECT_NE(out.find(c.says), std::string::npos) << out;
		const std::string status = run("rc_input status", 0);
		EXPECT_EQ(status.find("UART device") != std::string::npos, c.running) << status;
		run("rc_input stop", 100000);
	}
}

} // namespace
