/*
 * Keeps a geofence of polygons and circles and tells whether a point lies inside it and within the
 * maximum distance and altitude from home. The points live in the dataman store: slot 0 holds the
 * statistics, the points start at slot 1. _updateFence() builds a short list of areas from them,
 * while vertices and centres are read from the store again for each test. A change of the update
 * counter in slot 0 makes the next test rebuild that list. A fence file is imported by writing its
 * vertices, then the counts, then the new counter, all under the store's lock.
 */
#include "geofence.h"

#include "geofence_file.h"
#include "navigator.h"

#include <fcntl.h>
#include <float.h>
#include <math.h>

#include <systemlib/mavlink_log.h>
#include <tav_platform_common/events.h>
#include <tav_platform_common/log.h>
#include <tav_platform_common/posix.h>
#include <uORB/topics/geofence_result.h>

namespace
{
// Five seconds in microseconds, the unit of hrt_absolute_time().
constexpr hrt_abstime RANGE_WARNING_INTERVAL_US = 5000000;

// Frames with relative altitude are accepted too, because the tests use just the latitude and
// longitude of a fence point.
bool frame_supported(uint8_t frame)
{
	return frame == NAV_FRAME_GLOBAL || frame == NAV_FRAME_GLOBAL_RELATIVE_ALT
	       || frame == NAV_FRAME_GLOBAL_INT || frame == NAV_FRAME_GLOBAL_RELATIVE_ALT_INT;
}

// Reads a fence point of the store; false when it cannot be read whole.
bool read_point(unsigned index, mission_fence_point_s &point)
{
	return dm_read(DM_KEY_FENCE_POINTS, index, &point, sizeof(point)) == (ssize_t)sizeof(point);
}

} // namespace

Geofence::Geofence(Navigator *navigator) :
	ModuleParams(navigator),
	_navigator(navigator)
{
	// The store may not run yet (or at all); then there is no fence.
	if (dm_lock(DM_KEY_FENCE_POINTS) == 0) {
		_updateFence();
		dm_unlock(DM_KEY_FENCE_POINTS);
	}
}

// False also when the entry comes back short, so callers do not use half-filled statistics.
bool Geofence::readStats(mission_stats_entry_s &stats) const
{
	return dm_read(DM_KEY_FENCE_POINTS, 0, &stats, sizeof(stats)) == (ssize_t)sizeof(stats);
}

void Geofence::updateFence()
{
	if (dm_lock(DM_KEY_FENCE_POINTS) != 0) {
		TAV_ERR("lock failed");
		return;
	}

	_updateFence();
	dm_unlock(DM_KEY_FENCE_POINTS);
}

