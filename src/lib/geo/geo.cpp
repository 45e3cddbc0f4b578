/**
 * @file geo.cpp
 *
 * Spherical-earth geodesy. All angles are computed in double precision: in
 * single precision the terms of the bearing and distance formulas cancel for
 * positions a few metres apart.
 */

#include "geo.h"

#include <cmath>

#include <mathlib/math/Limits.hpp>
#include <matrix/helper_functions.hpp>

namespace
{

constexpr double DEG_TO_RAD = M_PI / 180.0;
constexpr double RAD_TO_DEG = 180.0 / M_PI;

// Central angle (rad) between two positions (rad), by the haversine formula.
double central_angle(double lat_now_rad, double lon_now_rad, double lat_next_rad, double lon_next_rad)
{
	const double d_lat = lat_next_rad - lat_now_rad;
	const double d_lon = lon_next_rad - lon_now_rad;
	// Squared half-angle sines keep small separations exact: for points 1 m apart a is about
	// 6e-15, a size that would be mostly lost in the cosine of the angle, which lies next to 1.
	const double sin_half_lat = std::sin(d_lat / 2.0);
	const double sin_half_lon = std::sin(d_lon / 2.0);
	double a = sin_half_lat * sin_half_lat
		   + sin_half_lon * sin_half_lon * std::cos(lat_now_rad) * std::cos(lat_next_rad);
	// Rounding can take a just past 1 for antipodal points.
	a = math::constrain(a, 0.0, 1.0);
	// Without the clamp above, a slightly over 1 would make the second root NaN. At a = 1 this is
	// 2 * atan2(1, 0) = pi, half the circumference; at a = 0 it is 0.
	return 2.0 * std::atan2(std::sqrt(a), std::sqrt(1.0 - a));
}

// A longitude that crossed the antimeridian brought back into [-180, 180):
// beyond it the value is no valid position (and overflows the 1e-7 degree
// integers of the links). A longitude already in range is unchanged.
double wrap_longitude(double lon_deg)
{
	// The upper limit is excluded: 180.1 becomes -179.9 and 180 becomes -180.
	return matrix::wrap(lon_deg, -180.0, 180.0);
}

} // namespace

// May be called again to move the reference. The sine and cosine are stored here for project and
// reproject, so they must change together with _ref_lat. Neither of those methods tests the flag,
// so the reference has to be set before they are used.
void MapProjection::initReference(double lat_0, double lon_0, uint64_t timestamp)
{
	_ref_timestamp = timestamp;
	_ref_lat = lat_0 * DEG_TO_RAD;
	_ref_lon = lon_0 * DEG_TO_RAD;
	_ref_sin_lat = std::sin(_ref_lat);
	_ref_cos_lat = std::cos(_ref_lat);
	_ref_init_done = true;
}

double MapProjection::getProjectionReferenceLat() const
{
	return _ref_lat * RAD_TO_DEG;
}

double MapProjection::getProjectionReferenceLon() const
{
	return _ref_lon * RAD_TO_DEG;
}

void MapProjection::project(double lat, double lon, float &x, float &y) const
{
	const double lat_rad = lat * DEG_TO_RAD;
	const double lon_rad = lon * DEG_TO_RAD;

	const double sin_lat = std::sin(lat_rad);
	const double cos_lat = std::cos(lat_rad);
	const double cos_d_lon = std::cos(lon_rad - _ref_lon);

	// This is the cosine of the angle c between the position and the reference. Rounding can push
	// it just past 1 near the reference, where acos would return NaN.
	const double arg = math::constrain(_ref_sin_lat * sin_lat + _ref_cos_lat * cos_lat * cos_d_lon, -1.0, 1.0);
	const double c = std::acos(arg);

	double k = 1.0;

	// At the reference itself c / sin(c) would be 0 / 0; its limit, 1, is kept instead.
	if (std::fabs(c) > 0.0) {
		k = (c / std::sin(c));
	}

	// The bracketed term has the size of sin(c), and k stretches it to the arc c. For a point
	// 0.001 degrees north, c is 1.745e-5 rad, which times the radius gives x = 111.19 m.
	x = static_cast<float>(k * (_ref_cos_lat * sin_lat - _ref_sin_lat * cos_lat * cos_d_lon) * CONSTANTS_RADIUS_OF_EARTH);
	y = static_cast<float>(k * cos_lat * std::sin(lon_rad - _ref_lon) * CONSTANTS_RADIUS_OF_EARTH);
}

