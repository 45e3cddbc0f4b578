// Publication of event reports with increasing sequence numbers.
#include <tav_platform_common/events.h>

#include <containers/LockGuard.hpp>
#include <drivers/drv_hrt.h>
#include <uORB/uORB.h>

#include <pthread.h>

namespace
{

// Serialises numbering and publication, so that sequence numbers are
// published in increasing order.
pthread_mutex_t publish_event_mutex = PTHREAD_MUTEX_INITIALIZER;

// Both guarded by the mutex.
orb_advert_t event_pub = nullptr;
uint16_t event_sequence = 0;

} // namespace

namespace events
{

void send(event_s &event)
{
	event.timestamp = hrt_absolute_time();

	LockGuard guard(publish_event_mutex);
	event_sequence = static_cast<uint16_t>(event_sequence + 1u);  // wraps after 65535 to 0
	event.event_sequence = event_sequence;

	if (event_pub != nullptr) {
		orb_publish(ORB_ID(event), event_pub, &event);

	} else {
		event_pub = orb_advertise_queue(ORB_ID(event), &event, event_s::ORB_QUEUE_LENGTH);
	}
}

} // namespace events
