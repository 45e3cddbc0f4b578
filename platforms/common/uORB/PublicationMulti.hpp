#pragma once

// A writer of a multi-instance topic: takes the first free instance at its
// first publication (or advertise()).

#include "Publication.hpp"

namespace uORB
{

template<typename T, uint8_t ORB_QSIZE = T::ORB_QUEUE_LENGTH>
class PublicationMulti : public PublicationBase
{
public:
	explicit PublicationMulti(ORB_ID id) : PublicationBase(id) {}
	explicit PublicationMulti(const struct orb_metadata *meta) :
		PublicationBase((meta == nullptr) ? ORB_ID::INVALID : static_cast<ORB_ID>(meta->o_id)) {}

	bool advertise()
	{
		if (!advertised()) {
			int instance = 0;
			_handle = orb_advertise_multi_queue(get_topic(), nullptr, &instance, ORB_QSIZE);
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

	// The instance taken, or -1 before advertising.
	int get_instance() const { return advertised() ? Manager::orb_get_instance(_handle) : -1; }
};

} // namespace uORB
