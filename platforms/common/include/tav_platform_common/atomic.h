#pragma once

// Sequentially consistent atomics for the types the firmware shares between
// tasks and interrupts: integers, bool and pointers. Every access is a full
// barrier. Operations on types wider than the CPU word may not be lock-free
// on the 32-bit target.

#include <stddef.h>
#include <stdint.h>
#include <type_traits>

namespace tav
{

template<typename T>
class atomic
{
public:
	static_assert(std::is_integral<T>::value || std::is_pointer<T>::value,
		      "tav::atomic holds integers, bool or pointers");

	constexpr atomic() = default;
	constexpr explicit atomic(T value) : _value(value) {}

	atomic(const atomic &) = delete;
	atomic &operator=(const atomic &) = delete;

	T load() const { return __atomic_load_n(&_value, __ATOMIC_SEQ_CST); }
	void store(T value) { __atomic_store_n(&_value, value, __ATOMIC_SEQ_CST); }

	// Each returns the value held before the operation.
	T fetch_add(T num) { return __atomic_fetch_add(&_value, num, __ATOMIC_SEQ_CST); }
	T fetch_sub(T num) { return __atomic_fetch_sub(&_value, num, __ATOMIC_SEQ_CST); }
	T fetch_and(T num) { return __atomic_fetch_and(&_value, num, __ATOMIC_SEQ_CST); }
	T fetch_or(T num) { return __atomic_fetch_or(&_value, num, __ATOMIC_SEQ_CST); }
	T fetch_xor(T num) { return __atomic_fetch_xor(&_value, num, __ATOMIC_SEQ_CST); }

	// Stores `desired` if the value equals *expected and returns true;
	// otherwise copies the current value into *expected and returns false.
	bool compare_exchange(T *expected, T desired)
	{
		return __atomic_compare_exchange_n(&_value, expected, desired, false,
						   __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
	}

	static constexpr bool is_always_lock_free = __atomic_always_lock_free(sizeof(T), 0);

private:
	T _value{};
};

using atomic_bool = atomic<bool>;

} // namespace tav
