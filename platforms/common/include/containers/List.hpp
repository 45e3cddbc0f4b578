#pragma once

// A singly linked list in insertion order, whose link lives inside the
// element: no allocation. T is a pointer to a class deriving from ListNode<T>.
// An element can be in at most one List at a time. Not thread-safe.

#include <stddef.h>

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
public:
	bool empty() const { return _head == nullptr; }

	T head() const { return _head; }

	size_t size() const
	{
		size_t n = 0;

		for (T node = _head; node != nullptr; node = node->_list_node_sibling) {
			n++;
		}

		return n;
	}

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
		T prev = nullptr;

		for (T cur = _head; cur != nullptr; prev = cur, cur = cur->_list_node_sibling) {
			if (cur != node) {
				continue;
			}

			if (prev == nullptr) {
				_head = cur->_list_node_sibling;

			} else {
				prev->_list_node_sibling = cur->_list_node_sibling;
			}

			cur->_list_node_sibling = nullptr;
			return true;
		}

		return false;
	}

	struct Iterator {
		T node;
		explicit Iterator(T n) : node(n) {}
		Iterator &operator++()
		{
			node = node->_list_node_sibling;
			return *this;
		}
		bool operator!=(const Iterator &rhs) const { return node != rhs.node; }
		T operator*() const { return node; }
	};

	Iterator begin() const { return Iterator(_head); }
	Iterator end() const { return Iterator(nullptr); }

private:
	T _head{nullptr};
};
