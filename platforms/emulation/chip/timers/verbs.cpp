// The output timers' control verb:
//   output last <n>     the latest pulse run of output n (0-7):
//                       "ok <high_ns> <period_ns> <count> <last_start_ns>",
//                       an error while the output never pulsed

#include <emulation/chip/output_timers.h>
#include <emulation/control.h>

#include <inttypes.h>
#include <stdio.h>
#include <string>
#include <vector>

namespace emu
{
namespace
{
using control::err;
using control::ok;
using control::parse_u64;

std::string output_request(const std::vector<std::string> &w)
{
	uint64_t n = 0;

	if (w.size() != 3 || w[1] != "last" || !parse_u64(w[2], &n) || n >= OUTPUT_CHANNELS) {
		return err("usage: output last <0-7>");
	}

	PulseRun run{};

	if (!pulse_last((unsigned)n, &run)) {
		return err("never pulsed");
	}

	char text[96];
	snprintf(text, sizeof(text), "%" PRIu64 " %" PRIu64 " %" PRIu32 " %" PRIu64, run.high_ns, run.period_ns, run.count,
		 run.last_start_ns());
	return ok(text);
}
const control::Verb output_verb("output", output_request);
} // namespace
} // namespace emu
