// The tabulated magnetic model against the model's published test values and
// its values at a table of places, and the lookup's edge handling.

#include <gtest/gtest.h>

#include <cmath>

#include <world_magnetic_model/geo_mag_declination.h>
#include <world_magnetic_model/geo_magnetic_tables.hpp>

#include "wmm_reference_cases.h"

using namespace world_magnetic_model;

namespace
{

constexpr double kRadToDeg = 180.0 / M_PI;

double declinationDeg(const wmm_ref::FieldCase &c)
{
	return get_mag_declination_rad(float(c.lat), float(c.lon)) * kRadToDeg;
}

double inclinationDeg(const wmm_ref::FieldCase &c)
{
	return get_mag_inclination_rad(float(c.lat), float(c.lon)) * kRadToDeg;
}

double strengthNanoTesla(const wmm_ref::FieldCase &c)
{
	return get_mag_strength_gauss(float(c.lat), float(c.lon)) * 1e5;
}

} // namespace

TEST(WorldMagneticModel, TablesDescribeTheCurrentModel)
{
	EXPECT_STREQ(MODEL_NAME, "WMM-2025");
	EXPECT_FLOAT_EQ(MODEL_EPOCH, 2025.f);
	EXPECT_EQ(sizeof(declination_table), 1406u);
	EXPECT_EQ(sizeof(inclination_table), 1406u);
	EXPECT_EQ(sizeof(strength_table), 1406u);
}

TEST(WorldMagneticModel, GridPointsHoldTheModel)
{
	// Within the rounding of the tables: 0.5e-4 rad and 5 nT.
	for (const auto &c : wmm_ref::grid_cases) {
		SCOPED_TRACE(testing::Message() << c.lat << ", " << c.lon);
		EXPECT_NEAR(declinationDeg(c), c.declination, 0.51e-4 * kRadToDeg + 1e-5);
		EXPECT_NEAR(inclinationDeg(c), c.inclination, 0.51e-4 * kRadToDeg + 1e-5);
		EXPECT_NEAR(strengthNanoTesla(c), c.strength, 5.1);
	}
}

TEST(WorldMagneticModel, PlacesWithinTheInterpolationError)
{
	// Bilinear interpolation on the 10 degree grid: within 1 degree of
	// declination and inclination and 2.5 % of strength away from the poles.
	for (const auto &c : wmm_ref::place_cases) {
		SCOPED_TRACE(c.name);
		EXPECT_NEAR(declinationDeg(c), c.declination, 1.0);
		EXPECT_NEAR(inclinationDeg(c), c.inclination, 1.0);
		EXPECT_NEAR(strengthNanoTesla(c), c.strength, 0.025 * c.strength);
	}
}

TEST(WorldMagneticModel, PublishedTestValues)
{
	for (const auto &c : wmm_ref::published_cases) {
		SCOPED_TRACE(testing::Message() << c.lat << ", " << c.lon << " at " << c.altitude_km << " km");
		// Near the poles declination turns fast with position; the grid cannot follow.
		const double decl_tol = std::fabs(c.lat) <= 60.0 ? 1.0 : 5.0;
		EXPECT_NEAR(declinationDeg(c), c.declination, decl_tol);
		EXPECT_NEAR(inclinationDeg(c), c.inclination, 1.0);

		// The tables are at sea level: scale the strength to the test altitude
		// as a dipole field, falling with the cube of the distance.
		const double r = 6371.2 / (6371.2 + c.altitude_km);
		EXPECT_NEAR(strengthNanoTesla(c) * r * r * r, c.strength, 0.025 * c.strength);
	}
}

TEST(WorldMagneticModel, LookupEdges)
{
	// At a grid point the result is the table value.
	EXPECT_FLOAT_EQ(get_mag_declination_rad(40.f, -100.f), declination_table[13][8] * 1e-4f);
	EXPECT_FLOAT_EQ(get_mag_inclination_rad(-30.f, 20.f), inclination_table[6][20] * 1e-4f);
	EXPECT_FLOAT_EQ(get_mag_strength_gauss(0.f, 0.f), strength_table[9][18] * 1e-4f);

	// Midway between four grid points: their mean.
	const float mean = (declination_table[13][8] + declination_table[13][9]
			    + declination_table[14][8] + declination_table[14][9]) / 4.f;
	EXPECT_FLOAT_EQ(get_table_data(45.f, -95.f, declination_table), mean);

	// Latitude 90 is the top row (cell 80..90, fl = 1); 95 is the same as 90.
	EXPECT_FLOAT_EQ(get_table_data(90.f, -180.f, strength_table), strength_table[18][0]);
	EXPECT_FLOAT_EQ(get_table_data(95.f, 15.f, strength_table), get_table_data(90.f, 15.f, strength_table));
	EXPECT_FLOAT_EQ(get_table_data(-100.f, 15.f, strength_table), get_table_data(-90.f, 15.f, strength_table));

	// Longitude 190 is -170; 540 becomes 180: the last column (fo = 1).
	EXPECT_FLOAT_EQ(get_table_data(33.f, 190.f, declination_table), get_table_data(33.f, -170.f, declination_table));
	EXPECT_FLOAT_EQ(get_table_data(33.f, -190.f, declination_table), get_table_data(33.f, 170.f, declination_table));
	EXPECT_FLOAT_EQ(get_table_data(30.f, 540.f, declination_table), declination_table[12][36]);
	EXPECT_FLOAT_EQ(get_table_data(30.f, 180.f, declination_table), declination_table[12][36]);
	// Only one turn is taken off; beyond it the value is held at the edge.
	EXPECT_FLOAT_EQ(get_table_data(30.f, 1000.f, declination_table), declination_table[12][36]);
	EXPECT_FLOAT_EQ(get_table_data(30.f, -1000.f, declination_table), declination_table[12][0]);

	// No position: no value (and no table access outside the bounds).
	EXPECT_TRUE(std::isnan(get_mag_declination_rad(NAN, 8.f)));
	EXPECT_TRUE(std::isnan(get_mag_inclination_rad(47.f, INFINITY)));
	EXPECT_TRUE(std::isnan(get_mag_strength_gauss(-INFINITY, NAN)));
}
