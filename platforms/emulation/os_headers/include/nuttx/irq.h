#pragma once

// Interrupts of the OS: the critical section, handlers by number, and the
// saved exception context of the processor: 53 words in the order the
// fault handler of the OS stores them, and the OS's pointer to the context of
// the fault being handled.
//
// Here one global recursive lock of the emulation stands for the interrupt
// mask. Every masked section of every thread takes it, so its common cases are
// inline: a nested mask only counts, an uncontended take is one
// compare-and-swap and a give-back one swap. A contended take, waking a
// sleeping waiter, and every call once the out-of-line flag is set (from the
// moment a crash is being recorded) go to the emulation.

#include <stdbool.h>
#include <stdint.h>

// Slots of a saved context.
#define XCPT_REG_SP         0   // stack pointer at the fault
#define XCPT_REG_BASEPRI    1
#define XCPT_REG_R4         2   // r4..r11 in slots 2..9
#define XCPT_REG_EXC_RETURN 10
#define XCPT_REG_S16        11  // s16..s31 in slots 11..26
#define XCPT_REG_R0         27  // r0..r3 in slots 27..30
#define XCPT_REG_R12        31
#define XCPT_REG_LR         32
#define XCPT_REG_PC         33
#define XCPT_REG_XPSR       34
#define XCPT_REG_S0         35  // s0..s15 in slots 35..50
#define XCPT_REG_FPSCR      51
#define XCPTCONTEXT_REGS    53

typedef uint32_t irqstate_t;
typedef int (*xcpt_t)(int irq, void *context, void *arg);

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

// The context saved by the fault being handled; null outside a fault.
extern volatile uint32_t *g_current_regs;
#define CURRENT_REGS g_current_regs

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

// Handlers attached by number, run one at a time.
int irq_attach(int irq, xcpt_t isr, void *arg);
void up_enable_irq(int irq);
void up_disable_irq(int irq);
bool up_interrupt_context(void);
}
