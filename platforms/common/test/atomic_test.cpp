// Atomics and bit sets.
#include <tav_platform_common/atomic.h>
#include <tav_platform_common/atomic_bitset.h>
#include <tav_platform_common/bitset.h>

#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

// The interrupt mask of the masked atomics: a recursive lock here, counting
// how often it was taken.
namespace
{
std::recursive_mutex g_mask;
int g_mask_taken = 0;
}

// The returned state can be a constant 0 because the recursive lock keeps the nesting depth
// itself; up_irq_restore only has to unlock once per save.
extern "C" uint32_t up_irq_save(void)
{
	g_mask.lock();
	// Counted after locking, so concurrent threads cannot race on this plain int.
	g_mask_taken++;
	return 0;
}

extern "C" void up_irq_restore(uint32_t)
{
	g_mask.unlock();
}

namespace
{

TEST(Atomic, FetchOperationsReturnThePreviousValue)
{
	tav::atomic<int32_t> a{10};
	EXPECT_EQ(a.fetch_add(5), 10);
	EXPECT_EQ(a.fetch_sub(3), 15);
	EXPECT_EQ(a.load(), 12);

	tav::atomic<uint32_t> bits{0x0F0u};
	// Each step works on the previous result: 0x0F0 | 0x00F = 0x0FF, & 0x0F3 = 0x0F3, ^ 0x0FF =
	// 0x00C.
	EXPECT_EQ(bits.fetch_or(0x00Fu), 0x0F0u);
	EXPECT_EQ(bits.fetch_and(0x0F3u), 0x0FFu);
	EXPECT_EQ(bits.fetch_xor(0x0FFu), 0x0F3u);
	EXPECT_EQ(bits.load(), 0x00Cu);

	tav::atomic_bool flag;
	EXPECT_FALSE(flag.load());
	flag.store(true);
	EXPECT_TRUE(flag.load());
}

TEST(Atomic, CompareExchangeReportsTheCurrentValueOnMismatch)
{
	tav::atomic<int> a{1};
	int expected = 2;
	// The mismatch leaves a at 1 and overwrites expected with that 1, which is why the same call
	// succeeds the second time.
	EXPECT_FALSE(a.compare_exchange(&expected, 3));
	EXPECT_EQ(expected, 1);
	EXPECT_TRUE(a.compare_exchange(&expected, 3));
	EXPECT_EQ(a.load(), 3);

	int x = 0;
	tav::atomic<int *> p;
	int *none = nullptr;
	EXPECT_TRUE(p.compare_exchange(&none, &x));
	EXPECT_EQ(p.load(), &x);
}

// Four threads add 10000 each.
template<typename Atomic>
void add_from_four_threads(Atomic &counter)
{
	std::vector<std::thread> threads;

	for (int t = 0; t < 4; t++) {
		threads.emplace_back([&] {
			for (int i = 0; i < 10000; i++) {
				counter.fetch_add(1);
			}
		});
	}

	for (std::thread &t : threads) {
		t.join();
	}
}

TEST(Atomic, ConcurrentIncrementsAllCount)
{
	tav::atomic<uint32_t> counter{0};
	add_from_four_threads(counter);
	EXPECT_EQ(counter.load(), 40000u);
}

// The path of a processor without 64-bit atomics (the board's): every
// operation under the interrupt mask, on all 64 bits.
TEST(Atomic, WideValuesWithoutLockFreeAtomicsUseTheInterruptMask)
{
	using Masked = tav::atomic<uint64_t, false>;
	static_assert(!Masked::is_always_lock_free, "the masked path is chosen");
	const int taken_before = g_mask_taken;

	// The operands cross the 32-bit boundary, so an operation that handled only the low word would
	// show. The value goes 0x1'0000'0000, 0x1'FFFF'FFFF, 0xFFFF'FFFF, 0xF0'FFFF'FFFF,
	// 0xF0'0000'FFFF, 0x0F'0000'FFFF.
	Masked a{0x1'0000'0000ull};
	EXPECT_EQ(a.fetch_add(0xFFFF'FFFFull), 0x1'0000'0000ull);
	EXPECT_EQ(a.fetch_sub(0x1'0000'0000ull), 0x1'FFFF'FFFFull);
	EXPECT_EQ(a.fetch_or(0xF0'0000'0000ull), 0xFFFF'FFFFull);
	EXPECT_EQ(a.fetch_and(0xF0'0000'FFFFull), 0xF0'FFFF'FFFFull);
	EXPECT_EQ(a.fetch_xor(0xFF'0000'0000ull), 0xF0'0000'FFFFull);
	EXPECT_EQ(a.load(), 0x0F'0000'FFFFull);

	uint64_t expected = 1;
	EXPECT_FALSE(a.compare_exchange(&expected, 7));
	EXPECT_EQ(expected, 0x0F'0000'FFFFull);
	EXPECT_TRUE(a.compare_exchange(&expected, 0x2'0000'0000ull));
	a.store(a.load() + 1);
	EXPECT_EQ(a.load(), 0x2'0000'0001ull);

	// fetch_* 5, compare_exchange 2, store 1, load 3.
	EXPECT_EQ(g_mask_taken - taken_before, 11);
}

TEST(Atomic, ConcurrentIncrementsOfAMaskedValueAllCount)
{
	// Starts 65536 below the wrap to zero, so 40000 increments fit and the high bits must survive
	// them.
	tav::atomic<uint64_t, false> counter{0xFFFF'FFFF'FFFF'0000ull};
	add_from_four_threads(counter);
	EXPECT_EQ(counter.load(), 0xFFFF'FFFF'FFFF'0000ull + 40000u);
}

TEST(Bitset, SetsClearsAndCountsBitsInBytes)
{
	tav::Bitset<20> set;
	EXPECT_EQ(set.count(), 0u);
	EXPECT_EQ(set.size(), 20u);
	static_assert(sizeof(tav::Bitset<20>) == 3, "20 bits take 3 bytes");

	for (size_t i : {0u, 7u, 8u, 19u}) {
		set.set(i);
	}

	set.set(7, false);
	EXPECT_EQ(set.count(), 3u);

	for (size_t i = 0; i < 20; i++) {
		EXPECT_EQ(set[i], i == 0 || i == 8 || i == 19) << i;
	}

	uint8_t bytes[3];
	std::memcpy(bytes, &set, sizeof(bytes));
	// Bit i sits in byte i / 8 at position i % 8: bit 0 gives 0x01 in byte 0, bit 8 gives 0x01 in
	// byte 1, and bit 19 gives 1 << 3 = 0x08 in byte 2.
	EXPECT_EQ(bytes[0], 0x01);
	EXPECT_EQ(bytes[1], 0x01);
	EXPECT_EQ(bytes[2], 0x08);
}

TEST(AtomicBitset, Bit242LivesInWord7Bit18)
{
	tav::AtomicBitset<243> set;
	static_assert(sizeof(set) == 8 * sizeof(uint32_t), "243 bits take 8 words");
	set.set(242);
	EXPECT_TRUE(set[242]);
	EXPECT_FALSE(set[241]);
	EXPECT_EQ(set.count(), 1u);

	uint32_t words[8];
	std::memcpy(words, &set, sizeof(words));

	for (int w = 0; w < 7; w++) {
		EXPECT_EQ(words[w], 0u) << w;
	}

	// 242 = 7 * 32 + 18; the other seven words must stay zero.
	EXPECT_EQ(words[7], UINT32_C(1) << 18);

	set.set(242, false);
	EXPECT_FALSE(set[242]);
	EXPECT_EQ(set.count(), 0u);
}

TEST(AtomicBitset, ConcurrentWritersToOneWordLoseNoBit)
{
	tav::AtomicBitset<979> set;
	std::vector<std::thread> threads;

	// Each thread owns every fourth bit, so all share the same words.
	for (size_t t = 0; t < 4; t++) {
		threads.emplace_back([&, t] {
			for (size_t i = t; i < 979; i += 4) {
				set.set(i);
			}

			// Takes back every second bit the thread has set. Thread 1 sets 1, 5, 9, 13 and so on,
			// then clears 1, 9 and so on. Its neighbours change the same words meanwhile, so an
			// update that is not atomic could lose a set or a clear.
			for (size_t i = t; i < 979; i += 8) {
				set.set(i, false);
			}
		});
	}

	for (std::thread &t : threads) {
		t.join();
	}

	for (size_t i = 0; i < 979; i++) {
		// The bits left are those in odd groups of four: 5 / 4 = 1 stays set, 9 / 4 = 2 is
		// cleared.
		EXPECT_EQ(set[i], (i / 4) % 2 == 1) << i;
	}
}

} // namespace
