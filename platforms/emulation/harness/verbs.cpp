// The harness's control verbs:
//   console write <text>      type <text> on the console (escapes \n \r \t \\ \xHH)
//   console read              console output since the last read (escaped likewise)
//   reset                     end the boot as a reset does (exit 0x52)

#include <emulation/board.h>
#include <emulation/control.h>

#include <string>
#include <vector>

namespace emu
{
namespace
{
using control::err;
using control::ok;

std::string console_request(const std::vector<std::string> &w, const std::string &request)
{
	if (w.size() == 2 && w[1] == "read") {
		return ok(control::escape(console_read()));
	}

	const std::string prefix = "console write ";
	size_t at = request.find(prefix);

	if (w.size() >= 3 && w[1] == "write" && at != std::string::npos) {
		std::string text;

		if (!control::unescape(request.substr(at + prefix.size()), &text)) {
			return err("bad escape");
		}

		console_write(text);
		return ok();
	}

	return err("usage: console write <text> | console read");
}

std::string reset_request(const std::vector<std::string> &w)
{
	if (w.size() != 1) {
		return err("usage: reset");
	}

	board_end(0x52);
	return ok();
}

const control::Verb console_verb("console", console_request);
const control::Verb reset_verb("reset", reset_request);
} // namespace
} // namespace emu
