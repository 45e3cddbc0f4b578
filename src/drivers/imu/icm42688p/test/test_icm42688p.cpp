// The ICM42688P driver on an in-process board: the chip model sits on SPI
// bus 2 (chip select PC3, data ready PC4) as the board boots with it, the
// driver is started and queried on the console, and its records are read
// from the message bus, all on the simulated clock.

#include <emulation/board.h>
#include <emulation/chip/spi.h>
#include <emulation/clock.h>
#include <emulation/sim/board_chips.h>
#include <emulation/sim/icm42688p.h>
#include <emulation/sim/world.h>
#include <drivers/drv_hrt.h>
#include <parameters/param.h>
#include <perf/perf_counter.h>
#include <tav_arch/stm32_spi.h>
#include <uORB/Subscription.hpp>
#include <uORB/topics/sensor_accel.h>
#include <uORB/topics/sensor_accel_fifo.h>
#include <uORB/topics/sensor_gyro.h>
#include <uORB/topics/sensor_gyro_fifo.h>
#include <uORB/uORB.h>

#include <gtest/gtest.h>
#include <tav_test/imu_records.h>
#include <tav_test/module_board.h>
#include <tav_test/perf_events.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace
{

using emu::sim::Icm42688p;
namespace world = emu::sim::world;

constexpr float G = 9.80665f;
constexpr uint32_t DEVICE_ID = 0x00260012;        // SPI, bus 2, type 0x26
constexpr uint32_t DEVICE_ID_686 = 0x002D0012;

// One board for the whole program: a bare OS with the message bus,
// parameters and work queues started.
::testing::Environment *const g_env = ::testing::AddGlobalTestEnvironment(new tav_test::ModuleBoard("icm42688p"));

using Records = tav_test::ImuRecords;

class Icm42688pDriverTest : public ::testing::Test
{
protected:
	void SetUp() override
	{
		world::reset();
		world::set_noise(0.f, 0.f);
		chip().set_variant(Icm42688p::Variant::ICM42688P);
		tav_test::power_on_chip(chip(), false);
	}

	void TearDown() override
	{
		run("icm42688p stop");
		run("icm42688p -6 stop");
		param_reset(param_find("IMU_GYRO_RATEMAX"));
		world::reset();
	}

	static Icm42688p &chip() { return emu::sim::board_icm42688p(); }

	// Types a command on the console and gives the board `run_us` of
	// simulated time; returns what the console printed meanwhile.
	static std::string run(const std::string &command, uint64_t run_us = 50000)
	{
		return tav_test::console_run(command, run_us);
	}

	// Starts the driver and lets it get through reset and configuration.
	static std::string start(const std::string &options = "-R 0")
	{
		return run("icm42688p " + options + " -s start", 100000);
	}

	// Runs the board for `us` in steps of `step`, collecting every record
	// of the driver's first instance.
	Records collect(uint64_t us, uint64_t step = 1250) { return _recorder.collect(us, step); }
	void drain() { _recorder.drain(); }

	tav_test::ImuRecorder _recorder;
};

// The time stamp deltas of the chip: 7 or 8 counts of 17.066668 us.
bool is_sample_dt(float dt)
{
	return std::fabs(dt - 7.f * 17.066668f) < 1e-3f || std::fabs(dt - 8.f * 17.066668f) < 1e-3f;
}

TEST_F(Icm42688pDriverTest, StartsOnSpiBus2AndStreamsTheWorldAt400Hz)
{
	const float rate[3] = {0.1f, -0.2f, 0.3f};   // rad/s, board axes
	world::set_angular_rate({rate[0], rate[1], rate[2]});
	world::set_temperature(40.f);

	const std::string started = start();
	EXPECT_NE(started.find("icm42688p #0 on SPI bus 2\n"), std::string::npos) << started;
	EXPECT_NE(run("icm42688p -R 0 -s start").find("Already running on bus 2"), std::string::npos);

	const std::string status = run("icm42688p status");
	EXPECT_NE(status.find("Running on SPI Bus 2"), std::string::npos) << status;
	EXPECT_NE(status.find("FIFO empty interval: 2500 us (400.0 Hz)"), std::string::npos) << status;
	EXPECT_NE(status.find("Clock input: disabled"), std::string::npos) << status;
	EXPECT_NE(status.find("icm42688p: DRDY missed: 0 events"), std::string::npos) << status;

	// The bus is driven as the chip wants it.
	const emu::SpiSettings bus = emu::spi_settings(2);
	EXPECT_EQ(bus.frequency, 24000000u);
	EXPECT_EQ(bus.mode, 3);
	emu::SpiViolation violations[4];
	EXPECT_EQ(emu::spi_violations(2, violations, 4), 0u);

	// Over more than a second: one batch of 20 samples every 2.5 ms, on the
	// data-ready edges, the register checks (every 100 ms) in between.
	drain();
	const Records r = collect(1200000);
	ASSERT_EQ(r.gyro_fifo.size(), 480u);
	ASSERT_EQ(r.accel_fifo.size(), 480u);
	ASSERT_EQ(r.gyro.size(), 480u);
	ASSERT_EQ(r.accel.size(), 480u);

	for (size_t i = 0; i < r.gyro_fifo.size(); i++) {
		const sensor_gyro_fifo_s &g = r.gyro_fifo[i];
		const sensor_accel_fifo_s &a = r.accel_fifo[i];
		SCOPED_TRACE(i);
		ASSERT_EQ(g.samples, 20);
		ASSERT_EQ(a.samples, 20);
		ASSERT_EQ(g.device_id, DEVICE_ID);
		ASSERT_EQ(a.device_id, DEVICE_ID);
		ASSERT_EQ(a.timestamp_sample, g.timestamp_sample);
		ASSERT_TRUE(is_sample_dt(g.dt)) << g.dt;
		ASSERT_TRUE(is_sample_dt(a.dt)) << a.dt;

		if (i > 0) {
			ASSERT_EQ(g.timestamp_sample - r.gyro_fifo[i - 1].timestamp_sample, 2500u);
		}

		// Rates below 125 deg/s take the 20-bit values.
		ASSERT_FLOAT_EQ(g.scale, 0.00013323124f);
		// A level vehicle has 1 g on z: beyond the 20-bit test, so 16-bit.
		ASSERT_FLOAT_EQ(a.scale, 0.0047884034f);

		for (int k = 0; k < 20; k++) {
			ASSERT_NEAR(g.x[k] * g.scale, rate[0], 3e-4f);
			ASSERT_NEAR(g.y[k] * g.scale, rate[1], 3e-4f);
			ASSERT_NEAR(g.z[k] * g.scale, rate[2], 3e-4f);
			ASSERT_NEAR(a.x[k] * a.scale, 0.f, 1e-6f);
			ASSERT_NEAR(a.y[k] * a.scale, 0.f, 1e-6f);
			ASSERT_NEAR(a.z[k] * a.scale, -G, 5e-3f);
		}

		ASSERT_NEAR(r.accel[i].z, -G, 5e-3f);
		ASSERT_NEAR(r.gyro[i].x, rate[0], 3e-4f);
		ASSERT_EQ(r.accel[i].samples, 20);
		ASSERT_EQ(r.accel[i].timestamp_sample, a.timestamp_sample);
		ASSERT_NEAR(r.accel[i].temperature, 40.f, 0.01f);
		ASSERT_EQ(r.accel[i].error_count, 0u);
	}

	// Reading right after each edge, through the register checks, nothing
	// went wrong and the interrupt was never late.
	for (const char *name : {"bad register", "bad transfer", "FIFO empty", "FIFO overflow", "DRDY missed"}) {
		EXPECT_EQ(tav_test::perf_events(std::string("icm42688p: ") + name), 0u) << name;
	}

	// One data-ready edge per batch.
	EXPECT_GE(chip().int1_edges(), 480u);

	EXPECT_EQ(run("icm42688p stop").find("ERROR"), std::string::npos);
	EXPECT_NE(run("icm42688p status").find("Not running"), std::string::npos);
	drain();
	EXPECT_TRUE(collect(10000).gyro_fifo.empty());
}

TEST_F(Icm42688pDriverTest, BoardRotationTurnsGravityAndRates)
{
	const float *w = tav_test::ROTATION_WORLD_RATE;
	world::set_angular_rate({w[0], w[1], w[2]});

	for (const tav_test::RotationCase &c : tav_test::ROTATION_CASES) {
		SCOPED_TRACE(c.options);
		const std::string out = start(c.options);
		EXPECT_NE(out.find("icm42688p #0 on SPI bus 2"), std::string::npos) << out;
		drain();
		tav_test::expect_rotation(collect(10000), c, 3e-4f);
		run("icm42688p stop");
	}
}

TEST_F(Icm42688pDriverTest, RateSetsTheBatchAndTheWatermark)
{
	struct Case {
		int32_t rate_max;
		int interval_us;
		const char *hz;
		int samples;
		uint8_t config2, config3;
	};
	const Case cases[] = {
		{100, 4000, "250.0", 32, 0x80, 0x02},
		{333, 3000, "333.3", 24, 0xE0, 0x01},
		{400, 2500, "400.0", 20, 0x90, 0x01},
		{800, 1250, "800.0", 10, 0xC8, 0x00},
		{1000, 1000, "1000.0", 8, 0xA0, 0x00},
		{4000, 250, "4000.0", 2, 0x28, 0x00},
	};
	const param_t p = param_find("IMU_GYRO_RATEMAX");

	for (const Case &c : cases) {
		SCOPED_TRACE(c.rate_max);
		ASSERT_EQ(param_set_no_notification(p, &c.rate_max), 0);
		start();
		const std::string status = run("icm42688p status");
		char expected[64];
		snprintf(expected, sizeof(expected), "FIFO empty interval: %d us (%s Hz)", c.interval_us, c.hz);
		EXPECT_NE(status.find(expected), std::string::npos) << status;
		EXPECT_EQ(chip().reg(0, Icm42688p::FIFO_CONFIG2), c.config2);
		EXPECT_EQ(chip().reg(0, Icm42688p::FIFO_CONFIG3) & 0x0F, c.config3);

		drain();
		const Records r = collect(20000, 250);
		ASSERT_GE(r.gyro_fifo.size(), 2u);

		for (size_t i = 1; i < r.gyro_fifo.size(); i++) {
			EXPECT_EQ(r.gyro_fifo[i].samples, c.samples);
			EXPECT_EQ(r.gyro_fifo[i].timestamp_sample - r.gyro_fifo[i - 1].timestamp_sample,
				  static_cast<uint64_t>(c.interval_us));
		}

		run("icm42688p stop");
	}
}

TEST_F(Icm42688pDriverTest, GyroSwitchesToThe16BitValuesBeyondThe20BitRange)
{
	struct Case {
		float rate;         // rad/s about x
		float scale;
		float tolerance;
	};
	const Case cases[] = {
		{1.f, 0.00013323124f, 3e-4f},      // 57 deg/s: 20-bit values
		{-2.1f, 0.00013323124f, 3e-4f},    // 120 deg/s
		{3.f, 0.0010652645f, 3e-3f},       // 172 deg/s: 16-bit values
		{-30.f, 0.0010652645f, 3e-2f},     // 1719 deg/s
	};
	start();

	for (const Case &c : cases) {
		SCOPED_TRACE(c.rate);
		world::set_angular_rate({c.rate, 0.f, 0.f});
		collect(5000);   // the batch in flight when the world changed
		drain();
		const Records r = collect(5000);
		ASSERT_FALSE(r.gyro_fifo.empty());
		const sensor_gyro_fifo_s &g = r.gyro_fifo.back();
		EXPECT_FLOAT_EQ(g.scale, c.scale);
		EXPECT_NEAR(g.x[0] * g.scale, c.rate, c.tolerance);
		EXPECT_NEAR(r.gyro.back().x, c.rate, c.tolerance);
	}
}

TEST_F(Icm42688pDriverTest, TwentyBitValuesTakeEachSensorsOwnLowBits)
{
	// 20-bit counts in board axes, chosen so that the lowest four bits of
	// the two sensors differ on every axis (in chip axes as well, where y
	// and z change sign): a nibble taken from the other sensor's half of the
	// extension byte moves the stored value by up to three counts.
	const int32_t accel[3] = {10003, 20009, 30014};   // 32768 per g
	const int32_t gyro[3] = {3004, 5010, 7001};       // 262 per deg/s
	const float deg_per_rad = 57.295779513f;
	world::set_specific_force({accel[0] * world::GRAVITY / 32768.f, accel[1] * world::GRAVITY / 32768.f,
				   accel[2] * world::GRAVITY / 32768.f});
	world::set_angular_rate({gyro[0] / (262.f * deg_per_rad), gyro[1] / (262.f * deg_per_rad),
				 gyro[2] / (262.f * deg_per_rad)});

	start();
	drain();
	const Records r = collect(10000);
	ASSERT_FALSE(r.accel_fifo.empty());
	ASSERT_EQ(r.accel_fifo.size(), r.gyro_fifo.size());

	for (size_t i = 0; i < r.accel_fifo.size(); i++) {
		const sensor_accel_fifo_s &a = r.accel_fifo[i];
		const sensor_gyro_fifo_s &g = r.gyro_fifo[i];
		SCOPED_TRACE(i);
		// Below 1 g and 125 deg/s both sensors take the 20-bit values,
		// stored at a quarter (accelerometer) and half (gyroscope) of it.
		ASSERT_FLOAT_EQ(a.scale, 0.0011971008f);
		ASSERT_FLOAT_EQ(g.scale, 0.00013323124f);

		for (int k = 0; k < a.samples; k++) {
			ASSERT_EQ(a.x[k], accel[0] / 4);
			ASSERT_EQ(a.y[k], accel[1] / 4);
			ASSERT_EQ(a.z[k], accel[2] / 4);
		}

		for (int k = 0; k < g.samples; k++) {
			ASSERT_EQ(g.x[k], gyro[0] / 2);
			ASSERT_EQ(g.y[k], gyro[1] / 2);
			ASSERT_EQ(g.z[k], gyro[2] / 2);
		}
	}
}

TEST_F(Icm42688pDriverTest, StartFaults)
{
	struct Case {
		const char *name;
		std::function<void()> inject;
		bool starts;
	};
	// The chip left in another bank by a previous user answers that bank at
	// the WHO_AM_I address; the probe goes back to bank 0.
	auto leave_in_bank = [](uint8_t bank) {
		spi_dev_s *dev = stm32_spibus_initialize(2);
		uint8_t tx[2] = {0x76, bank};
		SPI_SELECT(dev, 0x10000026, true);
		SPI_EXCHANGE(dev, tx, tx, 2);
		SPI_SELECT(dev, 0x10000026, false);
	};
	const Case cases[] = {
		{"wrong identity", [] { chip().set_identity(0x12); }, false},
		{"no chip", [] { chip().set_identity(0xFF); chip().set_reset_delay(0, true); }, false},
		{"left in bank 2", [&] { leave_in_bank(2); }, true},
		{"left in bank 4", [&] { leave_in_bank(4); }, true},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		chip().power_on(emu::now_us());
		c.inject();
		const std::string out = start();

		if (c.starts) {
			EXPECT_NE(out.find("icm42688p #0 on SPI bus 2"), std::string::npos) << out;
			drain();
			EXPECT_FALSE(collect(10000).gyro_fifo.empty());

		} else {
			EXPECT_NE(out.find("no instance started"), std::string::npos) << out;
			EXPECT_NE(run("icm42688p status").find("Not running"), std::string::npos);
		}

		run("icm42688p stop");
	}
}

TEST_F(Icm42688pDriverTest, ConfigurationThatDoesNotHoldIsRetriedWithResets)
{
	// GYRO_CONFIG0 keeps a bit the driver clears: configuration fails, is
	// retried every 100 ms, and a new soft reset follows 1.1 s later.
	chip().set_stuck_register(0, 0x4F, 0x0F);
	start();
	drain();
	const Records during = collect(2500000, 5000);
	EXPECT_TRUE(during.gyro_fifo.empty());
	EXPECT_EQ(chip().soft_resets(), 3u);   // at 0, 1.13 s and 2.26 s

	// Once the register holds, the next reset brings the data.
	chip().clear_register_faults();
	const Records after = collect(1500000, 2500);
	EXPECT_FALSE(after.gyro_fifo.empty());
	EXPECT_EQ(after.gyro_fifo.back().samples, 20);
}

TEST_F(Icm42688pDriverTest, ResetThatNeverCompletesIsRepeatedForever)
{
	chip().set_reset_delay(0, true);
	const std::string out = start();
	// The probe ran before the reset: the instance exists.
	EXPECT_NE(out.find("icm42688p #0 on SPI bus 2"), std::string::npos) << out;
	const uint32_t first = chip().soft_resets();
	emu::clock_advance(5 * 1110000);
	// Polled every 10 ms for 1 s after each reset, the next one 100 ms later.
	EXPECT_EQ(chip().soft_resets() - first, 5u);
	chip().set_reset_delay(0, false);
	chip().power_on(emu::now_us());
	drain();
	EXPECT_FALSE(collect(1500000, 2500).gyro_fifo.empty());
}

TEST_F(Icm42688pDriverTest, RuntimeFaultsAreCountedAndDataResumes)
{
	struct Case {
		const char *name;
		std::function<void()> inject;
		std::function<void()> clear;
		const char *counter;
		uint64_t duration_us;
		// Records while the fault lasts, and the sample time of the last
		// batch before it.
		std::function<void(const Records &, uint64_t)> check;
	};
	const Case cases[] = {
		{
			"FIFO overflow", [] { chip().overflow_fifo(); }, [] {}, "FIFO overflow", 10000,
			[](const Records &, uint64_t) {}
		},
		{
			"bus error", [] { emu::spi_corrupt_next(2, 1, 4, 0x80); }, [] {}, "bad transfer", 10000,
			[](const Records &, uint64_t) {}
		},
		{
			"malformed header in packet 5", [] { chip().corrupt_next_read_header(5); }, [] {}, "bad transfer", 10000,
			[](const Records & r, uint64_t) {
				// The packets before it are published.
				bool short_batch = false;

				for (const auto &g : r.gyro_fifo) {
					short_batch = short_batch || g.samples == 5;
				}

				EXPECT_TRUE(short_batch);
			}
		},
		{
			"temperature spread", [] { chip().spike_next_read_temperature(3); }, [] {}, "bad transfer", 10000,
			[](const Records & r, uint64_t last) {
				// The next batch is dropped.
				ASSERT_EQ(r.gyro_fifo.size(), 3u);
				EXPECT_EQ(r.gyro_fifo[0].timestamp_sample - last, 5000u);
			}
		},
		{
			"register bit flipped", [] { chip().set_flipped_register(2, 0x03, 0x01); },
			[] { chip().clear_register_faults(); }, "bad register", 300000,
			[](const Records &, uint64_t) { EXPECT_GE(chip().soft_resets(), 2u); }
		},
		{
			"FIFO stopped", [] { chip().set_fifo_stopped(true); }, [] { chip().set_fifo_stopped(false); },
			"FIFO empty", 20000, [](const Records & r, uint64_t) {
				// At most what was in the FIFO already.
				EXPECT_LE(r.gyro_fifo.size(), 1u);
			}
		},
		{
			// More than 10 failed reads in excess of good ones reset the chip.
			"FIFO stopped for long", [] { chip().set_fifo_stopped(true); }, [] { chip().set_fifo_stopped(false); },
			"FIFO empty", 60000, [](const Records &, uint64_t) { EXPECT_EQ(chip().soft_resets(), 2u); }
		},
		{
			"data-ready edges missing", [] { chip().set_drdy_suppressed(true); },
			[] { chip().set_drdy_suppressed(false); }, "DRDY missed", 100000,
			[](const Records & r, uint64_t) {
				// Read by count once per interval after the watchdog run:
				// the data keeps coming.
				const auto &g = r.gyro_fifo;
				ASSERT_GE(g.size(), 35u);

				for (size_t i = g.size() - 30; i < g.size(); i++) {
					EXPECT_EQ(g[i].samples, 20);
					EXPECT_EQ(g[i].timestamp_sample - g[i - 1].timestamp_sample, 2500u);
				}
			}
		},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		chip().power_on(emu::now_us());
		start();
		drain();
		const Records running = collect(10000);
		ASSERT_EQ(running.gyro_fifo.size(), 4u);
		const uint64_t before = tav_test::perf_events(std::string("icm42688p: ") + c.counter);

		c.inject();
		const Records during = collect(c.duration_us);
		c.clear();
		EXPECT_GT(tav_test::perf_events(std::string("icm42688p: ") + c.counter), before);
		c.check(during, running.gyro_fifo.back().timestamp_sample);

		// Data resumes in full batches, and the records carry the errors.
		const Records after = collect(200000, 2500);
		ASSERT_FALSE(after.gyro_fifo.empty());
		EXPECT_EQ(after.gyro_fifo.back().samples, 20);
		EXPECT_EQ(after.accel_fifo.back().samples, 20);
		EXPECT_NEAR(after.accel.back().z, -G, 5e-3f);

		if (strcmp(c.counter, "DRDY missed") != 0) {
			EXPECT_GT(after.gyro.back().error_count, 0u);
		}

		run("icm42688p stop");
	}
}

TEST_F(Icm42688pDriverTest, OnePacketBeyondTheBatchWaitsForTheNextRead)
{
	start();
	chip().set_drdy_suppressed(true);
	drain();
	Records r = collect(50000);
	ASSERT_GE(r.gyro_fifo.size(), 10u);
	const uint64_t last = r.gyro_fifo.back().timestamp_sample;

	// Reading by count: with 21 packets waiting, 20 are read and the newest
	// of them is one sample older than the read.
	chip().insert_extra_packet();
	r = collect(10000);
	ASSERT_EQ(r.gyro_fifo.size(), 4u);
	EXPECT_EQ(r.gyro_fifo[0].timestamp_sample - last, 2500u - 125u);

	for (size_t i = 0; i < r.gyro_fifo.size(); i++) {
		EXPECT_EQ(r.gyro_fifo[i].samples, 20);

		if (i > 0) {
			EXPECT_EQ(r.gyro_fifo[i].timestamp_sample - r.gyro_fifo[i - 1].timestamp_sample, 2500u);
		}
	}
}

TEST_F(Icm42688pDriverTest, ClockInputConfiguresPin9AndTimesTheSamples)
{
	const std::string out = start("-C 32768 -R 0");
	EXPECT_NE(out.find("icm42688p #0 on SPI bus 2"), std::string::npos) << out;
	EXPECT_NE(run("icm42688p status").find("Clock input: enabled"), std::string::npos);
	EXPECT_EQ(chip().reg(0, 0x4D) & 0x04, 0x04);   // INTF_CONFIG1: RTC mode
	EXPECT_EQ(chip().reg(1, 0x7B) & 0x06, 0x04);   // INTF_CONFIG5: pin 9 as clock input

	// Time-stamp counts are periods of the input clock.
	drain();
	const Records r = collect(10000);
	ASSERT_FALSE(r.gyro_fifo.empty());
	const float dt = r.gyro_fifo.back().dt;
	const float period = 1e6f / 32768.f;
	EXPECT_TRUE(std::fabs(dt - 7.f * period) < 1e-3f || std::fabs(dt - 8.f * period) < 1e-3f) << dt;
}

TEST_F(Icm42688pDriverTest, Option6DrivesTheIcm42686p)
{
	// The ICM-42688-P does not answer as the other chip.
	EXPECT_NE(start("-6 -R 0").find("no instance started"), std::string::npos);

	chip().set_variant(Icm42688p::Variant::ICM42686P);
	chip().power_on(emu::now_us());
	world::set_angular_rate({0.5f, 0.f, 0.f});
	const std::string out = start("-6 -R 0");
	EXPECT_NE(out.find("icm42686p #0 on SPI bus 2"), std::string::npos) << out;
	EXPECT_NE(run("icm42688p -6 status").find("Running on SPI Bus 2"), std::string::npos);
	EXPECT_NE(run("icm42688p status").find("Not running"), std::string::npos);

	drain();
	const Records r = collect(10000);
	ASSERT_FALSE(r.gyro_fifo.empty());
	EXPECT_EQ(r.gyro_fifo.back().device_id, DEVICE_ID_686);
	EXPECT_EQ(r.accel.back().device_id, DEVICE_ID_686);
	// Twice the counts per unit: twice the scales.
	EXPECT_FLOAT_EQ(r.gyro_fifo.back().scale, 0.00026646248f);
	// 1 g is 16384 counts here: within the 20-bit test.
	EXPECT_FLOAT_EQ(r.accel_fifo.back().scale, 0.0023942017f);
	EXPECT_NEAR(r.gyro.back().x, 0.5f, 6e-4f);
	EXPECT_NEAR(r.accel.back().z, -G, 1e-2f);

	// Stopped by its own name.
	EXPECT_NE(run("icm42688p stop").find("Not running"), std::string::npos);
	EXPECT_EQ(run("icm42688p -6 stop").find("ERROR"), std::string::npos);
	EXPECT_NE(run("icm42688p -6 status").find("Not running"), std::string::npos);
}

} // namespace
