#pragma once

// A FIFO queue whose link lives inside the element: no allocation. T is a
// pointer to a class deriving from IntrusiveQueueNode<T>. An element can be in
// at most one intrusive queue at a time. Not thread-safe.

#include <stddef.h>

#include "IntrusiveChain.hpp"

template<typename T>
class IntrusiveQueue;

template<typename T>
class IntrusiveQueueNode
{
private:
	friend class IntrusiveQueue<T>;

	T _next_intrusive_queue_node{nullptr};
};

template<typename T>
class IntrusiveQueue
{
private:
	struct Link {
		static T &of(T node) { return node->_next_intrusive_queue_node; }
	};

public:
	bool empty() const { return _head == nullptr; }

	T front() const { return _head; }
	T back() const { return _tail; }

	size_t size() const { return intrusive_chain::count<T, Link>(_head); }

	// Appends the element; an element already queued (its link is set, or it
	// is the tail) is left where it is.
	void push(T node)
	{
		if (node == nullptr || next(node) != nullptr || node == _tail) {
			return;
		}

		if (_head == nullptr) {
			_head = node;

		} else {
			_tail->_next_intrusive_queue_node = node;
		}

		_tail = node;
	}

	// Removes and returns the head (nullptr when empty); its link is cleared
	// so that it can be queued again.
	T pop()
	{
		T node = _head;

		if (node != nullptr) {
			_head = next(node);

			if (_head == nullptr) {
				_tail = nullptr;
			}

			node->_next_intrusive_queue_node = nullptr;
		}

		return node;
	}

	// Unlinks the element wherever it is; false if it is not in the queue.
	bool remove(T node)
	{
		T prev{nullptr};

		if (!intrusive_chain::unlink<T, Link>(_head, node, prev)) {
			return false;
		}

		if (_tail == node) {
			_tail = prev;
		}

		return true;
	}

	using Iterator = intrusive_chain::Iterator<T, Link>;

	Iterator begin() const { return Iterator(_head); }
	Iterator end() const { return Iterator(nullptr); }

private:
	static T next(T node) { return node->_next_intrusive_queue_node; }

	T _head{nullptr};
	T _tail{nullptr};
};
