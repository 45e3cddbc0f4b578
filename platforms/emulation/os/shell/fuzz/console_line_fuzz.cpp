// Interactive input through the console's line reader, then through a whole
// interactive session. Input: [bit 0: echo as on a serial terminal] then the
// typed bytes. Every line handed out is within the length limit and holds no
// control characters (tab aside) and nothing of a control sequence; the
// session must end and leave no descriptor open.

#include "../shell_reader.h"
#include "scratch_board.h"

#include <fstream>

namespace
{

using shell_fuzz::ScratchBoard;
using tav_fuzz::Bytes;
using tav_fuzz::check;

Bytes typed(uint8_t flags, const std::string &text)
{
	Bytes b{flags};
	b.insert(b.end(), text.begin(), text.end());
	return b;
}

// Keys as terminals send them: cursor keys, function keys, titles (OSC with
// BEL and with ESC \), device control strings, edits, CR LF, Ctrl-D.
std::vector<Bytes> make_seeds()
{
	return {
		typed(1, "ech\x7fho a\x08" "b\r\n\x1b[A\x1b[1;5C\x1bOP ls /\r"),
		typed(0, "\x1b]0;title\x07" "echo x\n\x1b]2;t\x1b\\set A 1\n\x1bP1$r\x1b\\echo $A\n"),
		typed(1, "\x1b(B\x1b#8\x1b" "c\x18\x1a" "echo \x1b[200~paste\x1b[201~\r\n\x04"),
		typed(0, "if app_status 1\nthen\necho no\nelse\necho yes\nfi\n" + std::string(600, 'x') + "\nexit 2\n"),
	};
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
	tav_fuzz::write_seeds_if_asked(*argc, *argv, make_seeds);
	ScratchBoard::get().start("console_line_fuzz");
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size == 0) {
		return 0;
	}

	ScratchBoard &board = ScratchBoard::get();
	const bool echo = (data[0] & 1) != 0;
	const std::string in = board.dir + "/in";
	std::ofstream(in, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char *>(data + 1),
			static_cast<std::streamsize>(size - 1));

	// The line reader alone.
	board.begin_input(in);
	emu::shell::LineEditor editor(0, 1, echo);
	std::string line;
	bool too_long = false;

	while (editor.next(line, too_long)) {
		check(line.size() <= emu::shell::MAX_LINE, "console: a line over the limit");

		for (const char c : line) {
			const unsigned char u = static_cast<unsigned char>(c);
			check(u == '\t' || (u >= 0x20 && u != 0x7f), "console: a control character in a line");
		}
	}

	check(!editor.next(line, too_long), "console: a line after the end of the input");

	board.end_input("console: the line reader left a descriptor open");

	// The whole session on the same input.
	board.begin_input(in);
	emu::shell_interactive(echo);
	board.end_input("console: a descriptor left open after the session");
	return 0;
}
