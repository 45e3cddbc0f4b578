// SPI bus model: chip-select addressing, exchange, logs and fault knobs, on the fake clock.

#include <emulation/chip/gpio.h>
#include <emulation/chip/spi.h>
#include <emulation/sim/registry.h>
#include <tav_arch/stm32_gpio.h>
#include <tav_arch/stm32_spi.h>

#include <tav_test/fake_os.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <thread>
#include <vector>

namespace
{

constexpr uint32_t PB4 = GPIO_PORTB | GPIO_PIN4;
constexpr uint32_t PA4 = GPIO_PORTA | GPIO_PIN4;
constexpr uint32_t PC3 = GPIO_PORTC | GPIO_PIN3;
// The device ids only have to match between spi_map_chip_select and SPI_SELECT; the pins are what
// tie them to the models.
constexpr uint32_t DEV_A = 0x10000037;
constexpr uint32_t DEV_B = 0x10000060;
// Mapped to PC3 in SetUp, but no model is attached there, so selecting it drives a pin that nobody
// answers on.
constexpr uint32_t DEV_ABSENT = 0x10000026;

// Answers base + position in the transaction; remembers what it heard.
class Model : public emu::sim::SpiDevice
{
public:
	// The default limit equals the 10 MHz that SetUp programs, so the tests start exactly on the
	// limit, which is still allowed.
	explicit Model(uint8_t base, uint32_t max_hz = 10000000) : _base(base), _max_hz(max_hz) {}

	void begin(hrt_abstime now) override
	{
		begins.push_back(now);
		_index = 0;
	}
	uint8_t exchange(uint8_t mosi) override
	{
		heard.push_back(mosi);
		// begin() sets the position back to 0, so an answer of base + 2 proves that two bytes came
		// before it in the same transaction.
		return static_cast<uint8_t>(_base + _index++);
	}
	void end(hrt_abstime now) override { ends.push_back(now); }
	uint32_t maxClockHz() const override { return _max_hz; }

	std::vector<hrt_abstime> begins;
	std::vector<hrt_abstime> ends;
	std::vector<uint8_t> heard;

private:
	uint8_t _base;
	uint32_t _max_hz;
	uint8_t _index{0};
};

class SpiTest : public ::testing::Test
{
protected:
	void SetUp() override
	{
		fake_os::reset(0);
		emu::gpio_reset();
		// Empties the chip-select table. Without this the mappings below would pile up from test
		// to test until the table was full.
		emu::spi_reset();
		emu::sim::detach_all();
		ASSERT_TRUE(emu::spi_map_chip_select(1, DEV_A, PB4));
		ASSERT_TRUE(emu::spi_map_chip_select(1, DEV_B, PA4));
		ASSERT_TRUE(emu::spi_map_chip_select(1, DEV_ABSENT, PC3));
		ASSERT_TRUE(emu::sim::attach_spi(1, PB4, &a));
		ASSERT_TRUE(emu::sim::attach_spi(1, PA4, &b));
		dev = stm32_spibus_initialize(1);
		ASSERT_NE(dev, nullptr);
		// Settings live in the bus and not in the handle, so spi_reset has cleared them and every
		// test needs them programmed again.
		SPI_SETFREQUENCY(dev, 10000000);
		SPI_SETMODE(dev, SPIDEV_MODE3);
		SPI_SETBITS(dev, 8);
	}

	void TearDown() override
	{
		// The models are members of the fixture and are destroyed with it, so the registry must
		// let go of their pointers first.
		emu::sim::detach_all();
		// Every MaskGuard taken during the test must have been released by now.
		EXPECT_EQ(fake_os::mask_depth(), 0u);
	}

	// One select / exchange / deselect, as a driver's transfer does it.
	std::vector<uint8_t> transfer(uint32_t devid, std::vector<uint8_t> tx)
	{
		// 0x5A is neither an absent value used here nor an answer the tests expect, so a byte the
		// exchange failed to write stands out.
		std::vector<uint8_t> rx(tx.size(), 0x5A);
		SPI_SELECT(dev, devid, true);
		SPI_EXCHANGE(dev, tx.data(), rx.data(), tx.size());
		SPI_SELECT(dev, devid, false);
		return rx;
	}

	std::vector<emu::SpiTransfer> log(int bus = 1)
	{
		std::vector<emu::SpiTransfer> out(emu::SPI_LOG_DEPTH);
		// Shrinks the full-depth buffer to the number of records actually copied.
		out.resize(emu::spi_log(bus, out.data(), out.size()));
		return out;
	}

	std::vector<emu::SpiViolation> violations()
	{
		std::vector<emu::SpiViolation> out(emu::SPI_VIOLATION_DEPTH);
		out.resize(emu::spi_violations(1, out.data(), out.size()));
		return out;
	}

