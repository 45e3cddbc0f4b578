/**
 * @file geo.h
 *
 * Geodesy on a spherical earth: distances, bearings and offsets between
 * positions (latitude and longitude in degrees, double precision), the
 * cross-track error to a line, and the map projection of positions around a
 * reference point into a local north-east plane in metres.
 */

#pragma once

#include <cstdint>

static constexpr double CONSTANTS_RADIUS_OF_EARTH = 6371000.0; // m

// Where a position lies relative to a line segment.
struct crosstrack_error_s {
	bool past_end;  // the position is beyond the end of the segment
	float distance; // m from the line, positive to the right of the direction of travel
	float bearing;  // rad, the direction to steer to reach the line
};

/**
 * Azimuthal equidistant projection around a reference point: distances and
 * bearings from the reference are kept. Local frame: x north, y east, metres.
 */
class MapProjection final
{
public:
	// Not initialised until initReference.
	MapProjection() = default;

	// Initialised with the reference (degrees) and the time it was taken (us).
	MapProjection(double lat_0, double lon_0, uint64_t timestamp)
	{
		initReference(lat_0, lon_0, timestamp);
	}

	void initReference(double lat_0, double lon_0, uint64_t timestamp);

	bool isInitialized() const { return _ref_init_done; }
	uint64_t getProjectionReferenceTimestamp() const { return _ref_timestamp; }
	double getProjectionReferenceLat() const; // degrees
	double getProjectionReferenceLon() const; // degrees

	// Local coordinates (m) of a position (degrees).
	void project(double lat, double lon, float &x, float &y) const;

	// Position (degrees) of local coordinates (m); the longitude is not wrapped.
	void reproject(float x, float y, double &lat, double &lon) const;

private:
	uint64_t _ref_timestamp{0};
	double _ref_lat{0.0};     // rad
	double _ref_lon{0.0};     // rad
	double _ref_sin_lat{0.0};
	double _ref_cos_lat{0.0};
	bool _ref_init_done{false};
};

// Great-circle distance (m) between two positions.
float get_distance_to_next_waypoint(double lat_now, double lon_now, double lat_next, double lon_next);

// Initial bearing (rad, in [-pi, pi)) from the current position to the next.
float get_bearing_to_next_waypoint(double lat_now, double lon_now, double lat_next, double lon_next);

// North and east components (m) of the vector to the next position.
void get_vector_to_next_waypoint(double lat_now, double lon_now, double lat_next, double lon_next,
				 float &v_n, float &v_e);

// The same for short distances: the difference of latitude and longitude scaled to metres.
void get_vector_to_next_waypoint_fast(double lat_now, double lon_now, double lat_next, double lon_next,
				      float &v_n, float &v_e);

// The position reached from the current one by a north/east offset (m); the
// longitude is wrapped into [-180, 180).
void add_vector_to_global_position(double lat_now, double lon_now, float v_n, float v_e,
				   double &lat_res, double &lon_res);

// The position at a distance (m) along a great circle leaving with the given
// bearing (rad); the longitude is wrapped into [-180, 180).
void waypoint_from_heading_and_distance(double lat_start, double lon_start, float bearing, float dist,
					double &lat_target, double &lon_target);

// 3-D distance (m) between two positions with altitudes, and its horizontal and vertical parts.
float get_distance_to_point_global_wgs84(double lat_now, double lon_now, float alt_now,
		double lat_next, double lon_next, float alt_next,
		float &dist_xy, float &dist_z);

// 3-D distance (m) between two local positions, and its horizontal and vertical parts.
float mavlink_wpm_distance_to_point_local(float x_now, float y_now, float z_now,
		float x_next, float y_next, float z_next,
		float &dist_xy, float &dist_z);

/**
 * Cross-track error of the current position to the segment from start to end.
 * Returns 0 with the result filled in, or -1 (no result) when the position is
 * within 0.1 m of the end.
 */
int get_distance_to_line(crosstrack_error_s &crosstrack_error, double lat_now, double lon_now,
			 double lat_start, double lon_start, double lat_end, double lon_end);
