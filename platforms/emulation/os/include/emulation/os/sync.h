#pragma once

// The emulation's own use of its semaphores, mutex waits and sleeps.

#include <emulation/os/kernel.h>

#include <pthread.h>
#include <semaphore.h>

namespace emu
{
namespace sync
{
void sem_init(sem_t *sem, unsigned value);
// 0, ETIMEDOUT or ECANCELED (the caller's task was deleted).
int sem_wait(sem_t *sem, kernel::Deadline d);
int sem_post(sem_t *sem);
int sem_post_locked(sem_t *sem);
int mutex_lock(pthread_mutex_t *m, kernel::Deadline d);
int sleep_ns(uint64_t ns);
int sleep_until(kernel::Deadline d);
} // namespace sync
} // namespace emu
