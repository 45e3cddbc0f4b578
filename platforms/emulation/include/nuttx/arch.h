#pragma once

// Processor-level calls of the operating system.

#include <emulation/irq.h>
#include <stdint.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

// Busy waits: on the simulated clock they move time by their argument, as if
// the processor were held for that long.
void up_udelay(useconds_t us);
void up_ndelay(unsigned long ns);

// Ends the boot: instance files are flushed and the board process exits with
// 0x52, or 0x42 when RTC backup register 0 holds the boot-loader marker.
void up_systemreset(void);

// Low-level console output: direct writes to the console, safe in signal handlers.
void up_putc(int ch);
void up_lowputc(char ch);
void up_puts(const char *str);

#ifdef __cplusplus
}
#endif