// The caller must hold the lock on the fence points, so that the statistics and the points belong
// to the same fence. Unreadable statistics count as zero items and leave the list empty.
void Geofence::_updateFence()
{
	mission_stats_entry_s stats{};
	int num_items = 0;

	if (readStats(stats)) {
		// Remembered before the points are read. isInsidePolygonOrCircle() compares the stored
		// counter with this value and does not reload until they differ.
		_update_counter = stats.update_counter;
		num_items = stats.num_items;
	}

	_num_polygons = 0;

	// `slot` has no step in the loop header because a polygon fills one slot per vertex: a polygon
	// of 4 at slot 1 moves on to slot 5, a circle takes a single slot. Each branch that continues
	// has to advance it.
	for (int slot = 1; slot <= num_items;) {
		mission_fence_point_s point{};

		if (!read_point(slot, point)) {
			TAV_ERR("dm_read failed");
			break;
		}

		switch (point.nav_cmd) {
		case NAV_CMD_FENCE_POLYGON_VERTEX_INCLUSION:
		case NAV_CMD_FENCE_POLYGON_VERTEX_EXCLUSION:
			// Adding a vertex count of 0 would leave `slot` where it is and the loop would never
			// end, so this entry is stepped over singly.
			if (point.vertex_count == 0) {
				TAV_ERR("Polygon with 0 vertices. Skipping");
				slot++;
				continue;
			}

			// With more areas than the array holds, the whole list is dropped instead of keeping
			// the first ones.
			if (_num_polygons >= MAX_POLYGONS) {
				TAV_ERR("alloc failed");
				_num_polygons = 0;
				return;
			}

			_polygons[_num_polygons].fence_type = point.nav_cmd;
			// Just the slot of the first vertex is kept. insidePolygon() reads the others from the
			// slots that follow, so the vertices of a polygon must be stored without gaps.
			_polygons[_num_polygons].dataman_index = static_cast<uint16_t>(slot);
			_polygons[_num_polygons].vertex_count = point.vertex_count;
			_num_polygons++;
			slot += point.vertex_count;
			break;

		case NAV_CMD_FENCE_CIRCLE_INCLUSION:
		case NAV_CMD_FENCE_CIRCLE_EXCLUSION:
			if (_num_polygons >= MAX_POLYGONS) {
				TAV_ERR("alloc failed");
				_num_polygons = 0;
				return;
			}

			_polygons[_num_polygons].fence_type = point.nav_cmd;
			_polygons[_num_polygons].dataman_index = static_cast<uint16_t>(slot);
			// `vertex_count` is not set for circles and may be left from an earlier fence, so the
			// fence type must be looked at before that field is used.
			_polygons[_num_polygons].circle_radius = point.circle_radius;
			_num_polygons++;
			slot++;
			break;

		case NAV_CMD_FENCE_RETURN_POINT:
			slot++;
			break;

		default:
			TAV_ERR("unhandled Fence command: %i", static_cast<int>(point.nav_cmd));
			slot++;
			break;
		}
	}
}

bool Geofence::isInsidePolygonOrCircle(double lat, double lon, float altitude)
{
	// Tries the lock without waiting, so a position test is not held up by a fence upload.
	if (dm_trylock(DM_KEY_FENCE_POINTS) != 0) {
		return true;   // the fence is being written
	}

	mission_stats_entry_s stats{};

	// Picks up a fence stored since the last load. If the statistics cannot be read, the list
	// already in memory stays in use.
	if (readStats(stats) && stats.update_counter != _update_counter) {
		_updateFence();
	}

	bool inside = true;

	if (_num_polygons > 0) {
		// The altitude band counts only when its maximum is above its minimum, so two zeros switch
		// it off. Both bounds belong to the inside, and with no area loaded the band is not
		// applied at all.
		if (_altitude_max > _altitude_min && (altitude > _altitude_max || altitude < _altitude_min)) {
			inside = false;

		} else {
			bool inclusion_exists = false;
			bool inside_inclusion = false;
			bool inside_exclusion = false;

			for (int i = 0; i < _num_polygons; i++) {
				const PolygonInfo &entry = _polygons[i];

				switch (entry.fence_type) {
				case NAV_CMD_FENCE_CIRCLE_INCLUSION:
					inclusion_exists = true;
					inside_inclusion = inside_inclusion || insideCircle(entry, lat, lon);
					break;

				case NAV_CMD_FENCE_CIRCLE_EXCLUSION:
					inside_exclusion = inside_exclusion || insideCircle(entry, lat, lon);
					break;

				case NAV_CMD_FENCE_POLYGON_VERTEX_INCLUSION:
					inclusion_exists = true;
					inside_inclusion = inside_inclusion || insidePolygon(entry, lat, lon);
					break;

				// _updateFence() stores four fence types, so what remains here is the exclusion
				// polygon.
				default:
					inside_exclusion = inside_exclusion || insidePolygon(entry, lat, lon);
					break;
				}
			}

			// Being in one inclusion area is enough, and being in one exclusion area overrides it.
			// With exclusion areas alone, everywhere outside them is allowed.
			inside = (!inclusion_exists || inside_inclusion) && !inside_exclusion;
		}
	}

	dm_unlock(DM_KEY_FENCE_POINTS);
	return inside;
}

