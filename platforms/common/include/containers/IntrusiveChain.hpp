#pragma once

// The walk shared by the intrusive containers: a chain of elements, each
// holding a pointer to the next one inside itself. Link names the element's
// link member: a class with `static T &of(T node)`.

#include <stddef.h>

namespace intrusive_chain
{

// Forward iterator over a chain, from an element up to the end (nullptr).
template<typename T, typename Link>
struct Iterator {
	T node;
	explicit Iterator(T n) : node(n) {}
	Iterator &operator++()
	{
		node = Link::of(node);
		return *this;
	}
	bool operator!=(const Iterator &rhs) const { return node != rhs.node; }
	T operator*() const { return node; }
};

// Number of elements from head to the end of the chain.
template<typename T, typename Link>
size_t count(T head)
{
	size_t n = 0;

	for (T node = head; node != nullptr; node = Link::of(node)) {
		n++;
	}

	return n;
}

// Unlinks the element from the chain starting at head and clears its link;
// prev is set to the element before it (nullptr when it was the head).
// False if the element is not in the chain.
template<typename T, typename Link>
bool unlink(T &head, T node, T &prev)
{
	prev = nullptr;

	for (T cur = head; cur != nullptr; prev = cur, cur = Link::of(cur)) {
		if (cur != node) {
			continue;
		}

		if (prev == nullptr) {
			head = Link::of(cur);

		} else {
			Link::of(prev) = Link::of(cur);
		}

		Link::of(cur) = nullptr;
		return true;
	}

	return false;
}

} // namespace intrusive_chain
