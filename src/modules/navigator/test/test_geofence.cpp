// The geofence on the navigator of an in-process board: points against
// inclusion and exclusion polygons and circles, the distance and height
// limits, the fence file (decimal and DMS vertices in all four hemispheres,
// bad files), the breach monitor's debounce, and the fence test of commands.
#include "navigator_fixture.h"

#include "geofence_file.h"
#include "geofence_files.h"

#include <dataman/dataman.h>
#include <tav_platform_common/posix.h>
#include <tav_test/topic_bus.h>
#include <uORB/topics/geofence_result.h>

#include <fcntl.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

namespace
{

using namespace nav_test;
using vs = vehicle_status_s;

constexpr const char *kFenceFile = "/fs/microsd/etc/geofence.txt";

// A fence point north and east of home (m).
mission_fence_point_s point(uint16_t nav_cmd, float north_m, float east_m, uint16_t vertices = 0, float radius = 0.f)
{
	mission_fence_point_s p{};
	offset_from_home(north_m, east_m, p.lat, p.lon);
	p.nav_cmd = nav_cmd;
	p.frame = NAV_FRAME_GLOBAL;

	if (radius > 0.f) {
		p.circle_radius = radius;

	} else {
		p.vertex_count = vertices;
	}

	return p;
}

// A square polygon of the given half size around (north, east).
std::vector<mission_fence_point_s> square(uint16_t nav_cmd, float north_m, float east_m, float half_m)
{
	return {point(nav_cmd, north_m - half_m, east_m - half_m, 4), point(nav_cmd, north_m + half_m, east_m - half_m, 4),
		point(nav_cmd, north_m + half_m, east_m + half_m, 4), point(nav_cmd, north_m - half_m, east_m + half_m, 4)};
}

class GeofenceTest : public NavigatorFixture
{
protected:
	void SetUp() override
	{
		NavigatorFixture::SetUp();
		ASSERT_EQ(tav_test::module_command(dataman_main, "dataman", {"start", "-r"}), 0);
		tav_unlink(kFenceFile);
		fly(VehicleState{});
	}

	void TearDown() override
	{
		tav_unlink(kFenceFile);
		EXPECT_EQ(tav_test::module_command(dataman_main, "dataman", {"stop"}), 0);
		NavigatorFixture::TearDown();
	}

	// Stores the fence as a ground station would: the points, then the
	// count with a new update counter.
	void store_fence(const std::vector<mission_fence_point_s> &points)
	{
		mission_stats_entry_s stats{};
		dm_read(DM_KEY_FENCE_POINTS, 0, &stats, sizeof(stats));

		for (size_t i = 0; i < points.size(); i++) {
			ASSERT_EQ(dm_write(DM_KEY_FENCE_POINTS, i + 1, &points[i], sizeof(points[i])), (ssize_t)sizeof(points[i]));
		}

		stats.num_items = static_cast<uint16_t>(points.size());
		stats.update_counter++;
		ASSERT_EQ(dm_write(DM_KEY_FENCE_POINTS, 0, &stats, sizeof(stats)), (ssize_t)sizeof(stats));
	}

	bool inside(float north_m, float east_m, float height_m = 10.f)
	{
		double lat = 0.;
		double lon = 0.;
		offset_from_home(north_m, east_m, lat, lon);
		return _navigator->geofence().isInsidePolygonOrCircle(lat, lon, kHomeAlt + height_m);
	}

	static void write_file(const char *text)
	{
		tav_mkdir("/fs/microsd/etc", 0777);
		const int fd = tav_open(kFenceFile, O_WRONLY | O_CREAT | O_TRUNC, 0666);
		ASSERT_GE(fd, 0);
		ASSERT_EQ(tav_write(fd, text, strlen(text)), (ssize_t)strlen(text));
		tav_close(fd);
	}

