// The store's notifications published as parameter_update.
#include "param_bus.h"

#include "param_internal.h"

#include <tav_platform_common/atomic.h>
#include <uORB/topics/parameter_update.h>
#include <uORB/uORB.h>

namespace
{

// Null until the first notification advertised the topic.
tav::atomic<orb_advert_t> parameter_update_pub{nullptr};

// Runs in the notifying task, with no lock of the store held.
void publish_notification(const param_notification_s *notification)
{
	parameter_update_s record{};
	record.timestamp = notification->timestamp;
	record.instance = notification->instance;
	record.get_count = notification->get_count;
	record.set_count = notification->set_count;
	record.find_count = notification->find_count;
	record.export_count = notification->export_count;
	record.active = notification->active;
	record.changed = notification->changed;
	record.custom_default = notification->custom_default;

	orb_advert_t pub = parameter_update_pub.load();

	if (pub != nullptr) {
		orb_publish(ORB_ID(parameter_update), pub, &record);
		return;
	}

	// Tasks notifying at the same time advertise the same node and each
	// publish their record; one handle is kept.
	pub = orb_advertise(ORB_ID(parameter_update), &record);

	if (pub != nullptr) {
		orb_advert_t expected = nullptr;
		parameter_update_pub.compare_exchange(&expected, pub);
	}
}

} // namespace

void param_bus_init()
{
	param_set_notify_hook(publish_notification);
}
