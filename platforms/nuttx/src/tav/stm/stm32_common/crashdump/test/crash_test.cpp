// crash_test: makes the board crash on purpose, so that tests can follow the
// crash path from the fault to the record. Built into the test
// configuration only.

#include <systemlib/hardfault_log.h>
#include <tav_arch/stm32_bbsram.h>

#include <nuttx/arch.h>
#include <nuttx/assert.h>
#include <nuttx/board.h>
#include <nuttx/sched.h>

#include <stdio.h>
#include <string.h>

namespace
{
// A store into the first page, which is never mapped.
void null_page_store()
{
	volatile uint32_t *p = reinterpret_cast<volatile uint32_t *>(static_cast<uintptr_t>(0x10));
	*p = 1;
}

// An integer division by zero, past the sanitizer's own check.
__attribute__((no_sanitize("undefined"))) int divide(int a, int b)
{
	return a / b;
}

// The crash hook called straight from a task with a chosen stack pointer.
void dump_with_sp(const char *where)
{
	tcb_s *self = nxsched_self();
	const uintptr_t top = (uintptr_t)self->stack_base_ptr + self->real_stack_size;
	const uintptr_t sp = strcmp(where, "top") == 0 ? top : top - self->real_stack_size;
	board_crashdump(sp, self, __FILE__, __LINE__);
}
} // namespace

extern "C" int crash_test_main(int argc, char *argv[])
{
	const char *verb = argc >= 2 ? argv[1] : "";

	if (strcmp(verb, "files") == 0) {
		// What the board's initialisation sets up, for boards started without it.
		static const int sizes[] = HARDFAULT_BBSRAM_FILE_SIZES;
		return stm32_bbsraminitialize(HARDFAULT_BBSRAM_DEVPATH, sizes) < 0 ? 1 : 0;

	} else if (strcmp(verb, "null") == 0) {
		null_page_store();

	} else if (strcmp(verb, "divide") == 0) {
		// Both operands from memory: knowing the dividend is 1, an optimising
		// compiler finds the quotient without dividing.
		volatile int one = 1;
		volatile int zero = 0;
		return divide(one, zero);

	} else if (strcmp(verb, "assert") == 0) {
		PANIC();

	} else if (strcmp(verb, "idle") == 0) {
		board_crashdump(up_getsp(), nxsched_get_tcb(0), __FILE__, __LINE__);

	} else if (strcmp(verb, "sp-top") == 0 || strcmp(verb, "sp-bottom") == 0) {
		dump_with_sp(verb + 3);
	}

	printf("usage: crash_test files|null|divide|assert|idle|sp-top|sp-bottom\n");
	return 1;
}
