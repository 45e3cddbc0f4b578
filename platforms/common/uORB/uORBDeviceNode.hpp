#pragma once

// One instance of a topic: a character device "/obj/<topic><instance>" that
// holds a ring of the last N records, the number of publications so far (the
// generation) and the callbacks to run at publication time. Publishing runs
// in the publisher's context, copying in the reader's. Writers and the
// callback list are guarded by masking interrupts; readers copy without it
// (see RecordRing).

#include <cdev/CDev.hpp>
#include <containers/IntrusiveSortedList.hpp>
#include <containers/List.hpp>
#include <nuttx/arch.h>
#include <tav_platform_common/atomic.h>

#include <uORB/topics/uORBTopics.hpp>

#include "RecordRing.hpp"
#include "uORB.h"

namespace uORB
{

class SubscriptionCallback;
class SubscriptionInterval;

// Device requests of a topic node (the argument in brackets).
static constexpr int ORBIOCUPDATED = 0x260B;       // [bool *] the handle has an update
static constexpr int ORBIOCSETINTERVAL = 0x260C;   // [microseconds] the handle's minimum interval
static constexpr int ORBIOCGADVERTISER = 0x260D;   // [orb_advert_t *] the node itself
static constexpr int ORBIOCSETQUEUESIZE = 0x260F;  // [length] the ring's length
static constexpr int ORBIOCGETINTERVAL = 0x2610;   // [uint32_t *] the handle's interval
static constexpr int ORBIOCISADVERTISED = 0x2611;  // [bool *] the node is advertised

// What publishing and copying use: the ring, the advertised flag, the
// callbacks and the node's poll waiter count. Publishers and readers call it
// inline, straight from their handle; it is not polymorphic, so code built
// with RTTI checks can call it although the firmware has no RTTI.
class NodeRecords
{
public:
	bool is_advertised() const { return _advertised.load(); }
	uint32_t get_generation() const { return _ring.generation(); }

	// Publishes one record of o_size bytes from `data`: false when the ring
	// cannot be made.
	bool publish_record(const void *data)
	{
		if (!_ring.allocated() && allocate_ring() != 0) {
			return false;
		}

		// Masking keeps other writers out; readers check the ring instead.
		const irqstate_t flags = up_irq_save();
		_ring.write(data);
		_data_valid = true;

		if (!_callbacks.empty()) {
			call_callbacks();
		}

		up_irq_restore(flags);

		// A waiter stored after this check finds the record through its
		// poll state when it sets up (the write above was masked).
		if (_poll_waiters.load() != 0) {
			notify_pollers();
		}

		return true;
	}

	// Copies a record for a reader whose next expected generation is
	// `generation`, and advances it. False when the node is not advertised,
	// has no data, or (only_if_updated) has nothing new.
	bool copy(void *dst, uint32_t &generation, bool only_if_updated)
	{
		if (!is_advertised()) {
			return false;
		}

		if (only_if_updated && generation == _ring.generation()) {
			return false;
		}

		if (dst == nullptr || !_ring.allocated()) {
			return false;
		}

		// Without masking first; a copy that overlapped a write is made again
		// with writers kept out.
		unsigned slot = 0;
		const uint32_t seq = _ring.begin_read();
		uint32_t next = select_record(generation, slot);
		_ring.load(slot, dst);

		if (!_ring.unchanged(seq)) {
			next = copy_masked(dst, generation);
		}

		// A publisher's callback may read the subscription's generation meanwhile.
		__atomic_store_n(&generation, next, __ATOMIC_RELAXED);
		return true;
	}

protected:
	explicit NodeRecords(const tav::atomic<uint8_t> &poll_waiters) : _poll_waiters(poll_waiters) {}
	~NodeRecords() = default;

	NodeRecords(const NodeRecords &) = delete;
	NodeRecords &operator=(const NodeRecords &) = delete;

	// Makes the ring once, by a task: 0, or -ENOMEM.
	int allocate_ring();

