/*
 * Keeps one instance's settings as text in a sorted map, shared behind one lock. load() replaces
 * both the map and the directory from instance.conf; afterwards get(), has() and keys() look
 * values up, and set() changes them in memory only, without writing the file. Keys read from the
 * file must pass known_key(), while set() accepts any key.
 */
#include <emulation/instance.h>

#include <emulation/os/host.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>

namespace emu
{
namespace instance
{
namespace
{
// Allocated and never freed, so threads still running while the process exits do not meet
// destroyed objects.
HostMutex &g_lock = *new HostMutex(false);
std::map<std::string, std::string> &g_values = *new std::map<std::string, std::string>();
std::string &g_dir = *new std::string();

std::string trim(const std::string &s)
{
	size_t a = s.find_first_not_of(" \t\r");
	size_t b = s.find_last_not_of(" \t\r");
	return a == std::string::npos ? std::string() : s.substr(a, b - a + 1);
}
} // namespace

bool known_key(const std::string &key)
{
	static const char *const exact[] = {
		"uid", "idcode", "clock", "rtc", "sd", "sd_backend", "flash_delay_us", "ttyACM0", "vehicle",
	};

	for (const char *k : exact) {
		if (key == k) {
			return true;
		}
	}

	// Serial ports ttyS0..ttyS9; chips, world and injected failures by prefix.
	if (key.size() == 5 && key.compare(0, 4, "ttyS") == 0 && key[4] >= '0' && key[4] <= '9') {
		return true;
	}

	// Only the start is compared: "fail.spi9" passes here and is reported later by
	// failures::configure().
	static const char *const prefixes[] = {"spi", "i2c", "chip.", "world.", "fail.", "noise", "vehicle."};

	for (const char *p : prefixes) {
		if (key.compare(0, strlen(p), p) == 0) {
			return true;
		}
	}

	return false;
}

int load(const std::string &dir)
{
	HostLock l(g_lock);
	g_values.clear();
	g_dir = dir;
	std::ifstream in(dir + "/instance.conf");

	if (!in) {
		return 0;
	}

	std::string line;
	int lineno = 0;

	while (std::getline(in, line)) {
		lineno++;
		// The cut comes before the split, so a value cannot contain '#': "sd = a#b" stores "a".
		size_t hash = line.find('#');

		if (hash != std::string::npos) {
			line.resize(hash);
		}

		line = trim(line);

		if (line.empty()) {
			continue;
		}

		// The first '=' splits, so later ones stay in the value.
		size_t eq = line.find('=');

		if (eq == std::string::npos) {
			emu_log("instance.conf:%d: not a \"key = value\" line, ignored", lineno);
			continue;
		}

		std::string key = trim(line.substr(0, eq));
		std::string value = trim(line.substr(eq + 1));

		if (!known_key(key)) {
			emu_log("instance.conf:%d: unknown key \"%s\" ignored", lineno, key.c_str());
			continue;
		}

		// A repeated key keeps its last value.
		g_values[key] = value;
	}

	return 0;
}

const std::string &dir()
{
	return g_dir;
}

std::string get(const std::string &key, const std::string &fallback)
{
	HostLock l(g_lock);
	auto it = g_values.find(key);
	return it == g_values.end() ? fallback : it->second;
}

bool has(const std::string &key)
{
	HostLock l(g_lock);
	return g_values.count(key) != 0;
}

std::vector<std::string> keys()
{
	HostLock l(g_lock);
	std::vector<std::string> out;

	for (const auto &kv : g_values) {
		out.push_back(kv.first);
	}

	return out;
}

void set(const std::string &key, const std::string &value)
{
	HostLock l(g_lock);
	g_values[key] = value;
}
} // namespace instance
} // namespace emu
