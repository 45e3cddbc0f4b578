#pragma once

// The store's locks, built on counting semaphores of count 1 so that the lock
// taken by the first reader can be given back by whichever reader is last.
//
// ReaderWriterLock: a writer takes the shared semaphore directly; readers
// share it as a group (the first reader takes it, the last one gives it
// back), so a writer waits for all readers and readers wait for a writer.
// Reader sections may nest in one thread; a writer section may not be
// entered while the same thread holds the lock in any form.

#include <semaphore.h>

namespace parameters
{

// Waits for the semaphore, repeating a wait that a signal interrupted.
void semaphore_take(sem_t *sem);
void semaphore_give(sem_t *sem);

class BinarySemaphore
{
public:
	BinarySemaphore() = default;
	BinarySemaphore(const BinarySemaphore &) = delete;
	BinarySemaphore &operator=(const BinarySemaphore &) = delete;

	// Creates the semaphore with count 1; call once before any use.
	void init() { sem_init(&_sem, 0, 1); }

	void take() { semaphore_take(&_sem); }
	void give() { semaphore_give(&_sem); }

private:
	sem_t _sem{};
};

class ReaderWriterLock
{
public:
	void init();

	void lockReader();
	void unlockReader();

	void lockWriter() { _sem.take(); }
	void unlockWriter() { _sem.give(); }

private:
	BinarySemaphore _sem;          // held by a writer or by the group of readers
	BinarySemaphore _holders_lock; // guards _holders
	unsigned _holders{0};          // readers inside
};

} // namespace parameters
