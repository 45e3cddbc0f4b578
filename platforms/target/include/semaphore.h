/*
 * Declares the semaphore type and its POSIX calls; sem_timedwait() takes a point in time, not a
 * duration.
 */
#pragma once

// Counting semaphores of the board's OS.

#include <time.h>

typedef struct sem_s {
	// Signed 16 bits: a count above 32767 does not fit.
	volatile int16_t semcount;
	uint8_t flags;
} sem_t;

#ifdef __cplusplus
extern "C" {
#endif

int sem_init(sem_t *sem, int pshared, unsigned int value);
int sem_destroy(sem_t *sem);
int sem_wait(sem_t *sem);
int sem_trywait(sem_t *sem);
int sem_timedwait(sem_t *sem, const struct timespec *abstime);
int sem_post(sem_t *sem);
int sem_getvalue(sem_t *sem, int *sval);

#ifdef __cplusplus
}
#endif
