// The BMI270 driver on an in-process board: the chip model sits on SPI bus 1
// (chip select PB4, no data-ready line) as the board boots with it, the
// driver is started and queried on the console, and its records are read
// from the message bus, all on the simulated clock.

#include <emulation/board.h>
#include <emulation/chip/spi.h>
#include <emulation/clock.h>
#include <emulation/sim/bmi270.h>
#include <emulation/sim/board_chips.h>
#include <emulation/sim/registry.h>
#include <emulation/sim/world.h>
#include <parameters/param.h>
#include <tav_arch/stm32_gpio.h>

#include <gtest/gtest.h>
#include <tav_test/bare_board.h>
#include <tav_test/imu_records.h>
#include <tav_test/perf_events.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace
{

using emu::sim::Bmi270;
namespace world = emu::sim::world;

constexpr float G = 9.80665f;
constexpr uint32_t DEVICE_ID = 0x0037000A;        // SPI, bus 1, type 0x37
constexpr uint32_t CS_PIN = GPIO_PORTB | GPIO_PIN4;
constexpr float GYRO_SCALE = 0.0010652969f;
constexpr float ACCEL_SCALE_16G = 156.9064f / 32768.f;

::testing::Environment *const g_env = ::testing::AddGlobalTestEnvironment(new tav_test::BareBoard("bmi270"));

using Records = tav_test::ImuRecords;

class Bmi270DriverTest : public ::testing::Test
{
protected:
	void SetUp() override
	{
		world::reset();
		world::set_noise(0.f, 0.f);
		tav_test::power_on_chip(chip(), false);
	}

	void TearDown() override
	{
		run("bmi270 stop");
		param_reset(param_find("IMU_GYRO_RATEMAX"));
		emu::sim::detach_spi(1, CS_PIN);
		emu::sim::attach_spi(1, CS_PIN, &chip());
		world::reset();
	}

	static Bmi270 &chip() { return emu::sim::board_bmi270(); }

	// Types a command on the console and gives the board `run_us` of
	// simulated time; returns what the console printed meanwhile.
	static std::string run(const std::string &command, uint64_t run_us = 50000)
	{
		return tav_test::console_run(command, run_us);
	}

	// Starts the driver as the board's start-up does and lets it get
	// through reset, configuration load and configuration.
	static std::string start(const std::string &options = "")
	{
		return run("bmi270 " + options + (options.empty() ? "" : " ") + "-s start", 300000);
	}

	Records collect(uint64_t us, uint64_t step = 2500) { return _recorder.collect(us, step); }
	void drain() { _recorder.drain(); }

	static uint64_t events(const char *name) { return tav_test::perf_events(std::string("bmi270: ") + name); }

	tav_test::ImuRecorder _recorder;
};

// Every sample of every batch measures the world: gravity on z and `rate`.
void expect_world(const Records &r, const float rate[3])
{
	for (size_t i = 0; i < r.gyro_fifo.size(); i++) {
		const sensor_gyro_fifo_s &g = r.gyro_fifo[i];
		SCOPED_TRACE(i);

		for (int k = 0; k < g.samples; k++) {
			ASSERT_NEAR(g.x[k] * g.scale, rate[0], 2e-3f);
			ASSERT_NEAR(g.y[k] * g.scale, rate[1], 2e-3f);
			ASSERT_NEAR(g.z[k] * g.scale, rate[2], 2e-3f);
		}
	}

	for (size_t i = 0; i < r.accel_fifo.size(); i++) {
		const sensor_accel_fifo_s &a = r.accel_fifo[i];
		SCOPED_TRACE(i);

		for (int k = 0; k < a.samples; k++) {
			ASSERT_NEAR(a.x[k] * a.scale, 0.f, 1e-6f);
			ASSERT_NEAR(a.y[k] * a.scale, 0.f, 1e-6f);
			ASSERT_NEAR(a.z[k] * a.scale, -G, 5e-3f);
		}
	}
}

TEST_F(Bmi270DriverTest, StartsOnSpiBus1LoadsItsConfigurationAndStreamsTheWorldAt400Hz)
{
	const float rate[3] = {0.1f, -0.2f, 0.3f};   // rad/s, board axes
	world::set_angular_rate({rate[0], rate[1], rate[2]});
	world::set_temperature(40.f);

	const std::string started = start();
	EXPECT_NE(started.find("bmi270 #0 on SPI bus 1\n"), std::string::npos) << started;
	EXPECT_NE(run("bmi270 -s start").find("Already running on bus 1"), std::string::npos);

	const std::string status = run("bmi270 status");
	EXPECT_NE(status.find("Running on SPI Bus 1"), std::string::npos) << status;
	EXPECT_NE(status.find("FIFO empty interval: 2500 us (400.0 Hz)"), std::string::npos) << status;
	EXPECT_NE(status.find("bmi270: FIFO reset: 1 events"), std::string::npos) << status;
	// No data-ready line on this board: no counter for it.
	EXPECT_EQ(status.find("DRDY missed"), std::string::npos) << status;

	// Reset, one configuration image of the right size, power saving off,
	// every register of the table as configured (watermark: 4 frames of
	// 13 bytes).
	EXPECT_EQ(chip().soft_resets(), 1u);
	EXPECT_EQ(chip().config_loads(), 1u);
	const std::pair<uint8_t, uint8_t> regs[] = {
		{Bmi270::PWR_CONF, 0x00}, {Bmi270::PWR_CTRL, 0x0E}, {Bmi270::ACC_CONF, 0xAC}, {Bmi270::GYR_CONF, 0xEC},
		{Bmi270::ACC_RANGE, 0x03}, {Bmi270::FIFO_WTM_0, 52}, {Bmi270::FIFO_WTM_1, 0x00},
		{Bmi270::FIFO_CONFIG_0, 0x03}, {Bmi270::FIFO_CONFIG_1, 0xD0}, {Bmi270::INT1_IO_CTRL, 0x08},
		{Bmi270::INT_MAP_DATA, 0x02},
	};

	for (const auto &r : regs) {
		EXPECT_EQ(chip().reg(r.first), r.second) << std::hex << int(r.first);
	}

	const emu::SpiSettings bus = emu::spi_settings(1);
	EXPECT_EQ(bus.frequency, 10000000u);
	EXPECT_EQ(bus.mode, 3);
	emu::SpiViolation violations[4];
	EXPECT_EQ(emu::spi_violations(1, violations, 4), 0u);

	// Over more than a second: a batch of 4 samples every 2.5 ms, sampled
	// 625 us apart, the register checks (every 100 ms) and the temperature
	// (every second) in between.
	drain();
	const Records r = collect(1200000);
	ASSERT_EQ(r.gyro_fifo.size(), 480u);
	ASSERT_EQ(r.accel_fifo.size(), 480u);
	ASSERT_EQ(r.gyro.size(), 480u);
	ASSERT_EQ(r.accel.size(), 480u);
	expect_world(r, rate);

	for (size_t i = 0; i < r.gyro_fifo.size(); i++) {
		const sensor_gyro_fifo_s &g = r.gyro_fifo[i];
		const sensor_accel_fifo_s &a = r.accel_fifo[i];
		SCOPED_TRACE(i);
		ASSERT_EQ(g.samples, 4);
		ASSERT_EQ(a.samples, 4);
		ASSERT_EQ(g.device_id, DEVICE_ID);
		ASSERT_EQ(a.device_id, DEVICE_ID);
		ASSERT_EQ(a.timestamp_sample, g.timestamp_sample);
		ASSERT_FLOAT_EQ(g.dt, 625.f);
		ASSERT_FLOAT_EQ(a.dt, 625.f);
		ASSERT_FLOAT_EQ(g.scale, GYRO_SCALE);
		ASSERT_FLOAT_EQ(a.scale, ACCEL_SCALE_16G);

		if (i > 0) {
			ASSERT_EQ(g.timestamp_sample - r.gyro_fifo[i - 1].timestamp_sample, 2500u);
		}

		ASSERT_NEAR(r.accel[i].z, -G, 5e-3f);
		ASSERT_NEAR(r.gyro[i].x, rate[0], 2e-3f);
		ASSERT_NEAR(r.gyro[i].z, rate[2], 2e-3f);
		ASSERT_EQ(r.accel[i].error_count, 0u);
	}

	EXPECT_NEAR(r.accel.back().temperature, 40.f, 0.01f);
	EXPECT_NEAR(r.gyro.back().temperature, 40.f, 0.01f);

	for (const char *name : {"bad register", "bad transfer", "FIFO empty", "FIFO overflow"}) {
		EXPECT_EQ(events(name), 0u) << name;
	}

	EXPECT_EQ(run("bmi270 stop").find("ERROR"), std::string::npos);
	EXPECT_NE(run("bmi270 status").find("Not running"), std::string::npos);
	drain();
	EXPECT_TRUE(collect(10000).gyro_fifo.empty());
}

TEST_F(Bmi270DriverTest, RotationTurnsGravityAndRates)
{
	const float *w = tav_test::ROTATION_WORLD_RATE;
	world::set_angular_rate({w[0], w[1], w[2]});

	for (const tav_test::RotationCase &c : tav_test::ROTATION_CASES) {
		SCOPED_TRACE(c.options);
		const std::string out = start(c.options);
		EXPECT_NE(out.find("bmi270 #0 on SPI bus 1"), std::string::npos) << out;
		drain();
		tav_test::expect_rotation(collect(10000), c, 2e-3f);
		run("bmi270 stop");
	}
}

TEST_F(Bmi270DriverTest, RateSetsTheBatchAndAWatermarkOfWholeFrames)
{
	struct Case {
		int32_t rate_max;
		int interval_us;
		const char *hz;
		int samples;
		uint8_t wtm0, wtm1;   // samples x 13 bytes
	};
	const Case cases[] = {
		{100, 10000, "100.0", 16, 208, 0},
		{400, 2500, "400.0", 4, 52, 0},
		{800, 1250, "800.0", 2, 26, 0},
		{1600, 625, "1600.0", 1, 13, 0},
		{4000, 625, "1600.0", 1, 13, 0},
	};
	const param_t p = param_find("IMU_GYRO_RATEMAX");

	for (const Case &c : cases) {
		SCOPED_TRACE(c.rate_max);
		ASSERT_EQ(param_set_no_notification(p, &c.rate_max), 0);
		start();
		const std::string status = run("bmi270 status");
		char expected[64];
		snprintf(expected, sizeof(expected), "FIFO empty interval: %d us (%s Hz)", c.interval_us, c.hz);
		EXPECT_NE(status.find(expected), std::string::npos) << status;
		EXPECT_EQ(chip().reg(Bmi270::FIFO_WTM_0), c.wtm0);
		EXPECT_EQ(chip().reg(Bmi270::FIFO_WTM_1), c.wtm1);

		drain();
		const Records r = collect(100000, 625);
		ASSERT_GE(r.gyro_fifo.size(), 5u);

		for (size_t i = 1; i < r.gyro_fifo.size(); i++) {
			EXPECT_EQ(r.gyro_fifo[i].samples, c.samples);
			EXPECT_EQ(r.gyro_fifo[i].timestamp_sample - r.gyro_fifo[i - 1].timestamp_sample,
				  static_cast<uint64_t>(c.interval_us));
		}

		run("bmi270 stop");
	}
}

TEST_F(Bmi270DriverTest, FifoWalkSkipsOtherFramesAndNeverReadsPastTheBytesReceived)
{
	struct Case {
		const char *name;
		std::vector<uint8_t> bytes;
	};
	// Put in the FIFO between two reads, ahead of the next batch's frames.
	const Case cases[] = {
		{"time frame", {0x44, 0x12, 0x34, 0x56}},
		{"skip frame", {0x40, 0x01}},
		{"input config frame", {0x48, 0x02}},
		{"sample drop frame", {0x50, 0x03}},
		{"unknown byte", {0x00}},
		{"several", {0x44, 0x01, 0x02, 0x03, 0x50, 0x01, 0x7F, 0x40, 0x00}},
	};
	const float rate[3] = {0.5f, 0.f, -0.25f};
	world::set_angular_rate({rate[0], rate[1], rate[2]});

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		chip().power_on(emu::now_us());
		start();
		drain();
		Records before = collect(10000);
		ASSERT_EQ(before.gyro_fifo.size(), 4u);
		const uint64_t last = before.gyro_fifo.back().timestamp_sample;

		// The extra bytes push the batch's last frame past the bytes of
		// four frames: it comes with the next read, and from then on one
		// frame waits in the FIFO, so each batch ends one sample earlier.
		chip().insert_fifo_bytes(c.bytes.data(), c.bytes.size());
		const Records r = collect(50000);
		ASSERT_EQ(r.gyro_fifo.size(), 20u);
		expect_world(r, rate);
		EXPECT_EQ(r.gyro_fifo[0].samples, 3);
		EXPECT_EQ(r.gyro_fifo[0].timestamp_sample - last, 2500u);
		unsigned total = r.gyro_fifo[0].samples;

		for (size_t i = 1; i < r.gyro_fifo.size(); i++) {
			EXPECT_EQ(r.gyro_fifo[i].samples, 4);
			EXPECT_EQ(r.accel_fifo[i].samples, 4);
			EXPECT_EQ(r.gyro_fifo[i].timestamp_sample - last, 2500u * (i + 1) - 625u);
			total += r.gyro_fifo[i].samples;
		}

		// No sample lost: 4 per interval, one still waiting.
		EXPECT_EQ(total, 20u * 4u - 1u);
		EXPECT_EQ(chip().fifo_bytes(), 13u);
		run("bmi270 stop");
	}
}

