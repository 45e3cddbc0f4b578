// I2C devices on the emulated I2C buses with a small chip model.

#include <drivers/device/I2C.hpp>

#include "chips.h"

#include <emulation/chip/i2c.h>
#include <emulation/sim/registry.h>
#include <gtest/gtest.h>
#include <tav_test/stdout_capture.h>

#include <cerrno>
#include <string>
#include <vector>

namespace
{

// Makes the protected transfer() and _retries reachable from the tests. Its probe() returns a
// chosen result and counts its calls without touching the bus.
class TestI2C : public device::I2C
{
public:
	TestI2C(int bus, uint16_t address, uint32_t frequency) : I2C(0x42, "test_i2c", bus, address, frequency) {}
	explicit TestI2C(const I2CSPIDriverConfig &config) : I2C(config) {}

	using I2C::transfer;
	using I2C::_retries;

	int probe_result{0};
	int probes{0};

protected:
	int probe() override
	{
		probes++;
		return probe_result;
	}
};

constexpr uint8_t kAddress = 0x76;

class I2CTest : public ::testing::Test
{
protected:
	void SetUp() override
	{
		// Attached chips and bus records are global to the emulation, so each test starts by
		// clearing what an earlier one left.
		emu::sim::detach_all();
		emu::i2c_reset();
		ASSERT_TRUE(emu::sim::attach_i2c(1, kAddress, &_chip));
	}

	// The registry holds a pointer to _chip, a member of this fixture, so it must be detached
	// before the fixture is destroyed.
	void TearDown() override { emu::sim::detach_all(); }

	static std::vector<emu::I2cMessageRecord> messages(int bus)
	{
		// Sized for the longest possible log, then cut to the number of records that were copied.
		std::vector<emu::I2cMessageRecord> out(emu::I2C_LOG_DEPTH);
		out.resize(emu::i2c_log(bus, out.data(), out.size()));
		return out;
	}

	test_chips::I2cMemory _chip;
};

TEST_F(I2CTest, IdentityAndBoardAnswer)
{
	TestI2C on_board(1, kAddress, 400000);
	// Type 0x42, address 0x76, and a low byte of 1 + (1 << 3) = 0x09.
	EXPECT_EQ(on_board.get_device_id(), 0x00427609u);
	EXPECT_FALSE(on_board.external());

	I2CSPIDriverConfig config{};
	config.module_name = "from_config";
	config.devid_driver_index = 0x43;
	config.bus = 2;
	config.i2c_address = 0x10;
	config.bus_frequency = 400000;
	TestI2C from_config(config);
	EXPECT_STREQ(from_config.get_name(), "from_config");
	// Bus 2 gives the low byte 1 + (2 << 3) = 0x11, below address 0x10 and type 0x43.
	EXPECT_EQ(from_config.get_device_id(), 0x00431011u);
	EXPECT_TRUE(from_config.external());
}

TEST_F(I2CTest, DeviceMustTakeTheBusClock)
{
	struct Case {
		uint32_t device_max;
		int result;
		const char *printed;
	};
	// A limit equal to the bus clock is accepted, and one hertz less is refused. The message
	// divides by 1000 without rounding, so 99999 Hz prints as 99 KHz.
	const Case cases[] = {
		{400000, 0, ""},
		{100000, 0, ""},
		{99999, -EINVAL, "test_i2c FAIL: too slow for bus #1: 100 KHz, device max: 99 KHz)\n"},
		{50000, -EINVAL, "test_i2c FAIL: too slow for bus #1: 100 KHz, device max: 50 KHz)\n"},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.device_max);
		TestI2C dev(1, kAddress, c.device_max);
		// Debug output is off by default, so a successful init() prints nothing.
		tav_test::StdoutCapture out;
		EXPECT_EQ(dev.init(), c.result);
		EXPECT_EQ(out.text(), c.printed);
		// A device that starts keeps its bus handle until destroyed; one that fails gives it back.
		EXPECT_EQ(emu::i2c_handles(1), c.result == 0 ? 1 : 0);
		// The clock is checked before the probe, so a device that is too slow is never probed.
		EXPECT_EQ(dev.probes, c.result == 0 ? 1 : 0);
	}

	// The devices above went out of scope, and their destructors returned the handles.
	EXPECT_EQ(emu::i2c_handles(1), 0);
	EXPECT_EQ(device::I2C::bus_clock(1), 100000u);

	// Initialised again, a device keeps the one handle it holds.
	TestI2C twice(1, kAddress, 400000);
	ASSERT_EQ(twice.init(), 0);
	ASSERT_EQ(twice.init(), 0);
	EXPECT_EQ(emu::i2c_handles(1), 1);
}

TEST_F(I2CTest, FailedInitGivesTheHandleBack)
{
	TestI2C refusing(1, kAddress, 400000);
	refusing.probe_result = -EIO;
	// The probe's own error code comes back unchanged from init().
	EXPECT_EQ(refusing.init(), -EIO);
	EXPECT_EQ(emu::i2c_handles(1), 0);

	// Buses outside 1..3 have no clock of their own.
	for (int bus : {0, 4, 31}) {
		// 31 is the largest bus number that fits the five-bit field of the identity, so none of
		// these three is masked into a valid bus.
		TestI2C dev(bus, kAddress, 400000);
		EXPECT_EQ(dev.init(), -EINVAL) << bus;
		EXPECT_EQ(dev.probes, 0);
	}
}

