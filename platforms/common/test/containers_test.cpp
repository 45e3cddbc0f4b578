// Intrusive containers and their blocking variants.
#include <containers/BlockingList.hpp>
#include <containers/BlockingQueue.hpp>
#include <containers/IntrusiveQueue.hpp>
#include <containers/IntrusiveSortedList.hpp>
#include <containers/List.hpp>
#include <containers/LockGuard.hpp>

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace
{

// Exercises the intrusive containers with elements that carry their own links, so a container
// holds pointers to objects owned by the test. ids() turns a container's iteration order into a
// vector that can be compared in one step. The single-threaded tests check order, relinking and
// removal. The threaded ones let several threads work on one blocking container, join them all and
// only then check the result.
struct QItem : IntrusiveQueueNode<QItem *> {
	int id;
	explicit QItem(int i) : id(i) {}
};

struct SItem : IntrusiveSortedListNode<SItem *> {
	int rank;
	int id;
	SItem(int r, int i) : rank(r), id(i) {}
	// Compares rank alone, so two items of equal rank are <= each other in both directions and
	// their order depends on where the list inserts.
	bool operator<=(const SItem &rhs) const { return rank <= rhs.rank; }
};

struct LItem : ListNode<LItem *> {
	int id;
	explicit LItem(int i) : id(i) {}
};

// Works for a container whose iteration yields pointers to something with an id, which covers all
// three item types.
template<typename C>
std::vector<int> ids(const C &container)
{
	std::vector<int> out;

	for (auto *item : container) {
		out.push_back(item->id);
	}

	return out;
}

TEST(IntrusiveQueue, PopsInPushOrderAndClearsTheLink)
{
	QItem a(1), b(2), c(3);
	IntrusiveQueue<QItem *> q;
	EXPECT_TRUE(q.empty());
	EXPECT_EQ(q.pop(), nullptr);

	q.push(&a);
	q.push(&b);
	q.push(&c);
	EXPECT_EQ(q.size(), 3u);
	EXPECT_EQ(q.front(), &a);
	EXPECT_EQ(q.back(), &c);

	EXPECT_EQ(q.pop(), &a);
	q.push(&a);   // popped elements can be queued again
	// The pop must have reset a's link: if it still pointed at b, the walk 2, 3, 1 could run on to
	// 2 again.
	EXPECT_EQ(ids(q), (std::vector<int> {2, 3, 1}));

	EXPECT_EQ(q.pop(), &b);
	EXPECT_EQ(q.pop(), &c);
	EXPECT_EQ(q.pop(), &a);
	EXPECT_TRUE(q.empty());
	// The tail has to be cleared with the last pop, or the next push would link behind an element
	// that has left.
	EXPECT_EQ(q.back(), nullptr);
}

TEST(IntrusiveQueue, PushingAQueuedElementChangesNothing)
{
	for (int which = 0; which < 3; which++) {   // head, middle, tail
		QItem items[3] = {QItem(0), QItem(1), QItem(2)};
		IntrusiveQueue<QItem *> q;

		for (QItem &i : items) {
			q.push(&i);
		}

		q.push(&items[which]);
		EXPECT_EQ(ids(q), (std::vector<int> {0, 1, 2})) << which;
		EXPECT_EQ(q.back(), &items[2]);
	}

	QItem only(7);
	IntrusiveQueue<QItem *> q;
	q.push(&only);
	q.push(&only);   // sole element: link unset but it is the tail
	EXPECT_EQ(q.size(), 1u);
}

TEST(IntrusiveQueue, RemoveFixesHeadAndTail)
{
	struct Case {
		int removed;
		std::vector<int> left;
		// Id of the expected tail: it moves back to 1 only when element 2 is removed.
		int back;
	} cases[] = {
		{0, {1, 2}, 2},
		{1, {0, 2}, 2},
		{2, {0, 1}, 1},
	};

	for (const Case &c : cases) {
		QItem items[3] = {QItem(0), QItem(1), QItem(2)};
		IntrusiveQueue<QItem *> q;

		for (QItem &i : items) {
			q.push(&i);
		}

		EXPECT_TRUE(q.remove(&items[c.removed]));
		EXPECT_EQ(ids(q), c.left);
		EXPECT_EQ(q.back()->id, c.back);
		EXPECT_FALSE(q.remove(&items[c.removed]));

		// Needs remove() to have cleared the link. Element 1 with a leftover link to element 2
		// would look as if it were still queued.
		q.push(&items[c.removed]);   // appended again at the end
		EXPECT_EQ(q.back(), &items[c.removed]);
	}
}

TEST(IntrusiveSortedList, KeepsAscendingOrderWithEqualRanksNewestFirst)
{
	SItem a(5, 1), b(1, 2), c(9, 3), d(5, 4), e(5, 5), f(0, 6);
	IntrusiveSortedList<SItem *> list;

	for (SItem *i : {&a, &b, &c, &d, &e, &f}) {
		list.add(i);
	}

	// By rank this is 0, 1, 5, 5, 5, 9. The three items of rank 5 were added as ids 1, 4, 5 and
	// come out as 5, 4, 1.
	EXPECT_EQ(ids(list), (std::vector<int> {6, 2, 5, 4, 1, 3}));
	EXPECT_EQ(list.head(), &f);

	// d sits inside the run of equal ranks and f is the head, so both ways of unlinking are
	// covered.
	EXPECT_TRUE(list.remove(&d));
	EXPECT_TRUE(list.remove(&f));
	EXPECT_FALSE(list.remove(&f));
	EXPECT_EQ(ids(list), (std::vector<int> {2, 5, 1, 3}));
	EXPECT_EQ(list.size(), 4u);
}

TEST(IntrusiveSortedList, ThreeEqualElementsComeOutInReverseOrder)
{
	SItem a(3, 1), b(3, 2), c(3, 3);
	IntrusiveSortedList<SItem *> list;
	list.add(&a);
	list.add(&b);
	list.add(&c);
	// Each new item goes in front of its equals: 1, then 2 1, then 3 2 1.
	EXPECT_EQ(ids(list), (std::vector<int> {3, 2, 1}));
}

TEST(List, AppendsInOrderAndRemovesAnywhere)
{
	LItem a(1), b(2), c(3);
	List<LItem *> list;
	EXPECT_TRUE(list.empty());
	list.add(&a);
	list.add(&b);
	list.add(&c);
	EXPECT_EQ(ids(list), (std::vector<int> {1, 2, 3}));

	EXPECT_TRUE(list.remove(&b));
	EXPECT_EQ(ids(list), (std::vector<int> {1, 3}));
	EXPECT_TRUE(list.remove(&a));
	EXPECT_FALSE(list.remove(&a));
	list.add(&a);
	EXPECT_EQ(ids(list), (std::vector<int> {3, 1}));
	EXPECT_EQ(list.size(), 2u);
}

TEST(BlockingList, ConcurrentAddsAndRemovesKeepTheListWhole)
{
	constexpr int THREADS = 4;
	constexpr int PER_THREAD = 200;
	std::vector<SItem> items;
	// The vector is filled before any item is linked; growing it afterwards would move items whose
	// addresses the list holds.
	items.reserve(THREADS * PER_THREAD);

	for (int i = 0; i < THREADS * PER_THREAD; i++) {
		// 800 items share 17 ranks, so the threads keep inserting among each other's items.
		items.emplace_back(i % 17, i);
	}

	BlockingList<SItem *> list;
	std::vector<std::thread> threads;

	for (int t = 0; t < THREADS; t++) {
		// t is captured by value because the loop changes it. Each thread owns one slice of the
		// items: t = 1 works on 200 to 399.
		threads.emplace_back([&, t] {
			for (int i = 0; i < PER_THREAD; i++) {
				list.add(&items[t * PER_THREAD + i]);
			}

			// Every other element goes again.
			for (int i = 0; i < PER_THREAD; i += 2) {
				list.remove(&items[t * PER_THREAD + i]);
			}
		});
	}

	for (std::thread &t : threads) {
		t.join();
	}

	EXPECT_EQ(list.size(), static_cast<size_t>(THREADS * PER_THREAD / 2));

	LockGuard lg{list.mutex()};
	int previous_rank = -1;

	for (SItem *i : list) {
		EXPECT_LE(previous_rank, i->rank);
		// Each slice starts at an even id and loses its even offsets, so only odd ids remain, 400
		// in all.
		EXPECT_EQ(i->id % 2, 1);
		previous_rank = i->rank;
	}
}

TEST(BlockingQueue, DeliversEveryValueInOrderToOneConsumer)
{
	constexpr int COUNT = 5000;
	// With 4 slots for 5000 values, the faster side soon has to wait for the other, on a full or
	// an empty queue.
	BlockingQueue<int, 4> queue;
	std::vector<int> received;

	std::thread consumer([&] {
		for (int i = 0; i < COUNT; i++) {
			received.push_back(queue.pop());
		}
	});
	std::thread producer([&] {
		for (int i = 0; i < COUNT; i++) {
			queue.push(i);
		}
	});

	producer.join();
	consumer.join();

	// Stops the test on a wrong size, since the loop below indexes received up to COUNT.
	ASSERT_EQ(received.size(), static_cast<size_t>(COUNT));

	for (int i = 0; i < COUNT; i++) {
		ASSERT_EQ(received[i], i);
	}
}

TEST(BlockingQueue, SeveralProducersLoseNothing)
{
	constexpr int PRODUCERS = 4;
	constexpr int PER_PRODUCER = 2000;
	BlockingQueue<int, 3> queue;
	std::vector<int> seen(PRODUCERS * PER_PRODUCER, 0);
	// Starts at -1 because the first value of producer 0 is 0 and must count as larger.
	std::vector<int> last_of(PRODUCERS, -1);
	bool in_order = true;

	std::thread consumer([&] {
		for (int i = 0; i < PRODUCERS * PER_PRODUCER; i++) {
			const int v = queue.pop();
			seen[v]++;
			// The value tells its producer: 4001 / 2000 = 2, so it is the second value of producer
			// 2.
			const int p = v / PER_PRODUCER;

			// Order is checked per producer only; values of different producers may mix freely.
			if (v <= last_of[p]) {
				in_order = false;
			}

			last_of[p] = v;
		}
	});

	std::vector<std::thread> producers;

	for (int p = 0; p < PRODUCERS; p++) {
		producers.emplace_back([&, p] {
			for (int i = 0; i < PER_PRODUCER; i++) {
				queue.push(p * PER_PRODUCER + i);
			}
		});
	}

	for (std::thread &t : producers) {
		t.join();
	}

	consumer.join();

	// A count of 0 would be a lost value, 2 a value delivered twice.
	for (int count : seen) {
		ASSERT_EQ(count, 1);
	}

	EXPECT_TRUE(in_order);   // each producer's values stay in its order
}

} // namespace