TEST_F(Bmi270DriverTest, TemperatureIsReadEverySecondAndInvalidGivesNaN)
{
	world::set_temperature(30.f);
	start();
	drain();
	Records r = collect(20000);
	ASSERT_FALSE(r.accel.empty());
	EXPECT_NEAR(r.accel.back().temperature, 30.f, 0.01f);

	world::set_temperature(-10.f);
	r = collect(500000);
	EXPECT_NEAR(r.accel.back().temperature, 30.f, 0.01f);   // not yet a second later
	r = collect(600000);
	EXPECT_NEAR(r.accel.back().temperature, -10.f, 0.01f);
	EXPECT_NEAR(r.gyro.back().temperature, -10.f, 0.01f);

	chip().set_temperature_invalid(true);
	r = collect(1100000);
	EXPECT_TRUE(std::isnan(r.accel.back().temperature));
	EXPECT_TRUE(std::isnan(r.gyro.back().temperature));
}

TEST_F(Bmi270DriverTest, StartFaults)
{
	struct Case {
		const char *name;
		std::function<void()> inject;
		const char *options;
		const char *expected;   // nullptr: nothing printed
	};
	const Case cases[] = {
		{"wrong identity", [] { chip().set_identity(0x26); }, "", "no instance started"},
		{"no chip", [] { emu::sim::detach_spi(1, CS_PIN); }, "", "no instance started"},
		{"no chip, quiet", [] { emu::sim::detach_spi(1, CS_PIN); }, "-q", nullptr},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		chip().power_on(emu::now_us());
		c.inject();
		const std::string out = start(c.options);

		if (c.expected != nullptr) {
			EXPECT_NE(out.find(c.expected), std::string::npos) << out;

		} else {
			EXPECT_EQ(out.find("bmi270"), std::string::npos) << out;
			EXPECT_EQ(out.find("ERROR"), std::string::npos) << out;
		}

		EXPECT_NE(run("bmi270 status").find("Not running"), std::string::npos);
		emu::sim::detach_spi(1, CS_PIN);
		emu::sim::attach_spi(1, CS_PIN, &chip());
	}
}

