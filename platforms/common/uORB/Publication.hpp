#pragma once

// A writer of one topic: advertises lazily at its first publication.
// Destroying a publication whose node has queue length 1 unadvertises the
// node; nodes with longer queues stay advertised, so queued records (commands,
// log messages) remain readable after their publisher is gone.

#include <stdint.h>

#include <uORB/topics/uORBTopics.hpp>

#include "uORB.h"
#include "uORBDeviceNode.hpp"
#include "uORBManager.hpp"

namespace uORB
{

class PublicationBase
{
public:
	bool advertised() const { return _handle != nullptr; }

	// Clears the node's advertised flag; the next publication advertises again.
	bool unadvertise()
	{
		const bool ok = (Manager::orb_unadvertise(_handle) == 0);
		_handle = nullptr;
		return ok;
	}

	orb_id_t get_topic() const { return get_orb_meta(_orb_id); }

protected:
	explicit PublicationBase(ORB_ID id) : _orb_id(id) {}

	~PublicationBase()
	{
		if (_handle != nullptr && Manager::orb_get_queue_size(_handle) == 1) {
			unadvertise();
		}
	}

	PublicationBase(const PublicationBase &) = delete;
	PublicationBase &operator=(const PublicationBase &) = delete;

	// Publishes straight into the advertised node (it is this topic's).
	bool publish_record(const void *data) { return records()->publish_record(data); }
	NodeRecords *records() const { return static_cast<DeviceNode *>(_handle); }

	orb_advert_t _handle{nullptr};
	const ORB_ID _orb_id;
};

// Q: the queue length asked for, by default the record's own.
template<typename T, uint8_t ORB_QSIZE = T::ORB_QUEUE_LENGTH>
class Publication : public PublicationBase
{
public:
	explicit Publication(ORB_ID id) : PublicationBase(id) {}
	explicit Publication(const struct orb_metadata *meta) :
		PublicationBase((meta == nullptr) ? ORB_ID::INVALID : static_cast<ORB_ID>(meta->o_id)) {}

	bool advertise()
	{
		if (!advertised()) {
			_handle = orb_advertise_queue(get_topic(), nullptr, ORB_QSIZE);
		}

		return advertised();
	}

	bool publish(const T &data)
	{
		if (!advertised()) {
			advertise();
		}

		return advertised() && publish_record(&data);
	}
};

// A publication that keeps its record.
template<typename T>
class PublicationData : public Publication<T, 1>
{
public:
	explicit PublicationData(ORB_ID id) : Publication<T, 1>(id) {}
	explicit PublicationData(const struct orb_metadata *meta) : Publication<T, 1>(meta) {}

	T &get() { return _data; }
	void set(const T &data) { _data = data; }

	// Publishes the kept record.
	bool update() { return Publication<T, 1>::publish(_data); }

	// Keeps then publishes the record.
	bool update(const T &data)
	{
		_data = data;
		return update();
	}

private:
	T _data{};
};

} // namespace uORB
