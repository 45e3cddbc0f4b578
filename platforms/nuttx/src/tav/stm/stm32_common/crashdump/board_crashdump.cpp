// The crash hook: registers, fault status and both stack windows into the
// crash record in battery-backed SRAM, then a reset.

#include <systemlib/hardfault_log.h>
#include <tav_arch/stm32_bbsram.h>

#include <nuttx/arch.h>
#include <nuttx/board.h>
#include <nuttx/irq.h>
#include <nuttx/sched.h>
#include <tav_arch/chip.h>

#include <errno.h>
#include <string.h>

namespace
{
// System control block: the fault status and address registers.
constexpr uint32_t NVIC_CFAULTS = 0xE000ED28u;
constexpr uint32_t NVIC_HFAULTS = 0xE000ED2Cu;
constexpr uint32_t NVIC_DFAULTS = 0xE000ED30u;
constexpr uint32_t NVIC_MEMMANAGE_ADDR = 0xE000ED34u;
constexpr uint32_t NVIC_BFAULT_ADDR = 0xE000ED38u;
constexpr uint32_t NVIC_AFAULTS = 0xE000ED3Cu;

constexpr uint64_t kRamStart = 0x20000000u;
constexpr uint64_t kRamEnd = 0x30000000u;
constexpr uint32_t kIdleStackSize = 750;

// Kept out of every stack: the crash may have used up the one it runs on.
crash_record_s g_dump;

void copy_text(char *to, size_t size, const char *from)
{
	if (from == nullptr) {
		return;
	}

	// The end of a long text is the telling part (a file name's leaf).
	const size_t len = strlen(from);
	const size_t keep = len < size - 1 ? len : size - 1;
	memcpy(to, from + (len - keep), keep);
	to[keep] = '\0';
}

bool sp_valid(const crash_stack_s &s)
{
	return (int64_t)s.top - (int64_t)s.size < (int64_t)s.sp && s.sp <= s.top;
}

// Copies the window around the stack pointer, word by word and only from
// inside the stack's region: memory around a stack need not be readable.
// The sanitizer must not look at these reads, which cross other frames.
__attribute__((no_sanitize_address)) void copy_window(uint32_t *window, const crash_stack_s &s)
{
	const int64_t bottom = (int64_t)s.top - (int64_t)s.size;

	if (bottom < (int64_t)kRamStart || (uint64_t)s.top > kRamEnd) {
		return;
	}

	for (int k = 0; k < CRASH_STACK_WORDS; k++) {
		const int64_t a = (int64_t)s.sp + 4 * (int64_t)(CRASH_STACK_ABOVE - k);

		if (a >= bottom && a + 4 <= (int64_t)s.top) {
			window[k] = *reinterpret_cast<const volatile uint32_t *>((uintptr_t)a);
		}
	}
}
// A task's stack region can be larger than the stack the task asked for
// (host threads need more): the record shows the task's own stack, so the
// stack pointer's depth below the top is scaled by the ratio of the two
// sizes, as the stack use of the task list is. The window still holds the
// words around the real stack pointer.
uint32_t task_scale_sp(const crash_stack_s &real, uint32_t own_size)
{
	if (real.size == 0 || own_size >= real.size || real.sp > real.top) {
		return real.sp;
	}

	// Whole words, as a stack pointer is.
	const uint64_t depth = (uint64_t)(real.top - real.sp) * own_size / real.size;
	return real.top - ((uint32_t)depth & ~3u);
}
} // namespace

extern "C" void board_crashdump(uintptr_t currentsp, struct tcb_s *tcb, const char *filename, int lineno)
{
	(void)enter_critical_section();

	crash_record_s &dump = g_dump;
	crash_info_s &info = dump.info;
	memset(&dump, 0, sizeof(dump));

	info.lineno = lineno;
	copy_text(info.filename, sizeof(info.filename), filename);
	volatile uint32_t *context = CURRENT_REGS;
	info.current_regs = (uint32_t)(uintptr_t)context;

	if (tcb != nullptr) {
		copy_text(info.name, sizeof(info.name), tcb->name);
		info.pid = tcb->pid;
	}

	info.fault_regs.cfsr = getreg32(NVIC_CFAULTS);
	info.fault_regs.hfsr = getreg32(NVIC_HFAULTS);
	info.fault_regs.dfsr = getreg32(NVIC_DFAULTS);
	info.fault_regs.mmfsr = getreg32(NVIC_MEMMANAGE_ADDR);
	info.fault_regs.bfsr = getreg32(NVIC_BFAULT_ADDR);
	info.fault_regs.afsr = getreg32(NVIC_AFAULTS);
	info.flags = eFaultRegPresent;

	if (context != nullptr) {
		// Raised from an exception: the handler runs on the interrupt stack.
		info.interrupt_stack.sp = (uint32_t)currentsp;
		info.flags = eRegsPresent | eUserStackPresent | eIntStackPresent | eFaultRegPresent;

		for (int i = 0; i < CRASH_REGS_COUNT; i++) {
			info.regs[i] = context[i];
		}

		info.user_stack.sp = info.regs[XCPT_REG_SP];

	} else {
		info.flags = eUserStackPresent | eFaultRegPresent;
		info.user_stack.sp = (uint32_t)currentsp;
	}

	if (tcb != nullptr && tcb->pid == 0) {
		info.user_stack.top = (uint32_t)(g_idle_topstack - 4);
		info.user_stack.size = kIdleStackSize;

	} else if (tcb != nullptr) {
		info.user_stack.top = (uint32_t)((uintptr_t)tcb->stack_base_ptr + tcb->real_stack_size);
		info.user_stack.size = (uint32_t)tcb->real_stack_size;
	}

	// The window is read from the region the task really runs on; the record
	// shows the task's own stack at the top of it.
	const crash_stack_s real_user_stack = info.user_stack;

	if (tcb != nullptr && tcb->pid != 0 && tcb->adj_stack_size > 0) {
		info.user_stack.size = (uint32_t)tcb->adj_stack_size;
		info.user_stack.sp = task_scale_sp(real_user_stack, info.user_stack.size);
	}

	info.interrupt_stack.top = (uint32_t)up_intstack_top();
	info.interrupt_stack.size = (uint32_t)up_intstack_size();

	if (info.flags & eIntStackPresent) {
		copy_window(dump.istack, info.interrupt_stack);

		if (!sp_valid(info.interrupt_stack)) {
			info.flags |= eInvalidIntStackPrt;
		}
	}

	if (info.flags & eUserStackPresent) {
		copy_window(dump.ustack, real_user_stack);

		if (!sp_valid(info.user_stack)) {
			info.flags |= eInvalidUserStackPtr;
		}
	}

	const int ret = stm32_bbsram_savepanic(HARDFAULT_FILENO, reinterpret_cast<const uint8_t *>(&dump), sizeof(dump));

	if (ret == -ENXIO) {
		up_puts("Memory wiped - dump not saved!");

	} else if (ret == -ENOSPC) {
		up_puts("!");
	}

	board_reset(0);
}
