// Script and interactive line reading.
#include "shell_reader.h"

#include "shell_io.h"

#include <tav_platform_common/posix.h>

#include <errno.h>

namespace emu::shell
{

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

		if (_escape == Escape::Started) {
			_escape = (c == '[' || c == 'O') ? Escape::Sequence : Escape::None;
			continue;
		}

		if (_escape == Escape::Sequence) {
			if (c >= 0x40 && c <= 0x7e) {
				_escape = Escape::None;
			}

			continue;
		}

		if (c == '\r' || c == '\n') {
			if (c == '\n' && after_cr) {
				continue;   // the LF of a CR LF pair
			}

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

		if (c == 0x1b) {
			_escape = Escape::Started;
			continue;
		}

		if (c == 0x04 && _echo && line.empty()) {
			_eof = true;
			return false;
		}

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
