#pragma once

// Holds a pthread mutex for the lifetime of the guard.

#include <pthread.h>

class LockGuard
{
public:
	explicit LockGuard(pthread_mutex_t &mutex) : _mutex(mutex) { pthread_mutex_lock(&_mutex); }
	~LockGuard() { pthread_mutex_unlock(&_mutex); }

	LockGuard(const LockGuard &) = delete;
	LockGuard &operator=(const LockGuard &) = delete;

private:
	pthread_mutex_t &_mutex;
};
