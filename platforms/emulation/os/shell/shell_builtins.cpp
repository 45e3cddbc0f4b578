// The built-in table and the language commands.
#include "shell_builtins.h"

#include "shell_interpreter.h"
#include "shell_io.h"
#include "shell_lexer.h"
#include "shell_test_expr.h"

#include <tav_platform_common/posix.h>

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <vector>

namespace emu::shell
{

namespace
{

// Maps command names to handlers and implements the commands that act on the shell itself:
// variables, options, exit, nested scripts and sessions, and conditions. Handlers take the Context
// and an argument list whose first entry is the command name, and return a status where 0 is
// success. They work by changing the Context: source passes on the caller's, while sh and nsh run
// on a child of it.
const Builtin BUILTINS[] = {
	{".", cmd_source, false},
	{"[", cmd_bracket, false},
	{"cat", cmd_cat, false},
	{"cp", cmd_cp, false},
	{"dmesg", cmd_dmesg, false},
	{"echo", cmd_echo, false},
	{"exit", cmd_exit, false},
	{"free", cmd_free, false},
	{"ls", cmd_ls, false},
	{"mkdir", cmd_mkdir, false},
	{"mkfatfs", cmd_mkfatfs, false},
	{"mount", cmd_mount, false},
	{"nsh", cmd_nsh, false},
	{"nshterm", cmd_nshterm, true},
	{"ps", cmd_ps, false},
	{"reboot", cmd_reboot, false},
	{"rm", cmd_rm, false},
	{"sercon", cmd_sercon, false},
	{"serdis", cmd_serdis, false},
	{"set", cmd_set, false},
	{"sh", cmd_sh, false},
	{"source", cmd_source, false},
	{"test", cmd_test, false},
	{"umount", cmd_umount, false},
	{"unset", cmd_unset, false},
	{"usleep", cmd_usleep, false},
};

bool valid_name(const char *name)
{
	if (!is_name_start(name[0])) {
		return false;
	}

	for (const char *p = name; *p != '\0'; p++) {
		if (!is_name_char(*p)) {
			return false;
		}
	}

	return true;
}

} // namespace

// The result points into the static table, so it stays valid and must not be freed; nullptr means
// the name is not a built-in.
const Builtin *find_builtin(const std::string &name)
{
	for (const Builtin &b : BUILTINS) {
		if (name == b.name) {
			return &b;
		}
	}

	return nullptr;
}

// set                 lists the variables
// set -e | set +e     stop / go on after a failing script command
// set NAME [VALUE...] sets NAME (the values joined by blanks; none: empty)
int cmd_set(Context &ctx, int argc, char *argv[])
{
	if (argc == 1) {
		for (const auto &v : ctx.variables) {
			print(1, "%s=%s\n", v.first.c_str(), v.second.c_str());
		}

		return 0;
	}

	const char *arg = argv[1];

	// A lone '-' or '+' is not taken as an option and goes on to the name check. Options cannot be
	// combined with more arguments: 'set -e x' is refused.
	if ((arg[0] == '-' || arg[0] == '+') && arg[1] != '\0') {
		if (strcmp(arg + 1, "e") != 0 || argc != 2) {
			error("set: %s: unsupported option", arg);
			return 1;
		}

		ctx.errexit = arg[0] == '-';
		return 0;
	}

	if (!valid_name(arg)) {
		error("set: '%s': bad variable name", arg);
		return 1;
	}

	std::string value;

	// 'set A x y' stores "x y", and 'set A' stores an empty string, so A is then set but empty.
	// Blanks between unquoted words are not kept as typed, since only the split words arrive here.
	for (int i = 2; i < argc; i++) {
		if (i > 2) {
			value += ' ';
		}

		value += argv[i];
	}

	ctx.variables[arg] = value;
	return 0;
}

int cmd_unset(Context &ctx, int argc, char *argv[])
{
	if (argc < 2) {
		error("unset: usage: unset NAME...");
		return 1;
	}

	for (int i = 1; i < argc; i++) {
		// A name that is not set is passed over and the status stays 0.
		ctx.variables.erase(argv[i]);
	}

	return 0;
}

// exit [N]: ends the shell (or the script) with status N, default 0.
int cmd_exit(Context &ctx, int argc, char *argv[])
{
	int status = 0;

	// Wrong usage returns before exit_requested is set, so a mistyped exit does not request the
	// end of the shell.
	if (argc > 2) {
		error("exit: usage: exit [STATUS]");
		return 1;
	}

	if (argc == 2) {
		char *end = nullptr;
		const long value = strtol(argv[1], &end, 10);

		// Rejects text without digits, trailing characters as in '3x', and values outside -255 to
		// 255. A number too big for long is clamped by strtol to its limit and so fails the range
		// check too.
		if (end == argv[1] || *end != '\0' || value < -255 || value > 255) {
			error("exit: %s: bad status", argv[1]);
			return 1;
		}

		status = static_cast<int>(value);
	}

	ctx.exit_requested = true;
	ctx.exit_status = status;
	return status;
}

int cmd_source(Context &ctx, int argc, char *argv[])
{
	if (argc != 2) {
		error("%s: usage: %s FILE", argv[0], argv[0]);
		return 1;
	}

	// Runs on the caller's own Context, so variables the file sets remain set for the caller,
	// unlike with sh.
	return run_script(ctx, argv[1]);
}

int cmd_sh(Context &ctx, int argc, char *argv[])
{
	if (argc != 2) {
		error("sh: usage: sh FILE");
		return 1;
	}

	Context child = ctx.child();
	const int status = run_script(child, argv[1]);
	// The child's Context is discarded on return; only runaway is carried back to the parent,
	// besides the status.
	ctx.runaway = child.runaway;
	return status;
}

// nsh: a child interactive shell on the same descriptors; nsh FILE: as sh.
int cmd_nsh(Context &ctx, int argc, char *argv[])
{
	if (argc > 2) {
		error("nsh: usage: nsh [FILE]");
		return 1;
	}

	Context child = ctx.child();
	// With no file the child session reads descriptor 0 and writes descriptor 1, the ones this
	// shell already has.
	const int status = argc == 2 ? run_script(child, argv[1]) : run_interactive(child, 0, 1);
	ctx.runaway = child.runaway;
	return status;
}

// nshterm DEV: runs in its own task; the device becomes descriptors 0-2.
int cmd_nshterm(Context &ctx, int argc, char *argv[])
{
	if (argc != 2) {
		error("nshterm: usage: nshterm DEVICE");
		return 1;
	}

	const int fd = tav_open(argv[1], O_RDWR);

	if (fd < 0) {
		error("nshterm: %s: %s", argv[1], strerror(errno));
		return 1;
	}

	for (int std_fd = 0; std_fd <= 2; std_fd++) {
		// The open may itself have returned 0, 1 or 2 if that descriptor was free; it is then
		// already in place and is skipped.
		if (fd != std_fd && tav_dup2(fd, std_fd) < 0) {
			error("nshterm: %s: %s", argv[1], strerror(errno));
			tav_close(fd);
			return 1;
		}
	}

	// With fd 5, descriptors 0 to 2 are now copies and 5 is no longer needed. An fd of 0 to 2 is
	// one of the session's own descriptors and must stay open.
	if (fd > 2) {
		tav_close(fd);
	}

	ctx.echo = true;
	return run_interactive(ctx, 0, 1);
}

int cmd_test(Context &ctx, int argc, char *argv[])
{
	(void)ctx;
	return evaluate_test("test", std::vector<std::string>(argv + 1, argv + argc));
}

int cmd_bracket(Context &ctx, int argc, char *argv[])
{
	(void)ctx;

	// Status 2 keeps a malformed expression apart from 1, the usual status of a false test.
	if (argc < 2 || strcmp(argv[argc - 1], "]") != 0) {
		error("[: missing ']'");
		return 2;
	}

	// Drops the command name and the closing bracket: '[ -d /d ]' is evaluated as '-d' and '/d',
	// just as 'test -d /d' would be.
	return evaluate_test("[", std::vector<std::string>(argv + 1, argv + argc - 1));
}

} // namespace emu::shell
