// I2C bus model: transfers, general call, records and fault knobs, on the fake clock.

#include <emulation/chip/i2c.h>
#include <emulation/sim/registry.h>
#include <tav_arch/stm32_i2c.h>

#include <tav_test/fake_os.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

namespace
{

// A register-pointer chip: a write sets the pointer and stores the rest,
// a read gives registers from the pointer on.
class Chip : public emu::sim::I2cDevice
{
public:
	// Each register holds its own number XOR 0x5A, so a value read back tells which register it
	// came from. Register 0x40, for example, holds 0x1A.
	Chip()
	{
		for (unsigned i = 0; i < 256; i++) {
			regs[i] = static_cast<uint8_t>(i ^ 0x5A);
		}
	}

	int write(const uint8_t *d, size_t n, hrt_abstime now) override
	{
		// Noted before the refusal, so a rejected write still shows. "W1@100" is a write of one
		// byte at time 100.
		calls.push_back("W" + std::to_string(n) + "@" + std::to_string(now));

		if (refuse) {
			return -1;
		}

		for (size_t i = 0; i < n; i++) {
			if (i == 0) {
				pointer = d[0];

			} else {
				// The pointer is 8 bits wide and wraps from 255 to 0, so it stays inside the 256
				// registers.
				regs[pointer++] = d[i];
			}
		}

		return 0;
	}

	int read(uint8_t *d, size_t n, hrt_abstime now) override
	{
		calls.push_back("R" + std::to_string(n) + "@" + std::to_string(now));

		if (fail_read) {
			return -1;
		}

		// Lowering `give` produces a short read. Its default of 1000 is above the lengths read in
		// these tests.
		const size_t given = n < give ? n : give;

		for (size_t i = 0; i < given; i++) {
			d[i] = regs[pointer++];
		}

		return static_cast<int>(given);
	}

	void generalCall(uint8_t cmd) override { general.push_back(cmd); }

	uint8_t regs[256];
	uint8_t pointer{0};
	bool refuse{false};
	bool fail_read{false};
	size_t give{1000};
	std::vector<std::string> calls;
	std::vector<uint8_t> general;
};

class I2cTest : public ::testing::Test
{
protected:
	void SetUp() override
	{
		fake_os::reset(0);
		emu::i2c_reset();
		// Empties the registry before attaching, so each bus holds only the chips named here and
		// bus 3 holds none.
		emu::sim::detach_all();
		ASSERT_TRUE(emu::sim::attach_i2c(1, 0x10, &mag));
		ASSERT_TRUE(emu::sim::attach_i2c(1, 0x76, &baro));
		ASSERT_TRUE(emu::sim::attach_i2c(2, 0x1E, &ext));
		// The reset above dropped all handles, and without one a transfer returns -ENODEV.
		bus1 = stm32_i2cbus_initialize(1);
		bus2 = stm32_i2cbus_initialize(2);
		ASSERT_NE(bus1, nullptr);
		ASSERT_NE(bus2, nullptr);
	}

	void TearDown() override
	{
		// The registry works with pointers to the chips, which are members of this fixture, so
		// they have to be detached before the fixture is destroyed.
		emu::sim::detach_all();
		EXPECT_EQ(fake_os::mask_depth(), 0u);
	}

	// Register read as a driver does it: pointer write, repeated start, read.
	int read_regs(i2c_master_s *bus, uint8_t addr, uint8_t reg, uint8_t *out, ssize_t n,
		      uint32_t frequency = 400000)
	{
		// Both messages go in one transfer, which is what makes the second a repeated start. The
		// first sets the chip's pointer that the second reads from.
		i2c_msg_s msgs[2] = {
			{frequency, addr, 0, &reg, 1},
			{frequency, addr, I2C_M_READ, out, n},
		};
		return I2C_TRANSFER(bus, msgs, 2);
	}

	std::vector<emu::I2cMessageRecord> log(int bus = 1)
	{
		// Sized for a full log and then cut to the number copied, so no record is lost.
		std::vector<emu::I2cMessageRecord> out(emu::I2C_LOG_DEPTH);
		out.resize(emu::i2c_log(bus, out.data(), out.size()));
		return out;
	}

