// The SD card's control verbs:
//   sd state <absent|present|unmountable|readonly|full>
//   sd free <bytes>
//   sd fault <eio|short|enospc> <n>    (enospc: after n more bytes)
//   sd fault cut <bytes> [<skip>]      the next write (after <skip> whole ones)
//                                      stores <bytes>, then a power cut
//   sd fault clear                     no faults, the card powered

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

	uint64_t skip = 0;

	if ((w.size() == 4 || (w.size() == 5 && parse_u64(w[4], &skip))) && w[1] == "fault" && w[2] == "cut"
	    && parse_u64(w[3], &n)) {
		sd::fault_cut_after(n, (unsigned)skip);
		return ok();
	}

	if (w.size() == 3 && w[1] == "fault" && w[2] == "clear") {
		sd::clear_faults();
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

	return err("usage: sd state <state> | sd free <bytes> | sd fault <eio|short|enospc> <n> | sd fault cut <bytes> [<skip>] | sd fault clear");
}
const control::Verb sd_verb("sd", sd_request);
} // namespace
} // namespace emu
