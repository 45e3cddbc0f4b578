#pragma once

// Lines of a logger topic file, as the unit tests use them and as the fuzz
// target's seeds.

namespace logger_test
{

static const char *const kTopicFileLines[] = {
	"# a comment",
	"x",
	"sensor_mag 100",
	"vehicle_attitude, 0",
	"sensor_gps 250 1",
	"battery_status 300 7",
	"no_such_topic 10",
	"vehicle_status 70000 0",
};

} // namespace logger_test
