// The board's tables and services on the emulated chip: bus tables, early
// pins, chip selects, LED, USB sense, DMA pool and the reset hold.

#include <board_config.h>

#include <emulation/chip/gpio.h>
#include <emulation/clock.h>
#include <nuttx/board.h>
#include <perf/perf_counter.h>
#include <tav_arch/stm32_spi.h>
#include <tav_platform_common/board_common.h>
#include <tav_platform_common/i2c.h>
#include <tav_platform_common/spi.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace
{

// Keeps just the port and pin of a full pin code, the form in which the emulated GPIO calls take a
// pin.
constexpr uint32_t pin(uint32_t code) { return GPIO_PIN_ID(code); }

class BoardTest : public ::testing::Test
{
protected:
	static void SetUpTestSuite() { ASSERT_TRUE(emu::clock_configure(true)); }

	// The reset has to come before the early start, or it would undo the setup that the tests
	// check.
	void SetUp() override
	{
		emu::gpio_reset();
		stm32_boardinitialize();
	}

	// Meant for comparing two counts: a write that leaves the level as it was shows up here but
	// not in gpio_level.
	static size_t history_size(uint32_t code)
	{
		emu::GpioRecord records[emu::GPIO_HISTORY_DEPTH];
		return emu::gpio_history(pin(code), records, emu::GPIO_HISTORY_DEPTH);
	}
};

// One used slot of the SPI table: where it is, and what it must hold.
struct SpiSlotCase {
	int table_index;
	int bus;
	int slot;
	uint32_t cs_gpio;
	uint32_t drdy_gpio;
	uint32_t devid;
	uint16_t devtype;
};

// Ids and types are written as numbers rather than taken from the header's macros, so a changed
// macro fails here.
TEST(BoardTables, SpiTableHoldsTheBoardSensorsAndTheCard)
{
	const SpiSlotCase cases[] = {
		{0, 1, 0, GPIO_SPI1_CS_BMI270, 0, 0x10000037, 0x37},
		{0, 1, 1, GPIO_SPI1_CS_LPS22HB, 0, 0x10000060, 0x60},
		{1, 2, 0, GPIO_SPI2_CS_ICM42688P, GPIO_SPI2_DRDY_ICM42688P, 0x10000026, 0x26},
		{1, 2, 1, GPIO_SPI2_CS_BMP280, 0, 0x1000003f, 0x3f},
		{2, 3, 0, GPIO_SPI3_CS_SDCARD, 0, 0x00010000, 0},
	};

	for (const SpiSlotCase &c : cases) {
		SCOPED_TRACE(c.devid);
		const tav_spi_bus_t &bus = tav_spi_buses[c.table_index];
		EXPECT_EQ(bus.bus, c.bus);
		const tav_spi_bus_device_t &d = bus.devices[c.slot];
		EXPECT_EQ(d.cs_gpio, c.cs_gpio);
		EXPECT_EQ(d.drdy_gpio, c.drdy_gpio);
		EXPECT_EQ(d.devid, c.devid);
		EXPECT_EQ(d.devtype_driver, c.devtype);
	}

	// The cases above use the same macros as the table and would agree with it even if a pin were
	// wrong. These lines tie each macro to its actual port and pin.
	EXPECT_EQ(pin(GPIO_SPI1_CS_BMI270), GPIO_PORTB | GPIO_PIN4);
	EXPECT_EQ(pin(GPIO_SPI1_CS_LPS22HB), GPIO_PORTA | GPIO_PIN4);
	EXPECT_EQ(pin(GPIO_SPI2_CS_ICM42688P), GPIO_PORTC | GPIO_PIN3);
	EXPECT_EQ(pin(GPIO_SPI2_DRDY_ICM42688P), GPIO_PORTC | GPIO_PIN4);
	EXPECT_EQ(pin(GPIO_SPI2_CS_BMP280), GPIO_PORTB | GPIO_PIN12);
	EXPECT_EQ(pin(GPIO_SPI3_CS_SDCARD), GPIO_PORTC | GPIO_PIN13);

	for (int i = 0; i < SPI_BUS_MAX_BUS_ITEMS; i++) {
		const tav_spi_bus_t &bus = tav_spi_buses[i];
		EXPECT_EQ(bus.bus, i < 3 ? i + 1 : -1) << i;
		EXPECT_EQ(bus.power_enable_gpio, 0u) << i;
		EXPECT_FALSE(bus.is_external) << i;
		EXPECT_EQ(bus.requires_locking, bus.bus == 3) << i;
		// The used slots are 2, 2 and 1 for buses 1 to 3 and 0 for the rest. The slots after them
		// need a zero chip select, because select_device stops there.
		const int used = (i == 0 || i == 1) ? 2 : (i == 2 ? 1 : 0);

		for (int s = used; s < SPI_BUS_MAX_DEVICES; s++) {
			EXPECT_EQ(bus.devices[s].cs_gpio, 0u) << i << " " << s;
		}
	}
}

TEST(BoardTables, BusQuestions)
{
	EXPECT_EQ(tav_i2c_buses[0].bus, 1);
	EXPECT_FALSE(tav_i2c_buses[0].is_external);
	EXPECT_EQ(tav_i2c_buses[1].bus, 1);
	EXPECT_TRUE(tav_i2c_buses[1].is_external);
	EXPECT_EQ(tav_i2c_buses[2].bus, 2);
	EXPECT_TRUE(tav_i2c_buses[2].is_external);

	struct Case {
		int bus;
		bool i2c_external;
		bool spi_external;
		bool spi_locking;
	};
	// A bus that is in no table counts as external and, for SPI, as needing a lock. Bus 3 shows
	// the two tables apart: unknown to I2C, known to SPI. For -1 the unused SPI entries hold false
	// in both flags, yet the answers must be true, so a lookup may not match those entries.
	const Case cases[] = {
		// Bus 1's second I2C entry does not change the answer of its first.
		{1, false, false, false},
		{2, true, false, false},
		{3, true, false, true},
		{4, true, true, true},
		{0, true, true, true},
		{-1, true, true, true},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.bus);
		EXPECT_EQ(tav_i2c_bus_external(c.bus), c.i2c_external);
		EXPECT_EQ(tav_spi_bus_external(c.bus), c.spi_external);
		EXPECT_EQ(tav_spi_bus_requires_locking(c.bus), c.spi_locking);
	}

	// The bus field of a device identity: bits 3-7 (I2C type 1, address 0x76, type 0x3f).
	EXPECT_FALSE(tav_i2c_device_external(0x003f7600u | (1u << 3) | 1u));
	// Bus 2 gives (2 << 3) | 1 = 0x11, so the id is 0x003f7611; the bus 1 id above ends in 0x09.
	EXPECT_TRUE(tav_i2c_device_external(0x003f7600u | (2u << 3) | 1u));
}

