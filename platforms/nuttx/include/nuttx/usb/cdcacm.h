#pragma once

// The OS's commands that connect and disconnect the USB serial device
// ("/dev/ttyACM0"), as firmware calls them directly.

#ifdef __cplusplus
extern "C" {
#endif

// 0, or a negative errno (the device is already connected, or not).
int sercon_main(int argc, char *argv[]);
int serdis_main(int argc, char *argv[]);

#ifdef __cplusplus
}
#endif
