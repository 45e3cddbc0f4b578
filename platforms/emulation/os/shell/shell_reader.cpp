// Script and interactive line reading.
#include "shell_reader.h"

#include "shell_io.h"

#include <tav_platform_common/posix.h>

#include <errno.h>

namespace emu::shell
{

// Delivers input one line at a time in two ways: from a block buffer for scripts, and byte by byte
// with editing for a terminal. fill reloads the script buffer once next has used it up, and
// remembers the end of the input, so a failed read is not tried again. The terminal reader shows
// each byte to in_sequence first and edits the line only with bytes that function does not claim;
// its escape and CR state live in the object and carry over between calls.
bool ScriptReader::fill()
{
	if (_eof) {
		return false;
	}

	for (;;) {
		const ssize_t n = tav_read(_fd, _buf, sizeof(_buf));

		if (n < 0 && errno == EINTR) {
			continue;
		}

		if (n <= 0) {
			_failed = n < 0;
			_eof = true;
			return false;
		}

		_len = static_cast<size_t>(n);
		_pos = 0;
		return true;
	}
}

bool ScriptReader::next(std::string &line, bool &too_long)
{
	line.clear();
	too_long = false;
	bool any = false;

	for (;;) {
		if (_pos >= _len && !fill()) {
			break;
		}

		// Set before the new line is looked at, so an empty line still returns true and only input
		// without a single byte left gives false.
		any = true;
		const char c = _buf[_pos++];

		if (c == '\n') {
			break;
		}

		if (line.size() < MAX_LINE) {
			line += c;

		} else {
			too_long = true;
		}
	}

	if (!line.empty() && line.back() == '\r') {
		line.pop_back();
	}

	return any;
}

void LineEditor::echo(const char *text, size_t length)
{
	if (_echo) {
		write_all(_out, text, length);
	}
}

bool LineEditor::in_sequence(char c)
{
	const unsigned char u = static_cast<unsigned char>(c);
	constexpr unsigned char ESC = 0x1b, BEL = 0x07, CAN = 0x18, SUB = 0x1a;

	if (_escape == Escape::None) {
		if (u == ESC) {
			_escape = Escape::Started;
			return true;
		}

		return false;
	}

	if (_escape == Escape::String) {
		if (u == '\r' || u == '\n') {
			_escape = Escape::None;   // a line end always ends the line
			return false;
		}

		if (u == BEL || u == CAN || u == SUB) {
			_escape = Escape::None;

		} else if (u == ESC) {
			_escape = Escape::StringEscape;
		}

		return true;
	}

	if (_escape == Escape::StringEscape) {
		if (u == '\\') {
			_escape = Escape::None;   // the string terminator ESC backslash
			return true;
		}

		// No return here: c is then judged below as the first byte after ESC, so ESC ] x ESC [ A
		// ends the string and reads a cursor key.
		_escape = Escape::Started;   // a new sequence begins
	}

	// Within a sequence ESC starts another, CAN and SUB cancel it, and
	// other control characters end it and count as typed.
	if (u == ESC) {
		_escape = Escape::Started;
		return true;
	}

	if (u == CAN || u == SUB) {
		_escape = Escape::None;
		return true;
	}

	if (u < 0x20 || u >= 0x7f) {
		_escape = Escape::None;
		return false;
	}

	switch (_escape) {
	case Escape::Started:
		if (c == '[') {
			_escape = Escape::Csi;

		} else if (c == 'O') {
			_escape = Escape::Ss3;

		} else if (c == ']' || c == 'P' || c == 'X' || c == '^' || c == '_') {
			_escape = Escape::String;

		} else if (u <= 0x2f) {
			_escape = Escape::Intermediate;

		} else {
			_escape = Escape::None;   // ESC and one final byte
		}

		break;

	// In ESC [ 1 ; 5 D the bytes 1, ; and 5 are below 0x40 and keep the state, and D (0x44) ends
	// it.
	case Escape::Csi:
		if (u >= 0x40) {
			_escape = Escape::None;   // the final byte after parameters
		}

		break;

	case Escape::Intermediate:
		if (u >= 0x30) {
			_escape = Escape::None;
		}

		break;

	default:   // Ss3: one final byte
		_escape = Escape::None;
		break;
	}

	return true;
}

bool LineEditor::next(std::string &line, bool &too_long)
{
	line.clear();
	too_long = false;

	while (!_eof) {
		char c;
		const ssize_t n = tav_read(_in, &c, 1);

		if (n < 0 && errno == EINTR) {
			continue;
		}

		if (n <= 0) {
			_eof = true;
			return !line.empty() || too_long;
		}

		const bool after_cr = _after_cr;
		_after_cr = false;

		if (in_sequence(c)) {
			continue;
		}

		if (c == '\r' || c == '\n') {
			if (c == '\n' && after_cr) {
				continue;   // the LF of a CR LF pair
			}

			// The line is returned at the CR without waiting for an LF that may never come; the
			// flag lasts into the next call, which drops that LF.
			_after_cr = c == '\r';
			echo("\n", 1);
			return true;
		}

		if (c == 0x08 || c == 0x7f) {
			if (!line.empty()) {
				line.pop_back();
				echo("\b \b", 3);
			}

			continue;
		}

		if (c == 0x04 && _echo && line.empty()) {
			_eof = true;
			return false;
		}

		// Without the cast, bytes from 0x80 up would be negative where char is signed and would be
		// dropped as control characters.
		if (static_cast<unsigned char>(c) < 0x20 && c != '\t') {
			continue;
		}

		if (line.size() >= MAX_LINE) {
			too_long = true;
			continue;
		}

		line += c;
		echo(&c, 1);
	}

	return false;
}

} // namespace emu::shell
