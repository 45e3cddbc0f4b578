// The geofence file parser under arbitrary file contents, fed through the
// line splitter in chunks whose sizes the input's first byte chooses. Every
// vertex it accepts lies on the globe, every range is finite, no line
// handed on is longer than the splitter's buffer.

#include "geofence_file.h"

#include "../test/geofence_files.h"

#include <tav_test/fuzz.h>

#include <math.h>
#include <string.h>

namespace
{

using tav_fuzz::Bytes;
using tav_fuzz::check;

Bytes text(const char *s)
{
	return Bytes(s, s + strlen(s));
}

std::vector<Bytes> make_seeds()
{
	Bytes square{7};
	const Bytes a = text(geofence_files::kHomeSquare);
	square.insert(square.end(), a.begin(), a.end());
	Bytes hemispheres{1};
	const Bytes b = text(geofence_files::kFourHemispheres);
	hemispheres.insert(hemispheres.end(), b.begin(), b.end());
	return {square, hemispheres};
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
	tav_fuzz::write_seeds_if_asked(*argc, *argv, make_seeds);
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	tav_fuzz::Reader in(data, size);
	const size_t chunk = (in.u8() % 64u) + 1u;
	geofence_file::Parser parser;
	geofence_file::LineSplitter splitter;

	auto on_line = [&](const char *line, size_t length) {
		check(length <= geofence_file::MAX_LINE_LENGTH + 2, "line longer than the splitter's buffer");

		switch (parser.parse_line(line, length)) {
		case geofence_file::LineResult::Range:
			check(isfinite(parser.altitude_min()) && isfinite(parser.altitude_max()), "range not finite");
			break;

		case geofence_file::LineResult::Vertex:
			check(fabs(parser.latitude()) <= 90. && fabs(parser.longitude()) <= 180., "vertex off the globe");
			break;

		default:
			break;
		}
	};

	while (!in.empty()) {
		size_t n = chunk;
		const uint8_t *p = in.take(n);
		splitter.feed(reinterpret_cast<const char *>(p), n, on_line);
	}

	splitter.finish(on_line);
	return 0;
}
