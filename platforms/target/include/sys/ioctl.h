#pragma once

// Device control requests of the OS.

#define FIONBIO  0x5401
#define FIONREAD 0x5402

#ifdef __cplusplus
extern "C" {
#endif

int ioctl(int fd, int req, ...);

#ifdef __cplusplus
}
#endif
