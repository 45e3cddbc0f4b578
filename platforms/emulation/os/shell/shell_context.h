#pragma once

// The state one shell context carries: its variables and settings, the last
// status, and whether `exit` asked it to end. `.` shares a context; `sh`,
// `nsh` and background jobs run in a copy.

#include <map>
#include <string>

namespace emu::shell
{

struct Context {
	std::map<std::string, std::string> variables;
	bool errexit{true};        // set -e: a failing script command stops the script
	bool echo{false};          // interactive input is echoed (serial terminals)
	int last_status{0};        // $?
	bool exit_requested{false};
	int exit_status{0};
	int depth{0};              // nesting of scripts, to refuse endless recursion
	bool runaway{false};       // the nesting limit was hit: every script of the chain ends

	// A child context: same variables and settings, nothing requested yet.
	Context child() const
	{
		Context c;
		c.variables = variables;
		c.errexit = errexit;
		c.echo = echo;
		c.last_status = last_status;
		c.depth = depth + 1;
		return c;
	}

	// Empty when unset.
	std::string get(const std::string &name) const
	{
		if (name == "?") {
			return std::to_string(last_status);
		}

		const auto it = variables.find(name);
		return it == variables.end() ? std::string() : it->second;
	}
};

// Scripts nested deeper than this (`.`/`sh` calling themselves) fail, and
// with them every script that led there: a script calling itself twice
// would otherwise run 2^16 times.
constexpr int MAX_DEPTH = 16;

} // namespace emu::shell
