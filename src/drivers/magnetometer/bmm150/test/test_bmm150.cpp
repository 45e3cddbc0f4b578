// The BMM150 driver on an in-process board: the chip model on I2C bus 1 at
// 0x10 as the board boots with it, on the simulated clock.

#include <emulation/chip/i2c.h>
#include <emulation/clock.h>
#include <emulation/sim/bmm150.h>
#include <emulation/sim/board_chips.h>
#include <emulation/sim/registry.h>
#include <emulation/sim/world.h>
#include <tav_test/sensor_board.h>
#include <uORB/topics/log_message.h>
#include <uORB/topics/sensor_mag.h>

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace
{

using emu::sim::Bmm150;
using tav_test::counter;
using tav_test::run;
namespace world = emu::sim::world;

constexpr uint32_t DEVICE_ID = 0x00431009;   // I2C, bus 1, address 0x10, type 0x43
constexpr float RESOLUTION = 0.004f;         // gauss, about one count

::testing::Environment *const g_env =
	::testing::AddGlobalTestEnvironment(new tav_test::SensorBoardEnvironment("bmm150"));

class Bmm150DriverTest : public ::testing::Test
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
		run("bmm150 stop");
		emu::sim::detach_i2c(emu::sim::BMM150_I2C_BUS, emu::sim::BMM150_I2C_ADDRESS);
		emu::sim::attach_i2c(emu::sim::BMM150_I2C_BUS, emu::sim::BMM150_I2C_ADDRESS, &chip());
		world::reset();
	}

	static Bmm150 &chip() { return emu::sim::board_bmm150(); }

	// Starts the driver as the board does and lets it reach its samples.
	static std::string start(const std::string &options = "")
	{
		return run("bmm150 -I -b 1 " + options + " start", 100000);
	}

	tav_test::TopicReader<sensor_mag_s> _mag{ORB_ID(sensor_mag)};
};

void expect_field(const sensor_mag_s &s, float x, float y, float z)
{
	EXPECT_NEAR(s.x, x, RESOLUTION);
	EXPECT_NEAR(s.y, y, RESOLUTION);
	EXPECT_NEAR(s.z, z, RESOLUTION);
}

TEST_F(Bmm150DriverTest, StartsFromSuspendAndPublishesTheWorldsFieldAt20Hz)
{
	const std::string started = start();
	EXPECT_NE(started.find("bmm150 #0 on I2C bus 1 address 0x10"), std::string::npos) << started;

	// Soft reset, a passed self test, then the configuration table.
	EXPECT_EQ(chip().soft_resets(), 1u);
	EXPECT_EQ(chip().self_tests(), 1u);
	EXPECT_EQ(chip().get(Bmm150::OP_MODE), 0x28);
	EXPECT_EQ(chip().get(Bmm150::REPXY), 0x17);
	EXPECT_EQ(chip().get(Bmm150::REPZ), 0x52);

	const emu::sim::Vector3f b = world::magnetic_field();
	std::vector<sensor_mag_s> r = _mag.collect(1000000, 5000);
	ASSERT_GE(r.size(), 19u);
	ASSERT_LE(r.size(), 21u);

	for (size_t i = 0; i < r.size(); i++) {
		EXPECT_EQ(r[i].device_id, DEVICE_ID);
		EXPECT_EQ(r[i].error_count, 0u);
		expect_field(r[i], b.x, b.y, b.z);

		if (i > 0) {
			EXPECT_EQ(r[i].timestamp_sample - r[i - 1].timestamp_sample, 50000u);
		}
	}

	// Turned east, the board sees north on its left.
	world::set_heading(1.5707963f);
	r = _mag.collect(200000, 5000);
	ASSERT_FALSE(r.empty());
	const emu::sim::Vector3f ned = world::earth_field();
	expect_field(r.back(), ned.y, -ned.x, ned.z);

	const std::string status = run("bmm150 status");
	EXPECT_NE(status.find("Running on I2C Bus 1, Address 0x10"), std::string::npos) << status;
	EXPECT_NE(status.find("bmm150: reset: 1 events"), std::string::npos) << status;
	EXPECT_EQ(counter("bmm150: bad register"), 0u);
}

