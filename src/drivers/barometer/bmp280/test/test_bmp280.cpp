// The BMP280 driver: its compensation against the chip maker's worked
// example, and the driver on an in-process board with the chip model on SPI
// bus 2 (chip select PB12) as the board boots with it, or a second model on
// the external I2C bus, all on the simulated clock.

#include "../bmp280.h"

#include <emulation/chip/i2c.h>
#include <emulation/chip/spi.h>
#include <emulation/clock.h>
#include <emulation/sim/board_chips.h>
#include <emulation/sim/bmp280.h>
#include <emulation/sim/registry.h>
#include <emulation/sim/world.h>
#include <tav_test/sensor_board.h>
#include <uORB/topics/sensor_baro.h>

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace
{

using emu::sim::Bmp280;
using tav_test::counter;
using tav_test::run;
namespace world = emu::sim::world;

constexpr uint32_t DEVICE_ID_SPI = 0x003F0012;   // SPI, bus 2, type 0x3F
constexpr uint32_t DEVICE_ID_I2C = 0x003F7611;   // I2C, bus 2, address 0x76

::testing::Environment *const g_env =
	::testing::AddGlobalTestEnvironment(new tav_test::SensorBoardEnvironment("bmp280"));

TEST(Bmp280Compensation, ReproducesTheWorkedExample)
{
	const bmp280::Calibration cal{27504, 26435, -1000, 36477, -10685, 3024, 2855, 140, -7, 15500, -14600, 6000};
	const bmp280::Coefficients f = bmp280::derive_coefficients(cal);
	float temperature = 0.f;
	float pressure = 0.f;
	bmp280::compensate(f, 519888, 415148, &temperature, &pressure);
	EXPECT_NEAR(temperature, 25.08f, 0.005f);
	EXPECT_NEAR(pressure, 100653.f, 1.f);

	// The 20-bit values as the chip sends them: msb, lsb, xlsb in bits 7..4.
	const bmp280::Measurement d{0x65, 0x5A, 0xC0, 0x7E, 0xED, 0x00};
	EXPECT_EQ(bmp280::raw_pressure(d), 415148);
	EXPECT_EQ(bmp280::raw_temperature(d), 519888);
}

class Bmp280DriverTest : public tav_test::I2cChipTest<Bmp280, emu::sim::board_bmp280>
{
protected:
	Bmp280DriverTest() : I2cChipTest("bmp280", 2, 0x76) {}

	tav_test::TopicReader<sensor_baro_s> _baro{ORB_ID(sensor_baro)};
};

// Time of the last forced-mode write on the bus so far (0: none).
uint64_t last_trigger_us()
{
	static emu::SpiTransfer log[emu::SPI_LOG_DEPTH];
	const size_t n = emu::spi_log(emu::sim::BMP280_SPI_BUS, log, emu::SPI_LOG_DEPTH);
	uint64_t at = 0;

	for (size_t i = 0; i < n; i++) {
		if (log[i].bytes == 2 && log[i].mosi[0] == (bmp280::REG_CTRL_MEAS & 0x7F) && log[i].mosi[1] == bmp280::CTRL_FORCED) {
			at = log[i].at_us;
		}
	}

	return at;
}

TEST_F(Bmp280DriverTest, StartsOnSpiBus2AndPublishesTheWorldsAir)
{
	world::set_temperature(31.5f);
	world::set_altitude(350.f);
	world::set_baro_mag_noise(0.f, 0.f);

	const std::string started = run("bmp280 -s start", 20000);
	EXPECT_NE(started.find("bmp280 #0 on SPI bus 2\n"), std::string::npos) << started;

	// Reset, then sleep mode with x2 / x16 oversampling and IIR 16.
	EXPECT_EQ(chip().get(Bmp280::CONFIG), 0x10);
	const emu::SpiSettings bus = emu::spi_settings(emu::sim::BMP280_SPI_BUS);
	EXPECT_EQ(bus.frequency, 10000000u);
	EXPECT_EQ(bus.mode, 3);
	emu::SpiViolation violations[4];
	EXPECT_EQ(emu::spi_violations(emu::sim::BMP280_SPI_BUS, violations, 4), 0u);

	// The trigger goes out at once, the first sample is read 43.2 ms later,
	// then one every 86.4 ms.
	const uint64_t first_trigger = last_trigger_us();
	ASSERT_NE(first_trigger, 0u);
	const uint64_t until = first_trigger + 43200 + 9 * 86400 + 40000;
	const std::vector<sensor_baro_s> r = _baro.collect(until - emu::now_us(), 1000);
	ASSERT_EQ(r.size(), 10u);
	EXPECT_NEAR(static_cast<double>(r[0].timestamp_sample - first_trigger), 43200., 100.);

	for (size_t i = 1; i < r.size(); i++) {
		EXPECT_EQ(r[i].timestamp_sample - r[i - 1].timestamp_sample, 86400u) << i;
	}

	const float expected_pa = world::pressure();
	EXPECT_NEAR(expected_pa, 97190.f, 30.f);   // the standard atmosphere at 350 m

	for (const sensor_baro_s &s : r) {
		EXPECT_EQ(s.device_id, DEVICE_ID_SPI);
		EXPECT_NEAR(s.pressure, expected_pa, 1.f);
		EXPECT_NEAR(s.temperature, 31.5f, 0.01f);
		EXPECT_EQ(s.error_count, 0u);
		EXPECT_GE(s.timestamp, s.timestamp_sample);
	}

	// The air follows the world; each sample is one forced conversion.
	world::set_altitude(0.f);
	const std::vector<sensor_baro_s> low = _baro.collect(200000, 1000);
	ASSERT_FALSE(low.empty());
	EXPECT_NEAR(low.back().pressure, 101325.f, 1.f);
	EXPECT_EQ(chip().conversions(), 10u + low.size() + 1u);

	const std::string status = run("bmp280 status");
	EXPECT_NE(status.find("Running on SPI Bus 2"), std::string::npos) << status;
	EXPECT_NE(status.find("bmp280: comms errors: 0 events"), std::string::npos) << status;
	EXPECT_NE(run("bmp280 -s start").find("Already running on bus 2"), std::string::npos);
}

TEST_F(Bmp280DriverTest, ChipThatIsNotABmp280IsNotStarted)
{
	struct Case {
		const char *name;
		uint8_t identity;
	};

	// 0x60 is the identity of the chip's humidity-sensing sibling.
	for (const Case &c : {Case{"sibling", 0x60}, Case{"nothing", 0xFF}, Case{"zeros", 0x00}}) {
		SCOPED_TRACE(c.name);
		chip().set_identity(c.identity);
		const std::string out = run("bmp280 -s start", 100000);
		EXPECT_EQ(out.find("bmp280 #0"), std::string::npos) << out;
		EXPECT_NE(out.find("no instance started"), std::string::npos) << out;
		EXPECT_EQ(_baro.take().size(), 0u);
		EXPECT_NE(run("bmp280 status").find("Not running"), std::string::npos);
	}
}

TEST_F(Bmp280DriverTest, OnTheExternalI2cBusCountsFailedTransfersAndIsQuietWhenAbsent)
{
	// Nothing at 0x76: a quiet start says nothing and fails.
	std::string out = run("bmp280 -X -q start", 100000);
	EXPECT_EQ(out.find("bmp280"), std::string::npos) << out;
	EXPECT_NE(run("bmp280 status").find("Not running"), std::string::npos);

	// Without -q the external bus only warns.
	out = run("bmp280 -X start", 100000);
	EXPECT_NE(out.find("no instance started"), std::string::npos) << out;

	static Bmp280 external;
	external.power_on(emu::now_us());
	ASSERT_TRUE(emu::sim::attach_i2c(2, 0x76, &external));
	out = run("bmp280 -X start", 20000);
	EXPECT_NE(out.find("bmp280 #0 on I2C bus 2 (external) address 0x76"), std::string::npos) << out;
	EXPECT_EQ(emu::i2c_frequency(2), 100000u);

	std::vector<sensor_baro_s> r = _baro.collect(400000, 1000);
	ASSERT_GE(r.size(), 4u);
	EXPECT_EQ(r.back().device_id, DEVICE_ID_I2C);
	EXPECT_NEAR(r.back().pressure, world::pressure(), 5.f);
	EXPECT_EQ(r.back().error_count, 0u);

	// Two failed transfers: a trigger or a read each; the read that fails
	// publishes nothing, and the published count says so.
	emu::i2c_inject_fault(2, emu::I2cFault::NACK, 2);
	r = _baro.collect(400000, 1000);
	ASSERT_GE(r.size(), 2u);
	EXPECT_EQ(counter("bmp280: comms errors"), 2u);
	EXPECT_EQ(r.back().error_count, 2u);
	EXPECT_LE(r.size(), 4u);
}

} // namespace