void MapProjection::reproject(float x, float y, double &lat, double &lon) const
{
	const double x_rad = static_cast<double>(x) / CONSTANTS_RADIUS_OF_EARTH;
	const double y_rad = static_cast<double>(y) / CONSTANTS_RADIUS_OF_EARTH;
	const double c = std::sqrt(x_rad * x_rad + y_rad * y_rad);

	// Both formulas below divide by c or depend on its direction, so the origin is handled apart
	// and returns the reference.
	if (std::fabs(c) > 0.0) {
		const double sin_c = std::sin(c);
		const double cos_c = std::cos(c);

		const double lat_rad = std::asin(cos_c * _ref_sin_lat + (x_rad * sin_c * _ref_cos_lat) / c);
		const double lon_rad = (_ref_lon + std::atan2(y_rad * sin_c, c * _ref_cos_lat * cos_c - x_rad * _ref_sin_lat * sin_c));

		lat = lat_rad * RAD_TO_DEG;
		lon = lon_rad * RAD_TO_DEG;

	} else {
		lat = _ref_lat * RAD_TO_DEG;
		lon = _ref_lon * RAD_TO_DEG;
	}
}

float get_distance_to_next_waypoint(double lat_now, double lon_now, double lat_next, double lon_next)
{
	const double c = central_angle(lat_now * DEG_TO_RAD, lon_now * DEG_TO_RAD,
				       lat_next * DEG_TO_RAD, lon_next * DEG_TO_RAD);
	return static_cast<float>(CONSTANTS_RADIUS_OF_EARTH * c);
}

float get_bearing_to_next_waypoint(double lat_now, double lon_now, double lat_next, double lon_next)
{
	const double lat_now_rad = lat_now * DEG_TO_RAD;
	const double lat_next_rad = lat_next * DEG_TO_RAD;
	const double d_lon = (lon_next - lon_now) * DEG_TO_RAD;

	const double cos_lat_next = std::cos(lat_next_rad);
	// The arguments are the east and north parts of the direction. Sine and cosine are periodic,
	// so a longitude difference of 359.8 degrees acts as -0.2 and needs no wrapping across the
	// antimeridian.
	const double bearing = std::atan2(std::sin(d_lon) * cos_lat_next,
					  std::cos(lat_now_rad) * std::sin(lat_next_rad)
					  - std::sin(lat_now_rad) * cos_lat_next * std::cos(d_lon));

	// atan2 gives [-pi, pi]; +pi is folded onto -pi, also after the
	// conversion to float.
	return matrix::wrap_pi(static_cast<float>(matrix::wrap_pi(bearing)));
}

void get_vector_to_next_waypoint(double lat_now, double lon_now, double lat_next, double lon_next,
				 float &v_n, float &v_e)
{
	const double lat_now_rad = lat_now * DEG_TO_RAD;
	const double lat_next_rad = lat_next * DEG_TO_RAD;
	const double d_lon = (lon_next - lon_now) * DEG_TO_RAD;
	const double cos_lat_next = std::cos(lat_next_rad);

	// These are the two bearing terms scaled by the radius. The vector's length is therefore the
	// radius times the sine of the central angle, which matches the arc length closely only for
	// short distances.
	v_n = static_cast<float>(CONSTANTS_RADIUS_OF_EARTH * (std::cos(lat_now_rad) * std::sin(lat_next_rad)
				 - std::sin(lat_now_rad) * cos_lat_next * std::cos(d_lon)));
	v_e = static_cast<float>(CONSTANTS_RADIUS_OF_EARTH * std::sin(d_lon) * cos_lat_next);
}

void get_vector_to_next_waypoint_fast(double lat_now, double lon_now, double lat_next, double lon_next,
				      float &v_n, float &v_e)
{
	const double lat_now_rad = lat_now * DEG_TO_RAD;
	const double d_lat = (lat_next - lat_now) * DEG_TO_RAD;
	const double d_lon = (lon_next - lon_now) * DEG_TO_RAD;

	v_n = static_cast<float>(CONSTANTS_RADIUS_OF_EARTH * d_lat);
	// Meridians converge towards the poles: at 60 degrees latitude the cosine is 0.5, so a degree
	// of longitude spans about 55.6 km instead of 111.2 km.
	v_e = static_cast<float>(CONSTANTS_RADIUS_OF_EARTH * d_lon * std::cos(lat_now_rad));
}

void add_vector_to_global_position(double lat_now, double lon_now, float v_n, float v_e,
				   double &lat_res, double &lon_res)
{
	const double lat_now_rad = lat_now * DEG_TO_RAD;
	const double lon_now_rad = lon_now * DEG_TO_RAD;

	lat_res = (lat_now_rad + static_cast<double>(v_n) / CONSTANTS_RADIUS_OF_EARTH) * RAD_TO_DEG;
	// Dividing by the cosine undoes the shrinking of longitude circles, so the same east offset
	// gives twice the longitude change at 60 degrees as at the equator.
	lon_res = wrap_longitude((lon_now_rad + static_cast<double>(v_e) / (CONSTANTS_RADIUS_OF_EARTH * std::cos(lat_now_rad)))
				 * RAD_TO_DEG);
}

