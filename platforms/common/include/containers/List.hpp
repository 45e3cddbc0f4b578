#pragma once

// A singly linked list in insertion order, whose link lives inside the
// element: no allocation. T is a pointer to a class deriving from ListNode<T>.
// An element can be in at most one List at a time. Not thread-safe.

#include <stddef.h>

#include "IntrusiveChain.hpp"

template<typename T>
class List;

template<typename T>
class ListNode
{
private:
	friend class List<T>;

	T _list_node_sibling{nullptr};
};

template<typename T>
class List
{
private:
	struct Link {
		static T &of(T node) { return node->_list_node_sibling; }
	};

public:
	bool empty() const { return _head == nullptr; }

	T head() const { return _head; }

	size_t size() const { return intrusive_chain::count<T, Link>(_head); }

	// Appends the element at the end. It must not be in a list already.
	void add(T node)
	{
		node->_list_node_sibling = nullptr;

		if (_head == nullptr) {
			_head = node;
			return;
		}

		T last = _head;

		while (last->_list_node_sibling != nullptr) {
			last = last->_list_node_sibling;
		}

		last->_list_node_sibling = node;
	}

	// Unlinks the element; false if it is not in the list.
	bool remove(T node)
	{
		T prev{nullptr};
		return intrusive_chain::unlink<T, Link>(_head, node, prev);
	}

	using Iterator = intrusive_chain::Iterator<T, Link>;

	Iterator begin() const { return Iterator(_head); }
	Iterator end() const { return Iterator(nullptr); }

private:
	T _head{nullptr};
};
