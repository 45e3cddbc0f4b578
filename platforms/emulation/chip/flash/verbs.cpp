// The parameter flash's control verbs:
//   flash cut-after <bytes> [<skip>]  the next flash write (after <skip> whole ones)
//                             stops after <bytes>, then a power cut
//   flash cut-erase [<bytes>] the next erase clears only <bytes> (default half), then a power cut
//   flash dump                the parameter sector in hex

#include <emulation/chip/flash.h>
#include <emulation/control.h>

#include <string>
#include <vector>

namespace emu
{
namespace
{
using control::err;
using control::ok;
using control::parse_u64;

// Power cuts aimed at the parameter flash, and the sector's bytes in hex.
std::string flash_request(const std::vector<std::string> &w)
{
	uint64_t n = 0;

	uint64_t skip = 0;

	if ((w.size() == 3 || (w.size() == 4 && parse_u64(w[3], &skip))) && w[1] == "cut-after" && parse_u64(w[2], &n)) {
		flash_cut_after((size_t)n, (unsigned)skip);
		return ok();
	}

	if (w.size() == 2 && w[1] == "cut-erase") {
		flash_cut_erase();
		return ok();
	}

	if (w.size() == 3 && w[1] == "cut-erase" && parse_u64(w[2], &n)) {
		flash_cut_erase((size_t)(n < FLASH_PARAM_SIZE ? n : FLASH_PARAM_SIZE));
		return ok();
	}

	if (w.size() == 2 && w[1] == "dump") {
		const uint8_t *sector = flash_window();

		if (sector == nullptr) {
			return err("no flash");
		}

		static const char digits[] = "0123456789abcdef";
		std::string hex;
		hex.reserve(2 * FLASH_PARAM_SIZE);

		for (uint32_t i = 0; i < FLASH_PARAM_SIZE; i++) {
			hex += digits[sector[i] >> 4];
			hex += digits[sector[i] & 0xF];
		}

		return ok(hex);
	}

	return err("usage: flash cut-after <bytes> [<skip writes>] | flash cut-erase [<bytes>] | flash dump");
}
const control::Verb flash_verb("flash", flash_request);
} // namespace
} // namespace emu
