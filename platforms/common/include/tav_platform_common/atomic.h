#pragma once

// Sequentially consistent atomics for the types the firmware shares between
// tasks and interrupts: integers, bool and pointers. Every access is a full
// barrier. A type the processor cannot access atomically (64 bits on the
// 32-bit target, which has no 64-bit atomic library) is accessed with
// interrupts masked instead: on the single-core board nothing else runs then.

#include <stddef.h>
#include <stdint.h>
#include <type_traits>

extern "C" {
uint32_t up_irq_save(void);
void up_irq_restore(uint32_t flags);
}

namespace tav
{

// `LockFree` false takes the interrupt-mask path whatever the processor.
template<typename T, bool LockFree = __atomic_always_lock_free(sizeof(T), 0)>
class atomic
{
public:
	static_assert(std::is_integral<T>::value || std::is_pointer<T>::value,
		      "tav::atomic holds integers, bool or pointers");

	constexpr atomic() = default;
	constexpr explicit atomic(T value) : _value(value) {}

	atomic(const atomic &) = delete;
	atomic &operator=(const atomic &) = delete;

	static constexpr bool is_always_lock_free = LockFree;

	T load() const
	{
		if constexpr (is_always_lock_free) {
			return __atomic_load_n(&_value, __ATOMIC_SEQ_CST);

		} else {
			const Masked masked;
			return _value;
		}
	}

	void store(T value)
	{
		if constexpr (is_always_lock_free) {
			__atomic_store_n(&_value, value, __ATOMIC_SEQ_CST);

		} else {
			const Masked masked;
			_value = value;
		}
	}

	// Each returns the value held before the operation.
	T fetch_add(T num)
	{
		if constexpr (is_always_lock_free) {
			return __atomic_fetch_add(&_value, num, __ATOMIC_SEQ_CST);

		} else {
			return masked_update([num](T v) { return static_cast<T>(v + num); });
		}
	}
	T fetch_sub(T num)
	{
		if constexpr (is_always_lock_free) {
			return __atomic_fetch_sub(&_value, num, __ATOMIC_SEQ_CST);

		} else {
			return masked_update([num](T v) { return static_cast<T>(v - num); });
		}
	}
	T fetch_and(T num)
	{
		if constexpr (is_always_lock_free) {
			return __atomic_fetch_and(&_value, num, __ATOMIC_SEQ_CST);

		} else {
			return masked_update([num](T v) { return static_cast<T>(v & num); });
		}
	}
	T fetch_or(T num)
	{
		if constexpr (is_always_lock_free) {
			return __atomic_fetch_or(&_value, num, __ATOMIC_SEQ_CST);

		} else {
			return masked_update([num](T v) { return static_cast<T>(v | num); });
		}
	}
	T fetch_xor(T num)
	{
		if constexpr (is_always_lock_free) {
			return __atomic_fetch_xor(&_value, num, __ATOMIC_SEQ_CST);

		} else {
			return masked_update([num](T v) { return static_cast<T>(v ^ num); });
		}
	}

	// Stores `desired` if the value equals *expected and returns true;
	// otherwise copies the current value into *expected and returns false.
	bool compare_exchange(T *expected, T desired)
	{
		if constexpr (is_always_lock_free) {
			return __atomic_compare_exchange_n(&_value, expected, desired, false,
							   __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);

		} else {
			const Masked masked;

			if (_value == *expected) {
				_value = desired;
				return true;
			}

			*expected = _value;
			return false;
		}
	}

private:
	// Interrupts masked for the life of the object.
	class Masked
	{
	public:
		Masked() : _flags(up_irq_save()) {}
		~Masked() { up_irq_restore(_flags); }
		Masked(const Masked &) = delete;
		Masked &operator=(const Masked &) = delete;
	private:
		uint32_t _flags;
	};

	template<typename F>
	T masked_update(F op)
	{
		const Masked masked;
		const T old = _value;
		_value = op(old);
		return old;
	}

	T _value{};
};

using atomic_bool = atomic<bool>;

} // namespace tav
