// Reset and exception vectors of the Cortex-M4F, and the C run-time start:
// initialised data from flash, zeroed data, the floating-point unit, the
// constructors, then main().

#include <stdint.h>
#include <string.h>

extern uint32_t _estack, _sidata, _sdata, _edata, _sbss, _ebss;
extern void __libc_init_array(void);
extern int main(void);

void tav_reset_handler(void);

// A fault or an unexpected interrupt: stop where the debugger can see it.
static void tav_unhandled_exception(void)
{
	for (;;) {
		__asm__ volatile("bkpt #1");
	}
}

#define CPACR 0xE000ED88u

void tav_reset_handler(void)
{
	memcpy(&_sdata, &_sidata, (size_t)((uintptr_t)&_edata - (uintptr_t)&_sdata));
	memset(&_sbss, 0, (size_t)((uintptr_t)&_ebss - (uintptr_t)&_sbss));

	// Full access to the coprocessors 10 and 11 (the FPU).
	*(volatile uint32_t *)CPACR |= 0xFu << 20;
	__asm__ volatile("dsb\n\tisb" ::: "memory");

	__libc_init_array();
	main();

	tav_unhandled_exception();
}

// The initial stack pointer, the reset entry and the 14 system exceptions;
// the chip's interrupts follow and all stop as unexpected.
#define TAV_VECTORS (16 + 82)

__attribute__((section(".vectors"), used)) static void (*const g_vectors[TAV_VECTORS])(void) = {
	[0] = (void (*)(void))&_estack,
	[1] = tav_reset_handler,
	[2 ... TAV_VECTORS - 1] = tav_unhandled_exception,
};