TEST_F(Bmi270DriverTest, ConfigurationThatDoesNotTakeIsRetriedWithResets)
{
	struct Case {
		const char *name;
		std::function<void()> inject;
		std::function<void()> clear;
		uint32_t resets_min;   // soft resets over 2.5 s
	};
	const Case cases[] = {
		// The loaded image never reports done: each configuration finds
		// it missing and starts over with a reset.
		{"initialisation never done", [] { chip().set_init_never_done(true); },
		 [] { chip().set_init_never_done(false); }, 8},
		// GYR_CONF keeps a bit the driver clears: retried every 100 ms, a
		// new reset once a second has passed.
		{"register does not hold", [] { chip().set_stuck_register(Bmi270::GYR_CONF, 0xA9); },
		 [] { chip().clear_register_faults(); }, 2},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		chip().power_on(emu::now_us());
		c.inject();
		start();
		drain();
		const Records during = collect(2500000, 5000);
		EXPECT_TRUE(during.gyro_fifo.empty());
		EXPECT_GE(chip().soft_resets(), c.resets_min);
		EXPECT_GE(chip().config_loads(), c.resets_min);

		c.clear();
		const Records after = collect(1500000);
		ASSERT_FALSE(after.gyro_fifo.empty());
		EXPECT_EQ(after.gyro_fifo.back().samples, 4);
		run("bmi270 stop");
	}
}