	Chip mag, baro, ext;
	i2c_master_s *bus1{nullptr};
	i2c_master_s *bus2{nullptr};
};

TEST_F(I2cTest, WriteThenReadIsARepeatedStartToOneChip)
{
	// A time other than 0 shows that the chip is given the current time.
	fake_os::advance(100);
	uint8_t out[3] {};
	ASSERT_EQ(read_regs(bus1, 0x10, 0x40, out, 3), 0);
	EXPECT_EQ(out[0], 0x40 ^ 0x5A);
	EXPECT_EQ(out[2], 0x42 ^ 0x5A);
	EXPECT_EQ(mag.calls, (std::vector<std::string> {"W1@100", "R3@100"}));
	EXPECT_TRUE(baro.calls.empty());

	const auto l = log();
	ASSERT_EQ(l.size(), 2u);
	EXPECT_FALSE(l[0].read);
	EXPECT_FALSE(l[0].repeated_start);
	EXPECT_EQ(l[0].data[0], 0x40);
	EXPECT_TRUE(l[1].read);
	EXPECT_TRUE(l[1].repeated_start);
	EXPECT_EQ(l[1].length, 3u);
	EXPECT_EQ(l[1].data[1], 0x41 ^ 0x5A);
	EXPECT_EQ(l[1].frequency, 400000u);
	EXPECT_EQ(l[1].result, 0);
	EXPECT_EQ(emu::i2c_frequency(1), 400000u);

	// A second read at another clock shows that the last message decides the reported frequency
	// and that bus 2 is not affected.
	ASSERT_EQ(read_regs(bus1, 0x10, 0x40, out, 1, 100000), 0);
	EXPECT_EQ(emu::i2c_frequency(1), 100000u);
	EXPECT_EQ(emu::i2c_frequency(2), 0u);
}

TEST_F(I2cTest, AbsentAddressIsNotAcknowledgedAndEndsTheTransfer)
{
	uint8_t reg = 0x0F;
	uint8_t value = 0;
	i2c_msg_s msgs[2] = {
		{400000, 0x1C, 0, &reg, 1},
		{400000, 0x10, I2C_M_READ, &value, 1},
	};
	// Nothing on bus 2 answers 0x1C, so the transfer ends at its first message, and the second is
	// neither sent nor logged.
	EXPECT_EQ(I2C_TRANSFER(bus2, msgs, 2), -ENXIO);
	EXPECT_TRUE(mag.calls.empty());
	const auto l = log(2);
	ASSERT_EQ(l.size(), 1u);
	EXPECT_EQ(l[0].addr, 0x1C);
	EXPECT_EQ(l[0].result, -ENXIO);

	// A detached chip is an absent chip.
	ASSERT_TRUE(emu::sim::detach_i2c(2, 0x1E));
	uint8_t out = 0;
	EXPECT_EQ(read_regs(bus2, 0x1E, 0x0F, &out, 1), -ENXIO);
}

TEST_F(I2cTest, ChipErrorsEndTheTransferAndShortReadsShowTheReleasedBus)
{
	uint8_t out[4] {};
	// The chip supplies two of the four bytes. The transfer still succeeds and the bus fills in
	// the other two.
	mag.give = 2;
	ASSERT_EQ(read_regs(bus1, 0x10, 0x00, out, 4), 0);
	EXPECT_EQ(out[1], 0x01 ^ 0x5A);
	EXPECT_EQ(out[2], 0xFF);
	EXPECT_EQ(out[3], 0xFF);

	mag.fail_read = true;
	EXPECT_EQ(read_regs(bus1, 0x10, 0x00, out, 1), -EIO);

	// fail_read is still set, so the read would fail as well. The single call shows that the error
	// came from the pointer write.
	mag.refuse = true;
	mag.calls.clear();
	EXPECT_EQ(read_regs(bus1, 0x10, 0x00, out, 1), -EIO);
	EXPECT_EQ(mag.calls.size(), 1u);  // the read never went out
	EXPECT_EQ(log().back().result, -EIO);
}

TEST_F(I2cTest, GeneralCallReachesEveryChipOnTheBus)
{
	uint8_t cmd = 0x06;
	i2c_msg_s msg = {100000, 0x00, 0, &cmd, 1};
	// A bus reset is counted but is no message, so the log below holds the general call alone.
	ASSERT_EQ(I2C_RESET(bus1), 0);
	ASSERT_EQ(I2C_TRANSFER(bus1, &msg, 1), 0);
	EXPECT_EQ(mag.general, (std::vector<uint8_t> {0x06}));
	EXPECT_EQ(baro.general, (std::vector<uint8_t> {0x06}));
	EXPECT_TRUE(ext.general.empty());
	EXPECT_TRUE(mag.calls.empty());

	const auto l = log();
	ASSERT_EQ(l.size(), 1u);
	EXPECT_TRUE(l[0].general_call);
	EXPECT_EQ(l[0].reached, 2u);
	EXPECT_EQ(l[0].data[0], 0x06);
	EXPECT_EQ(emu::i2c_resets(1), 1u);

	// Nobody there to acknowledge it.
	i2c_master_s *bus3 = stm32_i2cbus_initialize(3);
	ASSERT_NE(bus3, nullptr);
	EXPECT_EQ(I2C_TRANSFER(bus3, &msg, 1), -ENXIO);
	EXPECT_EQ(stm32_i2cbus_uninitialize(bus3), 0);
}

TEST_F(I2cTest, InjectedFaultsHitTheNextTransfers)
{
	struct Case {
		const char *name;
		emu::I2cFault kind;
		int result;
		bool reaches_chip;
	};
	const Case cases[] = {
		{"not acknowledged", emu::I2cFault::NACK, -ENXIO, false},
		{"bus hangs", emu::I2cFault::TIMEOUT, -ETIMEDOUT, false},
		{"corrupted byte", emu::I2cFault::CORRUPT, 0, true},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		// Two transfers get the fault and the third round must be clean. Each round sends two
		// messages, so a fault counted per message would run out after the first round.
		emu::i2c_inject_fault(1, c.kind, 2, 0x80);

		for (int round = 0; round < 3; round++) {
			SCOPED_TRACE(round);
			mag.calls.clear();
			uint8_t out = 0;
			const int expected = round < 2 ? c.result : 0;
			EXPECT_EQ(read_regs(bus1, 0x10, 0x40, &out, 1), expected);
			// A transfer that gets through makes two calls, the pointer write and the read. The
			// first two fault kinds stop it before either.
			EXPECT_EQ(mag.calls.size(), (round < 2 && !c.reaches_chip) ? 0u : 2u);

			if (expected == 0) {
				const bool corrupted = round < 2 && c.kind == emu::I2cFault::CORRUPT;
				// Corruption hits the last message, here the read. The pointer therefore arrives
				// intact, and register 0x40 gives 0x1A, or 0x9A with the mask 0x80.
				EXPECT_EQ(out, corrupted ? (0x40 ^ 0x5A ^ 0x80) : (0x40 ^ 0x5A));
			}
		}
	}

	// Corrupted write data reaches the chip as it was on the wire.
	emu::i2c_inject_fault(1, emu::I2cFault::CORRUPT, 1, 0x01);
	uint8_t w[2] = {0x20, 0x33};
	i2c_msg_s msg = {400000, 0x10, 0, w, 2};
	// Only the first byte is altered, 0x20 to 0x21, so the data byte 0x33 arrives as sent but in
	// the neighbouring register.
	ASSERT_EQ(I2C_TRANSFER(bus1, &msg, 1), 0);
	EXPECT_EQ(mag.pointer, 0x22);  // pointer 0x21, then one register stored
	EXPECT_EQ(mag.regs[0x21], 0x33);
	EXPECT_EQ(w[0], 0x20);         // the caller's buffer is left alone
	EXPECT_EQ(log().back().data[0], 0x21);
}

TEST_F(I2cTest, MalformedMessageListsAreRefusedBeforeAnythingGoesOut)
{
	uint8_t b = 0;
	const i2c_msg_s good = {400000, 0x10, 0, &b, 1};
	const i2c_msg_s bad[] = {
		{400000, 0x80, 0, &b, 1},                  // not a 7-bit address
		{400000, 0x10, I2C_M_TEN, &b, 1},          // 10-bit addressing
		{400000, 0x10, 0x0100, &b, 1},             // unknown flag
		{400000, 0x10, 0, nullptr, 1},             // no buffer
		{400000, 0x10, 0, &b, -1},                 // negative length
		{400000, 0x00, I2C_M_READ, &b, 1},         // reading the general call
	};

	for (const i2c_msg_s &m : bad) {
		// The valid message goes first. If the list were checked while sending, it would have
		// reached the chip before the bad one was found, and the checks for no calls and an empty
		// log would fail.
		i2c_msg_s msgs[2] = {good, m};
		EXPECT_EQ(I2C_TRANSFER(bus1, msgs, 2), -EINVAL);
	}

	i2c_msg_s one = good;
	EXPECT_EQ(I2C_TRANSFER(bus1, &one, 0), -EINVAL);
	EXPECT_EQ(I2C_TRANSFER(bus1, nullptr, 1), -EINVAL);
	EXPECT_TRUE(mag.calls.empty());
	EXPECT_TRUE(log().empty());

	// An empty write is an address probe.
	i2c_msg_s probe = {400000, 0x10, 0, nullptr, 0};
	// The model is called with length 0, so the chip notes the write but leaves its pointer alone.
	EXPECT_EQ(I2C_TRANSFER(bus1, &probe, 1), 0);
	EXPECT_EQ(mag.calls.size(), 1u);
}

TEST_F(I2cTest, HandlesAreCountedAndAReleasedBusRefusesTransfers)
{
	EXPECT_EQ(stm32_i2cbus_initialize(0), nullptr);
	EXPECT_EQ(stm32_i2cbus_initialize(4), nullptr);
	// A second handle is the same device with a higher count, so the first release below leaves
	// the bus usable and the second closes it.
	EXPECT_EQ(stm32_i2cbus_initialize(1), bus1);
	EXPECT_EQ(emu::i2c_handles(1), 2);

	EXPECT_EQ(stm32_i2cbus_uninitialize(bus1), 0);
	uint8_t out = 0;
	EXPECT_EQ(read_regs(bus1, 0x10, 0, &out, 1), 0);
	EXPECT_EQ(stm32_i2cbus_uninitialize(bus1), 0);
	EXPECT_EQ(emu::i2c_handles(1), 0);
	// The device pointer can still be passed after the last release. The transfer is refused by
	// the handle count.
	EXPECT_EQ(read_regs(bus1, 0x10, 0, &out, 1), -ENODEV);
	EXPECT_EQ(stm32_i2cbus_uninitialize(bus1), -EINVAL);
	EXPECT_EQ(stm32_i2cbus_uninitialize(nullptr), -EINVAL);

	// Reset always succeeds.
	EXPECT_EQ(I2C_RESET(bus1), 0);
	EXPECT_EQ(emu::i2c_resets(1), 1u);
}

} // namespace
