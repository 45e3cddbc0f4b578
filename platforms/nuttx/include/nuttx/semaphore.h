#pragma once

// Semaphore calls of the operating system beyond POSIX.

#include <semaphore.h>

#define SEM_PRIO_NONE 0
#define SEM_PRIO_INHERIT 1
#define SEM_PRIO_PROTECT 2

#ifdef __cplusplus
extern "C" {
#endif

// The emulation records the protocol only: it has no priority inheritance.
int sem_setprotocol(sem_t *sem, int protocol);
int sem_getprotocol(sem_t *sem, int *protocol);

#ifdef __cplusplus
}
#endif