TEST_F(I2CTest, DebugLineOnSuccess)
{
	TestI2C dev(1, kAddress, 400000);
	dev.set_debug_enabled(true);
	tav_test::StdoutCapture out;
	ASSERT_EQ(dev.init(), 0);
	// Both clocks are shown: the one the bus runs at and the faster one the device would allow.
	EXPECT_EQ(out.text(), "test_i2c on I2C bus 1 at 0x76 (bus: 100 KHz, max: 400 KHz)\n");
}

TEST_F(I2CTest, WriteThenReadAtTheBusClock)
{
	TestI2C dev(1, kAddress, 400000);
	ASSERT_EQ(dev.init(), 0);

	const uint8_t reg = 0xD0;
	uint8_t data[3] {};
	// One call with both lengths set makes two messages: the register address is written, then the
	// answer is read after a repeated start.
	ASSERT_EQ(dev.transfer(&reg, 1, data, sizeof(data)), 0);
	EXPECT_EQ(_chip.written, std::vector<uint8_t>({0xD0}));
	EXPECT_EQ(data[0], 0xA0);
	EXPECT_EQ(data[2], 0xA2);

	const uint8_t cmd[2] = {0xF4, 0x54};
	ASSERT_EQ(dev.transfer(cmd, 2, nullptr, 0), 0);
	EXPECT_EQ(_chip.written, std::vector<uint8_t>({0xF4, 0x54}));
	// With nothing to send, the read is a message of its own with a normal start.
	ASSERT_EQ(dev.transfer(nullptr, 0, data, 1), 0);

	const std::vector<emu::I2cMessageRecord> log = messages(1);
	ASSERT_EQ(log.size(), 4u);
	// Three transfers made four messages: write and read, write alone, read alone. Only the read
	// of the first transfer follows a repeated start.
	const bool reads[] = {false, true, false, true};
	const bool repeated[] = {false, true, false, false};

	for (size_t i = 0; i < log.size(); i++) {
		SCOPED_TRACE(i);
		// The device could go faster, but the bus runs at its own clock.
		EXPECT_EQ(log[i].frequency, 100000u);
		EXPECT_EQ(log[i].addr, kAddress);
		EXPECT_EQ(log[i].read, reads[i]);
		EXPECT_EQ(log[i].repeated_start, repeated[i]);
		EXPECT_EQ(log[i].result, 0);
	}

	EXPECT_EQ(dev.transfer(nullptr, 0, nullptr, 0), -EINVAL);
	// The empty request is refused before it reaches the bus, so the log has not grown.
	EXPECT_EQ(messages(1).size(), 4u);
}

TEST_F(I2CTest, TransferWithoutHandleIsRefused)
{
	TestI2C dev(1, kAddress, 400000);
	uint8_t data = 0;
	tav_test::StdoutCapture out;
	// init() was not called, so there is no handle, and the call fails before any message is made.
	EXPECT_EQ(dev.transfer(&data, 1, nullptr, 0), -1);
	EXPECT_NE(out.text().find("[drivers__device] I2C device not opened\n"), std::string::npos);
	EXPECT_TRUE(messages(1).empty());
}

TEST_F(I2CTest, RetriesAfterABusReset)
{
	struct Case {
		uint8_t retries;
		unsigned failing;    // transfers that are not acknowledged
		int result;
		unsigned resets;
	};
	// Two retries outlast two failures: each failure is followed by a reset and the third attempt
	// succeeds. One retry does not: both attempts fail, with a single reset between them.
	const Case cases[] = {
		{0, 0, 0, 0},
		{0, 1, -1, 0},
		{2, 2, 0, 2},
		{1, 2, -1, 1},
		{3, 1, 0, 1},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(testing::Message() << int(c.retries) << " retries, " << c.failing << " failing");
		// Sets the reset counter back, so that each case counts only its own resets.
		emu::i2c_reset();
		TestI2C dev(1, kAddress, 400000);
		ASSERT_EQ(dev.init(), 0);
		// Set after init() and read by transfer() on each failed attempt.
		dev._retries = c.retries;
		emu::i2c_inject_fault(1, emu::I2cFault::NACK, c.failing);
		const uint8_t reg = 0x00;
		uint8_t value = 0;
		EXPECT_EQ(dev.transfer(&reg, 1, &value, 1), c.result);
		EXPECT_EQ(emu::i2c_resets(1), c.resets);
		// Turned off so that the next case and the device below start without an injected fault.
		emu::i2c_inject_fault(1, emu::I2cFault::NONE, 0);
	}

	// Nobody at the address: every attempt fails.
	TestI2C nobody(1, 0x20, 400000);
	// Starts although no chip is attached at 0x20, because this probe() does not use the bus; the
	// absence shows only in the transfer.
	ASSERT_EQ(nobody.init(), 0);
	const uint8_t reg = 0x00;
	EXPECT_EQ(nobody.transfer(&reg, 1, nullptr, 0), -1);
}

} // namespace
