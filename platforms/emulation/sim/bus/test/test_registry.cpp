// Registry of chip models by bus slot.

#include <emulation/sim/registry.h>
#include <tav_arch/stm32_gpio.h>

#include <tav_test/fake_os.h>

#include <gtest/gtest.h>

namespace
{

using namespace emu::sim;

// Checks the slot rules of the registry with stub devices that do no real bus work. The tables
// outlive a single test and point at devices on the test's stack, so the fixture empties them
// before and after each one. The fake clock starts at 0, which makes the time handed to end()
// predictable.
constexpr uint32_t PB4 = GPIO_PORTB | GPIO_PIN4;
constexpr uint32_t PA4 = GPIO_PORTA | GPIO_PIN4;

class Spi : public SpiDevice
{
public:
	void begin(hrt_abstime) override {}
	uint8_t exchange(uint8_t mosi) override { return mosi; }
	void end(hrt_abstime now) override { ended_at = now; }
	hrt_abstime ended_at{0};
};

class I2c : public I2cDevice
{
public:
	int write(const uint8_t *, size_t, hrt_abstime) override { return 0; }
	int read(uint8_t *, size_t n, hrt_abstime) override { return static_cast<int>(n); }
};

class RegistryTest : public ::testing::Test
{
protected:
	void SetUp() override
	{
		fake_os::reset(0);
		detach_all();
	}
	// The test's devices are already gone here; detach_all() only clears slots and calls nothing
	// on them.
	void TearDown() override { detach_all(); }
};

TEST_F(RegistryTest, SpiSlotsAreKeyedByBusAndChipSelectPin)
{
	Spi a, b;
	EXPECT_TRUE(attach_spi(1, PB4, &a));
	// Only port and pin name the slot: a full pin code finds it too.
	EXPECT_FALSE(attach_spi(1, GPIO_OUTPUT | GPIO_OUTPUT_SET | PB4, &b));
	EXPECT_TRUE(attach_spi(2, PB4, &b));
	// Buses run from 1 to 3, so 0 and 4 are the nearest bad numbers on either side.
	EXPECT_FALSE(attach_spi(0, PA4, &b));
	EXPECT_FALSE(attach_spi(4, PA4, &b));
	EXPECT_FALSE(attach_spi(1, PA4, nullptr));

	ASSERT_NE(spi_slot(1, GPIO_OUTPUT | PB4), nullptr);
	EXPECT_EQ(spi_slot(1, PB4)->device, &a);
	EXPECT_EQ(spi_slot(2, PB4)->device, &b);
	EXPECT_EQ(spi_slot(1, PA4), nullptr);
	EXPECT_EQ(spi_slots(4), nullptr);

	EXPECT_TRUE(detach_spi(1, PB4));
	EXPECT_FALSE(detach_spi(1, PB4));
	EXPECT_EQ(spi_slot(1, PB4), nullptr);
}

TEST_F(RegistryTest, SpiBusHoldsABoundedNumberOfDevices)
{
	Spi devs[SPI_SLOTS + 1];

	for (size_t i = 0; i < SPI_SLOTS; i++) {
		EXPECT_TRUE(attach_spi(3, GPIO_PORTD | GPIO_PIN(i), &devs[i]));
	}

	// Port E pin 0 is not taken, so only the full bus can cause this refusal.
	EXPECT_FALSE(attach_spi(3, GPIO_PORTE | GPIO_PIN0, &devs[SPI_SLOTS]));
}

TEST_F(RegistryTest, DetachInsideATransactionEndsIt)
{
	Spi a;
	ASSERT_TRUE(attach_spi(1, PB4, &a));
	// No bus model runs in this test, so it marks the transaction as open by hand.
	spi_slot(1, PB4)->active = true;
	fake_os::advance(77);
	EXPECT_TRUE(detach_spi(1, PB4));
	EXPECT_EQ(a.ended_at, 77u);
}

TEST_F(RegistryTest, I2cAddressesAreSevenBitAndNotTheGeneralCall)
{
	I2c a, b;
	EXPECT_TRUE(attach_i2c(1, 0x10, &a));
	EXPECT_TRUE(attach_i2c(1, 0x7F, &b));
	EXPECT_FALSE(attach_i2c(1, 0x10, &b));
	EXPECT_FALSE(attach_i2c(1, 0x00, &b));
	EXPECT_FALSE(attach_i2c(1, 0x80, &b));
	EXPECT_FALSE(attach_i2c(0, 0x11, &b));
	EXPECT_FALSE(attach_i2c(2, 0x11, nullptr));

	EXPECT_EQ(i2c_device(1, 0x10), &a);
	EXPECT_EQ(i2c_device(2, 0x10), nullptr);

	I2cDevice *all[4];
	ASSERT_EQ(i2c_devices(1, all, 4), 2u);
	// Slot order is attach order here, because both devices went into an empty bus.
	EXPECT_EQ(all[0], &a);
	EXPECT_EQ(all[1], &b);

	EXPECT_TRUE(detach_i2c(1, 0x10));
	EXPECT_FALSE(detach_i2c(1, 0x10));
	// The first slot is now free, and the listing has to skip it to find the second device.
	EXPECT_EQ(i2c_devices(1, all, 4), 1u);
}

} // namespace