TEST(BoardTables, ParameterFlashSector)
{
	EXPECT_EQ(board_flash_sector_map[0].page, 1);
	EXPECT_EQ(board_flash_sector_map[0].size, 16384u);
	EXPECT_EQ(board_flash_sector_map[0].address, 0x08004000u);
	EXPECT_EQ(board_flash_sector_map[1].page, 0);
	EXPECT_EQ(board_flash_sector_map[1].size, 0u);
	EXPECT_EQ(board_flash_sector_map[1].address, 0u);
}

TEST_F(BoardTest, EarlyStartSetsThePinsUp)
{
	const uint32_t configured[] = {
		GPIO_PWM_SAFE1, GPIO_PWM_SAFE2, GPIO_PWM_SAFE3, GPIO_PWM_SAFE4,
		GPIO_PWM_SAFE5, GPIO_PWM_SAFE6, GPIO_PWM_SAFE7, GPIO_PWM_SAFE8,
		GPIO_LED0, GPIO_ADC_PC0, GPIO_ADC_PC5, GPIO_ADC_PC2, GPIO_ADC_PC1,
		GPIO_PC14_AF2, GPIO_PPM_IN,
		GPIO_SPI1_CS_BMI270, GPIO_SPI1_CS_LPS22HB, GPIO_SPI2_CS_ICM42688P,
		GPIO_SPI2_CS_BMP280, GPIO_SPI3_CS_SDCARD,
	};

	// Compares the full code, so a wrong pull-up, speed, alternate function or start level fails
	// as well as a wrong mode.
	for (uint32_t code : configured) {
		EXPECT_EQ(emu::gpio_config(pin(code)), code) << std::hex << code;
	}

	// The outputs are safe (low), the LED off, every chip deselected, the
	// data-ready line left to its driver.
	const uint32_t pwm_pins[] = {
		GPIO_PORTB | GPIO_PIN1, GPIO_PORTB | GPIO_PIN0, GPIO_PORTA | GPIO_PIN8, GPIO_PORTA | GPIO_PIN3,
		GPIO_PORTA | GPIO_PIN2, GPIO_PORTA | GPIO_PIN1, GPIO_PORTC | GPIO_PIN8, GPIO_PORTC | GPIO_PIN9,
	};

	// Checks the level and the mode separately, since a pin left as an input would not hold an ESC
	// signal low.
	for (uint32_t p : pwm_pins) {
		EXPECT_TRUE(emu::gpio_driven_low(p)) << std::hex << p;
		EXPECT_EQ(emu::gpio_config(p) & GPIO_MODE_MASK, GPIO_OUTPUT);
	}

	EXPECT_TRUE(emu::gpio_level(GPIO_PORTB | GPIO_PIN3));

	for (uint32_t cs : {GPIO_SPI1_CS_BMI270, GPIO_SPI1_CS_LPS22HB, GPIO_SPI2_CS_ICM42688P,
			    GPIO_SPI2_CS_BMP280, GPIO_SPI3_CS_SDCARD}) {
		EXPECT_TRUE(emu::gpio_level(pin(cs)));
	}

	// Zero means that the early start has not configured this pin.
	EXPECT_EQ(emu::gpio_config(pin(GPIO_SPI2_DRDY_ICM42688P)), 0u);
}

