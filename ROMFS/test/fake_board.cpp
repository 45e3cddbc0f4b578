// The firmware's commands as recorders, the `param` command and the SD card
// services of the boot tests.
#include "fake_board.h"

#include <nuttx/lib/builtin.h>
#include <tav_platform_common/posix.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace fake_board
{

namespace
{

std::map<std::string, Param> g_params;
std::map<std::string, Param> g_compiled;
std::map<std::string, int> g_results;
int g_import_flash = 0;
int g_import_file = 0;

void say(int fd, const std::string &text)
{
	tav_write(fd, text.data(), text.size());
}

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
	const auto it = g_results.find(command_line(argc, argv));
	return it == g_results.end() ? 0 : it->second;
}

bool parse_value(const Param &p, const char *text, double &out)
{
	char *end = nullptr;

	if (p.is_float) {
		out = strtod(text, &end);

	} else {
		out = static_cast<double>(strtol(text, &end, 10));
	}

	return end != text && *end == '\0';
}

int compare(int argc, char *argv[], bool greater)
{
	int i = 2;
	const bool silent = i < argc && strcmp(argv[i], "-s") == 0;
	i += silent ? 1 : 0;

	if (argc - i < 2) {
		say(2, "param: not enough arguments\n");
		return 1;
	}

	const auto it = g_params.find(argv[i]);

	if (it == g_params.end()) {
		if (!silent) {
			say(2, std::string("Parameter ") + argv[i] + " not found\n");
		}

		return 1;
	}

	const Param &p = it->second;

	for (int v = i + 1; v < argc; v++) {
		double value;

		if (!parse_value(p, argv[v], value)) {
			say(2, std::string("param: bad value ") + argv[v] + "\n");
			return 1;
		}

		const bool match = greater ? p.value > value :
				   (p.is_float ? std::fabs(p.value - value) < 1e-7 : p.value == value);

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

	const auto it = g_params.find(argv[2]);

	if (it == g_params.end()) {
		say(2, std::string("Parameter ") + argv[2] + " not found.\n");
		return argc >= 5 && strcmp(argv[4], "fail") == 0 ? 1 : 0;
	}

	double value;

	if (!parse_value(it->second, argv[3], value)) {
		say(2, std::string("param: bad value ") + argv[3] + "\n");
		return 1;
	}

	it->second.value = value;
	it->second.changed = true;
	return 0;
}

int set_default(int argc, char *argv[])
{
	const bool silent = argc == 5 && strcmp(argv[2], "-s") == 0;

	if (argc != (silent ? 5 : 4)) {
		say(2, "param: not enough arguments\n");
		return 1;
	}

	const char *name = argv[silent ? 3 : 2];
	const char *text = argv[silent ? 4 : 3];
	const auto it = g_params.find(name);

	if (it == g_params.end()) {
		if (silent) {
			return 1;
		}

		say(2, std::string("Parameter ") + name + " not found.\n");
		return -1;
	}

	double value;

	if (!parse_value(it->second, text, value)) {
		say(2, std::string("param: bad value ") + text + "\n");
		return 1;
	}

	Param &p = it->second;
	p.default_value = value;

	if (!p.changed) {
		p.value = value;
	}

	return 0;
}

bool excluded(const std::string &name, int argc, char *argv[])
{
	for (int i = 2; i < argc; i++) {
		const std::string pattern = argv[i];

		if (!pattern.empty() && pattern.back() == '*') {
			if (name.compare(0, pattern.size() - 1, pattern, 0, pattern.size() - 1) == 0) {
				return true;
			}

		} else if (name == pattern) {
			return true;
		}
	}

	return false;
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
		return argc > 2 ? g_import_file : g_import_flash;
	}

	if (verb == "select" || verb == "select-backup" || verb == "status") {
		return 0;
	}

	if (verb == "reset_all") {
		for (auto &entry : g_params) {
			if (!excluded(entry.first, argc, argv)) {
				entry.second.value = entry.second.default_value;
				entry.second.changed = false;
			}
		}

		return 0;
	}

	say(2, "param: usage: unexpected verb " + verb + "\n");
	return 1;
}

} // namespace

bool load_parameters(std::string &error)
{
	if (!g_compiled.empty()) {
		return true;
	}

	std::map<std::string, romfs::ParamInfo> info;

	if (!romfs::read_parameters(romfs::parameters_json(), info, error)) {
		return false;
	}

	for (const auto &e : info) {
		g_compiled[e.first] = Param{e.second.is_float, e.second.def, e.second.def, e.second.def, false};
	}

	return true;
}

void reset()
{
	g_params = g_compiled;
	g_results.clear();
	g_import_flash = 0;
	g_import_file = 0;
}

void store(const std::string &name, double value)
{
	Param &p = g_params.at(name);
	p.value = value;
	p.changed = true;
}

const Param *find(const std::string &name)
{
	const auto it = g_params.find(name);
	return it == g_params.end() ? nullptr : &it->second;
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

int Services::mount(const char *type, const char *source, const char *target)
{
	const int r = fake::Services::mount(type, source, target);

	if (mount_results.empty()) {
		return r;
	}

	const int next = mount_results.front();
	mount_results.erase(mount_results.begin());
	return next;
}

int Services::mkfatfs(const char *device, int fat_bits)
{
	fake::Services::mkfatfs(device, fat_bits);

	if (mkfatfs_result == 0 && !card_dir.empty()) {
		for (const auto &e : std::filesystem::directory_iterator(card_dir)) {
			std::filesystem::remove_all(e.path());
		}
	}

	return mkfatfs_result;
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
