/*
 * Reads command lines from a script or from descriptor 0, splits them into words and finishes each
 * command before reading the next. Lines go from read_line to execute, which answers echo itself
 * and otherwise looks the first word up in the builtin table, spawns it as a task and joins it. A
 * script returns the status of its last line, while the interactive loop ignores statuses.
 */
#include "fallback_shell.h"

#include "builtins.h"

#include "../vfs/console.h"

#include <cstring>
#include <emulation/task.h>
#include <string>
#include <tav_platform_common/posix.h>
#include <vector>

namespace emu
{
namespace fallback_shell
{
namespace
{
void out(const std::string &s)
{
	tav_write(1, s.data(), s.size());
}

std::vector<std::string> split(const std::string &line)
{
	std::vector<std::string> words;
	std::string cur;
	bool quoted = false;
	// Set as soon as a word begins, even an empty one, so that "" still yields an argument.
	bool have = false;

	for (char c : line) {
		// Quotes group text without ending the word: a"b c"d becomes the single word ab cd.
		if (c == '"') {
			quoted = !quoted;
			have = true;

		} else if (!quoted && (c == ' ' || c == '\t')) {
			if (have) {
				words.push_back(cur);
				cur.clear();
				have = false;
			}

		} else {
			cur += c;
			have = true;
		}
	}

	if (have) {
		words.push_back(cur);
	}

	return words;
}

int execute(const std::string &line)
{
	size_t start = line.find_first_not_of(" \t");

	if (start == std::string::npos || line[start] == '#') {
		return 0;
	}

	std::vector<std::string> words = split(line.substr(start));

	if (words.empty()) {
		return 0;
	}

	if (words[0] == "echo") {
		std::string text;

		for (size_t i = 1; i < words.size(); i++) {
			text += (i > 1 ? " " : "") + words[i];
		}

		out(text + "\n");
		return 0;
	}

	const builtin_s *b = find_builtin(words[0].c_str());

	if (!b) {
		out("nsh: " + words[0] + ": command not found\n");
		return 1;
	}

	std::vector<char *> argv;

	for (std::string &w : words) {
		// These pointers borrow from words, which stays alive until the join returns.
		argv.push_back(&w[0]);
	}

	argv.push_back(nullptr);
	int pid = task_spawn(b->name, b->priority, b->stacksize, b->main, argv.data());

	if (pid < 0) {
		out("nsh: " + words[0] + ": failed to start\n");
		return 1;
	}

	return task_join(pid);
}

// Reads a line from `fd`; false at end of input with nothing read.
bool read_line(int fd, std::string &line, bool echo)
{
	line.clear();
	char c;

	for (;;) {
		ssize_t n = tav_read(fd, &c, 1);

		if (n <= 0) {
			// A last line without a newline is still delivered; a read error is treated like end
			// of input.
			return !line.empty();
		}

		if (c == '\r' || c == '\n') {
			if (echo) {
				out("\n");
			}

			return true;
		}

		if (c == 0x7f || c == 0x08) {
			if (!line.empty()) {
				line.pop_back();

				if (echo) {
					out("\b \b");
				}
			}

			continue;
		}

		line += c;

		if (echo) {
			tav_write(1, &c, 1);
		}
	}
}
} // namespace

int run_file(const char *path)
{
	int fd = tav_open(path, O_RDONLY);

	if (fd < 0) {
		return 1;
	}

	std::string line;
	int status = 0;

	while (read_line(fd, line, false)) {
		// A trailing blank or comment line sets the status back to 0.
		status = execute(line);
	}

	tav_close(fd);
	return status;
}

int interactive()
{
	// A terminal console is in raw mode: the shell echoes what it reads.
	bool echo = console::terminal();
	std::string line;

	for (;;) {
		out("nsh> ");

		if (!read_line(0, line, echo)) {
			break;
		}

		execute(line);
	}

	out("\n");
	return 0;
}
} // namespace fallback_shell
} // namespace emu
