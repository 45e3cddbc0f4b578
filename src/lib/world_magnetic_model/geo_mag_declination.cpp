/**
 * @file geo_mag_declination.cpp
 *
 * Lookup in the generated World Magnetic Model tables.
 */

#include "geo_mag_declination.h"

#include <cmath>

#include <mathlib/math/Limits.hpp>

#include "geo_magnetic_tables.hpp"

using math::constrain;

namespace
{

constexpr float SAMPLING_RES = 10.f;
constexpr float SAMPLING_MIN_LAT = -90.f;
constexpr float SAMPLING_MAX_LAT = 90.f;
constexpr float SAMPLING_MIN_LON = -180.f;
constexpr float SAMPLING_MAX_LON = 180.f;

} // namespace

float get_table_data(float lat, float lon, const int16_t table[19][37])
{
	// Out-of-table indices would follow from a NaN position.
	if (!std::isfinite(lat) || !std::isfinite(lon)) {
		return NAN;
	}

	// Clamping first makes 95 look up the same value as 90.
	lat = constrain(lat, SAMPLING_MIN_LAT, SAMPLING_MAX_LAT);

	// 190 becomes -170 and 540 becomes 180, both inside the table. 1000 becomes 640 and stays
	// outside, so the limits on the corner and on lon_scale below hold it at the 180 column.
	if (lon > SAMPLING_MAX_LON) {
		lon -= 360.f;
	}

	if (lon < SAMPLING_MIN_LON) {
		lon += 360.f;
	}

	// South-west corner of the cell; the last row and column only close cells.
	const float min_lat = constrain(SAMPLING_RES * std::floor(lat / SAMPLING_RES),
					SAMPLING_MIN_LAT, SAMPLING_MAX_LAT - SAMPLING_RES);
	const float min_lon = constrain(SAMPLING_RES * std::floor(lon / SAMPLING_RES),
					SAMPLING_MIN_LON, SAMPLING_MAX_LON - SAMPLING_RES);

	// The corner is at most 80 and 170 degrees, so the indices end at 17 and 35 and the neighbours
	// at + 1 stay within 19 rows and 37 columns.
	const unsigned lat_index = static_cast<unsigned>((min_lat - SAMPLING_MIN_LAT) / SAMPLING_RES);
	const unsigned lon_index = static_cast<unsigned>((min_lon - SAMPLING_MIN_LON) / SAMPLING_RES);

	const float data_sw = table[lat_index][lon_index];
	const float data_se = table[lat_index][lon_index + 1];
	const float data_ne = table[lat_index + 1][lon_index + 1];
	const float data_nw = table[lat_index + 1][lon_index];

	const float lat_scale = constrain((lat - min_lat) / SAMPLING_RES, 0.f, 1.f);
	const float lon_scale = constrain((lon - min_lon) / SAMPLING_RES, 0.f, 1.f);

	// Interpolates along the southern and northern edges first, then between them. For 45, -95 the
	// corner is row 13, column 8 and both scales are 0.5, which gives the mean of the four values.
	const float data_min = lon_scale * (data_se - data_sw) + data_sw;
	const float data_max = lon_scale * (data_ne - data_nw) + data_nw;

	return lat_scale * (data_max - data_min) + data_min;
}

float get_mag_declination_rad(float lat, float lon)
{
	// One table unit is 1e-4 rad, so an entry of 1234 gives 0.1234 rad; NaN passes through.
	return get_table_data(lat, lon, world_magnetic_model::declination_table) * 1e-4f;
}

float get_mag_inclination_rad(float lat, float lon)
{
	return get_table_data(lat, lon, world_magnetic_model::inclination_table) * 1e-4f;
}

float get_mag_strength_gauss(float lat, float lon)
{
	// Here a table unit is 1e-4 gauss: 5000 gives 0.5 gauss.
	return get_table_data(lat, lon, world_magnetic_model::strength_table) * 1e-4f;
}
