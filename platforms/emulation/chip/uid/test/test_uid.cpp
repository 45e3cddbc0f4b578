// Identity registers through the register dispatch.

#include <emulation/chip/uid.h>
#include <tav_arch/chip.h>
#include <tav_arch/stm32_memorymap.h>

#include <tav_test/fake_os.h>

#include <gtest/gtest.h>

namespace
{

class UidTest : public ::testing::Test
{
protected:
	// Attaching does not reset the values: they live for the whole process, and a test that
	// changes the identity has to put it back.
	void SetUp() override
	{
		fake_os::reset(0);
		emu::uid_attach();
	}
};

TEST_F(UidTest, UnconfiguredChipAnswersWithTheDefaultIdcode)
{
	EXPECT_EQ(getreg32(STM32_DBGMCU_IDCODE), 0x10070413u);
	EXPECT_EQ(getreg32(STM32_DBGMCU_IDCODE) & DBGMCU_IDCODE_DEVID_MASK, 0x413u);
	EXPECT_EQ(getreg32(STM32_DBGMCU_IDCODE) >> DBGMCU_IDCODE_REVID_SHIFT, 0x1007u);
}

TEST_F(UidTest, InstanceValuesAreReadWordByWord)
{
	const uint32_t uid[3] = {0x00400021, 0x3233510B, 0x37383935};
	emu::uid_configure(uid, 0x20010419);
	EXPECT_EQ(getreg32(STM32_SYSMEM_UID), 0x00400021u);
	EXPECT_EQ(getreg32(STM32_SYSMEM_UID + 4), 0x3233510Bu);
	EXPECT_EQ(getreg32(STM32_SYSMEM_UID + 8), 0x37383935u);
	EXPECT_EQ(getreg32(STM32_DBGMCU_IDCODE), 0x20010419u);

	// An unaligned read gets the bytes at the address.
	EXPECT_EQ(getreg32(STM32_SYSMEM_UID + 2), 0x510B0040u);
	// Only bytes 9 to 11 belong to the id; the fourth lies past its end and reads as 0.
	EXPECT_EQ(getreg32(STM32_SYSMEM_UID + 9), 0x00373839u);

	// Restores the unconfigured identity that the other tests expect.
	const uint32_t zero[3] = {};
	emu::uid_configure(zero, emu::IDCODE_DEFAULT);
}

TEST_F(UidTest, DebugControlRegistersHoldWritesAndIdcodeIgnoresThem)
{
	putreg32(0x7, STM32_DEBUGMCU_BASE + 0x04);
	modifyreg32(STM32_DEBUGMCU_BASE + 0x08, 0, 0x1000);
	putreg32(0x12345678, STM32_DBGMCU_IDCODE);
	EXPECT_EQ(getreg32(STM32_DEBUGMCU_BASE + 0x04), 0x7u);
	EXPECT_EQ(getreg32(STM32_DEBUGMCU_BASE + 0x08), 0x1000u);
	EXPECT_EQ(getreg32(STM32_DBGMCU_IDCODE), emu::IDCODE_DEFAULT);
}

TEST_F(UidTest, WritingTheUniqueIdIsFatal)
{
	// The death test runs the write in a child process, so the abort does not end the test run.
	EXPECT_DEATH(putreg32(0, STM32_SYSMEM_UID), "read-only unique id at 0x1fff7a10");
}

} // namespace
