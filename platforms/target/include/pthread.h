#pragma once

// POSIX threads of the OS's C library, with the OS's thread naming.

#include_next <pthread.h>

// The OS's smallest thread stack (the C library here does not define it).
#ifndef PTHREAD_STACK_MIN
#define PTHREAD_STACK_MIN 256
#endif

#ifdef __cplusplus
extern "C" {
#endif

int pthread_setname_np(pthread_t thread, const char *name);

#ifdef __cplusplus
}
#endif
