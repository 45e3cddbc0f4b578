// The SD card's control verbs:
//   sd state <absent|present|unmountable|readonly|full>
//   sd free <bytes>
//   sd fault <eio|short|enospc> <n>    (enospc: after n more bytes)

#include <emulation/control.h>
#include <emulation/vfs/sdcard.h>

#include <string>
#include <vector>

namespace emu
{
namespace
{
using control::err;
using control::ok;
using control::parse_u64;

std::string sd_request(const std::vector<std::string> &w)
{
	if (w.size() == 3 && w[1] == "state") {
		sd::State s;
		uint64_t unused = 0;

		if (!sd::parse_state(w[2], &s, &unused)) {
			return err("unknown card state");
		}

		sd::set_state(s);
		return ok();
	}

	uint64_t n = 0;

	if (w.size() == 3 && w[1] == "free" && parse_u64(w[2], &n)) {
		sd::set_free(n);
		return ok();
	}

	if (w.size() == 4 && w[1] == "fault" && parse_u64(w[3], &n)) {
		if (w[2] == "eio") {
			sd::fault_eio((int)n);

		} else if (w[2] == "short") {
			sd::fault_short_writes((int)n);

		} else if (w[2] == "enospc") {
			sd::fault_enospc_after(n);

		} else {
			return err("unknown fault");
		}

		return ok();
	}

	return err("usage: sd state <state> | sd free <bytes> | sd fault <eio|short|enospc> <n>");
}
const control::Verb sd_verb("sd", sd_request);
} // namespace
} // namespace emu
