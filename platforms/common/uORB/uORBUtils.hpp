#pragma once

// Paths of the topic nodes: "/obj/<topic><instance>".

#include <stddef.h>

#include <uORB/orb_metadata.h>

namespace uORB
{

// Size of a node path buffer; paths are at most 63 characters.
static constexpr size_t orb_maxpath = 64;

// Writes the path of (topic, instance) into `buf` (orb_maxpath bytes); no
// instance means instance 0. 0, or -ENAMETOOLONG.
int node_mkpath(char *buf, const struct orb_metadata *meta, const int *instance = nullptr);

} // namespace uORB
