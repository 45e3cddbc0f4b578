// Line execution, command dispatch, redirection and background jobs.
#include "shell_interpreter.h"

#include "shell_builtins.h"
#include "shell_expand.h"
#include "shell_io.h"
#include "shell_reader.h"

#include <nuttx/lib/builtin.h>
#include <emulation/shell.h>
#include <emulation/task.h>
#include <tav_platform_common/posix.h>

#include <errno.h>
#include <fcntl.h>
#include <map>
#include <memory>
#include <mutex>
#include <string.h>

namespace emu::shell
{

namespace
{

// Priority and nominal stack of the tasks that run built-ins in the
// background and of `nshterm` shells (the builtin table's defaults).
constexpr int JOB_PRIORITY = 100;
constexpr int JOB_STACK = 2048;

// Null-terminated argv over strings that outlive it.
std::vector<char *> make_argv(std::vector<std::string> &args)
{
	// The pointers refer to the strings' own buffers, so `args` must not be changed or destroyed
	// while the result is in use. Callers pass size() - 1 as argc because of the closing null.
	std::vector<char *> argv;

	for (std::string &a : args) {
		argv.push_back(&a[0]);
	}

	argv.push_back(nullptr);
	return argv;
}

// Reached for applications and for names that were not found; built-ins run without a trace.
void trace(std::vector<char *> &argv, int status)
{
	ShellServices *services = shell_services();

	if (services != nullptr) {
		services->trace(static_cast<int>(argv.size()) - 1, argv.data(), status);
	}
}

// Points descriptor 1 at a file for the duration of one command; tasks
// started meanwhile inherit it.
class StdoutRedirect
{
public:
	// Covers every way out of run_command, including its early returns.
	~StdoutRedirect() { restore(); }

	bool open(const std::string &path, bool append)
	{
		// The old descriptor 1 has to be duplicated before dup2 replaces it, or there would be
		// nothing to go back to.
		_saved = tav_dup(1);

		if (_saved < 0) {
			error("%s: cannot redirect: %s", path.c_str(), strerror(errno));
			return false;
		}

		const int flags = O_WRONLY | O_CREAT | (append ? O_APPEND : O_TRUNC);
		const int fd = tav_open(path.c_str(), flags, 0666);

		if (fd < 0 || tav_dup2(fd, 1) < 0) {
			error("%s: %s", path.c_str(), strerror(errno));

			if (fd >= 0) {
				tav_close(fd);
			}

			restore();
			return false;
		}

		tav_close(fd);
		return true;
	}

