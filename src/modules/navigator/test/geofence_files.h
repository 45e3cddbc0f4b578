#pragma once

// Geofence files shared by the unit tests and the file parser's fuzz seeds.

namespace geofence_files
{

// A square of about 2 km around the home of the tests (47.1234567 N,
// 8.7654321 E), decimal vertices, with comments, blank lines and CR LF.
constexpr const char *kHomeSquare =
	"# fence around the field\r\n"
	"\r\n"
	"  400 600\r\n"
	"47.1144 8.7522\r\n"
	"47.1324 8.7522\r\n"
	"\t47.1324 8.7786\r\n"
	"47.1144 8.7786\r\n";

// One vertex in each hemisphere pair, in DMS and in decimal: the polygon
// spans the equator and the prime meridian.
constexpr const char *kFourHemispheres =
	"-10 1000\n"
	"DMS 47 30 0 8 15 0\n"          // north, east: 47.5, 8.25
	"DMS 47 30 36 -8 15 36\n"       // north, west: 47.51, -8.26
	"DMS -47 30 0 -8 15 0\n"        // south, west: -47.5, -8.25
	"-47.5 8.25\n"                  // south, east, decimal
	"DMS -0 30 0 0 30 0\n";         // just south of the equator: -0.5, 0.5

} // namespace geofence_files