	// The bases differ, so the high digit of an answer tells which model gave it.
	Model a{0xA0};
	Model b{0xB0};
	spi_dev_s *dev{nullptr};
};

TEST_F(SpiTest, OnlyTheModelWhoseChipSelectIsLowTakesPart)
{
	fake_os::advance(40);
	SPI_SELECT(dev, DEV_A, true);
	EXPECT_FALSE(emu::gpio_level(PB4));
	EXPECT_TRUE(emu::gpio_level(PA4));
	fake_os::advance(2);
	const uint8_t tx[] = {0x80, 0x11, 0x22};
	uint8_t rx[3] {};
	SPI_EXCHANGE(dev, tx, rx, 3);
	fake_os::advance(3);
	SPI_SELECT(dev, DEV_A, false);

	EXPECT_EQ(std::vector<uint8_t>(rx, rx + 3), (std::vector<uint8_t> {0xA0, 0xA1, 0xA2}));
	EXPECT_EQ(a.heard, (std::vector<uint8_t> {0x80, 0x11, 0x22}));
	// The transaction begins at 40 when the pin falls and ends at 40 + 2 + 3 = 45 when it rises.
	// The exchange in between is logged at 42.
	EXPECT_EQ(a.begins, (std::vector<hrt_abstime> {40}));
	EXPECT_EQ(a.ends, (std::vector<hrt_abstime> {45}));
	// The second model is attached to the same bus but its pin stays high, so it must see neither
	// bytes nor a begin.
	EXPECT_TRUE(b.heard.empty());
	EXPECT_TRUE(b.begins.empty());

	const auto l = log();
	ASSERT_EQ(l.size(), 1u);
	EXPECT_EQ(l[0].at_us, 42u);
	EXPECT_EQ(l[0].devices, 1u);
	EXPECT_EQ(l[0].cs_pin, PB4);
	EXPECT_EQ(l[0].frequency, 10000000u);
	EXPECT_EQ(l[0].mode, 3u);
	EXPECT_EQ(l[0].bits, 8u);
	EXPECT_EQ(l[0].bytes, 3u);
	EXPECT_EQ(l[0].mosi[2], 0x22);
	EXPECT_EQ(l[0].miso[2], 0xA2);
	EXPECT_EQ(l[0].result, emu::SpiResult::OK);
}

TEST_F(SpiTest, OneChipSelectPeriodIsOneTransaction)
{
	SPI_SELECT(dev, DEV_B, true);
	uint8_t rx[4] {};
	const uint8_t tx[4] {1, 2, 3, 4};
	SPI_EXCHANGE(dev, tx, rx, 2);
	// The pin stays low between the two exchanges, so the model's position runs on and the answers
	// continue at 0xB2.
	SPI_EXCHANGE(dev, tx + 2, rx + 2, 2);
	SPI_SELECT(dev, DEV_B, false);
	EXPECT_EQ(std::vector<uint8_t>(rx, rx + 4), (std::vector<uint8_t> {0xB0, 0xB1, 0xB2, 0xB3}));
	EXPECT_EQ(b.begins.size(), 1u);
	EXPECT_EQ(b.ends.size(), 1u);

	// After a deselect the position starts over: the first answer is 0xB0 again, not 0xB4.
	EXPECT_EQ(transfer(DEV_B, {9}), (std::vector<uint8_t> {0xB0}));
	EXPECT_EQ(b.begins.size(), 2u);
}

TEST_F(SpiTest, NullBuffersSendOnesAndDropTheAnswer)
{
	uint8_t rx[2] {};
	SPI_SELECT(dev, DEV_A, true);
	SPI_EXCHANGE(dev, nullptr, rx, 2);
	const uint8_t tx[] = {0x12};
	SPI_EXCHANGE(dev, tx, nullptr, 1);
	SPI_EXCHANGE(dev, nullptr, nullptr, 1);
	SPI_SELECT(dev, DEV_A, false);
	// The null transmit buffers arrive as 0xFF, and the one real byte keeps its place between
	// them.
	EXPECT_EQ(a.heard, (std::vector<uint8_t> {0xFF, 0xFF, 0x12, 0xFF}));
	EXPECT_EQ(rx[0], 0xA0);
	EXPECT_EQ(rx[1], 0xA1);
	// An exchange without any buffers still clocks the bus and is logged like the others.
	EXPECT_EQ(log().size(), 3u);
}

TEST_F(SpiTest, AbsentDeviceReadsTheAbsentValue)
{
	// The select line does go low here, but no slot belongs to it, so the exchange counts no
	// devices.
	EXPECT_EQ(transfer(DEV_ABSENT, {0x80, 0x00}), (std::vector<uint8_t> {0xFF, 0xFF}));
	emu::spi_set_absent_value(1, 0x00);
	EXPECT_EQ(transfer(DEV_ABSENT, {0x80, 0x00}), (std::vector<uint8_t> {0x00, 0x00}));

	// Nothing selected at all reads the same.
	uint8_t rx = 0x5A;
	// No select at all: the absent value depends only on the device count being 0.
	SPI_EXCHANGE(dev, nullptr, &rx, 1);
	EXPECT_EQ(rx, 0x00);

	// A detached chip is an absent chip.
	ASSERT_TRUE(emu::sim::detach_spi(1, PB4));
	// The devid is still mapped and its pin still moves; only the model is gone.
	EXPECT_EQ(transfer(DEV_A, {0x80}), (std::vector<uint8_t> {0x00}));

	for (const emu::SpiTransfer &t : log()) {
		EXPECT_EQ(t.devices, 0u);
		EXPECT_EQ(t.result, emu::SpiResult::NO_DEVICE);
	}

	EXPECT_TRUE(a.heard.empty());
}

TEST_F(SpiTest, CorruptionHitsTheNextTransfersThatReachADevice)
{
	// Two transfers, byte 1, mask 0x10: the answer 0xA1 becomes 0xB1 and the bytes around it stay
	// as they were.
	emu::spi_corrupt_next(1, 2, 1, 0x10);
	transfer(DEV_ABSENT, {0, 0});  // no device: does not count
	EXPECT_EQ(transfer(DEV_A, {0, 0, 0}), (std::vector<uint8_t> {0xA0, 0xB1, 0xA2}));
	EXPECT_EQ(transfer(DEV_A, {0, 0}), (std::vector<uint8_t> {0xA0, 0xB1}));
	// The third transfer that reaches the device finds the count used up.
	EXPECT_EQ(transfer(DEV_A, {0, 0}), (std::vector<uint8_t> {0xA0, 0xA1}));
	const auto l = log();
	ASSERT_EQ(l.size(), 4u);
	EXPECT_EQ(l[1].result, emu::SpiResult::CORRUPTED);
	EXPECT_EQ(l[2].result, emu::SpiResult::CORRUPTED);
	EXPECT_EQ(l[3].result, emu::SpiResult::OK);
}

TEST_F(SpiTest, TwoSelectedDevicesContend)
{
	SPI_SELECT(dev, DEV_A, true);
	SPI_SELECT(dev, DEV_B, true);
	uint8_t rx = 0;
	const uint8_t tx = 0x42;
	SPI_EXCHANGE(dev, &tx, &rx, 1);
	SPI_SELECT(dev, DEV_A, false);
	SPI_SELECT(dev, DEV_B, false);
	// 0xA0 & 0xB0 is 0xA0, the same as the first model alone would give. The checks on both heard
	// lists and on CONTENTION are what show that two took part.
	EXPECT_EQ(rx, 0xA0 & 0xB0);
	EXPECT_EQ(a.heard.size(), 1u);
	EXPECT_EQ(b.heard.size(), 1u);
	ASSERT_EQ(log().size(), 1u);
	EXPECT_EQ(log()[0].result, emu::SpiResult::CONTENTION);
	EXPECT_EQ(log()[0].devices, 2u);
}

TEST_F(SpiTest, SixteenBitWordsGoHighByteFirst)
{
	SPI_SETBITS(dev, 16);
	const uint16_t tx[] = {0x1234, 0xABCD};
	uint16_t rx[2] {};
	SPI_SELECT(dev, DEV_A, true);
	SPI_EXCHANGE(dev, tx, rx, 2);
	SPI_SELECT(dev, DEV_A, false);
	EXPECT_EQ(a.heard, (std::vector<uint8_t> {0x12, 0x34, 0xAB, 0xCD}));
	// The answers 0xA0 and 0xA1 are packed the same way as the sent words, first byte into the
	// high half.
	EXPECT_EQ(rx[0], 0xA0A1);
	EXPECT_EQ(rx[1], 0xA2A3);
	EXPECT_EQ(log()[0].bytes, 4u);
}

TEST_F(SpiTest, SettingsOutsideTheChipsLimitsAreLoggedOncePerTransaction)
{
	struct Case {
		const char *name;
		uint32_t frequency;
		spi_mode_e mode;
		int bits;
		std::vector<emu::SpiViolationKind> kinds;
	};
	const Case cases[] = {
		{"within limits", 10000000, SPIDEV_MODE3, 8, {}},
		{"wrong mode", 1000000, SPIDEV_MODE0, 8, {emu::SpiViolationKind::MODE}},
		{"clock too fast", 24000000, SPIDEV_MODE3, 8, {emu::SpiViolationKind::CLOCK}},
		{"wide words", 10000000, SPIDEV_MODE3, 16, {emu::SpiViolationKind::BITS}},
		{"all at once", 20000000, SPIDEV_MODE1, 16,
		 {emu::SpiViolationKind::MODE, emu::SpiViolationKind::CLOCK, emu::SpiViolationKind::BITS}},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		// The violation log is not cleared between cases, so each case looks only at the records
		// added after this point.
		const size_t before = violations().size();
		SPI_SETFREQUENCY(dev, c.frequency);
		SPI_SETMODE(dev, c.mode);
		SPI_SETBITS(dev, c.bits);
		SPI_SELECT(dev, DEV_A, true);
		SPI_EXCHANGE(dev, nullptr, nullptr, 1);
		// The second exchange in the same select period breaks the same limits and must add no
		// record.
		SPI_EXCHANGE(dev, nullptr, nullptr, 1);
		SPI_SELECT(dev, DEV_A, false);

		const auto v = violations();
		ASSERT_EQ(v.size() - before, c.kinds.size());

		for (size_t i = 0; i < c.kinds.size(); i++) {
			// The kinds are compared in order, so the table lists them as check_limits tests them:
			// mode, clock, bits.
			EXPECT_EQ(v[before + i].kind, c.kinds[i]);
			EXPECT_EQ(v[before + i].cs_pin, PB4);
		}
	}

	// The next transaction is checked afresh.
	SPI_SELECT(dev, DEV_A, true);
	// The last case's settings are still in force, so this new transaction breaks all three limits
	// again.
	SPI_EXCHANGE(dev, nullptr, nullptr, 1);
	SPI_SELECT(dev, DEV_A, false);
	const auto v = violations();
	// The cases log 0 + 1 + 1 + 1 + 3 = 6 records and the extra transaction 3 more. Index 4 is
	// therefore the clock record of the last case, and index 8 the final bits record.
	ASSERT_EQ(v.size(), 9u);
	EXPECT_EQ(v[4].kind, emu::SpiViolationKind::CLOCK);
	EXPECT_EQ(v[4].value, 20000000u);
	EXPECT_EQ(v[4].limit, 10000000u);
	EXPECT_EQ(v[8].kind, emu::SpiViolationKind::BITS);
}

TEST_F(SpiTest, BusHandlesAndInitialisationFailure)
{
	EXPECT_EQ(stm32_spibus_initialize(1), dev);
	EXPECT_EQ(stm32_spibus_initialize(0), nullptr);
	// 0 and 4 lie just outside the valid range 1 to 3.
	EXPECT_EQ(stm32_spibus_initialize(4), nullptr);
	spi_dev_s *bus3 = stm32_spibus_initialize(3);
	ASSERT_NE(bus3, nullptr);
	EXPECT_NE(bus3, dev);
	EXPECT_EQ(stm32_spibus_initialize(3), bus3);

	emu::spi_fail_initialize(3, true);
	EXPECT_EQ(stm32_spibus_initialize(3), nullptr);
	emu::spi_fail_initialize(3, false);
	// Once the failure is lifted the same handle comes back, so pointers kept from before stay
	// usable.
	EXPECT_EQ(stm32_spibus_initialize(3), bus3);

	// Settings are per bus.
	EXPECT_EQ(SPI_SETFREQUENCY(bus3, 400000), 400000u);
	EXPECT_EQ(emu::spi_settings(3).frequency, 400000u);
	EXPECT_EQ(emu::spi_settings(1).frequency, 10000000u);
	EXPECT_EQ(emu::spi_settings(1).mode, 3u);
}

TEST_F(SpiTest, StatusAnswersForMappedDevices)
{
	EXPECT_EQ(SPI_STATUS(dev, DEV_A), SPI_STATUS_PRESENT);
	// This devid was never mapped, so no table entry matches and the status is 0.
	EXPECT_EQ(SPI_STATUS(dev, 0x12345678), 0);
}

TEST_F(SpiTest, LockIsExclusiveAcrossThreads)
{
	// Giving back a lock nobody holds is refused.
	EXPECT_EQ(SPI_LOCK(dev, false), -EPERM);
	EXPECT_EQ(SPI_LOCK(dev, true), 0);
	EXPECT_TRUE(emu::spi_settings(1).locked);

	bool other_got_it = false;
	std::thread other([&] {
		// The main thread holds the lock when this thread starts, so this call returns only after
		// the give below, whichever side runs first.
		other_got_it = SPI_LOCK(dev, true) == 0;
		SPI_LOCK(dev, false);
	});
	EXPECT_EQ(SPI_LOCK(dev, false), 0);
	// The join must come before the flag is read: it makes the other thread's write visible and
	// ensures that its own give is done.
	other.join();
	EXPECT_TRUE(other_got_it);
	EXPECT_FALSE(emu::spi_settings(1).locked);
}

} // namespace
