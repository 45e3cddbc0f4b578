// Unique id and debug-unit registers. See emulation/chip/uid.h.

#include <emulation/chip/uid.h>

#include <emulation/irq.h>
#include <emulation/registers.h>

#include <cstdio>
#include <cstdlib>

namespace emu
{
namespace
{

constexpr uint32_t UID_SIZE = 12;
constexpr uint32_t DBGMCU_SIZE = 0x10;

// Little-endian bytes of `words` from `offset` on; 0 past the end.
uint32_t bytes_at(const uint32_t *words, uint32_t nwords, uint32_t offset)
{
	uint32_t value = 0;

	for (uint32_t i = 0; i < 4; i++) {
		const uint32_t at = offset + i;

		if (at < nwords * 4) {
			// Moves one byte from its place in the source word to its place in the result. With
			// offset 2 and i = 1, at is 3: bits 24-31 of words[0] become bits 8-15.
			value |= ((words[at / 4] >> (8 * (at % 4))) & 0xFFu) << (8 * i);
		}
	}

	return value;
}

class UniqueId : public Peripheral
{
public:
	uint32_t read(uint32_t offset) override
	{
		// Interrupts are masked so that the read cannot fall between the word stores of
		// uid_configure.
		const irqstate_t flags = up_irq_save();
		const uint32_t v = bytes_at(words, 3, offset);
		up_irq_restore(flags);
		return v;
	}

	void write(uint32_t offset, uint32_t value) override
	{
		std::fprintf(stderr, "emulation: write of 0x%08x to the read-only unique id at 0x%08x\n",
			     value, UID_BASE + offset);
		std::abort();
	}

	uint32_t words[3] {};
};

class DebugUnit : public Peripheral
{
public:
	uint32_t read(uint32_t offset) override
	{
		const irqstate_t flags = up_irq_save();
		const uint32_t v = bytes_at(regs, 4, offset);
		up_irq_restore(flags);
		return v;
	}

	// Word writes to CR and the freeze registers; IDCODE ignores writes.
	void write(uint32_t offset, uint32_t value) override
	{
		// The index below drops the remainder, so a write at offset 6 would land in regs[1]; it
		// ends the process instead.
		if (offset % 4 != 0) {
			std::fprintf(stderr, "emulation: unaligned write of 0x%08x to the debug unit at 0x%08x\n",
				     value, DBGMCU_BASE + offset);
			std::abort();
		}

		const irqstate_t flags = up_irq_save();

		// Word 0 is IDCODE, which only uid_configure changes.
		if (offset != 0) {
			regs[offset / 4] = value;
		}

		up_irq_restore(flags);
	}

	uint32_t regs[4] {IDCODE_DEFAULT, 0, 0, 0};
};

UniqueId g_uid;
DebugUnit g_dbgmcu;

} // namespace

// Sets the id and IDCODE under one mask, so a reader never gets a mix of old and new. The control
// and freeze registers keep their contents.
void uid_configure(const uint32_t uid[3], uint32_t idcode)
{
	const irqstate_t flags = up_irq_save();

	for (int i = 0; i < 3; i++) {
		g_uid.words[i] = uid[i];
	}

	g_dbgmcu.regs[0] = idcode;
	up_irq_restore(flags);
}

void uid_attach()
{
	// The dispatch gets pointers to the global objects, so uid_configure may run before or after
	// attaching.
	register_peripheral(UID_BASE, UID_SIZE, &g_uid);
	register_peripheral(DBGMCU_BASE, DBGMCU_SIZE, &g_dbgmcu);
}

} // namespace emu
