#include "geofence.h"

#include <float.h>

#include <tav_platform_common/log.h>
#include <uORB/topics/geofence_result.h>

bool Geofence::check(const vehicle_global_position_s &global_position, const sensor_gps_s &gps_position)
{
	(void)global_position;
	(void)gps_position;
	return true;
}

bool Geofence::isCloserThanMaxDistToHome(double lat, double lon, float altitude)
{
	(void)lat;
	(void)lon;
	(void)altitude;
	return true;
}

bool Geofence::isBelowMaxAltitude(float altitude)
{
	(void)altitude;
	return true;
}

bool Geofence::isInsidePolygonOrCircle(double lat, double lon, float altitude)
{
	(void)lat;
	(void)lon;
	(void)altitude;
	return true;
}

bool Geofence::isHomeRequired() const
{
	return limits_set() || _param_gf_action.get() == geofence_result_s::GF_ACTION_RTL;
}

bool Geofence::limits_set() const
{
	return _param_gf_max_hor_dist.get() > FLT_EPSILON || _param_gf_max_ver_dist.get() > FLT_EPSILON;
}

int Geofence::loadFromFile(const char *filename)
{
	TAV_ERR("Geofence: importing %s is not available yet", filename);
	return -1;
}

void Geofence::printStatus()
{
	TAV_INFO("Geofence: not checked yet, every position is allowed");
}

void Geofence::updateParams()
{
	ModuleParams::updateParams();

	// Once per run: limits the operator set are not enforced.
	if (!_limits_warning_sent && limits_set() && _param_gf_action.get() != geofence_result_s::GF_ACTION_NONE) {
		TAV_WARN("Geofence: distance and altitude limits are not enforced yet");
		_limits_warning_sent = true;
	}
}