TEST_F(BoardTest, ChipSelectFollowsTheDeviceId)
{
	struct Case {
		void (*select)(spi_dev_s *, uint32_t, bool);
		uint32_t devid;
		uint32_t cs;       // the one pin that goes low
		uint32_t other;    // a pin of the same bus that stays high
	};
	// Bus 3 has a single device, so the card's row watches a chip select of bus 1 instead.
	const Case cases[] = {
		{stm32_spi1select, 0x10000037, GPIO_SPI1_CS_BMI270, GPIO_SPI1_CS_LPS22HB},
		{stm32_spi1select, 0x10000060, GPIO_SPI1_CS_LPS22HB, GPIO_SPI1_CS_BMI270},
		{stm32_spi2select, 0x10000026, GPIO_SPI2_CS_ICM42688P, GPIO_SPI2_CS_BMP280},
		{stm32_spi2select, 0x1000003f, GPIO_SPI2_CS_BMP280, GPIO_SPI2_CS_ICM42688P},
		{stm32_spi3select, 0x00010000, GPIO_SPI3_CS_SDCARD, GPIO_SPI1_CS_BMI270},
	};

	// Selecting must pull down the matching pin alone, and deselecting must raise it again, so
	// each row starts with all chip selects high.
	for (const Case &c : cases) {
		SCOPED_TRACE(c.devid);
		c.select(nullptr, c.devid, true);
		EXPECT_TRUE(emu::gpio_driven_low(pin(c.cs)));
		EXPECT_TRUE(emu::gpio_level(pin(c.other)));
		c.select(nullptr, c.devid, false);
		EXPECT_TRUE(emu::gpio_level(pin(c.cs)));
	}

	// A device of another bus, or none at all, selects nothing here.
	stm32_spi1select(nullptr, 0x10000026, true);
	// The first id belongs to bus 2 and was given to bus 1; this one is in no entry at all.
	stm32_spi2select(nullptr, 0x12345678, true);
	EXPECT_TRUE(emu::gpio_level(pin(GPIO_SPI2_CS_ICM42688P)));
	EXPECT_TRUE(emu::gpio_level(pin(GPIO_SPI1_CS_BMI270)));
	EXPECT_TRUE(emu::gpio_level(pin(GPIO_SPI2_CS_BMP280)));

	// The status hooks use neither argument, so a null device and an id of 0 are fine.
	EXPECT_EQ(stm32_spi1status(nullptr, 0x10000037), SPI_STATUS_PRESENT);
	EXPECT_EQ(stm32_spi2status(nullptr, 0), SPI_STATUS_PRESENT);
	EXPECT_EQ(stm32_spi3status(nullptr, 0x00010000), SPI_STATUS_PRESENT);
}

