// The record ring: records of any length survive the word-wise copy, a read
// that overlaps a write is detected, and readers never see a record mixed
// from two publications while a task publishes at full speed.

#include "bus_environment.h"

#include <uORB/RecordRing.hpp>
#include <uORB/Subscription.hpp>
#include <uORB/uORBManager.hpp>

#include <atomic>
#include <vector>

using bus_test::Task;
using bus_test::fresh_topic;

namespace
{

std::vector<uint8_t> pattern(size_t size, uint8_t seed)
{
	std::vector<uint8_t> bytes(size);

	for (size_t i = 0; i < size; i++) {
		bytes[i] = static_cast<uint8_t>(seed + i * 7);
	}

	return bytes;
}

TEST(RecordRing, RecordsOfEveryLengthAreCopiedExactly)
{
	constexpr uint8_t kCanary = 0xA5;

	for (size_t size : {1u, 3u, 7u, 8u, 9u, 15u, 16u, 17u, 524u}) {
		for (unsigned slots : {1u, 4u}) {
			SCOPED_TRACE(testing::Message() << size << " bytes, " << slots << " slots");
			uORB::RecordRing ring;
			ASSERT_TRUE(ring.allocate(size, slots));

			// Two rounds through the ring: every slot is written twice.
			for (unsigned g = 0; g < 2 * slots; g++) {
				const std::vector<uint8_t> rec = pattern(size, static_cast<uint8_t>(g));
				ring.write(rec.data());
				EXPECT_EQ(ring.generation(), g + 1);

				std::vector<uint8_t> got(size + 8, kCanary);
				ring.load(g % slots, got.data());
				EXPECT_EQ(std::vector<uint8_t>(got.begin(), got.begin() + size), rec);
				EXPECT_EQ(std::vector<uint8_t>(got.begin() + size, got.end()),
					  std::vector<uint8_t>(8, kCanary)) << "copied past the record";
			}
		}
	}
}

TEST(RecordRing, SlotCountsOtherThanAPowerOfTwoAreRefused)
{
	// The slot of a record is its generation masked by the slot count.
	for (unsigned slots : {0u, 3u, 6u, 100u}) {
		uORB::RecordRing ring;
		EXPECT_FALSE(ring.allocate(16, slots)) << slots;
		EXPECT_FALSE(ring.allocated()) << slots;
	}
}

TEST(RecordRing, ReadOverlappingAWriteIsDetected)
{
	uORB::RecordRing ring;
	ASSERT_TRUE(ring.allocate(16, 1));
	const std::vector<uint8_t> rec = pattern(16, 1);
	std::vector<uint8_t> got(16);

	const uint32_t quiet = ring.begin_read();
	ring.load(0, got.data());
	EXPECT_TRUE(ring.unchanged(quiet));

	const uint32_t overlapped = ring.begin_read();
	ring.write(rec.data());
	EXPECT_FALSE(ring.unchanged(overlapped));
	EXPECT_TRUE(ring.unchanged(ring.begin_read()));
}

// A topic whose records are long enough to be torn by a concurrent write.
const struct orb_metadata *long_topic()
{
	for (;;) {
		const struct orb_metadata *meta = fresh_topic();

		if (meta == nullptr || meta->o_size >= 64) {
			return meta;
		}
	}
}

TEST(RecordRing, ReadersNeverSeeAMixedRecord)
{
	const struct orb_metadata *meta = long_topic();
	ASSERT_NE(meta, nullptr);
	constexpr uint32_t kRecords = 20000;

	// Every byte of record n is n mod 256.
	std::vector<uint8_t> first(meta->o_size, 0);
	orb_advert_t handle = orb_advertise(meta, first.data());
	ASSERT_NE(handle, nullptr);
	std::atomic<bool> done{false};

	Task writer("ring_writer", [&] {
		std::vector<uint8_t> rec(meta->o_size);

		for (uint32_t n = 1; n <= kRecords; n++) {
			memset(rec.data(), static_cast<int>(n & 0xff), rec.size());
			orb_publish(meta, handle, rec.data());
		}

		done.store(true);
	});
	ASSERT_TRUE(writer.started());

	uORB::Subscription sub{meta};
	std::vector<uint8_t> got(meta->o_size);
	uint32_t copies = 0;
	uint32_t mixed = 0;

	while (!done.load() || copies == 0) {
		if (sub.copy(got.data())) {
			copies++;

			for (uint8_t b : got) {
				mixed += (b != got[0]) ? 1 : 0;
			}
		}
	}

	writer.join();
	EXPECT_GT(copies, 0u);
	EXPECT_EQ(mixed, 0u);
}

} // namespace
