#pragma once

// The geofence text file, line by line: blank lines and lines starting with
// "#" are skipped, the first other line is the vertical range ("%f %f",
// minimum and maximum altitude above mean sea level), every further line is
// one vertex of a single inclusion polygon, either in decimal degrees
// ("%lf %lf", latitude longitude) or as degrees, minutes and seconds
// ("DMS %lf %lf %lf %lf %lf %lf"). Independent of the store and the OS, so
// that it can be tested and fuzzed on its own.

#include <stddef.h>
#include <stdint.h>

namespace geofence_file
{

// Longest line taken, without its end of line.
constexpr size_t MAX_LINE_LENGTH = 120;

enum class LineResult : uint8_t {
	Skipped,        // blank or comment
	Range,          // the vertical range was read
	Vertex,         // a vertex was read
	BadRange,       // the range line does not parse
	BadVertex,      // a decimal vertex does not parse or lies off the globe
	BadDmsVertex,   // a DMS vertex does not parse or lies off the globe
	TooLong,        // the line is longer than MAX_LINE_LENGTH
};

// Degrees from degrees, minutes and seconds. The sign of the degrees applies
// to the whole angle: -47 30' 0" is -47.5 (also -0 30' is -0.5).
double dms_to_degrees(double degrees, double minutes, double seconds);

class Parser
{
public:
	// One line of `length` bytes (no end of line; need not be terminated).
	LineResult parse_line(const char *line, size_t length);

	bool has_range() const { return _has_range; }
	float altitude_min() const { return _altitude_min; }
	float altitude_max() const { return _altitude_max; }

	// The vertex of the last line that gave LineResult::Vertex.
	double latitude() const { return _lat; }
	double longitude() const { return _lon; }

private:
	LineResult parse_vertex(const char *text);

	bool _has_range{false};
	float _altitude_min{0.f};
	float _altitude_max{0.f};
	double _lat{0.};
	double _lon{0.};
};

// Splits a byte stream into lines ("\n", with an optional "\r" before it)
// and hands each to `on_line(const char *line, size_t length)`; the last
// line needs no end of line. Feed the stream in any chunks, then finish().
class LineSplitter
{
public:
	template<typename OnLine>
	void feed(const char *data, size_t length, OnLine on_line)
	{
		for (size_t i = 0; i < length; i++) {
			const char c = data[i];

			if (c == '\n') {
				emit(on_line);

			} else if (_length < sizeof(_line)) {
				_line[_length++] = c;

			} else {
				_overflow = true;
			}
		}
	}

	template<typename OnLine>
	void finish(OnLine on_line)
	{
		if (_length > 0 || _overflow) {
			emit(on_line);
		}
	}

private:
	template<typename OnLine>
	void emit(OnLine on_line)
	{
		size_t length = _length;

		if (length > 0 && _line[length - 1] == '\r') {
			length--;
		}

		// A line that overflowed is handed on at its full length so that the
		// parser rejects it as too long.
		on_line(_line, _overflow ? sizeof(_line) : length);
		_length = 0;
		_overflow = false;
	}

	char _line[MAX_LINE_LENGTH + 2] {};   // room to tell a line that is too long
	size_t _length{0};
	bool _overflow{false};
};

} // namespace geofence_file