TEST_F(BoardTest, LedZeroIsActiveLowAndOthersAreIgnored)
{
	const uint32_t led = GPIO_PORTB | GPIO_PIN3;
	EXPECT_TRUE(emu::gpio_level(led));

	led_on(0);
	EXPECT_FALSE(emu::gpio_level(led));
	led_off(0);
	EXPECT_TRUE(emu::gpio_level(led));

	// A toggle switches it each time.
	led_toggle(0);
	EXPECT_FALSE(emu::gpio_level(led));
	led_toggle(0);
	EXPECT_TRUE(emu::gpio_level(led));

	// The level alone would not prove that other numbers are ignored: on, toggle, off wrongly
	// applied to LED 0 would also end high. The write count must stay the same too.
	const size_t before = history_size(GPIO_LED0);

	for (int other : {1, 2, -1, 255}) {
		led_on(other);
		led_toggle(other);
		led_off(other);
		// Event 1 is the one that does switch LED 0, so 2 takes its place here.
		board_autoled_on(other == 1 ? 2 : other);
	}

	EXPECT_EQ(history_size(GPIO_LED0), before);
	EXPECT_TRUE(emu::gpio_level(led));

	board_autoled_on(1);
	EXPECT_FALSE(emu::gpio_level(led));
	// The LED is on at this point, so an event wrongly acted on would turn it off.
	board_autoled_off(3);
	EXPECT_FALSE(emu::gpio_level(led));
	board_autoled_off(1);
	EXPECT_TRUE(emu::gpio_level(led));
}

// The result is inverted: 0 while the pin is high, 1 while it is low or not driven.
TEST_F(BoardTest, VbusSenseReadsZeroWhilePowered)
{
	const uint32_t vbus = pin(GPIO_OTGFS_VBUS);
	EXPECT_EQ(board_read_VBUS_state(), 1);
	ASSERT_TRUE(emu::gpio_drive(vbus, true));
	EXPECT_EQ(board_read_VBUS_state(), 0);
	emu::gpio_drive(vbus, false);
	EXPECT_EQ(board_read_VBUS_state(), 1);
	// Ends the outside drive on the pin once the sense has been checked.
	emu::gpio_release(vbus);
}

TEST_F(BoardTest, ResetHoldKeepsOutputsSafeFor400ms)
{
	// A timer has taken an output over and drives it high.
	const uint32_t out1 = GPIO_PORTB | GPIO_PIN1;
	// Puts the pin in an alternate function, so the reset path must turn it back into a plain
	// output and not merely write a level.
	stm32_configgpio(GPIO_ALT | GPIO_AF(1) | out1);
	ASSERT_TRUE(emu::gpio_drive(out1, true));

	const uint64_t t0 = emu::now_us();
	// A negative status makes the outputs safe without waiting, so the emulated clock must not
	// move.
	board_on_reset(-1);
	EXPECT_EQ(emu::now_us(), t0);
	EXPECT_TRUE(emu::gpio_driven_low(out1));
	emu::gpio_release(out1);

	// A status of 0 or more adds the hold of 400 * 1000 us. The exact comparison also requires
	// that configuring the pins takes no emulated time.
	board_on_reset(1);
	EXPECT_EQ(emu::now_us(), t0 + 400000);
	EXPECT_EQ(emu::gpio_config(out1), GPIO_PWM_SAFE1);
}

// Returns the printed line of the pool's counter, or an empty string if there is none. The lambda
// captures nothing and gets the string through the user pointer.
std::string dma_counter_line()
{
	std::string line;
	perf_iterate_all([](perf_counter_t handle, void *user) {
		char buf[128];
		perf_print_counter_buffer(buf, sizeof(buf), handle);

		// The 10 characters include the colon, so a counter whose name merely starts with
		// dma_alloc does not match.
		if (strncmp(buf, "dma_alloc:", 10) == 0) {
			*static_cast<std::string *>(user) = buf;
		}
	}, &line);
	return line;
}