	// The slot of the record a reader expecting `generation` gets, and the
	// generation it expects after it.
	uint32_t select_record(uint32_t generation, unsigned &slot) const
	{
		const uint32_t current = _ring.generation();

		if (_queue_size == 1) {
			slot = 0;
			return current;
		}

		if (generation == current) {
			// Up to date: the newest record again.
			generation = current - 1;

		} else if (static_cast<uint32_t>(current - generation) > _queue_size) {
			// Overwritten meanwhile: the oldest record still in the ring (the
			// records in between are lost for this reader).
			generation = current - _queue_size;
		}

		slot = generation & (_queue_size - 1u); // a power of two
		return generation + 1;
	}

	RecordRing _ring;
	bool _data_valid{false};
	List<SubscriptionCallback *> _callbacks;
	tav::atomic_bool _advertised{false};
	uint8_t _queue_size{1};

private:
	// Out of line, where the node's other half is known.
	void call_callbacks(); // interrupts are masked
	void notify_pollers();
	// Copies with writers kept out: the generation the reader expects after it.
	uint32_t copy_masked(void *dst, uint32_t generation);

	const tav::atomic<uint8_t> &_poll_waiters;
};

class DeviceNode final : public cdev::CDev, public NodeRecords, public IntrusiveSortedListNode<DeviceNode *>
{
public:
	// `path` is copied.
	DeviceNode(const struct orb_metadata *meta, uint8_t instance, const char *path);
	~DeviceNode() override;

	// Write-only: an advertiser. Read-only: a subscriber with its own
	// interval subscription as the file's private data.
	int open(cdev::file_t *filep) override;
	int close(cdev::file_t *filep) override;

	// Copies the handle's next record: o_size bytes, or 0 when there is none.
	ssize_t read(cdev::file_t *filep, char *buffer, size_t buflen) override;

	// Publishes one record of o_size bytes.
	ssize_t write(cdev::file_t *filep, const char *buffer, size_t buflen) override;

	int ioctl(cdev::file_t *filep, int cmd, unsigned long arg) override;

	// 0, or -1 with errno: EFAULT for a null argument, EINVAL when the handle
	// is another topic's, else the write's error (EIO for a short write).
	static int publish(const struct orb_metadata *meta, orb_advert_t handle, const void *data);

	// Clears the advertised flag: 0, or -EINVAL for a null handle.
	static int unadvertise(orb_advert_t handle);

	// The generation a new reader starts from: the newest record counts as new.
	uint32_t get_initial_generation();

	// Grows the ring's length (rounded up to a power of two, at most 128)
	// before the first publication: 0, or -1 when refused. Node lock held.
	int update_queue_size(unsigned int queue_size);

	void add_internal_subscriber();
	void remove_internal_subscriber();

	// Appends the callback unless it is there already; false for null.
	bool register_callback(SubscriptionCallback *callback);
	void unregister_callback(SubscriptionCallback *callback);

	void mark_as_advertised() { _advertised.store(true); }
	uint8_t get_queue_size() const { return _queue_size; }
	uint8_t get_instance() const { return _instance; }
	int8_t subscriber_count() const { return _subscriber_count; }
	const struct orb_metadata *get_meta() const { return _meta; }
	ORB_ID id() const { return static_cast<ORB_ID>(_meta->o_id); }

	// Node list order: by path.
	bool operator<=(const DeviceNode &rhs) const;

protected:
	cdev::pollevent_t poll_state(cdev::file_t *filep) override;

	// Wakes a waiter only when its handle has an update, so a handle with an
	// interval is woken no more often than its interval.
	void poll_notify_one(cdev::pollfd_t *fds, cdev::pollevent_t events) override;

private:
	static SubscriptionInterval *handle_state(cdev::file_t *filep);

	friend class NodeRecords;

	const struct orb_metadata *const _meta;
	const uint8_t _instance;
	int8_t _subscriber_count{0};
};

} // namespace uORB