TEST_F(Bmi270DriverTest, RuntimeFaultsAreCountedAndDataResumes)
{
	struct Case {
		const char *name;
		std::function<void()> inject;
		std::function<void()> clear;
		const char *counter;
		uint64_t duration_us;
		uint32_t resets_min, resets_max;   // soft resets the fault causes
	};
	const Case cases[] = {
		{"FIFO overflow", [] { chip().overflow_fifo(); }, [] {}, "FIFO overflow", 10000, 0, 0},
		// A register that reads back wrong in operation is only counted.
		{"register bit flipped", [] { chip().set_flipped_register(Bmi270::ACC_CONF, 0x01); },
		 [] { chip().clear_register_faults(); }, "bad register", 300000, 0, 0},
		// Less than a batch left, then nothing: more than 10 failed reads
		// in excess of good ones reset the chip, whose FIFO then stays
		// empty.
		{"FIFO stopped", [] { chip().set_fifo_stopped(true); }, [] { chip().set_fifo_stopped(false); },
		 "FIFO empty", 400000, 1, 2},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		chip().power_on(emu::now_us());
		start();
		drain();
		ASSERT_EQ(collect(10000).gyro_fifo.size(), 4u);
		const uint64_t before = events(c.counter);
		const uint32_t resets = chip().soft_resets();

		c.inject();
		const Records during = collect(c.duration_us);
		c.clear();
		EXPECT_GT(events(c.counter), before);
		EXPECT_GE(chip().soft_resets() - resets, c.resets_min);
		EXPECT_LE(chip().soft_resets() - resets, c.resets_max);

		if (c.resets_max == 0 && c.duration_us > 100000) {
			// Data goes on meanwhile.
			EXPECT_GE(during.gyro_fifo.size(), c.duration_us / 2500 - 2);
		}

		// Data resumes in full batches, and the records carry the errors.
		const Records after = collect(400000);
		ASSERT_FALSE(after.gyro_fifo.empty());
		EXPECT_EQ(after.gyro_fifo.back().samples, 4);
		EXPECT_EQ(after.accel_fifo.back().samples, 4);
		EXPECT_NEAR(after.accel.back().z, -G, 5e-3f);
		EXPECT_GT(after.gyro.back().error_count, 0u);
		EXPECT_EQ(after.gyro.back().error_count, after.accel.back().error_count);
		run("bmi270 stop");
	}
}

} // namespace
