// The store's reader/writer lock shared by real threads: writers exclude
// everyone, readers share it and may nest.

#include <parameters/reader_writer_lock.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

TEST(ReaderWriterLock, WritersExcludeReadersAndEachOther)
{
	parameters::ReaderWriterLock lock;
	lock.init();

	// Two values a writer keeps equal; a reader must never see them differ.
	volatile long a = 0;
	volatile long b = 0;
	std::atomic<int> torn{0};
	constexpr int WRITES = 2000;
	constexpr int READS = 2000;

	std::vector<std::thread> threads;

	for (int w = 0; w < 3; w++) {
		threads.emplace_back([&] {
			for (int i = 0; i < WRITES; i++) {
				lock.lockWriter();
				a = a + 1;
				std::this_thread::yield();
				b = b + 1;
				lock.unlockWriter();
			}
		});
	}

	for (int r = 0; r < 3; r++) {
		threads.emplace_back([&] {
			for (int i = 0; i < READS; i++) {
				lock.lockReader();
				lock.lockReader();  // nested, as a reader calling another reader

				if (a != b) {
					torn++;
				}

				lock.unlockReader();
				lock.unlockReader();
			}
		});
	}

	for (std::thread &t : threads) {
		t.join();
	}

	EXPECT_EQ(torn.load(), 0);
	EXPECT_EQ(a, 3 * WRITES);
	EXPECT_EQ(b, 3 * WRITES);

	// Free again for a writer.
	lock.lockWriter();
	lock.unlockWriter();
}