// Even-odd rule: a ray from the point toward higher latitude crosses the
// polygon's edges an odd number of times when the point is inside.
bool Geofence::insidePolygon(const PolygonInfo &polygon, double lat, double lon)
{
	bool inside = false;
	const unsigned first = polygon.dataman_index;
	const unsigned count = polygon.vertex_count;

	// `j` trails `i` by one and starts at the last vertex, so the edge that closes the polygon is
	// tested as well.
	for (unsigned i = 0, j = count - 1; i < count; j = i++) {
		mission_fence_point_s vertex_i{};
		mission_fence_point_s vertex_j{};

		if (!read_point(first + i, vertex_i) || !read_point(first + j, vertex_j)) {
			break;
		}

		// Checking `vertex_i` is enough, since each vertex takes that role once in the loop.
		if (!frame_supported(vertex_i.frame)) {
			TAV_ERR("Frame type %i not supported", static_cast<int>(vertex_i.frame));
			break;
		}

		// The first test picks edges whose ends lie on different sides of the point's longitude.
		// That also keeps the divisor from being zero, and >= on both ends makes a shared vertex
		// count once. For the square (0,0), (0,10), (10,10), (10,0) in latitude and longitude and
		// the point (5,5), two edges qualify. They cross at latitudes 0 and 10, just the second is
		// above 5, so `inside` flips once and ends true.
		if (((vertex_i.lon >= lon) != (vertex_j.lon >= lon))
		    && (lat <= (vertex_j.lat - vertex_i.lat) * (lon - vertex_i.lon) / (vertex_j.lon - vertex_i.lon) + vertex_i.lat)) {
			inside = !inside;
		}
	}

	return inside;
}

bool Geofence::insideCircle(const PolygonInfo &circle, double lat, double lon)
{
	mission_fence_point_s centre{};

	if (!read_point(circle.dataman_index, centre)) {
		TAV_ERR("dm_read failed");
		return false;
	}

	if (!frame_supported(centre.frame)) {
		TAV_ERR("Frame type %i not supported", static_cast<int>(centre.frame));
		return false;
	}

	// The first point ever tested becomes the origin of the flat projection and stays so for later
	// calls. Point and centre must go through the same reference for their difference to be a
	// distance in metres.
	if (!_projection_reference.isInitialized()) {
		_projection_reference.initReference(lat, lon, hrt_absolute_time());
	}

	float x = 0.f;
	float y = 0.f;
	float cx = 0.f;
	float cy = 0.f;
	_projection_reference.project(lat, lon, x, y);
	_projection_reference.project(centre.lat, centre.lon, cx, cy);
	const float dx = x - cx;
	const float dy = y - cy;
	// Comparing squares saves the root. A point exactly on the rim is not inside.
	return dx * dx + dy * dy < circle.circle_radius * circle.circle_radius;
}

bool Geofence::isCloserThanMaxDistToHome(double lat, double lon, float altitude)
{
	(void)altitude;
	const home_position_s &home = *_navigator->get_home_position();
	const float limit = _param_gf_max_hor_dist.get();

	// Without a valid home, or with a limit of zero, there is nothing to measure against and the
	// point passes.
	if (!isHomeRequired() || !home.valid_alt || !home.valid_hpos || limit <= FLT_EPSILON) {
		return true;
	}

	const float distance = get_distance_to_next_waypoint(home.lat, home.lon, lat, lon);

	if (distance <= limit) {
		return true;
	}

	rangeWarning(_last_horizontal_range_warning, "Maximum distance from home reached", 18215352, limit);
	return false;
}

