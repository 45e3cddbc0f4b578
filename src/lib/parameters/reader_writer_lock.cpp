/*
 * Implements reader locking by counting holders under a guard lock, touching the writers'
 * semaphore only for the first and last reader.
 */
#include "reader_writer_lock.h"

#include <errno.h>

namespace parameters
{

void semaphore_take(sem_t *sem)
{
	while (sem_wait(sem) != 0 && errno == EINTR) {
	}
}

void semaphore_give(sem_t *sem)
{
	sem_post(sem);
}

void ReaderWriterLock::init()
{
	_sem.init();
	_holders_lock.init();
	_holders = 0;
}

void ReaderWriterLock::lockReader()
{
	_holders_lock.take();

	if (_holders++ == 0) {
		// Waiting here keeps _holders_lock, so later readers queue behind it.
		_sem.take();
	}

	_holders_lock.give();
}

void ReaderWriterLock::unlockReader()
{
	_holders_lock.take();

	if (--_holders == 0) {
		_sem.give();
	}

	_holders_lock.give();
}

} // namespace parameters
