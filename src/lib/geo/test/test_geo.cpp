// Geodesy against published great-circle examples (all on a sphere of
// radius 6371 km, or scaled to it), and the map projection.

#include <gtest/gtest.h>

#include <cmath>

#include <geo/geo.h>

namespace
{

constexpr double kDeg = M_PI / 180.0;

// A published great-circle case: from one place to another.
struct Route {
	const char *name;
	double lat1, lon1, lat2, lon2;
	double distance_m;       // on a sphere of 6371 km
	double distance_tol_m;
	double bearing_deg;      // initial course
	double bearing_tol_deg;
};

const Route kRoutes[] = {
	// Valparaiso to Shanghai: course -94.41 deg, central angle 168.56 deg,
	// 18743 km (the standard worked example of great-circle navigation).
	{"Valparaiso-Shanghai", -33.0, -71.6, 31.4, 121.8, 18743e3, 1e3, -94.41, 0.01},
	// LAX (33 57'N, 118 24'W) to JFK (40 38'N, 73 47'W): d = 0.623585 rad,
	// initial course 1.150035 rad (the aviation formulary's example).
	{"LAX-JFK", 33.0 + 57.0 / 60.0, -(118.0 + 24.0 / 60.0), 40.0 + 38.0 / 60.0, -(73.0 + 47.0 / 60.0),
	 0.623585 * 6371e3, 10.0, 1.150035 / kDeg, 1e-4},
	// Nashville BNA (36.12, -86.67) to LAX (33.94, -118.40): 2887.2599506 km
	// on a sphere of 6372.8 km, scaled here to 6371 km.
	{"BNA-LAX", 36.12, -86.67, 33.94, -118.40, 2887259.9506071106 * 6371.0 / 6372.8, 1.0, -85.41, 0.01},
};

} // namespace

TEST(Geo, PublishedDistancesAndBearings)
{
	for (const Route &r : kRoutes) {
		SCOPED_TRACE(r.name);
		EXPECT_NEAR(get_distance_to_next_waypoint(r.lat1, r.lon1, r.lat2, r.lon2), r.distance_m, r.distance_tol_m);
		EXPECT_NEAR(get_bearing_to_next_waypoint(r.lat1, r.lon1, r.lat2, r.lon2) / kDeg, r.bearing_deg, r.bearing_tol_deg);

		float dist_xy = 0.f;
		float dist_z = 0.f;
		const float d = get_distance_to_point_global_wgs84(r.lat1, r.lon1, 100.f, r.lat2, r.lon2, 400.f, dist_xy, dist_z);
		EXPECT_NEAR(dist_xy, r.distance_m, r.distance_tol_m);
		EXPECT_FLOAT_EQ(dist_z, 300.f);
		EXPECT_NEAR(d, std::sqrt(double(dist_xy) * dist_xy + 300.0 * 300.0), 1.0);

		// The azimuthal equidistant projection keeps distance and bearing from the reference.
		const MapProjection proj(r.lat1, r.lon1, 0);
		float x = 0.f;
		float y = 0.f;
		proj.project(r.lat2, r.lon2, x, y);
		EXPECT_NEAR(std::hypot(x, y), r.distance_m, r.distance_tol_m);
		EXPECT_NEAR(std::atan2(y, x) / kDeg, r.bearing_deg, r.bearing_tol_deg);
	}
}