struct Usage {
	uint16_t total, used, peak;
};

Usage dma_usage()
{
	Usage u{};
	EXPECT_EQ(board_get_dma_usage(&u.total, &u.used, &u.peak), 0);
	return u;
}

// The pool, its peak and its counter last for the whole process, so this is one long test whose
// figures build on each other. It expects that nothing was allocated before it.
TEST(BoardDma, PoolFiguresAndGranules)
{
	ASSERT_EQ(board_dma_alloc_init(), 0);
	Usage u = dma_usage();
	EXPECT_EQ(u.total, 5120);
	EXPECT_EQ(u.used, 0);
	EXPECT_EQ(u.peak, 0);

	// In granules of 128 bytes, 100 bytes take 1 and 816 take 7, together 1024 bytes. The usage
	// counts the requested bytes instead: 100 + 816 = 916.
	void *a = board_dma_alloc(100);
	void *b = board_dma_alloc(816);
	ASSERT_NE(a, nullptr);
	ASSERT_NE(b, nullptr);
	EXPECT_EQ(reinterpret_cast<uintptr_t>(a) % 64, 0u);
	EXPECT_EQ(reinterpret_cast<uintptr_t>(b) % 64, 0u);
	u = dma_usage();
	EXPECT_EQ(u.used, 916);
	EXPECT_EQ(u.peak, 916);

	// A free lowers the current use but leaves the peak.
	board_dma_free(b, 816);
	u = dma_usage();
	EXPECT_EQ(u.used, 100);
	EXPECT_EQ(u.peak, 916);

	// The FAT buffers share the pool; a second set-up keeps it as it is.
	void *c = fat_dma_alloc(512);
	ASSERT_NE(c, nullptr);
	// The 100 and 512 bytes still held must survive the second set-up, hence 612 below.
	EXPECT_EQ(board_dma_alloc_init(), 0);
	EXPECT_EQ(dma_usage().used, 612);
	fat_dma_free(c, 512);
	board_dma_free(a, 100);
	u = dma_usage();
	EXPECT_EQ(u.used, 0);
	EXPECT_EQ(u.peak, 916);
	// The three allocations so far; frees and the repeated set-up are not counted.
	EXPECT_EQ(dma_counter_line(), "dma_alloc: 3 events");

	// 40 granules of 128 bytes: the whole pool at once, or 40 small pieces.
	void *all = board_dma_alloc(5120);
	ASSERT_NE(all, nullptr);
	EXPECT_EQ(board_dma_alloc(1), nullptr);
	board_dma_free(all, 5120);
	// One byte more than the pool would need a 41st granule.
	EXPECT_EQ(board_dma_alloc(5121), nullptr);

	std::vector<void *> pieces;

	// Each one-byte piece takes a whole granule, so 40 requests succeed and the 41st ends the
	// loop.
	for (void *p; (p = board_dma_alloc(1)) != nullptr;) {
		pieces.push_back(p);
	}

	EXPECT_EQ(pieces.size(), 40u);
	u = dma_usage();
	// The pool is full, yet the usage shows 40, one byte for each piece. The peak of 5120 comes
	// from the single large block.
	EXPECT_EQ(u.used, 40);
	EXPECT_EQ(u.peak, 5120);

	// The size must be the one that was requested, since it is both subtracted from the usage and
	// passed on to release the granules.
	for (void *p : pieces) {
		board_dma_free(p, 1);
	}

	EXPECT_EQ(dma_usage().used, 0);
	// Failed requests are counted too, but add nothing; freeing null is harmless.
	board_dma_free(nullptr, 64);
	EXPECT_EQ(dma_usage().used, 0);
	// 3 from before, 1 for the whole pool, 1 refused while it was full, 1 for 5121 bytes and 41
	// from the loop make 47.
	EXPECT_EQ(dma_counter_line(), "dma_alloc: " + std::to_string(3 + 1 + 1 + 1 + 41) + " events");
}

} // namespace