	void restore()
	{
		if (_saved >= 0) {
			tav_dup2(_saved, 1);
			tav_close(_saved);
			// Makes a second call harmless: after a failed open() has restored, the destructor
			// finds nothing to do.
			_saved = -1;
		}
	}

private:
	int _saved{-1};
};

// Built-ins that run in a task of their own (background, or nshterm) get
// their arguments and a copy of the context through this hand-over table:
// the task's argv carries only the command name and the job's key.
struct Job {
	const Builtin *builtin;
	std::vector<std::string> args;
	Context ctx;
};

// Guards both the table and the key counter, since a job is added by the starting task and taken
// by the new one.
std::mutex g_jobs_mutex;
std::map<std::string, std::unique_ptr<Job>> g_jobs;
unsigned g_next_job = 0;

std::string add_job(std::unique_ptr<Job> job)
{
	std::lock_guard<std::mutex> lock(g_jobs_mutex);
	const std::string key = std::to_string(++g_next_job);
	g_jobs[key] = std::move(job);
	return key;
}

// Removes the entry and hands ownership to the caller, so a key works once. An unknown key gives
// null.
std::unique_ptr<Job> take_job(const char *key)
{
	std::lock_guard<std::mutex> lock(g_jobs_mutex);
	const auto it = g_jobs.find(key);

	if (it == g_jobs.end()) {
		return nullptr;
	}

	std::unique_ptr<Job> job = std::move(it->second);
	g_jobs.erase(it);
	return job;
}

int job_main(int argc, char *argv[])
{
	std::unique_ptr<Job> job = argc >= 2 ? take_job(argv[1]) : nullptr;

	if (!job) {
		return 1;
	}

	// The argv points into job->args, so the job must stay alive until the built-in returns.
	std::vector<char *> job_argv = make_argv(job->args);
	return job->builtin->run(job->ctx, static_cast<int>(job_argv.size()) - 1, job_argv.data());
}

// The job gets a child context, so variables it sets, or an exit it requests, do not reach the
// caller's context.
int start_job(Context &ctx, const Builtin &builtin, std::vector<std::string> &args, bool background)
{
	auto job = std::make_unique<Job>();
	job->builtin = &builtin;
	job->args = args;
	job->ctx = ctx.child();
	std::string key = add_job(std::move(job));

	std::vector<std::string> task_args{args[0], key};
	std::vector<char *> argv = make_argv(task_args);
	const int pid = task_spawn(args[0].c_str(), JOB_PRIORITY, JOB_STACK, job_main, argv.data());

	if (pid < 0) {
		// No task exists to collect the job, so it is taken back here; otherwise the entry would
		// stay in the table.
		take_job(key.c_str());
		error("%s: cannot start: %s", args[0].c_str(), strerror(-pid));
		return 1;
	}

	// A background start reports 0 at once; the command's own status is only seen when the task is
	// joined.
	return background ? 0 : task_join(pid);
}

const builtin_s *find_application(const std::string &name)
{
	for (const builtin_s *b = g_builtins; b->name != nullptr; b++) {
		if (name == b->name) {
			return b;
		}
	}

	return nullptr;
}

int run_application(const builtin_s &app, std::vector<std::string> &args, bool background)
{
	std::vector<char *> argv = make_argv(args);
	const int pid = task_spawn(app.name, app.priority, app.stacksize, app.main, argv.data());
	int status;

	if (pid < 0) {
		error("%s: cannot start: %s", app.name, strerror(-pid));
		status = 1;

	} else {
		status = background ? 0 : task_join(pid);
	}

	trace(argv, status);
	return status;
}

} // namespace

// Works in two passes: the tokens are first sorted into words, redirection target and '&', and
// only then expanded. A syntax error found while sorting therefore has no side effects such as a
// truncated file.
int run_command(Context &ctx, const std::vector<Token> &tokens, size_t first)
{
	std::vector<const Word *> words;
	const Word *target = nullptr;
	bool append = false;
	bool expect_target = false;
	bool background = false;

	for (size_t i = first; i < tokens.size(); i++) {
		const Token &t = tokens[i];

		// Reached only when a token follows '&', so "a & b" is refused before anything runs.
		if (background) {
			error("syntax error: '&' must end the line");
			return 1;
		}

		switch (t.kind) {
		case TokenKind::Word:
			if (expect_target) {
				// With several redirections the last one wins, and the earlier files are not
				// opened.
				target = &t.word;
				expect_target = false;

			} else {
				words.push_back(&t.word);
			}

			break;

		case TokenKind::Background:
			background = true;
			break;

		case TokenKind::RedirectOut:
		case TokenKind::RedirectAppend:
			if (expect_target) {
				error("syntax error: missing file after '>'");
				return 1;
			}

			expect_target = true;
			append = t.kind == TokenKind::RedirectAppend;
			break;
		}
	}

	if (expect_target) {
		error("syntax error: missing file after '>'");
		return 1;
	}

	std::vector<std::string> args;

	for (const Word *w : words) {
		expand_word(*w, ctx, true, args);
	}

	// In a test every word is one argument, so an empty variable stays an
	// (empty) operand.
	if (!args.empty() && (args[0] == "[" || args[0] == "test")) {
		// The command name is known only after expansion, so the words are expanded a second time,
		// now without splitting.
		args.clear();

		for (const Word *w : words) {
			expand_word(*w, ctx, false, args);
		}
	}

	if (args.empty()) {
		if (target != nullptr || background) {
			error("syntax error: missing command");
			return 1;
		}

		return 0;
	}

	// Lives until the function returns, so it spans both a command run in place and the start of a
	// task. For a background task descriptor 1 is put back as soon as the task has been started.
	StdoutRedirect redirect;

	if (target != nullptr) {
		std::vector<std::string> path;
		expand_word(*target, ctx, false, path);

		// path[0] exists because an unsplit word always yields one argument; it is empty when,
		// say, the target is an unset variable.
		if (path[0].empty()) {
			error("syntax error: missing file after '>'");
			return 1;
		}

		if (!redirect.open(path[0], append)) {
			return 1;
		}
	}

	// Built-ins are looked up first, so they hide an application of the same name.
	if (const Builtin *builtin = find_builtin(args[0])) {
		if (builtin->own_task || background) {
			return start_job(ctx, *builtin, args, background);
		}

		std::vector<char *> argv = make_argv(args);
		return builtin->run(ctx, static_cast<int>(argv.size()) - 1, argv.data());
	}

	if (const builtin_s *app = find_application(args[0])) {
		return run_application(*app, args, background);
	}

	error("%s: command not found", args[0].c_str());
	std::vector<char *> argv = make_argv(args);
	trace(argv, STATUS_NOT_FOUND);
	return STATUS_NOT_FOUND;
}

// Looking at the innermost block is enough, because outer_active recorded the state around it when
// it was opened. While `then` is awaited nothing is active.
bool Interpreter::active() const
{
	if (_blocks.empty()) {
		return true;
	}

	const Block &b = _blocks.back();

	switch (b.state) {
	case State::Then: return b.outer_active && b.condition;

	case State::Else: return b.outer_active && !b.condition;

	default: return false;
	}
}

// Conditions of `if` bypass this method, which is why their failure neither stops a script nor
// changes _status.
void Interpreter::finish(int status)
{
	_status = status;
	_ctx.last_status = status;

	if (_ctx.exit_requested || (status != 0 && _ctx.errexit && _mode == Mode::Script)) {
		_stopped = true;
	}
}

void Interpreter::syntax_error(const char *what)
{
	error("syntax error: %s", what);
	finish(1);

	// On the console the next line starts afresh, outside any pending block.
	if (_mode == Mode::Interactive) {
		_blocks.clear();
	}
}

// Handles the keyword at `first` and treats the rest of the line as a command where one is
// allowed. Blocks are tracked in skipped code too, so that each `fi` closes its own `if`.
void Interpreter::process(const std::vector<Token> &tokens, size_t first)
{
	if (first >= tokens.size()) {
		return;
	}

	const std::string keyword = tokens[first].kind == TokenKind::Word ? tokens[first].word.bare() : "";

	if (keyword == "if") {
		if (_blocks.size() >= MAX_NESTING) {
			syntax_error("'if' nested too deeply");
			return;
		}

		// The condition is not run in skipped code. The block is pushed all the same, or its `fi`
		// would close the enclosing one.
		if (!active()) {
			_blocks.push_back(Block{false, false, State::AwaitThen});
			return;
		}

		if (first + 1 >= tokens.size()) {
			// With outer_active false, a script that goes on after the error skips both branches
			// up to the matching `fi`.
			_blocks.push_back(Block{false, false, State::AwaitThen});
			syntax_error("'if' without a command");
			return;
		}

		// A condition's failure does not stop a script.
		const int status = run_command(_ctx, tokens, first + 1);
		_ctx.last_status = status;
		_blocks.push_back(Block{true, status == 0, State::AwaitThen});

		if (_ctx.exit_requested) {
			_stopped = true;
		}

		return;
	}

	if (keyword == "then" || keyword == "else") {
		// `else` is accepted only from Then, so a second `else` in the same block is an error.
		const State from = keyword == "then" ? State::AwaitThen : State::Then;

		if (_blocks.empty() || _blocks.back().state != from) {
			syntax_error(keyword == "then" ? "'then' without 'if'" : "'else' without 'then'");
			return;
		}

		_blocks.back().state = keyword == "then" ? State::Then : State::Else;
		// The rest of the line runs under the new state, so "then echo hi" works, and so does a
		// nested "else if" with its own `fi`.
		process(tokens, first + 1);
		return;
	}

	if (keyword == "fi") {
		if (_blocks.empty() || _blocks.back().state == State::AwaitThen) {
			syntax_error("'fi' without 'then'");
			return;
		}

		// Popped before the check for trailing text, so the block is closed even when that text is
		// an error.
		_blocks.pop_back();

		if (first + 1 < tokens.size()) {
			syntax_error("text after 'fi'");
		}

		return;
	}

	if (!_blocks.empty() && _blocks.back().state == State::AwaitThen) {
		// In skipped code the stray line is ignored silently.
		if (_blocks.back().outer_active) {
			syntax_error("'then' expected");
		}

		return;
	}

	if (active()) {
		finish(run_command(_ctx, tokens, first));
	}
}

bool Interpreter::execute(const std::string &line, bool too_long)
{
	if (_stopped) {
		return false;
	}

	std::vector<Token> tokens;
	std::string problem;

	if (too_long) {
		if (active()) {
			error("line too long");
			finish(1);
		}

	} else if (!tokenize(line, tokens, problem)) {
		// A malformed line in a branch that is not taken is passed over without a report.
		if (active()) {
			syntax_error(problem.c_str());
		}

	} else {
		process(tokens, 0);
	}

	return !_stopped;
}

int run_script(Context &ctx, const char *path)
{
	// Checked before the file is opened. The runaway flag then makes each calling script that
	// shares this context leave its loop.
	if (ctx.depth >= MAX_DEPTH) {
		error("%s: scripts nested too deeply", path);
		ctx.runaway = true;
		return 1;
	}

	const int fd = tav_open(path, O_RDONLY);

	if (fd < 0) {
		error("%s: %s", path, strerror(errno));
		return 1;
	}

	ctx.depth++;
	Interpreter interpreter(ctx, Interpreter::Mode::Script);
	ScriptReader reader(fd);
	std::string line;
	bool too_long = false;
	bool running = true;

	while (running && reader.next(line, too_long)) {
		running = interpreter.execute(line, too_long) && !ctx.runaway;
	}

	tav_close(fd);
	ctx.depth--;

	if (ctx.runaway) {
		// The outermost script of the chain ends it; its caller goes on.
		interpreter.fail(1);
		// The flag stays set while an outer script is still running: at depth 2 it is kept, and
		// back at depth 0 it is cleared.
		ctx.runaway = ctx.depth > 0;

	} else if (running && reader.failed()) {
		error("%s: read error", path);
		interpreter.fail(1);

	} else if (running && interpreter.open_blocks()) {
		error("%s: 'if' without 'fi'", path);
		interpreter.fail(1);
	}

	return interpreter.status();
}

int run_interactive(Context &ctx, int in_fd, int out_fd)
{
	static const char PROMPT[] = "nsh> ";
	LineEditor editor(in_fd, out_fd, ctx.echo);
	Interpreter interpreter(ctx, Interpreter::Mode::Interactive);
	std::string line;
	bool too_long = false;

	for (;;) {
		write_all(out_fd, PROMPT, sizeof(PROMPT) - 1);

		if (!editor.next(line, too_long) || !interpreter.execute(line, too_long)) {
			break;
		}

		ctx.runaway = false;   // a runaway chain ends with the line that started it
	}

	// Uses the context's last status, not the interpreter's, so a failed `if` condition on the
	// last line counts here.
	return ctx.exit_requested ? ctx.exit_status : ctx.last_status;
}

} // namespace emu::shell