TEST(Geo, DestinationFromBearingAndDistance)
{
	// 100 nm from LAX on the 66 deg radial: 34 37'N, 116 33'W.
	const double lax_lat = 33.0 + 57.0 / 60.0;
	const double lax_lon = -(118.0 + 24.0 / 60.0);
	const double d = 100.0 / (180.0 * 60.0 / M_PI) * 6371e3;
	double lat = 0.0;
	double lon = 0.0;
	waypoint_from_heading_and_distance(lax_lat, lax_lon, float(66.0 * kDeg), float(d), lat, lon);
	EXPECT_NEAR(lat, 34.0 + 37.0 / 60.0, 1.0 / 60.0);
	EXPECT_NEAR(lon, -(116.0 + 33.0 / 60.0), 1.0 / 60.0);

	// Valparaiso along -94.41 deg for 18743 km reaches Shanghai.
	waypoint_from_heading_and_distance(-33.0, -71.6, float(-94.41 * kDeg), 18743e3f, lat, lon);
	EXPECT_NEAR(lat, 31.4, 0.05);
	EXPECT_NEAR(lon, 121.8, 0.05);

	// The longitude is wrapped into [-180, 180) across the antimeridian.
	waypoint_from_heading_and_distance(0.0, 179.9, float(M_PI_2), 22239.f, lat, lon);
	EXPECT_NEAR(lon, -179.9, 1e-3);
	add_vector_to_global_position(0.0, -179.95, 0.f, -11119.5f, lat, lon);
	EXPECT_NEAR(lon, 179.95, 1e-3);

	// A negative bearing is wrapped: -pi/2 heads west.
	waypoint_from_heading_and_distance(47.0, 8.0, float(-M_PI_2), 1000.f, lat, lon);
	EXPECT_NEAR(lat, 47.0, 1e-5);
	EXPECT_LT(lon, 8.0);
	EXPECT_NEAR(get_distance_to_next_waypoint(47.0, 8.0, lat, lon), 1000.f, 0.01f);
	EXPECT_NEAR(get_bearing_to_next_waypoint(47.0, 8.0, lat, lon), -M_PI_2, 1e-5);
}

TEST(Geo, ShortDistancesKeepTheirPrecision)
{
	// Positions a metre apart: bearing and distance must still be right.
	struct Case {
		double d_north_m, d_east_m;
	};
	const Case cases[] = {{1.0, 0.0}, {0.0, 1.0}, {-0.7, -0.7}, {0.3, -2.0}, {15.0, 20.0}};

	for (const Case &c : cases) {
		double lat = 0.0;
		double lon = 0.0;
		add_vector_to_global_position(47.397742, 8.545594, float(c.d_north_m), float(c.d_east_m), lat, lon);
		EXPECT_NEAR(get_distance_to_next_waypoint(47.397742, 8.545594, lat, lon), std::hypot(c.d_north_m, c.d_east_m), 1e-3);
		EXPECT_NEAR(get_bearing_to_next_waypoint(47.397742, 8.545594, lat, lon), std::atan2(c.d_east_m, c.d_north_m), 1e-3);

		float v_n = 0.f;
		float v_e = 0.f;
		get_vector_to_next_waypoint(47.397742, 8.545594, lat, lon, v_n, v_e);
		EXPECT_NEAR(v_n, c.d_north_m, 1e-3);
		EXPECT_NEAR(v_e, c.d_east_m, 1e-3);
		get_vector_to_next_waypoint_fast(47.397742, 8.545594, lat, lon, v_n, v_e);
		EXPECT_NEAR(v_n, c.d_north_m, 1e-3);
		EXPECT_NEAR(v_e, c.d_east_m, 1e-3);
	}
}

TEST(Geo, BearingIsWrappedAndAntipodesAreFinite)
{
	// Due south: atan2 gives +pi, reported as -pi.
	EXPECT_FLOAT_EQ(get_bearing_to_next_waypoint(10.0, 20.0, 5.0, 20.0), -float(M_PI));
	EXPECT_FLOAT_EQ(get_bearing_to_next_waypoint(10.0, 20.0, 15.0, 20.0), 0.f);

	// Half the circumference, not NaN, for exactly opposite points.
	EXPECT_NEAR(get_distance_to_next_waypoint(0.0, 0.0, 0.0, 180.0), M_PI * 6371e3, 1.0);
	EXPECT_NEAR(get_distance_to_next_waypoint(45.0, 10.0, -45.0, -170.0), M_PI * 6371e3, 1.0);
}

TEST(Geo, LocalDistance)
{
	float dist_xy = 0.f;
	float dist_z = 0.f;
	EXPECT_FLOAT_EQ(mavlink_wpm_distance_to_point_local(1.f, 2.f, 3.f, 4.f, 6.f, -9.f, dist_xy, dist_z), 13.f);
	EXPECT_FLOAT_EQ(dist_xy, 5.f);
	EXPECT_FLOAT_EQ(dist_z, 12.f);
}

