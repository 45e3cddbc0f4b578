// Output and exit of a bare-metal program through the debugger's semihosting
// calls (BKPT 0xAB), which the emulator answers on the host.

#include <stdint.h>

#define SYS_WRITE0 0x04
#define SYS_EXIT 0x18
#define ADP_STOPPED_APPLICATION_EXIT 0x20026
#define ADP_STOPPED_RUN_TIME_ERROR 0x20023

static uintptr_t semihosting_call(uintptr_t op, const void *arg)
{
	register uintptr_t r0 __asm__("r0") = op;
	register const void *r1 __asm__("r1") = arg;
	__asm__ volatile("bkpt #0xab" : "+r"(r0) : "r"(r1) : "memory");
	return r0;
}

void semihosting_write(const char *text)
{
	(void)semihosting_call(SYS_WRITE0, text);
}

__attribute__((noreturn)) void semihosting_exit(int status)
{
	// On 32-bit processors the exit call takes the reason code alone: a
	// failure is reported as a run-time error.
	(void)semihosting_call(SYS_EXIT, (const void *)(uintptr_t)(status == 0 ? ADP_STOPPED_APPLICATION_EXIT : ADP_STOPPED_RUN_TIME_ERROR));

	for (;;) {
	}
}
