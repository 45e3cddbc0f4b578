// The barometer and magnetometer chip models on their own protocols, driven
// byte by byte as a bus would drive them, on the fake clock: the register
// behaviour the drivers rely on and the knobs the driver tests use.

#include <emulation/sim/bmm150.h>
#include <emulation/sim/bmp280.h>
#include <emulation/sim/lis3mdl.h>
#include <emulation/sim/lps22hb.h>
#include <emulation/sim/world.h>

#include <tav_test/fake_os.h>

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace
{

using namespace emu::sim;

// One SPI transaction: chip select low, the bytes, chip select high.
std::vector<uint8_t> spi(SpiDevice &chip, std::vector<uint8_t> tx)
{
	chip.begin(fake_os::now());

	for (uint8_t &b : tx) {
		b = chip.exchange(b);
	}

	chip.end(fake_os::now());
	return tx;
}

// An I2C register read: the pointer written, then `n` bytes (repeated start).
std::vector<uint8_t> i2c_read(I2cDevice &chip, uint8_t reg, size_t n)
{
	std::vector<uint8_t> rx(n, 0);
	EXPECT_EQ(chip.write(&reg, 1, fake_os::now()), 1);
	EXPECT_EQ(chip.read(rx.data(), n, fake_os::now()), static_cast<int>(n));
	return rx;
}

void i2c_write(I2cDevice &chip, uint8_t reg, uint8_t value)
{
	const uint8_t d[2] = {reg, value};
	EXPECT_EQ(chip.write(d, 2, fake_os::now()), 2);
}

class ModelTest : public ::testing::Test
{
protected:
	void SetUp() override
	{
		fake_os::reset(1000);
		world::reset();
		world::set_baro_mag_noise(0.f, 0.f);
	}

	void TearDown() override
	{
		world::reset();
		EXPECT_EQ(fake_os::mask_depth(), 0u);
	}
};

TEST_F(ModelTest, Bmp280ResetKeepsTheCalibrationAndAConversionReturnsToSleep)
{
	Bmp280 chip;
	chip.power_on(fake_os::now());
	EXPECT_EQ(spi(chip, {0xD0, 0})[1], 0x58);

	// Calibration: T1 27504 = 0x6B70 little-endian, P9 6000 = 0x1770.
	const std::vector<uint8_t> cal = spi(chip, std::vector<uint8_t>(25, 0x88));
	EXPECT_EQ(cal[1], 0x70);
	EXPECT_EQ(cal[2], 0x6B);
	EXPECT_EQ(cal[23], 0x70);
	EXPECT_EQ(cal[24], 0x17);

	// Writes clear bit 7 of the address; the chip puts it back.
	spi(chip, {0x75, 0x10});   // configuration 0xF5
	spi(chip, {0x74, 0x54});   // control 0xF4, sleep
	EXPECT_EQ(chip.conversions(), 0u);
	spi(chip, {0x74, 0x55});   // forced
	EXPECT_EQ(chip.conversions(), 1u);
	EXPECT_EQ(spi(chip, {0xF4, 0})[1], 0x54);

	// The raw values compensate back to the world's air.
	const std::vector<uint8_t> d = spi(chip, {0xF7, 0, 0, 0, 0, 0, 0});
	const int32_t adc_p = (d[1] << 12) | (d[2] << 4) | (d[3] >> 4);
	const int32_t adc_t = (d[4] << 12) | (d[5] << 4) | (d[6] >> 4);
	EXPECT_EQ(adc_p, chip.raw_pressure());
	double t_fine = 0.0;
	EXPECT_NEAR(Bmp280::compensate_temperature(Bmp280::EXAMPLE_CALIBRATION, adc_t, &t_fine), 25.0, 0.01);
	EXPECT_NEAR(Bmp280::compensate_pressure(Bmp280::EXAMPLE_CALIBRATION, adc_p, t_fine), world::pressure(), 0.2);

	spi(chip, {0x60, 0xB6});   // reset 0xE0
	EXPECT_EQ(spi(chip, {0xF4, 0, 0})[1], 0x00);
	EXPECT_EQ(spi(chip, {0xF5, 0})[1], 0x00);
	EXPECT_EQ(spi(chip, {0x88, 0})[1], 0x70);
}

TEST_F(ModelTest, Lps22hbIncrementsOnlyWithIfAddIncAndClearsItsFlagsOnRead)
{
	Lps22hb chip;
	chip.power_on(fake_os::now());
	world::set_temperature(-7.5f);
	EXPECT_EQ(spi(chip, {0x8F, 0})[1], 0xB1);

	spi(chip, {0x11, 0x11});   // one shot
	EXPECT_EQ(chip.conversions(), 1u);
	EXPECT_EQ(spi(chip, {0x91, 0})[1], 0x10);   // the one-shot bit cleared itself

	std::vector<uint8_t> r = spi(chip, {0xA7, 0, 0, 0, 0, 0, 0});
	EXPECT_EQ(r[1], 0x03);
	const int16_t t = static_cast<int16_t>(r[5] | (r[6] << 8));
	EXPECT_EQ(t, -750);
	EXPECT_EQ(spi(chip, {0xA7, 0})[1], 0x00);   // both flags read

	// Without IF_ADD_INC a burst repeats the register.
	spi(chip, {0x11, 0x00});
	r = spi(chip, {0x8F, 0, 0});
	EXPECT_EQ(r[1], 0xB1);
	EXPECT_EQ(r[2], 0xB1);

	// Boot and software reset bring the defaults back.
	spi(chip, {0x11, 0x84});
	EXPECT_EQ(spi(chip, {0x91, 0})[1], 0x10);
	EXPECT_EQ(chip.resets(), 1u);
}

TEST_F(ModelTest, Bmm150WakesFromSuspendSelfTestsAndSamplesInNormalMode)
{
	Bmm150 chip;
	chip.power_on(fake_os::now());

	// Suspended: only POWER_CONTROL answers.
	EXPECT_TRUE(chip.suspended());
	EXPECT_EQ(i2c_read(chip, Bmm150::CHIP_ID, 1)[0], 0x00);
	i2c_write(chip, Bmm150::OP_MODE, 0x28);
	i2c_write(chip, Bmm150::POWER_CONTROL, 0x83);
	EXPECT_EQ(i2c_read(chip, Bmm150::POWER_CONTROL, 1)[0], 0x01);
	EXPECT_EQ(i2c_read(chip, Bmm150::CHIP_ID, 1)[0], 0x32);
	EXPECT_EQ(i2c_read(chip, Bmm150::OP_MODE, 1)[0], 0x06);   // the write while suspended was lost

	// Self test: done 2 ms later, passed on all three axes.
	i2c_write(chip, Bmm150::OP_MODE, 0x07);
	EXPECT_EQ(i2c_read(chip, Bmm150::OP_MODE, 1)[0] & 0x01, 0x01);
	fake_os::advance(Bmm150::SELF_TEST_US);
	EXPECT_EQ(i2c_read(chip, Bmm150::OP_MODE, 1)[0], 0x06);
	const std::vector<uint8_t> st = i2c_read(chip, Bmm150::DATAX_LSB, 5);
	EXPECT_EQ(st[0] & st[2] & st[4] & 0x01, 0x01);

	// Normal mode at 20 Hz: one sample per 50 ms, flagged until read.
	i2c_write(chip, Bmm150::OP_MODE, 0x28);
	fake_os::advance(49999);
	EXPECT_EQ(i2c_read(chip, Bmm150::RHALL_LSB, 1)[0] & 0x01, 0x00);
	fake_os::advance(1);
	std::vector<uint8_t> d = i2c_read(chip, Bmm150::DATAX_LSB, 9);
	EXPECT_EQ(d[6] & 0x01, 0x01);
	EXPECT_EQ(((d[7] << 6) | (d[6] >> 2)), Bmm150::RHALL);
	EXPECT_EQ(i2c_read(chip, Bmm150::RHALL_LSB, 1)[0] & 0x01, 0x00);
	const int16_t x = static_cast<int16_t>(static_cast<int8_t>(d[1]) * 32 + (d[0] >> 3));
	EXPECT_NEAR(Bmm150::compensate_xy(Bmm150::TRIM, x, Bmm150::RHALL, Bmm150::TRIM.x1, Bmm150::TRIM.x2),
		    world::magnetic_field().x * 100.f, 0.4f);
	EXPECT_EQ(chip.samples(), 1u);

	chip.set_overflow(true);
	fake_os::advance(50000);
	d = i2c_read(chip, Bmm150::DATAX_LSB, 9);
	EXPECT_EQ(static_cast<int8_t>(d[1]) * 32 + (d[0] >> 3), -4096);
	EXPECT_EQ(d[8], 0x40);

	// Writing 0 suspends it again.
	i2c_write(chip, Bmm150::POWER_CONTROL, 0x00);
	EXPECT_EQ(i2c_read(chip, Bmm150::OP_MODE, 1)[0], 0x00);
}

TEST_F(ModelTest, Lis3mdlIncrementsOnSpiOnlyWhenAskedAndConvertsOnceInSingleMode)
{
	Lis3mdl chip;
	chip.power_on(fake_os::now());
	EXPECT_EQ(spi(chip, {0x8F, 0})[1], 0x3D);

	// Range 12 gauss, then one conversion.
	spi(chip, {0x21, 0x40});
	spi(chip, {0x22, 0x01});
	EXPECT_EQ(chip.samples(), 1u);
	EXPECT_EQ(spi(chip, {0xA2, 0})[1], 0x03);   // idle afterwards

	const std::vector<uint8_t> with = spi(chip, {0xE8, 0, 0, 0, 0, 0, 0});
	const std::vector<uint8_t> without = spi(chip, {0xA8, 0, 0});
	EXPECT_EQ(without[1], without[2]);
	const int16_t z = static_cast<int16_t>(with[5] | (with[6] << 8));
	EXPECT_NEAR(z / 2281.f, world::magnetic_field().z, 1.f / 2281.f);

	// Continuous: 80 Hz from the write.
	spi(chip, {0x22, 0x00});
	fake_os::advance(3 * Lis3mdl::PERIOD_US);
	spi(chip, {0xE8, 0});
	EXPECT_EQ(chip.samples(), 2u);   // one catch-up per transaction: the latest sample
	fake_os::advance(Lis3mdl::PERIOD_US);
	spi(chip, {0xE8, 0});
	EXPECT_EQ(chip.samples(), 3u);

	// I2C reads always move on.
	const std::vector<uint8_t> i2c = i2c_read(chip, Lis3mdl::CTRL_REG1, 2);
	EXPECT_EQ(i2c[1], 0x40);
}

TEST_F(ModelTest, AbsentChipNacksOnI2cAndReleasesTheSpiLine)
{
	Lis3mdl chip;
	chip.power_on(fake_os::now());
	chip.set_absent(true);
	const uint8_t reg = Lis3mdl::WHO_AM_I;
	EXPECT_LT(chip.write(&reg, 1, fake_os::now()), 0);
	uint8_t b = 0;
	EXPECT_LT(chip.read(&b, 1, fake_os::now()), 0);
	EXPECT_EQ(spi(chip, {0x8F, 0})[1], 0xFF);
}

} // namespace
