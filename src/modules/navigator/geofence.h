#pragma once

// The geofence: the inclusion and exclusion polygons and circles of the
// mission store's fence item, an optional altitude range from a fence file,
// a maximum horizontal distance and a maximum height above home. It answers
// whether a position is allowed, and imports a fence from a text file.
//
// The fence is read under the store's fence lock. A position test only tries
// that lock: while another task holds it (a fence being written), every
// position counts as allowed, so that the test never waits.

#include <dataman/dataman.h>
#include <drivers/drv_hrt.h>
#include <geo/geo.h>
#include <parameters/module_params.h>
#include <uORB/Subscription.hpp>
#include <uORB/topics/sensor_gps.h>
#include <uORB/topics/vehicle_air_data.h>
#include <uORB/topics/vehicle_global_position.h>

struct mission_item_s;
class Navigator;

class Geofence : public ModuleParams
{
public:
	enum {
		GF_SOURCE_GLOBALPOS = 0,
		GF_SOURCE_GPS = 1,
	};

	enum {
		GF_ALT_MODE_WGS84 = 0,
		GF_ALT_MODE_AMSL = 1,
	};

	explicit Geofence(Navigator *navigator);
	~Geofence() override = default;

	// Inside every inclusion zone (when there is one) and outside every
	// exclusion zone, within the file's altitude range; true without a fence.
	virtual bool isInsidePolygonOrCircle(double lat, double lon, float altitude);

	// Distance and height above home within their limits (when home is needed
	// and known); each sends its message at most every 5 s.
	bool isCloserThanMaxDistToHome(double lat, double lon, float altitude);
	bool isBelowMaxAltitude(float altitude);

	// All three tests at once, without debounce: a position is accepted only
	// when it is allowed now.
	bool checkAll(double lat, double lon, float altitude);

	// The vehicle's position from the configured source and altitude mode.
	bool check(const vehicle_global_position_s &global_position, const sensor_gps_s &gps_position);

	// An item's position; the caller makes its altitude absolute first.
	bool check(const mission_item_s &item);

	// The breach monitor's debounce: true when the breach is to be reported.
	// Up to GF_COUNT consecutive outside samples are not reported; an inside
	// sample starts the count again.
	bool confirmBreach(bool outside);

	// The fence needs a valid home: distance or height limits, or a return on a breach.
	bool isHomeRequired() const;

	bool valid() const { return true; }

	// Reloads the fence from the store (under the fence lock).
	void updateFence();

	// Empties the fence item of the store and reloads.
	void clearDm();

	// Replaces the fence by the file's polygon; the result of the final
	// write of the fence's count, or -1 (file missing, bad line, store error).
	int loadFromFile(const char *filename);

	void printStatus();

	int32_t getGeofenceAction() const { return _param_gf_action.get(); }
	int32_t getSource() const { return _param_gf_source.get(); }
	bool getPredict() const { return _param_gf_predict.get(); }
	float getMaxHorDistHome() const { return _param_gf_max_hor_dist.get(); }
	float getMaxVerDistHome() const { return _param_gf_max_ver_dist.get(); }

private:
	struct PolygonInfo {
		uint16_t fence_type;      // NAV_CMD_FENCE_*
		uint16_t dataman_index;   // slot of its first point
		union {
			uint16_t vertex_count;
			float circle_radius;  // m
		};
	};

	// At most one entry per fence point.
	static constexpr int MAX_POLYGONS = DM_KEY_FENCE_POINTS_MAX;

	// Reads the fence's entries; the caller holds the fence lock.
	void _updateFence();
	bool readStats(mission_stats_entry_s &stats) const;
	bool insidePolygon(const PolygonInfo &polygon, double lat, double lon);
	bool insideCircle(const PolygonInfo &circle, double lat, double lon);
	int importFile(int fd);
	// The limit's message, at most every 5 s.
	void rangeWarning(hrt_abstime &last_sent, const char *text, uint32_t event_id, float limit);
	// One pass over the file: the number of vertices, or -1; writes them
	// to the store when `write` is set.
	int readFile(int fd, bool write, float &altitude_min, float &altitude_max);

	Navigator *_navigator{nullptr};
	PolygonInfo _polygons[MAX_POLYGONS] {};
	hrt_abstime _last_horizontal_range_warning{0};
	hrt_abstime _last_vertical_range_warning{0};
	float _altitude_min{0.f};
	float _altitude_max{0.f};
	int _num_polygons{0};
	MapProjection _projection_reference{};
	uORB::Subscription _sub_airdata_sub{ORB_ID(vehicle_air_data)};
	vehicle_air_data_s _sub_airdata{};
	int _outside_counter{0};
	uint16_t _update_counter{0};

	DEFINE_PARAMETERS(
		(ParamInt<tav::params::GF_ACTION>) _param_gf_action,
		(ParamInt<tav::params::GF_ALTMODE>) _param_gf_altmode,
		(ParamInt<tav::params::GF_SOURCE>) _param_gf_source,
		(ParamInt<tav::params::GF_COUNT>) _param_gf_count,
		(ParamFloat<tav::params::GF_MAX_HOR_DIST>) _param_gf_max_hor_dist,
		(ParamFloat<tav::params::GF_MAX_VER_DIST>) _param_gf_max_ver_dist,
		(ParamBool<tav::params::GF_PREDICT>) _param_gf_predict
	)
};
