#pragma once

// Runs command lines: the if/then/else/fi structure of a script or an
// interactive session, and the commands themselves.

#include <string>
#include <vector>

#include "shell_context.h"
#include "shell_lexer.h"

namespace emu::shell
{

class Interpreter
{
public:
	enum class Mode { Script, Interactive };

	// `if` blocks open at once, at most; one more is a syntax error.
	static constexpr size_t MAX_NESTING = 64;

	Interpreter(Context &ctx, Mode mode) : _ctx(ctx), _mode(mode) {}

	// Executes one line. Returns false once the run has to end: after `exit`,
	// or in a script after a failing command under `set -e`. On the
	// interactive console a syntax error drops the open blocks, so that the
	// next line is read afresh.
	bool execute(const std::string &line, bool too_long);

	// The run's status: exit's status, else that of the last command run
	// outside an `if` condition (0 if none).
	int status() const { return _ctx.exit_requested ? _ctx.exit_status : _status; }

	// An `if` is still waiting for its `fi`.
	bool open_blocks() const { return !_blocks.empty(); }

	// Ends the run with an error status (e.g. a missing fi at the end).
	void fail(int status) { finish(status); }

private:
	enum class State { AwaitThen, Then, Else };

	struct Block {
		bool outer_active;    // the code around the if runs
		bool condition;       // the if's command succeeded
		State state;
	};

	bool active() const;
	void process(const std::vector<Token> &tokens, size_t first);
	void finish(int status);
	void syntax_error(const char *what);

	Context &_ctx;
	Mode _mode;
	std::vector<Block> _blocks;
	int _status{0};
	bool _stopped{false};
};

// Runs the command in tokens[first..]: expansion, redirection, background,
// then a built-in, an application or "command not found". Returns its status.
int run_command(Context &ctx, const std::vector<Token> &tokens, size_t first);

// Runs a script file in `ctx` (shared: variables and settings changed by the
// script stay). Returns the script's status.
int run_script(Context &ctx, const char *path);

// Interactive session on the given descriptors until the end of input or exit.
int run_interactive(Context &ctx, int in_fd, int out_fd);

} // namespace emu::shell
