#pragma once

// Start of the platform: the services every other part of the firmware
// relies on, started once by the board's initialisation before any module.

#ifdef __cplusplus
extern "C" {
#endif

// Console capture, time, parameters (with their persistence and their
// publication), CPU load, the I2C buses' reset, /proc and /bin, the work
// queues, the message bus, log publication and the USB auto-start. Returns
// 0, or the negative error of registering the console buffer, in which case
// standard output stays on the console and every other service still starts.
int tav_platform_init(void);

// Applies the board manifest: tav_mft_configure(board_get_manifest()).
int tav_platform_configure(void);

#ifdef __cplusplus
}
#endif
