#pragma once

// The records of one topic instance: a ring of equal slots and the number of
// records written so far (the generation; record g is in slot g mod slots).
// One writer at a time writes (writers keep each other out by masking
// interrupts) while readers copy without masking. Slots are held in machine words that
// are only loaded and stored atomically, so a read that overlaps a write is
// never a data race; a sequence count, odd while a write is under way, tells
// the reader afterwards whether its copy may mix two records, and the reader
// then copies again with interrupts masked.
//
// Ordering: the writer makes the count odd, stores the words and the new
// generation with release order and makes the count even with release order;
// the reader loads the count, the generation, the words and the count again,
// each with acquire order. A reader that saw any word or the generation of a
// newer write therefore sees the count changed.

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <new>

namespace uORB
{

class RecordRing
{
public:
	RecordRing() = default;
	~RecordRing() { delete[] words(); }

	RecordRing(const RecordRing &) = delete;
	RecordRing &operator=(const RecordRing &) = delete;

	// Makes `slots` zero-filled slots of `size` bytes: true, or false when
	// out of memory or `slots` is not a power of two. Only once, before the
	// first write.
	bool allocate(size_t size, unsigned slots)
	{
		if (slots == 0 || (slots & (slots - 1)) != 0) {
			return false;
		}

		_size = size;
		_slot_mask = slots - 1;
		_slot_words = (size + sizeof(uintptr_t) - 1) / sizeof(uintptr_t);
		const size_t count = (_slot_words * slots > 0) ? _slot_words * slots : 1;
		uintptr_t *const w = new (std::nothrow) uintptr_t[count];

		if (w == nullptr) {
			return false;
		}

		memset(w, 0, count * sizeof(uintptr_t));
		__atomic_store_n(&_words, w, __ATOMIC_RELEASE);
		return true;
	}

	bool allocated() const { return words() != nullptr; }

	uint32_t generation() const { return __atomic_load_n(&_generation, __ATOMIC_ACQUIRE); }

	// Writes the next record. The caller keeps other writers out.
	void write(const void *src)
	{
		const uint32_t generation = __atomic_load_n(&_generation, __ATOMIC_RELAXED);
		step_seq();
		store(generation & _slot_mask, src);
		__atomic_store_n(&_generation, generation + 1, __ATOMIC_RELEASE);
		step_seq();
	}

	// A read: begin_read(), generation() and load() as needed, then
	// unchanged() with the value begin_read() gave. What was read belongs to
	// one state of the ring only if unchanged() is true.
	uint32_t begin_read() const { return __atomic_load_n(&_seq, __ATOMIC_ACQUIRE); }

	bool unchanged(uint32_t begin) const
	{
		return (begin & 1u) == 0 && __atomic_load_n(&_seq, __ATOMIC_ACQUIRE) == begin;
	}

	void load(unsigned slot, void *dst) const
	{
		const uintptr_t *const src = words() + slot * _slot_words;
		uint8_t *const to = static_cast<uint8_t *>(dst);
		const size_t full = _size / sizeof(uintptr_t);

		for (size_t i = 0; i < full; i++) {
			const uintptr_t w = __atomic_load_n(&src[i], __ATOMIC_ACQUIRE);
			memcpy(to + i * sizeof(w), &w, sizeof(w));
		}

		if (full < _slot_words) {
			const uintptr_t w = __atomic_load_n(&src[full], __ATOMIC_ACQUIRE);
			memcpy(to + full * sizeof(w), &w, _size - full * sizeof(w));
		}
	}

private:
	void store(unsigned slot, const void *src)
	{
		uintptr_t *const dst = words() + slot * _slot_words;
		const uint8_t *const from = static_cast<const uint8_t *>(src);

		const size_t full = _size / sizeof(uintptr_t);

		for (size_t i = 0; i < full; i++) {
			uintptr_t w;
			memcpy(&w, from + i * sizeof(w), sizeof(w));
			__atomic_store_n(&dst[i], w, __ATOMIC_RELEASE);
		}

		if (full < _slot_words) {
			uintptr_t w = 0;
			memcpy(&w, from + full * sizeof(w), _size - full * sizeof(w));
			__atomic_store_n(&dst[full], w, __ATOMIC_RELEASE);
		}
	}

	uintptr_t *words() const { return __atomic_load_n(&_words, __ATOMIC_ACQUIRE); }

	// Only the writer changes the count, so a relaxed load of its own value suffices.
	void step_seq() { __atomic_store_n(&_seq, __atomic_load_n(&_seq, __ATOMIC_RELAXED) + 1, __ATOMIC_RELEASE); }

	uintptr_t *_words{nullptr};
	size_t _size{0};
	size_t _slot_words{0};
	unsigned _slot_mask{0}; // slots - 1
	uint32_t _generation{0};
	uint32_t _seq{0}; // odd while a write is under way
};

} // namespace uORB