	static uint16_t stored_count()
	{
		mission_stats_entry_s stats{};
		return dm_read(DM_KEY_FENCE_POINTS, 0, &stats, sizeof(stats)) == (ssize_t)sizeof(stats) ? stats.num_items : 0;
	}
};

// A table of points against the two kinds of fence: an inclusion polygon
// with an exclusion circle and an exclusion polygon inside it, and only
// exclusion zones (a circle and a polygon).
TEST_F(GeofenceTest, PointsAgainstPolygonsAndCircles)
{
	struct Case {
		float north, east;
		bool inside;
		const char *what;
	};

	{
		std::vector<mission_fence_point_s> fence = square(NAV_CMD_FENCE_POLYGON_VERTEX_INCLUSION, 0.f, 0.f, 500.f);
		fence.push_back(point(NAV_CMD_FENCE_CIRCLE_EXCLUSION, 300.f, 0.f, 0, 100.f));
		const std::vector<mission_fence_point_s> hole = square(NAV_CMD_FENCE_POLYGON_VERTEX_EXCLUSION, -300.f, -300.f, 50.f);
		fence.insert(fence.end(), hole.begin(), hole.end());
		fence.push_back(point(NAV_CMD_FENCE_RETURN_POINT, 0.f, 0.f));
		store_fence(fence);

		const Case cases[] = {
			{0.f, 0.f, true, "home, in the polygon"},
			{490.f, -490.f, true, "near a corner, inside"},
			{300.f, 0.f, false, "centre of the exclusion circle"},
			{300.f, 95.f, false, "inside the circle's edge"},
			{300.f, 105.f, true, "just outside the circle"},
			{-300.f, -300.f, false, "in the exclusion polygon"},
			{-300.f, -240.f, true, "beside the exclusion polygon"},
			{510.f, 0.f, false, "north of the polygon"},
			{0.f, -520.f, false, "west of the polygon"},
			{-2000.f, 3000.f, false, "far away"},
		};

		for (const Case &c : cases) {
			EXPECT_EQ(inside(c.north, c.east), c.inside) << c.what;
		}
	}

	{
		std::vector<mission_fence_point_s> fence{point(NAV_CMD_FENCE_CIRCLE_EXCLUSION, 0.f, 200.f, 0, 50.f)};
		const std::vector<mission_fence_point_s> hole = square(NAV_CMD_FENCE_POLYGON_VERTEX_EXCLUSION, 0.f, -200.f, 50.f);
		fence.insert(fence.end(), hole.begin(), hole.end());
		store_fence(fence);

		const Case cases[] = {
			{0.f, 0.f, true, "between the zones"},
			{5000.f, 5000.f, true, "far from every zone"},
			{0.f, 200.f, false, "in the circle"},
			{20.f, -210.f, false, "in the polygon"},
		};

		for (const Case &c : cases) {
			EXPECT_EQ(inside(c.north, c.east), c.inside) << "exclusions only: " << c.what;
		}
	}

	_navigator->print_status();
	EXPECT_TRUE(logged(tav_test::ModuleBoard::take_log(),
			   "Geofence: 0 inclusion, 1 exclusion polygons, 0 inclusion, 1 exclusion circles, 4 total vertices"));
}

// The distance and height limits count from home; the file's altitude range
// applies to the polygons.
TEST_F(GeofenceTest, AltitudeAndDistanceLimits)
{
	Geofence &geofence = _navigator->geofence();
	double lat = 0.;
	double lon = 0.;
	offset_from_home(150.f, 0.f, lat, lon);

	EXPECT_TRUE(geofence.checkAll(lat, lon, kHomeAlt + 500.f)) << "no limits set";

	set_param("GF_MAX_HOR_DIST", 100.f);
	set_param("GF_MAX_VER_DIST", 50.f);
	_navigator->params_update();
	EXPECT_TRUE(geofence.isHomeRequired());
	EXPECT_FALSE(geofence.isCloserThanMaxDistToHome(lat, lon, kHomeAlt));
	EXPECT_FALSE(geofence.checkAll(lat, lon, kHomeAlt + 10.f)) << "150 m from home";
	offset_from_home(90.f, 0.f, lat, lon);
	EXPECT_TRUE(geofence.checkAll(lat, lon, kHomeAlt + 49.f));
	EXPECT_FALSE(geofence.checkAll(lat, lon, kHomeAlt + 51.f)) << "51 m above home";

	// The messages come at most every 5 s.
	emu::clock_advance(6 * second);
	tav_test::ModuleBoard::take_log();
	offset_from_home(150.f, 0.f, lat, lon);

	for (int i = 0; i < 11; i++) {
		geofence.isCloserThanMaxDistToHome(lat, lon, kHomeAlt);
		emu::clock_advance(1 * second);
	}

	const std::vector<std::string> log = tav_test::ModuleBoard::take_log();
	EXPECT_EQ(std::count_if(log.begin(), log.end(), [](const std::string & l) {
		return l.find("Maximum distance from home reached (100.00000)") != std::string::npos;
	}), 2) << joined(log);

	// The file's range (400..600 m) bounds the polygon it brings.
	write_file(geofence_files::kHomeSquare);
	ASSERT_EQ(geofence.loadFromFile(kFenceFile), 0);
	EXPECT_TRUE(inside(0.f, 0.f, 500.f - kHomeAlt));
	EXPECT_FALSE(inside(0.f, 0.f, 601.f - kHomeAlt)) << "above the range";
	EXPECT_FALSE(inside(0.f, 0.f, 399.f - kHomeAlt)) << "below the range";
}

// The file's vertices in decimal and DMS, in all four hemispheres: the sign
// of the degrees is the sign of the whole angle.
TEST_F(GeofenceTest, FileWithDecimalAndDmsVerticesInAllHemispheres)
{
	write_file(geofence_files::kFourHemispheres);
	ASSERT_EQ(tav_test::module_command(navigator_main, "navigator", {"fencefile"}), 1) << "the task is not running";
	tav_test::ModuleBoard::take_log();
	ASSERT_EQ(_navigator->geofence().loadFromFile(kFenceFile), 0);
	const std::vector<std::string> log = tav_test::ModuleBoard::take_log();
	EXPECT_TRUE(logged(log, "Geofence imported")) << joined(log);
	EXPECT_TRUE(logged(log, "Geofence: alt min: -10.0000, alt_max: 1000.0000")) << joined(log);

	const double expected[][2] = {{47.5, 8.25}, {47.51, -8.26}, {-47.5, -8.25}, {-47.5, 8.25}, {-0.5, 0.5}};
	ASSERT_EQ(stored_count(), 5);

	for (unsigned i = 0; i < 5; i++) {
		mission_fence_point_s p{};
		ASSERT_EQ(dm_read(DM_KEY_FENCE_POINTS, i + 1, &p, sizeof(p)), (ssize_t)sizeof(p));
		EXPECT_NEAR(p.lat, expected[i][0], 1e-9) << "vertex " << i;
		EXPECT_NEAR(p.lon, expected[i][1], 1e-9) << "vertex " << i;
		EXPECT_EQ(p.vertex_count, 5) << "vertex " << i;
		EXPECT_EQ(p.nav_cmd, NAV_CMD_FENCE_POLYGON_VERTEX_INCLUSION);
		EXPECT_EQ(p.frame, NAV_FRAME_GLOBAL);
	}

	struct Case {
		double lat, lon;
		bool inside;
	} const cases[] = {
		{0., -5., true}, {20., 0., true}, {-40., -8., true}, {46.9, 8.1, true},
		{0., 5., false},     // in the notch toward the vertex just south of the equator
		{-20., 5., false}, {30., -9., false}, {50., 0., false}, {-48., 0., false},
	};
	Geofence &geofence = _navigator->geofence();

	for (const Case &c : cases) {
		EXPECT_EQ(geofence.isInsidePolygonOrCircle(c.lat, c.lon, 100.f), c.inside) << c.lat << " " << c.lon;
	}

	EXPECT_FALSE(geofence.isInsidePolygonOrCircle(0., -5., 1001.f)) << "above the file's range";
}

// A file that does not read whole leaves the stored fence as it was; one
// with fewer than three vertices imports nothing.
TEST_F(GeofenceTest, BadFilesChangeNothing)
{
	Geofence &geofence = _navigator->geofence();
	struct Case {
		const char *text;
		const char *error;
	} const cases[] = {
		{"400 600\n47.1 8.7\n47.2 8.7\n", "Geofence: import error"},
		{"# only a comment\n", "Geofence: import error"},
		{"four hundred\n47.1 8.7\n47.2 8.7\n47.2 8.8\n", "Geofence: cannot read the altitude range"},
		{"400 600\n47.1 8.7\n47.2 x\n47.2 8.8\n", "Scanf to parse geofence vertex failed."},
		{"400 600\n47.1 8.7\nDMS 47 30 0 8 15\n47.2 8.8\n", "Scanf to parse DMS geofence vertex failed."},
		{"400 600\n47.1 8.7\nDMS 47 75 0 8 15 0\n47.2 8.8\n", "Scanf to parse DMS geofence vertex failed."},
		{"400 600\n47.1 8.7\n95.0 8.7\n47.2 8.8\n", "Scanf to parse geofence vertex failed."},
		{"400 600\n47.1 8.7\nnan 8.7\n47.2 8.8\n", "Scanf to parse geofence vertex failed."},
	};

	for (const Case &c : cases) {
		write_file(c.text);
		tav_test::ModuleBoard::take_log();
		EXPECT_EQ(geofence.loadFromFile(kFenceFile), -1) << c.text;
		const std::vector<std::string> log = tav_test::ModuleBoard::take_log();
		EXPECT_TRUE(logged(log, c.error)) << c.text << ": " << joined(log);
		EXPECT_EQ(stored_count(), 0) << c.text;
		EXPECT_TRUE(inside(5000.f, 0.f)) << "no fence: " << c.text;
	}

	// Over a fence that is there, each keeps it.
	write_file(geofence_files::kHomeSquare);
	ASSERT_EQ(geofence.loadFromFile(kFenceFile), 0);
	ASSERT_FALSE(inside(5000.f, 0.f));

	for (const Case &c : cases) {
		write_file(c.text);
		EXPECT_EQ(geofence.loadFromFile(kFenceFile), -1) << c.text;
		EXPECT_EQ(stored_count(), 4) << c.text;
		EXPECT_FALSE(inside(5000.f, 0.f)) << "the fence stays: " << c.text;
	}

	// A line longer than 120 characters, and more vertices than the store holds.
	std::string long_line = "400 600\n47.1 8.7\n47.2 8.7" + std::string(120, ' ') + "\n47.2 8.8\n";
	write_file(long_line.c_str());
	tav_test::ModuleBoard::take_log();
	EXPECT_EQ(geofence.loadFromFile(kFenceFile), -1);
	EXPECT_TRUE(logged(tav_test::ModuleBoard::take_log(), "Geofence: line longer than 120 characters"));
	std::string many = "400 600\n";

	for (int i = 0; i < 64; i++) {
		many += "47." + std::to_string(100 + i) + " 8.7\n";
	}

	write_file(many.c_str());
	EXPECT_EQ(geofence.loadFromFile(kFenceFile), -1);
	EXPECT_EQ(stored_count(), 4);
}

// GF_COUNT debounces the breach monitor only: two outside samples pass, the
// third is a breach, one inside sample starts the count again. A command's
// target and a mission's waypoint are tested against the fence at once.
TEST_F(GeofenceTest, CountDebouncesOnlyTheBreachMonitor)
{
	store_fence(square(NAV_CMD_FENCE_POLYGON_VERTEX_INCLUSION, 0.f, 0.f, 500.f));
	set_param("GF_COUNT", int32_t(2));
	_navigator->params_update();
	tav_test::TopicReader<geofence_result_s> results{ORB_ID(geofence_result)};

	auto breached_after = [&](float north_m) {
		emu::clock_advance(250 * ms);
		VehicleState v;
		v.north_m = north_m;
		fly(v);
		const std::vector<geofence_result_s> r = results.records();
		EXPECT_EQ(r.size(), 1u);
		return !r.empty() && r.back().primary_geofence_breached;
	};

	EXPECT_FALSE(breached_after(0.f));
	EXPECT_FALSE(breached_after(800.f));
	EXPECT_FALSE(breached_after(800.f));
	EXPECT_TRUE(breached_after(800.f));
	EXPECT_TRUE(breached_after(800.f));
	EXPECT_FALSE(breached_after(0.f));
	EXPECT_FALSE(breached_after(800.f)) << "the count starts again";

	// The target of a command is rejected on its first test.
	vehicle_global_position_s target{};
	offset_from_home(800.f, 0.f, target.lat, target.lon);
	target.alt = kHomeAlt + 10.f;

	for (int i = 0; i < 3; i++) {
		EXPECT_FALSE(_navigator->geofence_allows_position(target)) << "test " << i;
	}

	offset_from_home(100.f, 0.f, target.lat, target.lon);
	EXPECT_TRUE(_navigator->geofence_allows_position(target));
}

// The navigator loads the file at the start of its task.
class GeofenceModuleTest : public tav_test::ModuleFixture<Navigator>
{
protected:
	GeofenceModuleTest() : ModuleFixture(navigator_main, "navigator", 10 * ms) {}
};

TEST_F(GeofenceModuleTest, TaskLoadsTheFileAtStart)
{
	ASSERT_EQ(tav_test::module_command(dataman_main, "dataman", {"start", "-r"}), 0);
	tav_mkdir("/fs/microsd/etc", 0777);
	const int fd = tav_open(kFenceFile, O_WRONLY | O_CREAT | O_TRUNC, 0666);
	ASSERT_GE(fd, 0);
	ASSERT_GT(tav_write(fd, geofence_files::kHomeSquare, strlen(geofence_files::kHomeSquare)), 0);
	tav_close(fd);
	tav_test::ModuleBoard::take_log();

	ASSERT_EQ(command({"start"}), 0);
	emu::clock_advance(100 * ms);
	EXPECT_EQ(command({"status"}), 0);
	const std::vector<std::string> log = tav_test::ModuleBoard::take_log();
	EXPECT_TRUE(logged(log, "Loading geofence from /fs/microsd/etc/geofence.txt")) << joined(log);
	EXPECT_TRUE(logged(log, "Geofence: 1 inclusion, 0 exclusion polygons, 0 inclusion, 0 exclusion circles, 4 total vertices"))
			<< joined(log);

	EXPECT_EQ(stop_command(), 0);
	tav_unlink(kFenceFile);
	EXPECT_EQ(tav_test::module_command(dataman_main, "dataman", {"stop"}), 0);
}

// The file parser on its own: line kinds, DMS signs, the splitter.
TEST(GeofenceFileTest, ParserAndSplitter)
{
	EXPECT_DOUBLE_EQ(geofence_file::dms_to_degrees(47., 30., 0.), 47.5);
	EXPECT_DOUBLE_EQ(geofence_file::dms_to_degrees(-47., 30., 0.), -47.5);
	EXPECT_DOUBLE_EQ(geofence_file::dms_to_degrees(-8., 15., 36.), -8.26);
	EXPECT_DOUBLE_EQ(geofence_file::dms_to_degrees(-0., 30., 0.), -0.5);

	std::vector<std::string> lines;
	geofence_file::LineSplitter splitter;
	auto collect = [&](const char *line, size_t length) { lines.emplace_back(line, length); };
	const char stream[] = "a\r\nbc\n\nlast";

	for (const char &c : stream) {
		if (c != '\0') {
			splitter.feed(&c, 1, collect);
		}
	}

	splitter.finish(collect);
	EXPECT_EQ(lines, (std::vector<std::string> {"a", "bc", "", "last"}));

	geofence_file::Parser parser;
	using R = geofence_file::LineResult;
	auto parse = [&](const char *line) { return parser.parse_line(line, strlen(line)); };
	EXPECT_EQ(parse("  \t# comment"), R::Skipped);
	EXPECT_EQ(parse(""), R::Skipped);
	EXPECT_EQ(parse("1 2"), R::Range);
	EXPECT_EQ(parse("1 2"), R::Vertex) << "the range comes once";
	EXPECT_EQ(parse("DMS 1 2 3 4 5 -6"), R::BadDmsVertex);
	EXPECT_EQ(parse("-90 180"), R::Vertex);
	EXPECT_EQ(parse("-90 180.5"), R::BadVertex);
}

} // namespace
