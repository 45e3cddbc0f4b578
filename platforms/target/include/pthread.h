#pragma once

// POSIX threads of the OS's C library, with the OS's thread naming.

#include_next <pthread.h>

#ifdef __cplusplus
extern "C" {
#endif

int pthread_setname_np(pthread_t thread, const char *name);

#ifdef __cplusplus
}
#endif