TEST_F(Bmm150DriverTest, RotationOptionTurnsTheChipAxesIntoTheBoardFrame)
{
	start("-R 2");   // yaw 90: board x = -chip y, board y = chip x
	const emu::sim::Vector3f b = world::magnetic_field();
	const std::vector<sensor_mag_s> r = _mag.collect(200000, 5000);
	ASSERT_FALSE(r.empty());
	expect_field(r.back(), -b.y, b.x, b.z);
}

TEST_F(Bmm150DriverTest, ChipThatIsNotABmm150)
{
	// Awake with another identity: the probe refuses it.
	chip().set_identity(0x33);
	chip().wake();
	std::string out = start();
	EXPECT_NE(out.find("no instance started"), std::string::npos) << out;

	// Nothing at the address at all.
	ASSERT_TRUE(emu::sim::detach_i2c(emu::sim::BMM150_I2C_BUS, emu::sim::BMM150_I2C_ADDRESS));
	out = start();
	EXPECT_NE(out.find("no instance started"), std::string::npos) << out;
	EXPECT_TRUE(_mag.take().empty());
}

TEST_F(Bmm150DriverTest, SelfTestThatKeepsFailingIsRetriedFiveTimesThenTheChipIsUsed)
{
	tav_test::TopicReader<log_message_s> lines{ORB_ID(log_message)};
	chip().set_self_test_fails(true);
	start();
	std::string log;

	for (const log_message_s &m : lines.collect(7000000, 100000)) {
		log += std::string(m.text) + "\n";
	}

	size_t failed = 0;

	for (size_t at = log.find("self test failed, resetting"); at != std::string::npos;
	     at = log.find("self test failed, resetting", at + 1)) {
		failed++;
	}

	EXPECT_EQ(failed, 5u) << log;
	EXPECT_NE(log.find("self test still failing after 5 attempts"), std::string::npos) << log;
	EXPECT_EQ(chip().soft_resets(), 6u);
	EXPECT_EQ(counter("bmm150: self test failed"), 5u);

	const std::vector<sensor_mag_s> r = _mag.collect(200000, 5000);
	ASSERT_FALSE(r.empty());
	EXPECT_EQ(r.back().error_count, 5u);   // the failed self tests count as errors
}

TEST_F(Bmm150DriverTest, OverflowPublishesNothingAndManyFailuresReset)
{
	start();
	ASSERT_FALSE(_mag.collect(100000, 5000).empty());

	// X at -4096 and the overflow flag: counted, not published; after more
	// than ten failed cycles the driver resets the chip.
	chip().set_overflow(true);
	EXPECT_TRUE(_mag.collect(300000, 5000).empty());
	EXPECT_EQ(counter("bmm150: overflow"), 6u);
	EXPECT_EQ(chip().soft_resets(), 1u);
	_mag.collect(400000, 5000);
	EXPECT_EQ(chip().soft_resets(), 2u);

	chip().set_overflow(false);
	EXPECT_FALSE(_mag.collect(300000, 5000).empty());
}

TEST_F(Bmm150DriverTest, RegisterThatDoesNotHoldItsValueResetsTheChip)
{
	start();
	ASSERT_FALSE(_mag.collect(100000, 5000).empty());

	// REPZ reads back with a bit flipped: the running check finds it within
	// one round of the table, and configuration fails until it holds again.
	chip().setFlip(Bmm150::REPZ, 0x01);
	_mag.collect(500000, 5000);
	EXPECT_GE(counter("bmm150: bad register"), 1u);
	EXPECT_GE(chip().soft_resets(), 2u);
	EXPECT_TRUE(_mag.collect(500000, 5000).empty());

	chip().clearFaults();
	_mag.collect(1500000, 5000);
	EXPECT_FALSE(_mag.collect(200000, 5000).empty());
}

TEST_F(Bmm150DriverTest, FailedTransferLosesOneSample)
{
	start();
	_mag.collect(100000, 5000);
	emu::i2c_inject_fault(emu::sim::BMM150_I2C_BUS, emu::I2cFault::NACK, 1);
	const std::vector<sensor_mag_s> r = _mag.collect(500000, 5000);
	EXPECT_EQ(r.size(), 9u);
	EXPECT_EQ(counter("bmm150: bad transfer"), 1u);
	ASSERT_FALSE(r.empty());
	EXPECT_EQ(r.back().error_count, 1u);
}

} // namespace
