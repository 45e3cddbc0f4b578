// The LIS3MDL driver on an in-process board: the chip model on the external
// I2C bus 2 at 0x1E as the board boots with it, started as the start-up
// script starts it, on the simulated clock.

#include "../lis3mdl.h"

#include <emulation/chip/i2c.h>
#include <emulation/clock.h>
#include <emulation/sim/board_chips.h>
#include <emulation/sim/lis3mdl.h>
#include <emulation/sim/registry.h>
#include <emulation/sim/world.h>
#include <tav_test/sensor_board.h>
#include <uORB/topics/sensor_mag.h>

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace
{

using emu::sim::Lis3mdl;
using tav_test::counter;
using tav_test::run;
namespace world = emu::sim::world;

constexpr int BUS = emu::sim::LIS3MDL_I2C_BUS;
constexpr uint8_t ADDRESS = emu::sim::LIS3MDL_I2C_ADDRESS;
constexpr uint32_t DEVICE_ID = 0x00051E11;   // I2C, bus 2, address 0x1E, type 0x05
constexpr float RESOLUTION = 1.f / 6842.f;    // gauss per count at 4 gauss

::testing::Environment *const g_env =
	::testing::AddGlobalTestEnvironment(new tav_test::SensorBoardEnvironment("lis3mdl"));

TEST(Lis3mdlRange, RequestGetsTheSmallestRangeThatCoversIt)
{
	struct Case {
		float requested;
		uint8_t bits;
		float counts_per_gauss;
		float range;
	};

	for (const Case &c : {Case{0.5f, 0, 6842.f, 4.f}, Case{4.f, 0, 6842.f, 4.f}, Case{6.f, 1, 3421.f, 8.f},
			      Case{10.f, 2, 2281.f, 12.f}, Case{12.f, 2, 2281.f, 12.f}, Case{13.f, 3, 1711.f, 16.f},
			      Case{50.f, 3, 1711.f, 16.f}}) {
		const lis3mdl::Range r = lis3mdl::range_for(c.requested);
		EXPECT_EQ(r.bits, c.bits) << c.requested;
		EXPECT_FLOAT_EQ(r.scale, 1.f / c.counts_per_gauss) << c.requested;
		EXPECT_EQ(r.range_ga, c.range) << c.requested;
	}
}

class Lis3mdlDriverTest : public ::testing::Test
{
protected:
	void SetUp() override
	{
		world::reset();
		world::set_baro_mag_noise(0.f, 0.f);
		tav_test::power_on_chip(chip(), true);
	}

	void TearDown() override
	{
		run("lis3mdl stop");
		emu::sim::detach_i2c(BUS, ADDRESS);
		emu::sim::detach_i2c(BUS, 0x1C);
		emu::sim::attach_i2c(BUS, ADDRESS, &chip());
		world::reset();
	}

	static Lis3mdl &chip() { return emu::sim::board_lis3mdl(); }

	tav_test::TopicReader<sensor_mag_s> _mag{ORB_ID(sensor_mag)};
};

void expect_field(const sensor_mag_s &s, const emu::sim::Vector3f &b)
{
	EXPECT_NEAR(s.x, b.x, RESOLUTION);
	EXPECT_NEAR(s.y, b.y, RESOLUTION);
	EXPECT_NEAR(s.z, b.z, RESOLUTION);
}

TEST_F(Lis3mdlDriverTest, StartsOnTheExternalBusAndPublishesTheWorldsFieldAt80Hz)
{
	world::set_temperature(33.f);
	const std::string started = run("lis3mdl -X -q start", 1000);
	EXPECT_NE(started.find("lis3mdl #0 on I2C bus 2 (external) address 0x1E"), std::string::npos) << started;

	// Continuous conversion at 80 Hz, ultra-high performance, 4 gauss.
	EXPECT_EQ(chip().reg(Lis3mdl::CTRL_REG1), 0xFC);
	EXPECT_EQ(chip().reg(Lis3mdl::CTRL_REG2), 0x00);
	EXPECT_EQ(chip().reg(Lis3mdl::CTRL_REG3), 0x00);
	EXPECT_EQ(chip().reg(Lis3mdl::CTRL_REG4), 0x0C);

	const std::vector<sensor_mag_s> r = _mag.collect(500000, 2500);
	// No sample before the chip's first conversion: every one is the field.
	ASSERT_EQ(r.size(), 40u);
	const emu::sim::Vector3f b = world::magnetic_field();

	for (size_t i = 0; i < r.size(); i++) {
		EXPECT_EQ(r[i].device_id, DEVICE_ID);
		EXPECT_EQ(r[i].error_count, 0u);
		EXPECT_FLOAT_EQ(r[i].temperature, 33.f);
		expect_field(r[i], b);

		if (i > 0) {
			EXPECT_EQ(r[i].timestamp_sample - r[i - 1].timestamp_sample, 12500u);
		}
	}

	const std::string status = run("lis3mdl status");
	EXPECT_NE(status.find("Running on I2C Bus 2, Address 0x1E"), std::string::npos) << status;
	EXPECT_NE(status.find("poll interval:  12500"), std::string::npos) << status;
	EXPECT_NE(status.find("lis3mdl: comms_errors: 0 events"), std::string::npos) << status;
}

TEST_F(Lis3mdlDriverTest, StartUpScriptFindsItAtEitherAddressAndIsQuietWithoutIt)
{
	// The board has no slot for it on SPI.
	EXPECT_NE(run("lis3mdl -s start").find("no instance started"), std::string::npos);

	// Nothing on the external bus: both quiet probes fail without a word.
	ASSERT_TRUE(emu::sim::detach_i2c(BUS, ADDRESS));
	EXPECT_EQ(run("lis3mdl -X -q start"), "nsh> ");
	EXPECT_EQ(run("lis3mdl -X -q -a 0x1c start"), "nsh> ");
	EXPECT_NE(run("lis3mdl status").find("Not running"), std::string::npos);

	// At the other address: the second probe finds it.
	ASSERT_TRUE(emu::sim::attach_i2c(BUS, 0x1C, &chip()));
	EXPECT_EQ(run("lis3mdl -X -q start"), "nsh> ");
	const std::string out = run("lis3mdl -X -q -a 0x1c start");
	EXPECT_NE(out.find("lis3mdl #0 on I2C bus 2 (external) address 0x1C"), std::string::npos) << out;
	const std::vector<sensor_mag_s> r = _mag.collect(100000, 2500);
	ASSERT_FALSE(r.empty());
	EXPECT_EQ(r.back().device_id, 0x00051C11u);
}

TEST_F(Lis3mdlDriverTest, ChipWithAnotherIdentityIsNotStarted)
{
	chip().set_identity(0x32);
	const std::string out = run("lis3mdl -X start");
	EXPECT_NE(out.find("no instance started"), std::string::npos) << out;
	EXPECT_TRUE(_mag.take().empty());
}

TEST_F(Lis3mdlDriverTest, RangeThatDoesNotReadBackStopsTheStart)
{
	chip().setStuck(Lis3mdl::CTRL_REG2, 0x20);
	const std::string out = run("lis3mdl -X start");
	EXPECT_NE(out.find("no instance started"), std::string::npos) << out;
	EXPECT_TRUE(_mag.take().empty());
}

TEST_F(Lis3mdlDriverTest, ResetVerbReappliesTheDefaultsWhileRunning)
{
	run("lis3mdl -X start", 1000);
	ASSERT_FALSE(_mag.collect(50000, 2500).empty());

	// The chip loses its settings (power dip): idle, another range.
	chip().set(Lis3mdl::CTRL_REG1, 0x10);
	chip().set(Lis3mdl::CTRL_REG2, 0x60);
	chip().set(Lis3mdl::CTRL_REG4, 0x00);

	run("lis3mdl reset", 1000);
	EXPECT_EQ(chip().reg(Lis3mdl::CTRL_REG1), 0xFC);
	EXPECT_EQ(chip().reg(Lis3mdl::CTRL_REG2), 0x00);
	EXPECT_EQ(chip().reg(Lis3mdl::CTRL_REG4), 0x0C);

	const std::vector<sensor_mag_s> r = _mag.collect(100000, 2500);
	ASSERT_FALSE(r.empty());
	expect_field(r.back(), world::magnetic_field());
}

TEST_F(Lis3mdlDriverTest, FailedReadIsCountedAndTheDriverStartsOver)
{
	run("lis3mdl -X -R 4 start", 1000);   // yaw 180: x and y change sign
	ASSERT_FALSE(_mag.collect(50000, 2500).empty());

	// Each transfer is tried twice: two refusals fail one read.
	emu::i2c_inject_fault(BUS, emu::I2cFault::NACK, 2);
	const std::vector<sensor_mag_s> r = _mag.collect(100000, 2500);
	EXPECT_EQ(counter("lis3mdl: comms_errors"), 1u);
	ASSERT_FALSE(r.empty());
	EXPECT_EQ(r.back().error_count, 1u);
	const emu::sim::Vector3f b = world::magnetic_field();
	expect_field(r.back(), {-b.x, -b.y, b.z});
}

} // namespace
