/*
 * Turns fence text, one line at a time, into the altitude range or a vertex. parse_line copies and
 * trims the line; the first line with content must be the range, and later ones go to
 * parse_vertex. A line that fails leaves the values read before it untouched.
 */
#include "geofence_file.h"

#include <math.h>
#include <stdio.h>
#include <string.h>

namespace geofence_file
{

namespace
{

bool is_blank(char c)
{
	return c == ' ' || (c >= 9 && c <= 13);
}

bool on_globe(double lat, double lon)
{
	return isfinite(lat) && isfinite(lon) && fabs(lat) <= 90. && fabs(lon) <= 180.;
}

// Minutes and seconds of a DMS angle: 0 up to (not including) 60.
bool sexagesimal(double value)
{
	return isfinite(value) && value >= 0. && value < 60.;
}

} // namespace

double dms_to_degrees(double degrees, double minutes, double seconds)
{
	const double magnitude = fabs(degrees) + minutes / 60. + seconds / 3600.;
	// signbit sees the minus of -0, which a comparison with zero would miss.
	return signbit(degrees) ? -magnitude : magnitude;
}

LineResult Parser::parse_line(const char *line, size_t length)
{
	// The bound keeps the copy and its terminator inside text: 120 bytes fit, 121 are refused.
	if (length > MAX_LINE_LENGTH) {
		return LineResult::TooLong;
	}

	char text[MAX_LINE_LENGTH + 1];
	memcpy(text, line, length);
	text[length] = '\0';

	// A NUL inside the line ends it, as it would for the C string functions.
	const char *p = text;

	while (is_blank(*p)) {
		p++;
	}

	if (*p == '\0' || *p == '#') {
		return LineResult::Skipped;
	}

	if (!_has_range) {
		float min = NAN;
		float max = NAN;

		if (sscanf(p, "%f %f", &min, &max) != 2 || !isfinite(min) || !isfinite(max)) {
			return LineResult::BadRange;
		}

		_altitude_min = min;
		_altitude_max = max;
		// Set only on success, so after a bad range the next line with content is tried as the
		// range again.
		_has_range = true;
		return LineResult::Range;
	}

	return parse_vertex(p);
}

LineResult Parser::parse_vertex(const char *text)
{
	double lat = 0.;
	double lon = 0.;

	if (strncmp(text, "DMS", 3) == 0) {
		double v[6] {};

		if (sscanf(text, "DMS %lf %lf %lf %lf %lf %lf", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5]) != 6
		    || !sexagesimal(v[1]) || !sexagesimal(v[2]) || !sexagesimal(v[4]) || !sexagesimal(v[5])) {
			return LineResult::BadDmsVertex;
		}

		lat = dms_to_degrees(v[0], v[1], v[2]);
		lon = dms_to_degrees(v[3], v[4], v[5]);

		if (!on_globe(lat, lon)) {
			return LineResult::BadDmsVertex;
		}

	} else if (sscanf(text, "%lf %lf", &lat, &lon) != 2 || !on_globe(lat, lon)) {
		return LineResult::BadVertex;
	}

	_lat = lat;
	_lon = lon;
	return LineResult::Vertex;
}

} // namespace geofence_file
