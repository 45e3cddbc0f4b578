// SPI devices on the emulated SPI buses, selected through the board's
// chip-select table, with small chip models.

#include <drivers/device/SPI.hpp>

#include "chips.h"

#include <drivers/drv_hrt.h>
#include <emulation/chip/gpio.h>
#include <emulation/chip/tim3.h>
#include <emulation/clock.h>
#include <emulation/chip/spi.h>
#include <emulation/sim/registry.h>
#include <gtest/gtest.h>
#include <nuttx/board.h>
#include <tav_arch/stm32_gpio.h>
#include <tav_test/stdout_capture.h>

#include <cerrno>
#include <vector>

namespace
{

// Pins are written as port and pin bits, the form attach_spi() takes and the transfer log gives
// back in cs_pin.
constexpr uint32_t PB4 = GPIO_PORTB | GPIO_PIN4;    // bus 1, BMI270
constexpr uint32_t PA4 = GPIO_PORTA | GPIO_PIN4;    // bus 1, LPS22HB
constexpr uint32_t PC13 = GPIO_PORTC | GPIO_PIN13;  // bus 3, SD card
constexpr uint32_t kBmi270 = 0x10000037;
constexpr uint32_t kLps22hb = 0x10000060;
constexpr uint32_t kSdCard = 0x00010000;

// Makes transfer() and get_lockmode() callable from the tests and lets a test choose what probe()
// answers. The direct constructor fixes the device type at 0x37, which shows up in bits 16..23 of
// the device id.
class TestSPI : public device::SPI
{
public:
	TestSPI(int bus, uint32_t devid, uint32_t frequency = 10000000) :
		SPI(0x37, "test_spi", bus, devid, SPIDEV_MODE3, frequency) {}
	explicit TestSPI(const I2CSPIDriverConfig &config) : SPI(config) {}

	using SPI::transfer;
	using SPI::get_lockmode;

	// Set this before init(), which hands a failing value back to its caller.
	int probe_result{0};

protected:
	int probe() override { return probe_result; }
};

// The simulated clock and the timer, so that a test can run code in the
// timer's interrupt.
class ClockEnvironment : public ::testing::Environment
{
public:
	void SetUp() override
	{
		ASSERT_TRUE(emu::clock_configure(true));
		emu::tim3_attach();
		hrt_init();
	}
};

::testing::Environment *const g_environment = ::testing::AddGlobalTestEnvironment(new ClockEnvironment());

class SPITest : public ::testing::Test
{
protected:
	// Old chips are detached and the bus and pins reset before the board sets up its chip selects,
	// so every test starts with an empty transfer log. The chips are attached last, each to the
	// bus and select pin it answers on.
	void SetUp() override
	{
		emu::sim::detach_all();
		emu::spi_reset();
		emu::gpio_reset();
		stm32_boardinitialize();
		ASSERT_TRUE(emu::sim::attach_spi(1, PB4, &_bmi));
		ASSERT_TRUE(emu::sim::attach_spi(1, PA4, &_lps));
		ASSERT_TRUE(emu::sim::attach_spi(3, PC13, &_card));
	}

	// The registry was given the addresses of the fixture's chips, so they are detached before the
	// fixture is destroyed.
	void TearDown() override { emu::sim::detach_all(); }

	// Makes room for the deepest possible log, then cuts the vector to the number of entries
	// spi_log() reports.
	static std::vector<emu::SpiTransfer> transfers(int bus)
	{
		std::vector<emu::SpiTransfer> out(emu::SPI_LOG_DEPTH);
		out.resize(emu::spi_log(bus, out.data(), out.size()));
		return out;
	}

