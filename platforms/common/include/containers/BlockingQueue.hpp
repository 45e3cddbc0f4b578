#pragma once

// A bounded FIFO of N values between tasks. push() waits for a free slot,
// pop() for a filled one; two counting semaphores count them. A mutex guards
// the slot indices so that several producers or consumers may share a queue.

#include <errno.h>
#include <pthread.h>
#include <semaphore.h>
#include <stddef.h>

#include "LockGuard.hpp"

template<typename T, size_t N>
class BlockingQueue
{
public:
	static_assert(N > 0, "a BlockingQueue needs at least one slot");

	BlockingQueue()
	{
		sem_init(&_sem_head, 0, N);
		sem_init(&_sem_tail, 0, 0);
		pthread_mutex_init(&_mutex, nullptr);
	}

	~BlockingQueue()
	{
		sem_destroy(&_sem_head);
		sem_destroy(&_sem_tail);
		pthread_mutex_destroy(&_mutex);
	}

	BlockingQueue(const BlockingQueue &) = delete;
	BlockingQueue &operator=(const BlockingQueue &) = delete;

	void push(T item)
	{
		wait(&_sem_head);
		{
			LockGuard lg{_mutex};
			_data[_tail] = item;
			_tail = (_tail + 1) % N;
		}
		sem_post(&_sem_tail);
	}

	T pop()
	{
		wait(&_sem_tail);
		T item;
		{
			LockGuard lg{_mutex};
			item = _data[_head];
			_head = (_head + 1) % N;
		}
		sem_post(&_sem_head);
		return item;
	}

private:
	static void wait(sem_t *sem)
	{
		while (sem_wait(sem) != 0 && errno == EINTR) {}
	}

	sem_t _sem_head;   // free slots
	sem_t _sem_tail;   // filled slots
	pthread_mutex_t _mutex;
	T _data[N] {};
	size_t _head{0};
	size_t _tail{0};
};
