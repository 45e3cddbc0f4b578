// The LPS22HB driver on an in-process board: the chip model on SPI bus 1
// (chip select PA4) as the board boots with it, or a second model on the
// external I2C bus, all on the simulated clock.

#include "../lps22hb.h"

#include <emulation/chip/i2c.h>
#include <emulation/chip/spi.h>
#include <emulation/clock.h>
#include <emulation/sim/board_chips.h>
#include <emulation/sim/lps22hb.h>
#include <emulation/sim/registry.h>
#include <emulation/sim/world.h>
#include <tav_test/sensor_board.h>
#include <uORB/topics/sensor_baro.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{

using emu::sim::Lps22hb;
using tav_test::counter;
using tav_test::run;
namespace world = emu::sim::world;

constexpr uint32_t DEVICE_ID_SPI = 0x0060000A;   // SPI, bus 1, type 0x60
constexpr uint32_t DEVICE_ID_I2C = 0x00605D11;   // I2C, bus 2, address 0x5D

::testing::Environment *const g_env =
	::testing::AddGlobalTestEnvironment(new tav_test::SensorBoardEnvironment("lps22hb"));

TEST(Lps22hbScale, TemperatureIsSignedAtOneHundredCountsPerDegree)
{
	struct Case {
		uint8_t low, high;
		float celsius;
	};

	// Below 42.5 degrees too, and below zero.
	for (const Case &c : {Case{0x00, 0x00, 0.f}, Case{0xC4, 0x09, 25.f}, Case{0x5E, 0x10, 41.9f},
			      Case{0x70, 0x17, 60.f}, Case{0xFC, 0xF7, -20.52f}, Case{0x00, 0x80, -327.68f}}) {
		EXPECT_FLOAT_EQ(lps22hb::temperature_celsius(c.low, c.high), c.celsius) << int(c.low) << " " << int(c.high);
	}

	// 1013.25 hPa is 4150272 counts.
	EXPECT_FLOAT_EQ(lps22hb::pressure_pa(0x00, 0x54, 0x3F), 101325.f);
}

class Lps22hbDriverTest : public tav_test::I2cChipTest<Lps22hb, emu::sim::board_lps22hb>
{
protected:
	Lps22hbDriverTest() : I2cChipTest("lps22hb", 2, 0x5D) {}

	tav_test::TopicReader<sensor_baro_s> _baro{ORB_ID(sensor_baro)};
};

TEST_F(Lps22hbDriverTest, StartsOnSpiBus1AndPublishesTheWorldsAirAt25Hz)
{
	world::set_altitude(1200.f);
	world::set_baro_mag_noise(0.f, 0.f);

	const std::string started = run("lps22hb -s start", 1000);
	EXPECT_NE(started.find("lps22hb #0 on SPI bus 1\n"), std::string::npos) << started;
	EXPECT_EQ(chip().resets(), 1u);

	const emu::SpiSettings bus = emu::spi_settings(emu::sim::LPS22HB_SPI_BUS);
	EXPECT_EQ(bus.frequency, 10000000u);
	EXPECT_EQ(bus.mode, 3);
	emu::SpiViolation violations[4];
	EXPECT_EQ(emu::spi_violations(emu::sim::LPS22HB_SPI_BUS, violations, 4), 0u);

	// Temperatures on both sides of 42.5 degrees and below zero.
	for (float celsius : {-12.5f, 20.f, 41.f, 55.25f}) {
		SCOPED_TRACE(celsius);
		world::set_temperature(celsius);
		_baro.collect(50000, 1000);   // the conversion under way keeps the old temperature
		const std::vector<sensor_baro_s> r = _baro.collect(400000, 1000);
		ASSERT_EQ(r.size(), 10u);

		for (size_t i = 0; i < r.size(); i++) {
			EXPECT_EQ(r[i].device_id, DEVICE_ID_SPI);
			EXPECT_NEAR(r[i].pressure, world::pressure(), 2.5f);
			EXPECT_NEAR(r[i].temperature, celsius, 0.01f);
			EXPECT_EQ(r[i].error_count, 0u);

			if (i > 0) {
				EXPECT_EQ(r[i].timestamp_sample - r[i - 1].timestamp_sample, 40000u);
			}
		}
	}

	EXPECT_NEAR(world::pressure(), 87715.f, 30.f);   // the standard atmosphere at 1200 m
	const std::string status = run("lps22hb status");
	EXPECT_NE(status.find("Running on SPI Bus 1"), std::string::npos) << status;
	EXPECT_NE(status.find("lps22hb: comms errors: 0 events"), std::string::npos) << status;
}

TEST_F(Lps22hbDriverTest, ChipWithAnotherIdentityIsNotStarted)
{
	for (uint8_t identity : {uint8_t{0xBD}, uint8_t{0x00}, uint8_t{0xFF}}) {
		SCOPED_TRACE(identity);
		chip().set_identity(identity);
		const std::string out = run("lps22hb -s start", 100000);
		EXPECT_EQ(out.find("lps22hb #0"), std::string::npos) << out;
		EXPECT_NE(out.find("no instance started"), std::string::npos) << out;
		EXPECT_EQ(chip().resets(), 0u);
		EXPECT_TRUE(_baro.take().empty());
	}
}

TEST_F(Lps22hbDriverTest, OnTheExternalI2cBusAFailedReadTriggersAgainAtOnce)
{
	const std::string quiet = run("lps22hb -X -q start", 100000);
	EXPECT_EQ(quiet.find("lps22hb"), std::string::npos) << quiet;
	EXPECT_NE(run("lps22hb status").find("Not running"), std::string::npos);

	static Lps22hb external;
	external.power_on(emu::now_us());
	ASSERT_TRUE(emu::sim::attach_i2c(2, 0x5D, &external));
	const std::string started = run("lps22hb -X start", 1000);
	EXPECT_NE(started.find("lps22hb #0 on I2C bus 2 (external) address 0x5D"), std::string::npos) << started;

	// Collect until a sample is in: its trigger has gone out, so the next
	// transfer is the read 40 ms later.
	std::vector<sensor_baro_s> before;

	while (before.empty()) {
		before = _baro.collect(1000, 1000);
	}

	EXPECT_EQ(before.back().device_id, DEVICE_ID_I2C);
	// The interface tries each transfer twice.
	emu::i2c_inject_fault(2, emu::I2cFault::NACK, 2);
	const std::vector<sensor_baro_s> after = _baro.collect(200000, 1000);
	ASSERT_GE(after.size(), 2u);

	// The read fails at +40 ms, the new trigger goes out at once and its
	// sample comes at +80 ms (not +120 ms after a full wait).
	EXPECT_EQ(after[0].timestamp_sample - before.back().timestamp_sample, 80000u);
	EXPECT_EQ(after[1].timestamp_sample - after[0].timestamp_sample, 40000u);
	EXPECT_EQ(counter("lps22hb: comms errors"), 1u);
	EXPECT_EQ(after[0].error_count, 1u);
}

} // namespace
