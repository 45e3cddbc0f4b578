// The firmware's commands as recorders and the `param` command over the
// firmware's parameter store, for the boot tests.
#include "fake_board.h"

#include <nuttx/lib/builtin.h>
#include <parameters/param.h>
#include <tav_platform_common/posix.h>
#include <tav_test/param_store.h>
#include <tav_test/started_timer.h>

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <cstdlib>
#include <cstring>

namespace fake_board
{

namespace
{

// Answers the commands of the start-up scripts: `param` works on the parameter store through
// param_main(), and the other table entries go to recorder_main(), which only looks up a status. A
// test calls start_parameters() and reset() first, then store(), set_result() and
// set_import_result(), and reads parameters back with find(). The three variables here carry the
// chosen statuses from those setters to the commands until the next reset().
std::map<std::string, int> g_results;
int g_import_flash = 0;
int g_import_file = 0;

void say(int fd, const std::string &text)
{
	tav_write(fd, text.data(), text.size());
}

// Builds the lookup key of g_results: all words, the command's name included, joined by single
// blanks. set_result() has to be given exactly this spelling.
std::string command_line(int argc, char *argv[])
{
	std::string line;

	for (int i = 0; i < argc; i++) {
		line += (i > 0 ? " " : "") + std::string(argv[i]);
	}

	return line;
}

// The firmware's other commands: their result by command line.
int recorder_main(int argc, char *argv[])
{
	// The whole line must match, so a status set for "hardfault_log check" leaves "hardfault_log
	// commit" at 0.
	const auto it = g_results.find(command_line(argc, argv));
	return it == g_results.end() ? 0 : it->second;
}

bool is_float(param_t p)
{
	return param_type(p) == PARAM_TYPE_FLOAT;
}

// A value of the parameter's own type; false for text that is not one.
bool parse_value(param_t p, const char *text, param_value_u &out)
{
	char *end = nullptr;

	if (is_float(p)) {
		out.f = strtof(text, &end);

	} else {
		// Base 10 keeps a leading zero from meaning octal; "0x10" stops at the x and is refused
		// below.
		out.i = static_cast<int32_t>(strtol(text, &end, 10));
	}

	// The number must use up the whole text: "1.5" for an integer parameter stops at the point and
	// fails, as does empty text. `out` has been written even then.
	return end != text && *end == '\0';
}

param_value_u current(param_t p)
{
	// Callers rule out PARAM_INVALID first, as the result of param_get() is not looked at.
	param_value_u v{};
	param_get(p, &v);
	return v;
}

// Serves both verbs and returns a shell status: 0 as soon as one of the listed values matches, so
// several values act as an "or". An unknown parameter gives 1, the same as no match.
int compare(int argc, char *argv[], bool greater)
{
	int i = 2;
	const bool silent = i < argc && strcmp(argv[i], "-s") == 0;
	i += silent ? 1 : 0;

	// After the optional -s a name and at least one value must remain: "param compare -s NAME 1"
	// has argc 5 and i 3, which leaves the required 2.
	if (argc - i < 2) {
		say(2, "param: not enough arguments\n");
		return 1;
	}

	const param_t p = param_find_no_notification(argv[i]);

	if (p == PARAM_INVALID) {
		if (!silent) {
			say(2, std::string("Parameter ") + argv[i] + " not found\n");
		}

		return 1;
	}

	const param_value_u now = current(p);

	for (int v = i + 1; v < argc; v++) {
		param_value_u value;

		if (!parse_value(p, argv[v], value)) {
			say(2, std::string("param: bad value ") + argv[v] + "\n");
			return 1;
		}

		// "Greater" is strict, so 0 is not greater than 0. Floats count as equal within 1e-7;
		// above 1 neighbouring floats lie further apart than that, so there it amounts to exact
		// equality.
		const bool match = is_float(p) ? (greater ? now.f > value.f : std::fabs(now.f - value.f) < 1e-7f) :
				   (greater ? now.i > value.i : now.i == value.i);

		if (match) {
			return 0;
		}
	}

	return 1;
}

int set(int argc, char *argv[])
{
	if (argc < 4) {
		say(2, "param: not enough arguments\n");
		return 1;
	}

	const param_t p = param_find_no_notification(argv[2]);

	if (p == PARAM_INVALID) {
		say(2, std::string("Parameter ") + argv[2] + " not found.\n");
		// Setting an unknown parameter succeeds with a message, unless the word "fail" follows the
		// value.
		return argc >= 5 && strcmp(argv[4], "fail") == 0 ? 1 : 0;
	}

	param_value_u value;

	if (!parse_value(p, argv[3], value)) {
		say(2, std::string("param: bad value ") + argv[3] + "\n");
		return 1;
	}

	return param_set_no_notification(p, &value) == 0 ? 0 : 1;
}

int set_default(int argc, char *argv[])
{
	const bool silent = argc == 5 && strcmp(argv[2], "-s") == 0;

	// The count must be exact, so extra words are refused here while set() lets them pass.
	if (argc != (silent ? 5 : 4)) {
		say(2, "param: not enough arguments\n");
		return 1;
	}

	const char *name = argv[silent ? 3 : 2];
	const char *text = argv[silent ? 4 : 3];
	const param_t p = param_find_no_notification(name);

	if (p == PARAM_INVALID) {
		if (silent) {
			return 1;
		}

		say(2, std::string("Parameter ") + name + " not found.\n");
		return -1;
	}

	param_value_u value;

	if (!parse_value(p, text, value)) {
		say(2, std::string("param: bad value ") + text + "\n");
		return 1;
	}

	// Moves the default only: a parameter with a stored value keeps it, and one without still
	// reads as unchanged in find().
	return param_set_default_value(p, &value) == 0 ? 0 : 1;
}

int param_main(int argc, char *argv[])
{
	const std::string verb = argc > 1 ? argv[1] : "";

	if (verb == "compare" || verb == "greater") {
		return compare(argc, argv, verb == "greater");
	}

	if (verb == "set") {
		return set(argc, argv);
	}

	if (verb == "set-default") {
		return set_default(argc, argv);
	}

	if (verb == "import") {
		// Nothing is loaded; the presence of a file argument just selects which chosen status is
		// returned.
		return argc > 2 ? g_import_file : g_import_flash;
	}

	if (verb == "select" || verb == "select-backup" || verb == "status") {
		return 0;
	}

	if (verb == "reset_all") {
		// The words after the verb are the names and patterns to keep, such as CAL_*.
		param_reset_excludes(argv + 2, argc - 2);
		return 0;
	}

	say(2, "param: usage: unexpected verb " + verb + "\n");
	return 1;
}

} // namespace

void start_parameters()
{
	start_timer_on_fake_clock();
	// The initialiser of a static runs on the first call only, so param_init() runs once per
	// program although each SetUp() comes here. The timer above is started before it.
	static const bool started = [] {
		param_init();
		return true;
	}();
	(void)started;
}

void reset()
{
	// Drops stored values as well as the statuses below, so a test must call reset() before
	// store() and set_result().
	tav_test::clean_parameter_store();

	g_results.clear();
	g_import_flash = 0;
	g_import_file = 0;
}

void store(const std::string &name, double value)
{
	const param_t p = param_find_no_notification(name.c_str());
	// A failed assertion leaves only this function; the calling test goes on.
	ASSERT_NE(p, PARAM_INVALID) << name;
	param_value_u v{};

	if (is_float(p)) {
		v.f = static_cast<float>(value);

	} else {
		v.i = static_cast<int32_t>(value);
	}

	ASSERT_EQ(param_set_no_notification(p, &v), 0) << name;
}

std::optional<Param> find(const std::string &name)
{
	const param_t p = param_find_no_notification(name.c_str());

	if (p == PARAM_INVALID) {
		return std::nullopt;
	}

	const param_value_u v = current(p);
	// Floats are widened, so a stored 0.3 comes back as about 0.30000001 and does not equal the
	// double 0.3.
	return Param{is_float(p) ? static_cast<double>(v.f) : static_cast<double>(v.i), !param_value_is_default(p)};
}

void set_result(const std::string &command_line, int status)
{
	g_results[command_line] = status;
}

void set_import_result(int flash, int file)
{
	g_import_flash = flash;
	g_import_file = file;
}

} // namespace fake_board

