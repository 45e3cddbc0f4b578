/**
 * @file geo_mag_declination.h
 *
 * The earth's magnetic field at a position from the World Magnetic Model,
 * tabulated on a 10 degree grid and interpolated bilinearly. Positions are
 * latitude and longitude in degrees; a position that is not finite gives NaN.
 */

#pragma once

#include <cstdint>

// Declination (rad): angle of magnetic north east of true north.
float get_mag_declination_rad(float lat, float lon);

// Inclination (rad): angle of the field below the horizontal.
float get_mag_inclination_rad(float lat, float lon);

// Total field strength (gauss).
float get_mag_strength_gauss(float lat, float lon);

/**
 * Bilinear interpolation of a 19 x 37 table (row: latitude -90 + 10 i, column:
 * longitude -180 + 10 j) at a position, in table units. Latitude is clamped to
 * [-90, 90]; longitude is brought into range by one turn at most and then
 * held at the table's edge.
 */
float get_table_data(float lat, float lon, const int16_t table[19][37]);