bool Geofence::isBelowMaxAltitude(float altitude)
{
	const home_position_s &home = *_navigator->get_home_position();
	const float limit = _param_gf_max_ver_dist.get();

	// The limit is a height above home: with home at 488 m and a limit of 120 m, 600 m passes at
	// 112 m and 610 m fails at 122 m.
	if (!isHomeRequired() || !home.valid_alt || limit <= FLT_EPSILON || altitude - home.alt <= limit) {
		return true;
	}

	rangeWarning(_last_vertical_range_warning, "Maximum altitude above home reached", 26147445, limit);
	return false;
}

// `last_sent` belongs to the calling check, so a distance warning does not hold back an altitude
// warning. The interval limits the messages alone; the checks return false each time.
void Geofence::rangeWarning(hrt_abstime &last_sent, const char *text, uint32_t event_id, float limit)
{
	const hrt_abstime now = hrt_absolute_time();

	if (now - last_sent > RANGE_WARNING_INTERVAL_US) {
		mavlink_log_critical(_navigator->get_mavlink_log_pub(), "%s (%.5f)\t", text, static_cast<double>(limit));
		events::send(event_id, {events::LogLevel::Critical, events::LogLevelInternal::Warning}, text, limit);
		last_sent = now;
	}
}

bool Geofence::checkAll(double lat, double lon, float altitude)
{
	// All three run, so that each sends its own message.
	const bool closer = isCloserThanMaxDistToHome(lat, lon, altitude);
	const bool below = isBelowMaxAltitude(altitude);
	const bool inside = isInsidePolygonOrCircle(lat, lon, altitude);
	return closer && below && inside;
}

// Meant to be called once per position test, as it counts consecutive results outside the fence.
// With a count of 3 the fourth in a row confirms the breach, and a single result inside starts
// over.
bool Geofence::confirmBreach(bool outside)
{
	if (!outside) {
		_outside_counter = 0;
		return false;
	}

	// Stops at one above the parameter, which is enough for the comparison below and keeps a long
	// breach from overflowing the counter.
	if (_outside_counter <= _param_gf_count.get()) {
		_outside_counter++;
	}

	return _outside_counter > _param_gf_count.get();
}

bool Geofence::check(const vehicle_global_position_s &global_position, const sensor_gps_s &gps_position)
{
	double lat = global_position.lat;
	double lon = global_position.lon;
	float altitude = global_position.alt;

	if (_param_gf_source.get() == GF_SOURCE_GPS) {
		// The receiver reports degrees times 1e7 and millimetres: 473977420 becomes 47.397742
		// degrees and 488000 becomes 488 m.
		lat = gps_position.lat * 1e-7;
		lon = gps_position.lon * 1e-7;
		altitude = gps_position.alt * 0.001f;
	}

	// Comes after the choice of source, so the barometric altitude replaces the one from either
	// source. If there is no new sample, the last one is used again.
	if (_param_gf_altmode.get() == GF_ALT_MODE_AMSL) {
		_sub_airdata_sub.update(&_sub_airdata);
		altitude = _sub_airdata.baro_alt_meter;
	}

	return checkAll(lat, lon, altitude);
}

bool Geofence::check(const mission_item_s &item)
{
	return checkAll(item.lat, item.lon, item.altitude);
}

// Besides the two distance limits, a breach action of return to launch needs a home to fly to.
bool Geofence::isHomeRequired() const
{
	return _param_gf_max_hor_dist.get() > FLT_EPSILON || _param_gf_max_ver_dist.get() > FLT_EPSILON
	       || _param_gf_action.get() == geofence_result_s::GF_ACTION_RTL;
}

void Geofence::clearDm()
{
	dm_clear(DM_KEY_FENCE_POINTS);
	// The list has to be reloaded here, because isInsidePolygonOrCircle() reloads just when it can
	// read statistics with a new counter.
	updateFence();
}

