/*
 * Logs an error on the first call per object, then stays silent.
 */
#include "ObstacleAvoidance.hpp"

#include <tav_platform_common/log.h>

void ObstacleAvoidance::call()
{
	if (!_reported) {
		TAV_ERR("Dummy avoidance library called!");
		_reported = true;
	}
}
