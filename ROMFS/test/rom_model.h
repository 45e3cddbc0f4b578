#pragma once

// What the tests know about the staged ROM file system and the parameters:
// the scripts read into commands (as the shell's tokenizer splits them), the
// airframe table of rc.autostart, and the parameter metadata of the build.

#include <map>
#include <string>
#include <vector>

namespace romfs
{

// One word of a command: its text with variables written as ${NAME}.
struct Arg {
	std::string text;
	bool literal;      // no variable in it
};

// One command of a script, wherever it stands (also the command of an `if`
// and a command after `then` or `else` on the same line).
struct Command {
	std::string file;  // path below the ROM root, e.g. "init.d/rcS"
	int line;
	std::vector<Arg> args;

	std::string joined() const;   // the words joined by blanks
};

struct Script {
	std::string path;  // below the ROM root
	std::string text;
	std::vector<Command> commands;
};

// Every file below `root`/init.d, read and split into commands. Files that
// cannot be tokenized give no commands (the lint reports them).
std::vector<Script> read_scripts(const std::string &root);

// The airframe table: id -> file name, read from rc.autostart's
// "if param compare SYS_AUTOSTART <id>" / "set AIRFRAME <file>" pairs.
// `duplicates` collects ids that appear more than once.
std::map<long, std::string> airframe_table(const Script &autostart, std::vector<long> &duplicates);

struct ParamInfo {
	bool is_float;
	double def;
	bool has_min, has_max;
	double min, max;
};

// The parameter metadata of the build (parameters.json); false with `error`.
bool read_parameters(const std::string &path, std::map<std::string, ParamInfo> &out, std::string &error);

// The ROM root and the parameter metadata of this build.
std::string staged_rom();
std::string parameters_json();

// Reads a whole file; false if it cannot be read.
bool read_file(const std::string &path, std::string &out);

} // namespace romfs