void waypoint_from_heading_and_distance(double lat_start, double lon_start, float bearing, float dist,
					double &lat_target, double &lon_target)
{
	const double heading = matrix::wrap_2pi(static_cast<double>(bearing));
	// Distance over radius is the central angle travelled, in radians: 22239 m is about 0.2
	// degrees.
	const double radius_ratio = static_cast<double>(dist) / CONSTANTS_RADIUS_OF_EARTH;

	const double lat_start_rad = lat_start * DEG_TO_RAD;
	const double lon_start_rad = lon_start * DEG_TO_RAD;

	const double lat_target_rad = std::asin(std::sin(lat_start_rad) * std::cos(radius_ratio)
					       + std::cos(lat_start_rad) * std::sin(radius_ratio) * std::cos(heading));
	// Uses the target latitude, so that must be computed first. From 179.9 degrees on the equator,
	// 0.2 degrees due east gives 180.1, which the wrap below turns into -179.9.
	const double lon_target_rad = lon_start_rad + std::atan2(std::sin(heading) * std::sin(radius_ratio) * std::cos(lat_start_rad),
				      std::cos(radius_ratio) - std::sin(lat_start_rad) * std::sin(lat_target_rad));

	lat_target = lat_target_rad * RAD_TO_DEG;
	lon_target = wrap_longitude(lon_target_rad * RAD_TO_DEG);
}

float get_distance_to_point_global_wgs84(double lat_now, double lon_now, float alt_now,
		double lat_next, double lon_next, float alt_next,
		float &dist_xy, float &dist_z)
{
	const double c = central_angle(lat_now * DEG_TO_RAD, lon_now * DEG_TO_RAD,
				       lat_next * DEG_TO_RAD, lon_next * DEG_TO_RAD);

	dist_xy = static_cast<float>(std::fabs(CONSTANTS_RADIUS_OF_EARTH * c));
	dist_z = std::fabs(alt_now - alt_next);

	// Treats the ground arc and the height difference as the legs of a right triangle: 400 m
	// across and 300 m up give 500 m. The altitudes do not change the earth radius used for the
	// arc.
	return std::sqrt(dist_xy * dist_xy + dist_z * dist_z);
}

float mavlink_wpm_distance_to_point_local(float x_now, float y_now, float z_now,
		float x_next, float y_next, float z_next,
		float &dist_xy, float &dist_z)
{
	const float dx = x_now - x_next;
	const float dy = y_now - y_next;
	const float dz = z_now - z_next;

	dist_xy = std::sqrt(dx * dx + dy * dy);
	dist_z = std::fabs(dz);

	return std::sqrt(dx * dx + dy * dy + dz * dz);
}

int get_distance_to_line(crosstrack_error_s &crosstrack_error, double lat_now, double lon_now,
			 double lat_start, double lon_start, double lat_end, double lon_end)
{
	// Cleared first, so the returns for a position near or past the end leave zeros and not the
	// caller's old values.
	crosstrack_error.past_end = false;
	crosstrack_error.distance = 0.f;
	crosstrack_error.bearing = 0.f;

	const float dist_to_end = get_distance_to_next_waypoint(lat_now, lon_now, lat_end, lon_end);

	// Too close to the end for a meaningful direction.
	if (dist_to_end < 0.1f) {
		return -1;
	}

	const float bearing_end = get_bearing_to_next_waypoint(lat_now, lon_now, lat_end, lon_end);
	const float bearing_track = get_bearing_to_next_waypoint(lat_start, lon_start, lat_end, lon_end);
	// Wrapping keeps bearings on either side of south close: 3.1 - (-3.1) = 6.2 becomes about
	// -0.08.
	const float bearing_diff = matrix::wrap_pi(bearing_track - bearing_end);
	const float half_pi = static_cast<float>(M_PI_2);

	// More than 90 degrees between the track and the direction to the end means the end lies
	// behind. A position before the start still has the end ahead and gets a normal result.
	if (std::fabs(bearing_diff) > half_pi) {
		crosstrack_error.past_end = true;
		return 0;
	}

	const float sin_diff = std::sin(bearing_diff);
	// The end distance is the hypotenuse: 100 m from the end and 30 degrees off the track gives 50
	// m. Right of the track the end bears further left than the track, so the sign is positive.
	crosstrack_error.distance = sin_diff * dist_to_end;

	// Steers at a right angle back to the line. On an eastward track (pi/2), a position on the
	// right gets 0, north, and one on the left gets pi, south, which wraps to about -pi. A
	// position exactly on the line takes the first branch.
	if (sin_diff >= 0.f) {
		crosstrack_error.bearing = matrix::wrap_pi(bearing_track - half_pi);

	} else {
		crosstrack_error.bearing = matrix::wrap_pi(bearing_track + half_pi);
	}

	return 0;
}
