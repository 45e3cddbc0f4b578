#pragma once

// The console ring: the last 3 KB of console output, kept so that the flight
// log (and the shell's dmesg) can show what happened on the board. Every
// task's standard output passes through the device "/dev/console_buf".

#ifdef __cplusplus
extern "C" {
#endif

// Registers "/dev/console_buf". 0, or the negative error of the registration.
int tav_console_buffer_init(void);

// Number of bytes held (at most 3071).
int tav_console_buffer_size(void);

// Copies up to `length` bytes from *offset (-1: the oldest byte) up to the
// newest, and moves *offset past them; 0 when nothing is new. A reader that
// the writer has overtaken loses what was overwritten and reads on from its
// place; an offset that no read gave starts at the oldest byte.
int tav_console_buffer_read(char *buffer, int length, int *offset);

#ifdef __cplusplus
}
#endif
