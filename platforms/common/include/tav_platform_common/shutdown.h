#pragma once

// Orderly reboot. Any module may ask for one (optionally into the boot
// loader, optionally after a delay); it is carried out once the delay has
// passed, the registered hook reports that it is done and no module holds
// the shutdown lock, or at the latest 5 s after the requested time. Modules
// that write persistent storage bracket the write with the lock.

#include <stdint.h>

// Asks for a reboot delay_us from now; a later request replaces the time and
// adds its boot-loader wish. Returns 0.
int tav_reboot_request(bool to_bootloader = false, uint32_t delay_us = 0);

// Holds off a reboot while persistent storage is written. 0 or the mutex error.
int tav_shutdown_lock();
int tav_shutdown_unlock();

// The one shutdown hook: called, with the shutdown state locked, until it
// returns true (ready). It must not take the shutdown lock.
// 0, or -ENOMEM when a hook is registered already.
int tav_register_shutdown_hook(bool (*hook)());
// 0, or -EINVAL when `hook` is not the registered one.
int tav_unregister_shutdown_hook(bool (*hook)());

enum class LockoutComponent {
	Commander = 0,
	SystemShutdownLock = 1,
};

// Lets a board signal that an external reset must wait; nothing on this board.
void tav_indicate_external_reset_lockout(LockoutComponent component, bool enabled);
