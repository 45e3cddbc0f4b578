/*
 * Keeps one home position in both the local frame and global coordinates and publishes each change
 * of it. update() refreshes the cached estimator and GNSS data, which the other methods read
 * without polling for themselves, so it has to run before them. From that data home is set whole
 * by setHomePosition(), completed in its missing frame by setInAirHomePosition(), or placed by
 * setManually(). All of them go through publish(), which keeps _home equal to the last published
 * message, and a home with global coordinates also passes through setValid().
 */
#include "HomePosition.hpp"

#include "feedback.hpp"

#include <geo/geo.h>
#include <math.h>

namespace
{

constexpr hrt_abstime gps_max_age = 1000000;

// A GNSS fix good enough to put home on.
constexpr float gps_eph_max = 5.f;
constexpr float gps_epv_max = 10.f;
constexpr float gps_speed_accuracy_max = 1.f;

// Shifts by pi, takes the remainder of a full turn and shifts back, giving [-pi, pi). fmodf keeps
// the sign of its input, so a negative remainder needs one more turn: -4.0 becomes -0.858, then
// 5.425, then 2.283. NaN stays NaN, so an unknown yaw remains unknown.
float wrapPi(float angle)
{
	const float two_pi = 2.f * static_cast<float>(M_PI);
	angle = fmodf(angle + static_cast<float>(M_PI), two_pi);
	return (angle < 0.f ? angle + two_pi : angle) - static_cast<float>(M_PI);
}

} // namespace

HomePosition::HomePosition(const failsafe_flags_s &failsafe_flags) : _failsafe_flags(failsafe_flags)
{
}

void HomePosition::update(bool set_automatically, bool check_if_changed)
{
	_local_position_sub.update();
	_global_position_sub.update();

	sensor_gps_s gps;

	if (_vehicle_gps_position_sub.update(&gps)) {
		// Degrees are scaled as double because a float resolves only a few 1e-6 degrees at such
		// magnitudes, which is tenths of a metre on the ground.
		_gps_lat = static_cast<double>(gps.lat) * 1e-7;
		_gps_lon = static_cast<double>(gps.lon) * 1e-7;
		_gps_alt = static_cast<float>(gps.alt) * 1e-3f;
		_gps_eph = gps.eph;
		_gps_epv = gps.epv;
		const hrt_abstime now = hrt_absolute_time();
		// The age limit is added to the sample time instead of subtracting the times: these are
		// unsigned, and a sample stamped slightly after now would wrap to a huge age.
		const bool recent = now < gps.timestamp + gps_max_age;
		_gps_position_for_home_valid = recent && gps.fix_type > 1 && gps.eph < gps_eph_max
					       && gps.epv < gps_epv_max && gps.s_variance_m_s < gps_speed_accuracy_max;
	}

	const vehicle_local_position_s &lpos = _local_position_sub.get();

	// The estimator turned its frame: home's heading turns with it.
	if (lpos.heading_reset_counter != _heading_reset_counter) {
		if (_valid && set_automatically) {
			home_position_s home = _home;
			home.yaw = wrapPi(home.yaw + lpos.delta_heading);
			publish(home);
		}

		// Taken over even when home was not turned, so that one reset is applied at most once.
		_heading_reset_counter = lpos.heading_reset_counter;
	}

	// Returns only after the caches and the heading counter are up to date, since
	// setInAirHomePosition() and setManually() rely on them while home is not following the
	// vehicle.
	if (!set_automatically || !check_if_changed) {
		return;
	}

	const home_position_s &home = _home;
	const bool can_set_first_local_home = !home.valid_lpos && localPositionValid();

	// Until home is complete in global terms, any newly available piece is reason enough to set
	// it; after that only a first local position or a real displacement is.
	if (!home.valid_hpos || !home.valid_alt) {
		const bool can_set_automatically = globalPositionValid() || _gps_position_for_home_valid;
		const bool can_set_first_altitude = !home.valid_alt && lpos.z_global;

		if (can_set_first_local_home || can_set_automatically || can_set_first_altitude) {
			setHomePosition(false);
		}

	} else if (can_set_first_local_home || hasMovedFromCurrentHomeLocation()) {
		setHomePosition(false);
	}
}

// Compares in the local frame when home and vehicle both have it, otherwise in global coordinates.
// The threshold scales with the accuracy of the source used: with an eph of 1.5 m, home moves only
// beyond 3 m, so estimate noise does not drag it along.
bool HomePosition::hasMovedFromCurrentHomeLocation()
{
	const home_position_s &home = _home;
	const vehicle_local_position_s &lpos = _local_position_sub.get();
	float dist_xy = 0.f;
	float dist_z = 0.f;
	float eph = 0.f;
	float epv = 0.f;

	if (home.valid_lpos && lpos.xy_valid && lpos.z_valid) {
		mavlink_wpm_distance_to_point_local(home.x, home.y, home.z, lpos.x, lpos.y, lpos.z, dist_xy, dist_z);
		eph = lpos.eph;
		epv = lpos.epv;

	} else if (home.valid_hpos && home.valid_alt) {
		// Only a valid position counts: a stale or empty one would move home
		// every cycle.
		if (globalPositionValid()) {
			const vehicle_global_position_s &gpos = _global_position_sub.get();
			get_distance_to_point_global_wgs84(home.lat, home.lon, home.alt, gpos.lat, gpos.lon, gpos.alt,
							   dist_xy, dist_z);
			eph = gpos.eph;
			epv = gpos.epv;

		} else if (_gps_position_for_home_valid) {
			get_distance_to_point_global_wgs84(home.lat, home.lon, home.alt, _gps_lat, _gps_lon, _gps_alt,
							   dist_xy, dist_z);
			eph = _gps_eph;
			epv = _gps_epv;

		} else {
			return false;
		}

	} else {
		return false;
	}

	return dist_xy > 2.f * eph || dist_z > 2.f * epv;
}

