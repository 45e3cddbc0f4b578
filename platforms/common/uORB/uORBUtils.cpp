/*
 * Formats a topic's node path into a caller's buffer; snprintf reports the untruncated length, so
 * 64 or more means truncation.
 */
#include "uORBUtils.hpp"

#include <errno.h>
#include <stdio.h>

namespace uORB
{

int node_mkpath(char *buf, const struct orb_metadata *meta, const int *instance)
{
	const int index = (instance != nullptr) ? *instance : 0;
	const int len = snprintf(buf, orb_maxpath, "/%s/%s%d", "obj", meta->o_name, index);

	if (len < 0 || len >= static_cast<int>(orb_maxpath)) {
		return -ENAMETOOLONG;
	}

	return 0;
}

} // namespace uORB
