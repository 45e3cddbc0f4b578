#pragma once

// The message bus's handle interface: advertisement handles for publishers,
// file handles for subscribers (which can be polled together with other
// descriptors), and the record printer used by status commands.
//
// Return convention: 0 for success, -1 with errno set for failure, unless
// stated otherwise.

#include <stdbool.h>
#include <stdint.h>

#include <uORB/orb_metadata.h>

// A topic, named by its metadata.
typedef const struct orb_metadata *orb_id_t;

// An advertisement handle (the topic node itself); null means failure.
typedef void *orb_advert_t;

// Instances a topic can have (0..3).
#define ORB_MULTI_MAX_INSTANCES 4

#ifdef __cplusplus
extern "C" {
#endif

// Starts the bus (the manager and its device master): 0, or a negative errno.
// A second call warns "already loaded" and returns 0.
int uorb_start(void);

// Advertises instance 0 of a topic with queue length 1 and publishes `data`
// when it is not null. Null on failure.
orb_advert_t orb_advertise(const struct orb_metadata *meta, const void *data);
orb_advert_t orb_advertise_queue(const struct orb_metadata *meta, const void *data, unsigned int queue_size);

// Advertises the first free instance from *instance on (queue length 1, or
// `queue_size`); *instance receives the instance taken.
orb_advert_t orb_advertise_multi(const struct orb_metadata *meta, const void *data, int *instance);
orb_advert_t orb_advertise_multi_queue(const struct orb_metadata *meta, const void *data, int *instance,
				       unsigned int queue_size);

// Marks the node not advertised (its data and subscribers stay): 0 or -EINVAL.
int orb_unadvertise(orb_advert_t handle);

int orb_publish(const struct orb_metadata *meta, orb_advert_t handle, const void *data);

// A read-only file handle on instance 0 (or `instance`) of the topic; creates
// an unadvertised node when none exists yet. -1 on failure.
int orb_subscribe(const struct orb_metadata *meta);
int orb_subscribe_multi(const struct orb_metadata *meta, unsigned instance);
int orb_unsubscribe(int handle);

// Copies the handle's next record (or the newest again when up to date).
// Nothing to copy yet: -1 with errno EIO.
int orb_copy(const struct orb_metadata *meta, int handle, void *buffer);

// *updated: whether the handle has a record it has not copied, honouring its interval.
int orb_check(int handle, bool *updated);

// 0 when a node for (topic, instance) exists and is advertised, else -1.
int orb_exists(const struct orb_metadata *meta, int instance);

// Number of advertised instances 0, 1, 2, ... up to the first that is not.
int orb_group_count(const struct orb_metadata *meta);

// Minimum interval between the handle's updates, in milliseconds.
int orb_set_interval(int handle, unsigned interval_ms);
int orb_get_interval(int handle, unsigned *interval_ms);

// Prints every field of the record, one line per field, at info level
// without prefix; with the topic name first when asked.
void orb_print_message_internal(const struct orb_metadata *meta, const void *data, bool print_topic_name);

#ifdef __cplusplus
}
#endif
