#pragma once

// Line sources of the shell: script files and interactive input.

#include <stddef.h>
#include <string>

namespace emu::shell
{

// Lines longer than this are refused (outside input is bounded).
constexpr size_t MAX_LINE = 512;

// Reads a script line by line from a descriptor, in blocks.
class ScriptReader
{
public:
	explicit ScriptReader(int fd) : _fd(fd) {}

	// Next line without its end ("\n" or "\r\n"); false at the end of the
	// file or on a read error. `too_long` reports a line cut at MAX_LINE
	// (the rest of it is skipped).
	bool next(std::string &line, bool &too_long);

	bool failed() const { return _failed; }

private:
	bool fill();

	int _fd;
	char _buf[512];
	size_t _len{0};
	size_t _pos{0};
	bool _eof{false};
	bool _failed{false};
};

// Reads interactive input one byte at a time (so that a command started from
// the shell can read the bytes that follow its line), with optional echo and
// editing: backspace and DEL erase, CR, LF or CR LF end a line, control
// sequences are consumed whole (cursor keys, ESC ] ... BEL and the other
// string sequences, ESC with intermediates) and other control characters
// dropped, and with echo Ctrl-D on an empty line ends the input.
class LineEditor
{
public:
	LineEditor(int in_fd, int out_fd, bool echo) : _in(in_fd), _out(out_fd), _echo(echo) {}

	// Next line; false at the end of the input.
	bool next(std::string &line, bool &too_long);

private:
	// Where in a control sequence the input is: after ESC, in a CSI
	// (ESC [), after ESC O, after intermediates, in a string sequence
	// (ESC ] P X ^ _, ended by BEL or ESC \), or at an ESC within one.
	enum class Escape { None, Started, Csi, Ss3, Intermediate, String, StringEscape };

	// True when c belongs to a control sequence and is consumed.
	bool in_sequence(char c);
	void echo(const char *text, size_t length);

	int _in;
	int _out;
	bool _echo;
	bool _after_cr{false};
	bool _eof{false};
	Escape _escape{Escape::None};
};

} // namespace emu::shell
