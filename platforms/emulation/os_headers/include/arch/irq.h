#pragma once

// The interrupt mask of the emulated processor (included by <nuttx/irq.h>).
//
// One global recursive lock of the emulation stands for the interrupt mask.
// Every masked section of every thread takes it, so its common cases are
// inline: a nested mask only counts, an uncontended take is one
// compare-and-swap and a give-back one swap. A contended take, waking a
// sleeping waiter, and every call once the out-of-line flag is set (from the
// moment a crash is being recorded) go to the emulation.

#include <stdint.h>

namespace emu
{
namespace mask
{
// Values of the lock word.
constexpr uint32_t kFree = 0;
constexpr uint32_t kHeld = 1;
constexpr uint32_t kWaited = 2; // held, and a thread may sleep on it

// Defined by the emulation, or by a test's fake of it (which sets the flag
// for good, so every call reaches its own functions).
extern uint32_t g_word;
extern __thread irqstate_t t_depth; // masks the calling thread holds
extern uint8_t g_out_of_line;

irqstate_t save_out_of_line();
void restore_out_of_line(irqstate_t flags);
// Wakes one thread sleeping on the lock word, after a give-back found it marked.
void wake_waiter();
} // namespace mask
} // namespace emu

extern "C" {

// Masks interrupts; returns the state to give to up_irq_restore().
inline irqstate_t up_irq_save(void)
{
	using namespace emu::mask;

	if (__builtin_expect(__atomic_load_n(&g_out_of_line, __ATOMIC_RELAXED) == 0, 1)) {
		const irqstate_t depth = t_depth;

		if (depth != 0) {
			t_depth = depth + 1;
			return depth;
		}

		uint32_t seen = kFree;

		if (__atomic_compare_exchange_n(&g_word, &seen, kHeld, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED)) {
			t_depth = 1;
			return 0;
		}
	}

	return save_out_of_line();
}

// Unmasks down to `flags`; the mask is given back when no section is left.
inline void up_irq_restore(irqstate_t flags)
{
	using namespace emu::mask;

	if (__builtin_expect(__atomic_load_n(&g_out_of_line, __ATOMIC_RELAXED) != 0, 0)) {
		restore_out_of_line(flags);
		return;
	}

	if (t_depth <= flags) {
		return;
	}

	t_depth = flags;

	// The swap, not a plain store: a thread that marked the word meanwhile
	// and went to sleep must be seen here and woken.
	if (flags == 0 && __atomic_exchange_n(&g_word, kFree, __ATOMIC_RELEASE) == kWaited) {
		wake_waiter();
	}
}

inline irqstate_t enter_critical_section(void)
{
	return up_irq_save();
}

inline void leave_critical_section(irqstate_t flags)
{
	up_irq_restore(flags);
}
}
