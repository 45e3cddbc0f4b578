// The ground-station seam's control verb (for system tests, not firmware):
//   vehicle_command send key=value...   publish one vehicle_command record:
//       command, param1..param7, target_system, target_component,
//       source_system, source_component, confirmation, from_external (0|1)
//   vehicle_command ack                 the latest vehicle_command_ack:
//       "ok <command> <result> <timestamp_us>", or an error while none was
//       published

#include <drivers/drv_hrt.h>
#include <emulation/control.h>
#include <uORB/Publication.hpp>
#include <uORB/Subscription.hpp>
#include <uORB/topics/vehicle_command.h>
#include <uORB/topics/vehicle_command_ack.h>

#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string>
#include <vector>

namespace emu
{
namespace
{
using control::err;
using control::ok;
using control::parse_u64;

// The whole string has to be consumed, so "1.5x" fails. strtod also takes "nan" and "inf", which
// therefore pass as parameter values.
bool parse_number(const std::string &s, double *v)
{
	char *end = nullptr;
	*v = strtod(s.c_str(), &end);
	return !s.empty() && end && *end == '\0';
}

bool parse_byte(const std::string &s, uint8_t *v)
{
	uint64_t n = 0;

	// Checked before the cast, which would otherwise turn 256 into 0.
	if (!parse_u64(s, &n) || n > 255) {
		return false;
	}

	*v = (uint8_t)n;
	return true;
}

// One key=value into the record; false for an unknown key or a bad value.
bool set_field(vehicle_command_s &c, const std::string &key, const std::string &value)
{
	double d = 0.0;
	uint64_t n = 0;
	// Indexed by parameter number minus one. The two null entries belong to param5 and param6,
	// which are assigned directly from the double below and must not be reached through this
	// table.
	float *params[] = {&c.param1, &c.param2, &c.param3, &c.param4, nullptr, nullptr, &c.param7};

	if (key.size() == 6 && key.compare(0, 5, "param") == 0 && key[5] >= '1' && key[5] <= '7') {
		if (!parse_number(value, &d)) {
			return false;
		}

		const int i = key[5] - '1';

		if (i == 4) { c.param5 = d; }
		else if (i == 5) { c.param6 = d; }
		else { *params[i] = (float)d; }

		return true;
	}

	if (key == "command") {
		if (!parse_u64(value, &n) || n > UINT32_MAX) { return false; }

		c.command = (uint32_t)n;
		return true;
	}

	if (key == "from_external") {
		if (value != "0" && value != "1") { return false; }

		c.from_external = value == "1";
		return true;
	}

	if (key == "target_system") { return parse_byte(value, &c.target_system); }

	if (key == "target_component") { return parse_byte(value, &c.target_component); }

	if (key == "source_system") { return parse_byte(value, &c.source_system); }

	if (key == "source_component") { return parse_byte(value, &c.source_component); }

	if (key == "confirmation") { return parse_byte(value, &c.confirmation); }

	return false;
}

// Fills a zeroed record from the words after "send" and publishes it once every field has parsed;
// one bad field means nothing is sent. Fields not named stay zero, and a repeated key takes its
// last value.
std::string send(const std::vector<std::string> &w)
{
	vehicle_command_s c{};
	bool have_command = false;

	for (size_t i = 2; i < w.size(); i++) {
		// Splits at the first '=', so any later one belongs to the value.
		const size_t eq = w[i].find('=');

		if (eq == std::string::npos || !set_field(c, w[i].substr(0, eq), w[i].substr(eq + 1))) {
			return err("bad field " + w[i]);
		}

		have_command = have_command || w[i].compare(0, eq, "command") == 0;
	}

	if (!have_command) {
		return err("no command=");
	}

	// Static, so one publication object serves all calls instead of being set up and torn down for
	// each command.
	static uORB::Publication<vehicle_command_s> pub{ORB_ID(vehicle_command)};
	c.timestamp = hrt_absolute_time();
	return pub.publish(c) ? ok() : err("not published");
}

std::string ack()
{
	vehicle_command_ack_s a{};

	// A new subscription per call reads the latest record, so asking twice returns the same answer
	// until another is published.
	if (!uORB::Subscription(ORB_ID(vehicle_command_ack)).copy(&a)) {
		return err("no answer yet");
	}

	// Large enough: two 32-bit numbers, a 64-bit one and two spaces need at most 42 characters.
	char text[64];
	snprintf(text, sizeof(text), "%" PRIu32 " %u %" PRIu64, a.command, (unsigned)a.result, a.timestamp);
	return ok(text);
}

// "send" needs at least one field, and "ack" takes no further words.
std::string vehicle_command_request(const std::vector<std::string> &w)
{
	if (w.size() >= 3 && w[1] == "send") {
		return send(w);
	}

	if (w.size() == 2 && w[1] == "ack") {
		return ack();
	}

	return err("usage: vehicle_command send key=value... | vehicle_command ack");
}
// The verb is tied to its handler by constructing this object during static initialisation.
const control::Verb vehicle_command_verb("vehicle_command", vehicle_command_request);
} // namespace
} // namespace emu