// The commands this firmware contains, as the start-up scripts call them.
const builtin_s g_builtins[] = {
	{"attitude_estimator_q", 100, 2048, fake_board::recorder_main},
	{"battery_status", 100, 2048, fake_board::recorder_main},
	{"bmi270", 100, 2048, fake_board::recorder_main},
	{"bmm150", 100, 2048, fake_board::recorder_main},
	{"bmp280", 100, 2048, fake_board::recorder_main},
	{"board_adc", 100, 2048, fake_board::recorder_main},
	{"commander", 100, 2048, fake_board::recorder_main},
	{"control_allocator", 100, 3000, fake_board::recorder_main},
	{"dataman", 100, 2048, fake_board::recorder_main},
	{"dshot", 100, 2048, fake_board::recorder_main},
	{"flight_mode_manager", 100, 2048, fake_board::recorder_main},
	{"frsky_telemetry", 100, 2048, fake_board::recorder_main},
	{"gps", 100, 2048, fake_board::recorder_main},
	{"hardfault_log", 100, 2048, fake_board::recorder_main},
	{"icm42688p", 100, 2048, fake_board::recorder_main},
	{"land_detector", 100, 2048, fake_board::recorder_main},
	{"lis3mdl", 100, 2048, fake_board::recorder_main},
	{"logger", 225, 2048, fake_board::recorder_main},
	{"lps22hb", 100, 2048, fake_board::recorder_main},
	{"manual_control", 100, 2048, fake_board::recorder_main},
	{"mavlink", 100, 2048, fake_board::recorder_main},
	{"mc_att_control", 100, 2048, fake_board::recorder_main},
	{"mc_pos_control", 100, 2048, fake_board::recorder_main},
	{"mc_rate_control", 100, 2048, fake_board::recorder_main},
	{"navigator", 100, 2048, fake_board::recorder_main},
	{"param", 100, 2048, fake_board::param_main},
	{"pwm_out", 100, 2048, fake_board::recorder_main},
	{"rc_input", 100, 2048, fake_board::recorder_main},
	{"rc_update", 100, 2048, fake_board::recorder_main},
	{"sensors", 100, 2048, fake_board::recorder_main},
	{"uxrce_dds_client", 100, 9000, fake_board::recorder_main},
	{nullptr, 0, 0, nullptr},
};