int Geofence::loadFromFile(const char *filename)
{
	const int fd = tav_open(filename, O_RDONLY);
	int result = -1;

	if (fd < 0) {
		TAV_ERR("Geofence: cannot open %s", filename);

	} else {
		result = importFile(fd);
		tav_close(fd);
	}

	if (result < 0) {
		mavlink_log_critical(_navigator->get_mavlink_log_pub(), "Geofence: import error\t");
		events::send(25642673, {events::LogLevel::Error, events::LogLevelInternal::Error}, "Geofence: import error");
	}

	// Runs after a failed import too: the store may have been cleared by then, and the list in
	// memory has to match what it now holds. importFile() has released the lock at this point,
	// which updateFence() takes again.
	updateFence();
	return result;
}

int Geofence::importFile(int fd)
{
	// A first pass only reads: the store's fence is replaced only by a file
	// that reads whole, a file with a bad line leaves the fence as it was.
	float altitude_min = 0.f;
	float altitude_max = 0.f;
	const int vertices = readFile(fd, false, altitude_min, altitude_max);

	if (vertices < 0) {
		return -1;
	}

	if (dm_lock(DM_KEY_FENCE_POINTS) != 0) {
		TAV_ERR("lock failed");
		return -1;
	}

	dm_clear(DM_KEY_FENCE_POINTS);
	_altitude_min = altitude_min;
	_altitude_max = altitude_max;
	// The second pass must find as many vertices as the first. A different number means that the
	// file changed or a write failed, and the import is given up.
	int result = readFile(fd, true, altitude_min, altitude_max) == vertices ? 0 : -1;

	// Every vertex carries the polygon's vertex count, then the count tells
	// readers to reload.
	for (int i = 1; i <= vertices && result == 0; i++) {
		mission_fence_point_s point{};

		if (!read_point(i, point)) {
			result = -1;
			break;
		}

		point.vertex_count = static_cast<uint16_t>(vertices);

		if (dm_write(DM_KEY_FENCE_POINTS, i, &point, sizeof(point)) != (ssize_t)sizeof(point)) {
			result = -1;
		}
	}

	// Written last. If a step before this fails, slot 0 has no statistics and _updateFence() finds
	// an empty fence instead of part of one. With 4 vertices, slots 1 to 4 each carry the count 4,
	// and the loader takes them as one polygon.
	if (result == 0) {
		mission_stats_entry_s stats{};
		stats.num_items = static_cast<uint16_t>(vertices);
		// May wrap from 65535 to 0, which does no harm because readers test for a difference and
		// not for a larger value.
		stats.update_counter = static_cast<uint16_t>(_update_counter + 1);
		result = dm_write(DM_KEY_FENCE_POINTS, 0, &stats, sizeof(stats)) == (ssize_t)sizeof(stats) ? 0 : -1;
	}

	dm_unlock(DM_KEY_FENCE_POINTS);

	if (result == 0) {
		mavlink_log_info(_navigator->get_mavlink_log_pub(), "Geofence imported\t");
		events::send(21481642, {events::LogLevel::Info, events::LogLevelInternal::Info}, "Geofence imported");
	}

	return result;
}