	test_chips::SpiComplement _bmi{1};
	test_chips::SpiComplement _lps{1};
	test_chips::SpiComplement _card{3};
};

TEST_F(SPITest, IdentityLockingAndBoardAnswer)
{
	struct Case {
		int bus;
		uint32_t devid;
		uint32_t device_id;
		device::SPI::LockMode lock;
		bool external;
	};
	// The low byte of the device id is the bus number shifted left by 3 plus 2 for SPI: bus 3
	// gives 0x1a. The next byte is bits 8..15 of the devid, so 0x1234ab00 yields 0xab, and 0x37 is
	// the device type.
	const Case cases[] = {
		{1, kBmi270, 0x0037000a, device::SPI::LOCK_NONE, false},
		{2, 0x10000026, 0x00370012, device::SPI::LOCK_NONE, false},
		{3, kSdCard, 0x0037001a, device::SPI::LOCK_THREADS, false},
		{3, 0x1234ab00, 0x0037ab1a, device::SPI::LOCK_THREADS, false},
		{4, kBmi270, 0x00370022, device::SPI::LOCK_THREADS, true},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.bus);
		TestSPI dev(c.bus, c.devid);
		EXPECT_EQ(dev.get_device_id(), c.device_id);
		EXPECT_EQ(dev.get_lockmode(), c.lock);
		EXPECT_EQ(dev.external(), c.external);
	}

	// The config path takes the device type from devid_driver_index: 0x26 with bus 2 gives
	// 0x00260012.
	I2CSPIDriverConfig config{};
	config.module_name = "from_config";
	config.devid_driver_index = 0x26;
	config.bus = 2;
	config.spi_devid = 0x10000026;
	config.spi_mode = SPIDEV_MODE3;
	config.bus_frequency = 24000000;
	TestSPI from_config(config);
	EXPECT_STREQ(from_config.get_name(), "from_config");
	EXPECT_EQ(from_config.get_device_id(), 0x00260012u);
}

TEST_F(SPITest, TransferReachesOnlyTheSelectedChip)
{
	TestSPI dev(1, kBmi270);
	// Left selected by somebody: init deselects it.
	stm32_spi1select(nullptr, kBmi270, true);
	ASSERT_EQ(dev.init(), 0);
	EXPECT_TRUE(emu::gpio_level(PB4));
	// The count is taken after init(), so selecting and deselecting the chip up to here does not
	// disturb the comparison below.
	const int transactions = _bmi.transactions;

	uint8_t send[3] = {0x80, 0x11, 0x22};
	uint8_t recv[3] {};
	ASSERT_EQ(dev.transfer(send, recv, 3), 0);
	EXPECT_EQ(_bmi.received, std::vector<uint8_t>({0x80, 0x11, 0x22}));
	// The chip model answers with the complement of each byte: 0x80 gives 0x7F and 0x22 gives
	// 0xDD.
	EXPECT_EQ(recv[0], 0x7F);
	EXPECT_EQ(recv[2], 0xDD);
	EXPECT_EQ(_bmi.transactions, transactions + 1);
	EXPECT_TRUE(_lps.received.empty());
	EXPECT_TRUE(emu::gpio_level(PB4));

	const std::vector<emu::SpiTransfer> log = transfers(1);
	ASSERT_EQ(log.size(), 1u);
	EXPECT_EQ(log[0].frequency, 10000000u);
	EXPECT_EQ(log[0].mode, 3);
	EXPECT_EQ(log[0].bits, 8);
	// Exactly one chip was selected during the exchange, and cs_pin tells which.
	EXPECT_EQ(log[0].devices, 1);
	EXPECT_EQ(log[0].cs_pin, PB4);
	EXPECT_EQ(log[0].result, emu::SpiResult::OK);

	// A second device on the same bus must reach only its own chip, so the first chip still holds
	// its three bytes.
	TestSPI other(1, kLps22hb);
	ASSERT_EQ(other.init(), 0);
	ASSERT_EQ(other.transfer(send, recv, 1), 0);
	EXPECT_EQ(_lps.received, std::vector<uint8_t>({0x80}));
	EXPECT_EQ(_bmi.received.size(), 3u);
}

