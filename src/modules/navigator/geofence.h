#pragma once

// The geofence. The fence of the mission store, the fence file and the
// distance and altitude limits are not checked yet: every position counts
// as allowed, and the status and the file verb say so. The navigator reads
// the action, the position source and the home requirement from here.

#include <parameters/module_params.h>
#include <uORB/topics/sensor_gps.h>
#include <uORB/topics/vehicle_global_position.h>

class Geofence : public ModuleParams
{
public:
	enum {
		GF_SOURCE_GLOBALPOS = 0,
		GF_SOURCE_GPS = 1,
	};

	explicit Geofence(ModuleParams *parent) : ModuleParams(parent) {}

	bool check(const vehicle_global_position_s &global_position, const sensor_gps_s &gps_position);
	bool isCloserThanMaxDistToHome(double lat, double lon, float altitude);
	bool isBelowMaxAltitude(float altitude);
	bool isInsidePolygonOrCircle(double lat, double lon, float altitude);

	// The fence needs a valid home: distance or height limits, or a return on a breach.
	bool isHomeRequired() const;

	// -1: importing a fence file is not available.
	int loadFromFile(const char *filename);
	void printStatus();

	int32_t getGeofenceAction() const { return _param_gf_action.get(); }
	int32_t getSource() const { return _param_gf_source.get(); }
	bool getPredict() const { return _param_gf_predict.get(); }
	float getMaxHorDistHome() const { return _param_gf_max_hor_dist.get(); }
	float getMaxVerDistHome() const { return _param_gf_max_ver_dist.get(); }

	// Re-reads the parameters; warns once when limits are set that are not enforced.
	void updateParams() override;

private:
	bool limits_set() const;

	bool _limits_warning_sent{false};

	DEFINE_PARAMETERS(
		(ParamInt<tav::params::GF_ACTION>) _param_gf_action,
		(ParamInt<tav::params::GF_SOURCE>) _param_gf_source,
		(ParamFloat<tav::params::GF_MAX_HOR_DIST>) _param_gf_max_hor_dist,
		(ParamFloat<tav::params::GF_MAX_VER_DIST>) _param_gf_max_ver_dist,
		(ParamBool<tav::params::GF_PREDICT>) _param_gf_predict
	)
};
