#pragma once

// A sorted intrusive list guarded by a mutex: add, remove and size lock it.
// An owner that iterates takes the same mutex around the walk:
//	LockGuard lg{list.mutex()}; for (auto item : list) { ... }

#include <pthread.h>
#include <stddef.h>

#include "IntrusiveSortedList.hpp"
#include "LockGuard.hpp"

template<typename T>
class BlockingList : public IntrusiveSortedList<T>
{
public:
	BlockingList() { pthread_mutex_init(&_mutex, nullptr); }
	~BlockingList() { pthread_mutex_destroy(&_mutex); }

	BlockingList(const BlockingList &) = delete;
	BlockingList &operator=(const BlockingList &) = delete;

	void add(T node)
	{
		LockGuard lg{_mutex};
		IntrusiveSortedList<T>::add(node);
	}

	bool remove(T node)
	{
		LockGuard lg{_mutex};
		return IntrusiveSortedList<T>::remove(node);
	}

	size_t size()
	{
		LockGuard lg{_mutex};
		return IntrusiveSortedList<T>::size();
	}

	pthread_mutex_t &mutex() { return _mutex; }

private:
	pthread_mutex_t _mutex;
};
