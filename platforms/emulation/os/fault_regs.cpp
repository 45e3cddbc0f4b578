// Fault status registers of the system control block. See fault_regs.h.
#include <emulation/os/fault_regs.h>

#include <atomic>
#include <emulation/registers.h>

namespace emu
{
namespace fault_regs
{
namespace
{
// Register offsets from kBase.
enum : uint32_t { kCfsr = 0x00, kHfsr = 0x04, kDfsr = 0x08, kMmfar = 0x0C, kBfar = 0x10, kAfsr = 0x14, kSize = 0x18 };

// CFSR bits: memory-manage (bits 0-7), bus (8-15), usage faults (16-31).
constexpr uint32_t kDaccViol = 1u << 1;
constexpr uint32_t kMmarValid = 1u << 7;
constexpr uint32_t kPreciseErr = 1u << 9;
constexpr uint32_t kBfarValid = 1u << 15;
constexpr uint32_t kUndefInstr = 1u << 16;
constexpr uint32_t kDivByZero = 1u << 25;
// HFSR: a configurable fault escalated to a hard fault.
constexpr uint32_t kForced = 1u << 30;

// Lock-free: the crash path sets them from a signal handler.
std::atomic<uint32_t> g_regs[kSize / 4];

class FaultRegisters : public Peripheral
{
public:
	uint32_t read(uint32_t offset) override
	{
		return g_regs[offset / 4].load();
	}

	// The status registers clear the bits written as 1; the address
	// registers take the value.
	void write(uint32_t offset, uint32_t value) override
	{
		std::atomic<uint32_t> &r = g_regs[offset / 4];

		if (offset == kMmfar || offset == kBfar) {
			r = value;

		} else {
			r &= ~value;
		}
	}
};
} // namespace

void attach()
{
	static FaultRegisters model;
	register_peripheral(kBase, kSize, &model);
}

void reset()
{
	for (std::atomic<uint32_t> &r : g_regs) {
		r = 0;
	}
}

void record(int sig, const siginfo_t *info)
{
	const uint32_t addr = info != nullptr ? (uint32_t)(uintptr_t)info->si_addr : 0;
	uint32_t cfsr = 0;

	switch (sig) {
	case SIGSEGV:
		cfsr = kDaccViol | kMmarValid;
		g_regs[kMmfar / 4] = addr;
		break;

	case SIGBUS:
		cfsr = kPreciseErr | kBfarValid;
		g_regs[kBfar / 4] = addr;
		break;

	case SIGILL:
		cfsr = kUndefInstr;
		break;

	case SIGFPE:
		// Only an integer division by zero has a usage-fault bit of its own.
		cfsr = info != nullptr && info->si_code == FPE_INTDIV ? kDivByZero : 0;
		break;

	default:
		// An abort is the program's own request, not a processor fault.
		return;
	}

	g_regs[kCfsr / 4] |= cfsr;
	g_regs[kHfsr / 4] |= kForced;
}
} // namespace fault_regs
} // namespace emu