// Returns the number of vertices, or -1 if anything in the file or the store fails. The two
// altitudes are set on success alone. With `write` the caller must hold the store's lock.
int Geofence::readFile(int fd, bool write, float &altitude_min, float &altitude_max)
{
	using geofence_file::LineResult;

	// importFile() reads the same descriptor twice, so each pass has to start from the beginning.
	if (tav_lseek(fd, 0, SEEK_SET) != 0) {
		return -1;
	}

	geofence_file::Parser parser;
	geofence_file::LineSplitter splitter;
	int vertices = 0;
	bool failed = false;

	auto on_line = [&](const char *line, size_t length) {
		// One chunk can hold several lines, so the splitter may still deliver some after a
		// failure. They are ignored and just the first error is logged.
		if (failed) {
			return;
		}

		switch (parser.parse_line(line, length)) {
		case LineResult::Skipped:
			break;

		case LineResult::Range:
			if (write) {
				TAV_INFO("Geofence: alt min: %.4f, alt_max: %.4f", static_cast<double>(parser.altitude_min()),
					 static_cast<double>(parser.altitude_max()));
			}

			break;

		case LineResult::Vertex:
			// Slot 0 is taken by the statistics, which leaves one less than the store's size for
			// vertices. The first pass already applies this limit, before the old fence is
			// cleared.
			if (vertices >= DM_KEY_FENCE_POINTS_MAX - 1) {
				TAV_ERR("Geofence: more than %d vertices", DM_KEY_FENCE_POINTS_MAX - 1);
				failed = true;

			} else if (write) {
				mission_fence_point_s point{};
				point.lat = parser.latitude();
				point.lon = parser.longitude();
				point.nav_cmd = NAV_CMD_FENCE_POLYGON_VERTEX_INCLUSION;
				point.frame = NAV_FRAME_GLOBAL;
				failed = dm_write(DM_KEY_FENCE_POINTS, vertices + 1, &point, sizeof(point)) != (ssize_t)sizeof(point);

				if (!failed) {
					TAV_INFO("Geofence: point: %d, lat %.5lf: lon: %.5lf", vertices, point.lat, point.lon);
				}
			}

			vertices++;
			break;

		case LineResult::BadRange:
			TAV_ERR("Geofence: cannot read the altitude range");
			failed = true;
			break;

		case LineResult::BadVertex:
			TAV_ERR("Scanf to parse geofence vertex failed.");
			failed = true;
			break;

		case LineResult::BadDmsVertex:
			TAV_ERR("Scanf to parse DMS geofence vertex failed.");
			failed = true;
			break;

		case LineResult::TooLong:
			TAV_ERR("Geofence: line longer than %d characters", static_cast<int>(geofence_file::MAX_LINE_LENGTH));
			failed = true;
			break;
		}
	};

	char chunk[64];
	ssize_t n = 0;

	while (!failed && (n = tav_read(fd, chunk, sizeof(chunk))) > 0) {
		splitter.feed(chunk, static_cast<size_t>(n), on_line);
	}

	if (n < 0) {
		return -1;
	}

	// The last line may have no line break and be handed over only now. It can still fail, so
	// `failed` is tested after this call.
	splitter.finish(on_line);

	// A usable file has an altitude range and at least three vertices, fewer do not enclose an
	// area.
	if (failed || !parser.has_range() || vertices <= 2) {
		return -1;
	}

	altitude_min = parser.altitude_min();
	altitude_max = parser.altitude_max();
	return vertices;
}

// Counts the list in memory and does not read the store. The vertex total covers polygons, circles
// add nothing to it.
void Geofence::printStatus()
{
	int inclusion_polygons = 0;
	int exclusion_polygons = 0;
	int inclusion_circles = 0;
	int exclusion_circles = 0;
	int vertices = 0;

	for (int i = 0; i < _num_polygons; i++) {
		switch (_polygons[i].fence_type) {
		case NAV_CMD_FENCE_POLYGON_VERTEX_INCLUSION:
			inclusion_polygons++;
			vertices += _polygons[i].vertex_count;
			break;

		case NAV_CMD_FENCE_POLYGON_VERTEX_EXCLUSION:
			exclusion_polygons++;
			vertices += _polygons[i].vertex_count;
			break;

		case NAV_CMD_FENCE_CIRCLE_INCLUSION:
			inclusion_circles++;
			break;

		// The loader keeps four fence types, so the one left over is the exclusion circle.
		default:
			exclusion_circles++;
			break;
		}
	}

	TAV_INFO("Geofence: %i inclusion, %i exclusion polygons, %i inclusion, %i exclusion circles, %i total vertices",
		 inclusion_polygons, exclusion_polygons, inclusion_circles, exclusion_circles, vertices);
}
