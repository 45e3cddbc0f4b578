#pragma once

// A singly linked list kept in ascending order, whose link lives inside the
// element: no allocation. T is a pointer to a class deriving from
// IntrusiveSortedListNode<T> that defines operator<= on the pointed-to type.
// A new element goes before the first element it compares <= to, so equal
// elements are kept newest first. Not thread-safe.

#include <stddef.h>

#include "IntrusiveChain.hpp"

template<typename T>
class IntrusiveSortedList;

template<typename T>
class IntrusiveSortedListNode
{
private:
	friend class IntrusiveSortedList<T>;

	T _sorted_list_node_sibling{nullptr};
};

template<typename T>
class IntrusiveSortedList
{
private:
	struct Link {
		static T &of(T node) { return node->_sorted_list_node_sibling; }
	};

public:
	bool empty() const { return _head == nullptr; }

	T head() const { return _head; }

	size_t size() const { return intrusive_chain::count<T, Link>(_head); }

	// Inserts the element in order. It must not be in a list already.
	void add(T node)
	{
		if (_head == nullptr || *node <= *_head) {
			node->_sorted_list_node_sibling = _head;
			_head = node;
			return;
		}

		T cur = _head;

		while (cur->_sorted_list_node_sibling != nullptr && !(*node <= *cur->_sorted_list_node_sibling)) {
			cur = cur->_sorted_list_node_sibling;
		}

		node->_sorted_list_node_sibling = cur->_sorted_list_node_sibling;
		cur->_sorted_list_node_sibling = node;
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

protected:
	T _head{nullptr};
};
