// Register-file helper of the chip models.

#include <emulation/sim/register_map.h>

#include <gtest/gtest.h>

#include <vector>

namespace
{

using emu::sim::RegisterMap;

// Exercises the register file through a small chip with a read-only register, one whose low nibble
// is writable and a command register. The chip records each written() call, so a test can tell a
// write that reached the model from one that was dropped. It also resets itself on command 0xB6,
// from inside that callback.
constexpr uint8_t WHO_AM_I = 0x75;
constexpr uint8_t CONFIG = 0x14;
constexpr uint8_t COMMAND = 0x7E;

const RegisterMap::Register TABLE[] = {
	{WHO_AM_I, 0x47, 0x00},
	{CONFIG, 0x03, 0x0F},
	{COMMAND, 0x00, 0xFF},
};

class Chip : public RegisterMap
{
public:
	Chip() : RegisterMap(TABLE, sizeof(TABLE) / sizeof(TABLE[0])) {}
	std::vector<std::pair<uint8_t, uint8_t>> writes;
	bool was_reset{false};

protected:
	void written(uint8_t address, uint8_t value) override
	{
		writes.emplace_back(address, value);

		if (address == COMMAND && value == 0xB6) {
			// The command byte is already stored at this point, so the reset returns COMMAND to
			// 0x00 too.
			reset();
			was_reset = true;
		}
	}
};

TEST(RegisterMapTest, BusWritesChangeOnlyWritableBitsOfKnownRegisters)
{
	Chip chip;
	EXPECT_EQ(chip.read(WHO_AM_I), 0x47);
	EXPECT_EQ(chip.read(CONFIG), 0x03);

	EXPECT_TRUE(chip.write(CONFIG, 0xF5));
	EXPECT_EQ(chip.read(CONFIG), 0x05);
	EXPECT_TRUE(chip.write(WHO_AM_I, 0x00));
	EXPECT_EQ(chip.read(WHO_AM_I), 0x47);

	EXPECT_FALSE(chip.write(0x20, 0x12));
	EXPECT_EQ(chip.read(0x20), 0x00);
	EXPECT_FALSE(chip.exists(0x20));

	// The unknown address leaves no entry, while the read-only register does, and both entries
	// hold the byte as sent, not as stored.
	const std::vector<std::pair<uint8_t, uint8_t>> expected = {{CONFIG, 0xF5}, {WHO_AM_I, 0x00}};
	EXPECT_EQ(chip.writes, expected);
}

TEST(RegisterMapTest, ModelSideSetsAnyBitsAndResetRestores)
{
	Chip chip;
	chip.set(WHO_AM_I, 0x44);
	EXPECT_EQ(chip.read(WHO_AM_I), 0x44);
	chip.write(CONFIG, 0x0A);
	EXPECT_TRUE(chip.write(COMMAND, 0xB6));
	EXPECT_TRUE(chip.was_reset);
	EXPECT_EQ(chip.read(WHO_AM_I), 0x47);
	EXPECT_EQ(chip.read(CONFIG), 0x03);
}

TEST(RegisterMapTest, FaultsShowOnTheBusOnlyAndSurviveReset)
{
	Chip chip;
	chip.write(CONFIG, 0x06);
	chip.setFlip(CONFIG, 0x01);
	chip.setStuck(WHO_AM_I, 0x00);
	EXPECT_EQ(chip.read(CONFIG), 0x07);
	EXPECT_EQ(chip.get(CONFIG), 0x06);
	EXPECT_EQ(chip.read(WHO_AM_I), 0x00);

	// A stuck register takes writes without change and without the model hearing them.
	chip.setStuck(CONFIG, 0x0C);
	chip.writes.clear();
	EXPECT_TRUE(chip.write(CONFIG, 0x01));
	EXPECT_TRUE(chip.writes.empty());
	EXPECT_EQ(chip.get(CONFIG), 0x06);
	// The flip set earlier still applies to the stuck value: 0x0C XOR 0x01.
	EXPECT_EQ(chip.read(CONFIG), 0x0D);

	chip.reset();
	EXPECT_EQ(chip.read(WHO_AM_I), 0x00);

	chip.clearFaults();
	EXPECT_EQ(chip.read(WHO_AM_I), 0x47);
	// The reset restored the contents underneath the faults, so this gives 0x03 and not the
	// earlier 0x06.
	EXPECT_EQ(chip.read(CONFIG), 0x03);
}

} // namespace
