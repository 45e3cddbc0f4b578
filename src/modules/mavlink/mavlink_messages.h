// The stream factory table: every stream class by name and MAVLink message id.
#pragma once

#include "mavlink_stream.h"

#include <stddef.h>
#include <stdint.h>

class Mavlink;

struct StreamListItem {
	MavlinkStream *(*new_instance)(Mavlink *mavlink);
	const char *name;
	uint16_t id;
};

// A new stream of the entry with that name; null for an unknown (or null) name.
MavlinkStream *create_mavlink_stream(const char *stream_name, Mavlink *mavlink);
// The name of the first entry with that message id, or null.
const char *get_stream_name(uint16_t msg_id);
// The table, for listing.
const StreamListItem *streams_list(size_t *count);
