#pragma once

// A singly linked list kept in ascending order, whose link lives inside the
// element: no allocation. T is a pointer to a class deriving from
// IntrusiveSortedListNode<T> that defines operator<= on the pointed-to type.
// A new element goes before the first element it compares <= to, so equal
// elements are kept newest first. Not thread-safe.

#include <stddef.h>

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
public:
	bool empty() const { return _head == nullptr; }

	T head() const { return _head; }

	size_t size() const
	{
		size_t n = 0;

		for (T node = _head; node != nullptr; node = node->_sorted_list_node_sibling) {
			n++;
		}

		return n;
	}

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
		T prev = nullptr;

		for (T cur = _head; cur != nullptr; prev = cur, cur = cur->_sorted_list_node_sibling) {
			if (cur != node) {
				continue;
			}

			if (prev == nullptr) {
				_head = cur->_sorted_list_node_sibling;

			} else {
				prev->_sorted_list_node_sibling = cur->_sorted_list_node_sibling;
			}

			cur->_sorted_list_node_sibling = nullptr;
			return true;
		}

		return false;
	}

	struct Iterator {
		T node;
		explicit Iterator(T n) : node(n) {}
		Iterator &operator++()
		{
			node = node->_sorted_list_node_sibling;
			return *this;
		}
		bool operator!=(const Iterator &rhs) const { return node != rhs.node; }
		T operator*() const { return node; }
	};

	Iterator begin() const { return Iterator(_head); }
	Iterator end() const { return Iterator(nullptr); }

protected:
	T _head{nullptr};
};