// Builds home from nothing out of the sources valid now, so a frame without a source ends up
// marked invalid instead of keeping old coordinates. The estimator's global position is preferred
// to the raw GNSS fix, and altitude alone is the last resort.
bool HomePosition::setHomePosition(bool force)
{
	// update() never forces, so automatic following cannot replace a manual home.
	if (_home.manual_home && !force) {
		return false;
	}

	const vehicle_local_position_s &lpos = _local_position_sub.get();
	home_position_s home{};
	bool filled = false;

	if (localPositionValid()) {
		// The heading copied here already contains every turn up to this counter; update() must
		// not add that delta again.
		_heading_reset_counter = lpos.heading_reset_counter;
		home.x = lpos.x;
		home.y = lpos.y;
		home.z = lpos.z;
		home.yaw = lpos.heading;
		home.valid_lpos = true;
		filled = true;
	}

	bool global = false;

	if (globalPositionValid()) {
		const vehicle_global_position_s &gpos = _global_position_sub.get();
		home.lat = gpos.lat;
		home.lon = gpos.lon;
		home.alt = gpos.alt;
		global = true;

	} else if (_gps_position_for_home_valid) {
		home.lat = _gps_lat;
		home.lon = _gps_lon;
		home.alt = _gps_alt;
		global = true;

	} else if (lpos.z_global) {
		// The vehicle's altitude, not the origin's: home.z is where it is.
		home.alt = lpos.ref_alt - lpos.z;
		home.valid_alt = true;
		filled = true;
	}

	if (global) {
		home.valid_alt = true;
		home.valid_hpos = true;
		filled = true;
	}

	// With no source at all the previous home stays in place and nothing is published.
	if (!filled) {
		return false;
	}

	home.manual_home = false;
	publish(home);

	if (global) {
		setValid();
	}

	return true;
}

bool HomePosition::setInAirHomePosition()
{
	home_position_s home = _home;

	if (home.manual_home) {
		return false;
	}

	const vehicle_local_position_s &lpos = _local_position_sub.get();

	if (home.valid_lpos) {
		// Nothing to complete when both frames are known, and nothing to relate them by without a
		// current local position.
		if ((home.valid_hpos && home.valid_alt) || !localPositionValid()) {
			return false;
		}

		double ref_lat;
		double ref_lon;
		float ref_alt;

		if (globalPositionValid()) {
			const vehicle_global_position_s &gpos = _global_position_sub.get();
			ref_lat = gpos.lat;
			ref_lon = gpos.lon;
			ref_alt = gpos.alt;

		} else if (_gps_position_for_home_valid) {
			ref_lat = _gps_lat;
			ref_lon = _gps_lon;
			ref_alt = _gps_alt;

		} else {
			return false;
		}

		// Home is where the local frame puts it relative to the vehicle's
		// current position: north/east by the difference of x and y, and
		// as much higher as its z is smaller (z points down).
		MapProjection projection(ref_lat, ref_lon, hrt_absolute_time());
		// The projection is centred on the vehicle, so offsets from it go in: home.x 10 and lpos.x
		// 30 give -20, a point 20 m south.
		projection.reproject(home.x - lpos.x, home.y - lpos.y, home.lat, home.lon);
		// For example, a vehicle at 500 m with z -15 and a home z of -2 gives 500 + (-15 + 2) =
		// 487 m.
		home.alt = ref_alt + (lpos.z - home.z);
		home.valid_alt = true;
		home.valid_hpos = true;
		publish(home);
		setValid();
		return true;
	}

	if (!home.valid_hpos || !home.valid_alt) {
		return setHomePosition(false);
	}

	if (!localPositionValid() || !lpos.xy_global || !lpos.z_global) {
		return false;
	}

	// The opposite case: home is known globally, so it is projected about the local frame's own
	// origin, which needs that origin to be valid horizontally and vertically.
	MapProjection projection(lpos.ref_lat, lpos.ref_lon, lpos.ref_timestamp);
	projection.project(home.lat, home.lon, home.x, home.y);
	home.z = lpos.ref_alt - home.alt;
	home.valid_lpos = true;
	// No heading was recorded for this home, and NaN marks it as unknown.
	home.yaw = NAN;
	publish(home);
	return true;
}

bool HomePosition::setManually(double lat, double lon, float alt, float yaw)
{
	const vehicle_local_position_s &lpos = _local_position_sub.get();

	if (!lpos.xy_global || !lpos.z_global) {
		return false;
	}

	if (!isfinite(lat) || !isfinite(lon) || !isfinite(alt) || fabs(lat) > 90.0 || fabs(lon) > 180.0) {
		return false;
	}

	home_position_s home{};
	home.manual_home = true;
	home.lat = lat;
	home.lon = lon;
	home.alt = alt;
	home.valid_alt = true;
	home.valid_hpos = true;

	MapProjection projection(lpos.ref_lat, lpos.ref_lon, lpos.ref_timestamp);
	projection.project(lat, lon, home.x, home.y);
	home.z = lpos.ref_alt - alt;
	// The projection needs only the origin, but the local coordinates count as valid only while
	// the local estimate itself is.
	home.valid_lpos = lpos.xy_valid && lpos.z_valid;
	home.yaw = yaw;
	publish(home);
	setValid();
	return true;
}

void HomePosition::publish(home_position_s &home)
{
	home.timestamp = hrt_absolute_time();
	_home = home;
	_home_position_pub.publish(_home);
}

// The tune plays only on the first call, not each time home follows the vehicle.
void HomePosition::setValid()
{
	if (!_valid) {
		feedback::tune_home_set(true);
	}

	_valid = true;
}