TEST_F(SPITest, NullBuffers)
{
	TestSPI dev(1, kBmi270);
	ASSERT_EQ(dev.init(), 0);
	uint8_t buf[2] = {0x0F, 0xF0};

	// Nothing to send and nowhere to put the answer: refused, the bus stays idle.
	EXPECT_EQ(dev.transfer(nullptr, nullptr, 2), -EINVAL);
	EXPECT_TRUE(transfers(1).empty());

	// Only sending: the answer is dropped.
	ASSERT_EQ(dev.transfer(buf, nullptr, 2), 0);
	EXPECT_EQ(_bmi.received, std::vector<uint8_t>({0x0F, 0xF0}));

	// Only receiving: ones go out.
	_bmi.received.clear();
	ASSERT_EQ(dev.transfer(nullptr, buf, 2), 0);
	EXPECT_EQ(_bmi.received, std::vector<uint8_t>({0xFF, 0xFF}));
	// The complement of the 0xFF sent is 0x00, which also shows that the old 0x0F was overwritten.
	EXPECT_EQ(buf[0], 0x00);
	// The two accepted transfers are logged; the refused one left no entry.
	EXPECT_EQ(transfers(1).size(), 2u);
}

// Bus 3 uses LOCK_THREADS and bus 1 LOCK_NONE, so the same one-byte transfer is compared with and
// without a lock. The chip models record whether the bus was locked while they were exchanging
// data.
TEST_F(SPITest, SharedBusIsLockedAroundTheTransfer)
{
	TestSPI card_user(3, kSdCard);
	TestSPI sensor(1, kBmi270);
	ASSERT_EQ(card_user.init(), 0);
	ASSERT_EQ(sensor.init(), 0);
	uint8_t byte = 0x40;

	ASSERT_EQ(card_user.transfer(&byte, nullptr, 1), 0);
	EXPECT_TRUE(_card.locked_during_exchange);
	// The lock has to be released again once transfer() returns.
	EXPECT_FALSE(emu::spi_settings(3).locked);

	ASSERT_EQ(sensor.transfer(&byte, nullptr, 1), 0);
	EXPECT_FALSE(_bmi.locked_during_exchange);

	// In interrupt context nothing may block: the transfer goes straight out.
	struct Call {
		hrt_call entry{};
		TestSPI *dev;
		int result{-1};
		bool in_interrupt{false};
	} call;
	call.dev = &card_user;
	// The lambda captures nothing, so the device and the results travel through the Call object
	// passed as arg.
	hrt_call_after(&call.entry, 100, [](void *arg) {
		Call *c = static_cast<Call *>(arg);
		uint8_t b = 0x41;
		c->in_interrupt = up_interrupt_context();
		c->result = c->dev->transfer(&b, nullptr, 1);
	}, &call);
	// Advancing by 1000 passes the 100 delay, so the callback has run before the checks below.
	emu::clock_advance(1000);
	// The entry lives on this stack frame and must not stay queued after the test returns.
	hrt_cancel(&call.entry);
	EXPECT_TRUE(call.in_interrupt);
	EXPECT_EQ(call.result, 0);
	EXPECT_EQ(_card.received.back(), 0x41);
	// The earlier thread transfer left this flag true, so false here comes from the transfer made
	// in the interrupt.
	EXPECT_FALSE(_card.locked_during_exchange);
}

TEST_F(SPITest, InitFailures)
{
	TestSPI early(1, kBmi270);
	uint8_t byte = 0;
	// Without a prior init() there is no bus to use, and transfer() reports that as -ENODEV.
	EXPECT_EQ(early.transfer(&byte, &byte, 1), -ENODEV);

	emu::spi_fail_initialize(2, true);
	TestSPI no_bus(2, 0x10000026);
	EXPECT_EQ(no_bus.init(), -ENOENT);
	// The forced failure is switched off again so that it ends with this case.
	emu::spi_fail_initialize(2, false);

	TestSPI refusing(1, kBmi270);
	refusing.probe_result = -EIO;
	// The error from probe() comes out of init() unchanged.
	EXPECT_EQ(refusing.init(), -EIO);
}

TEST_F(SPITest, DebugLineOnSuccess)
{
	TestSPI dev(1, kBmi270);
	dev.set_debug_enabled(true);
	// Capture starts after construction, so only what init() prints is compared.
	tav_test::StdoutCapture out;
	ASSERT_EQ(dev.init(), 0);
	// The devid is printed in decimal: 268435511 is 0x10000037. The frequency of 10000000 Hz
	// appears as 10000 KHz.
	EXPECT_EQ(out.text(), "test_spi on SPI bus 1 at 268435511 (10000 KHz)\n");
}

} // namespace