TEST(MapProjection, ReferenceAndRoundTrip)
{
	MapProjection proj;
	EXPECT_FALSE(proj.isInitialized());

	proj.initReference(47.397742, 8.545594, 123456789u);
	EXPECT_TRUE(proj.isInitialized());
	EXPECT_EQ(proj.getProjectionReferenceTimestamp(), 123456789u);
	EXPECT_NEAR(proj.getProjectionReferenceLat(), 47.397742, 1e-12);
	EXPECT_NEAR(proj.getProjectionReferenceLon(), 8.545594, 1e-12);

	float x = 1.f;
	float y = 1.f;
	proj.project(47.397742, 8.545594, x, y);
	EXPECT_EQ(x, 0.f);
	EXPECT_EQ(y, 0.f);

	// 0.001 deg of latitude is 111.19 m on this sphere.
	proj.project(47.398742, 8.545594, x, y);
	EXPECT_NEAR(x, 111.19f, 0.01f);
	EXPECT_NEAR(y, 0.f, 1e-3f);

	double lat = 0.0;
	double lon = 0.0;
	proj.reproject(0.f, 0.f, lat, lon);
	EXPECT_DOUBLE_EQ(lat, proj.getProjectionReferenceLat());
	EXPECT_DOUBLE_EQ(lon, proj.getProjectionReferenceLon());

	struct Case {
		float x, y;
	};
	const Case cases[] = {{100.f, 0.f}, {0.f, -250.f}, {-1234.5f, 987.f}, {50000.f, 30000.f}, {-2e6f, 1e6f}};

	for (const Case &c : cases) {
		proj.reproject(c.x, c.y, lat, lon);
		float xr = 0.f;
		float yr = 0.f;
		proj.project(lat, lon, xr, yr);
		const float tol = 1e-3f + 1e-6f * std::hypot(c.x, c.y);
		EXPECT_NEAR(xr, c.x, tol);
		EXPECT_NEAR(yr, c.y, tol);
		// Distance from the reference is kept.
		EXPECT_NEAR(get_distance_to_next_waypoint(47.397742, 8.545594, lat, lon), std::hypot(c.x, c.y), tol + 0.01f);
	}

	const MapProjection constructed(-33.0, -71.6, 42u);
	EXPECT_TRUE(constructed.isInitialized());
	EXPECT_EQ(constructed.getProjectionReferenceTimestamp(), 42u);
}

TEST(Geo, CrossTrackError)
{
	// Track due east along 47 N from 8.00 E to 8.01 E (about 758 m).
	const double lat0 = 47.0;
	const double lon_start = 8.0;
	const double lon_end = 8.01;
	const double m_per_deg_lat = 6371e3 * kDeg;

	// The error is measured against the bearing of the whole track at its
	// start, a planar approximation that is off by a few centimetres per
	// hundred metres here (the meridians converge).
	struct Case {
		const char *name;
		double d_north_m;  // offset of the position from the parallel of the track
		double lon;
		bool past_end;
		float distance;    // positive to the right (south)
		float tol;
		float bearing;     // NaN: not checked
	};
	const Case cases[] = {
		{"left of the track", 10.0, 8.005, false, -10.f, 0.05f, float(M_PI)},  // steer south
		{"right of the track", -10.0, 8.005, false, 10.f, 0.05f, 0.f},         // steer north
		{"on the track", 0.0, 8.005, false, 0.f, 0.05f, NAN},
		{"behind the start", 5.0, 7.99, false, -5.f, 0.2f, float(M_PI)},      // the end is still ahead
		{"beyond the end", 5.0, 8.02, true, 0.f, 0.f, 0.f},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		crosstrack_error_s e{true, 99.f, 99.f};
		const int ret = get_distance_to_line(e, lat0 + c.d_north_m / m_per_deg_lat, c.lon, lat0, lon_start, lat0, lon_end);
		EXPECT_EQ(ret, 0);
		EXPECT_EQ(e.past_end, c.past_end);
		EXPECT_NEAR(e.distance, c.distance, c.tol);

		if (!std::isnan(c.bearing)) {
			// Compared as angles: south may come out as pi or -pi.
			EXPECT_NEAR(std::remainder(e.bearing - c.bearing, 2.0 * M_PI), 0.0, 1e-3);
			EXPECT_GE(e.bearing, -float(M_PI));
			EXPECT_LT(e.bearing, float(M_PI));
		}
	}

	// 5 cm from the end: no result, and the record cleared.
	crosstrack_error_s e{true, 99.f, 99.f};
	EXPECT_EQ(get_distance_to_line(e, lat0 + 0.05 / m_per_deg_lat, lon_end, lat0, lon_start, lat0, lon_end), -1);
	EXPECT_FALSE(e.past_end);
	EXPECT_EQ(e.distance, 0.f);
	EXPECT_EQ(e.bearing, 0.f);
}
