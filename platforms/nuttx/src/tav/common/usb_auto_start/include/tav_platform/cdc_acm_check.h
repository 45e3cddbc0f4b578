#pragma once

// USB auto-start: once the board is plugged into a computer, the first
// bytes the computer sends on the USB serial device decide what runs there
// (a MAVLink instance or a shell); unplugging stops it again. A periodic
// check on the OS's low-priority work queue.

#ifdef __cplusplus
extern "C" {
#endif

// Queues the first check, without delay.
void cdcacm_init(void);

// One check; it queues the next itself.
void mavlink_usb_check(void *arg);

#ifdef __cplusplus
}
#endif
