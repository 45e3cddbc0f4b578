#pragma once

// The shell's own commands.

#include <string>

#include "shell_context.h"

namespace emu::shell
{

using BuiltinFn = int (*)(Context &ctx, int argc, char *argv[]);

struct Builtin {
	const char *name;
	BuiltinFn run;
	bool own_task;   // always runs in a task of its own (nshterm)
};

// Status of a command that does not exist.
constexpr int STATUS_NOT_FOUND = 127;

// The built-in of that name, or null.
const Builtin *find_builtin(const std::string &name);

// Language and shell commands.
int cmd_set(Context &ctx, int argc, char *argv[]);
int cmd_unset(Context &ctx, int argc, char *argv[]);
int cmd_exit(Context &ctx, int argc, char *argv[]);
int cmd_source(Context &ctx, int argc, char *argv[]);
int cmd_sh(Context &ctx, int argc, char *argv[]);
int cmd_nsh(Context &ctx, int argc, char *argv[]);
int cmd_nshterm(Context &ctx, int argc, char *argv[]);
int cmd_test(Context &ctx, int argc, char *argv[]);
int cmd_bracket(Context &ctx, int argc, char *argv[]);

// File commands (tav_* calls only).
int cmd_echo(Context &ctx, int argc, char *argv[]);
int cmd_cat(Context &ctx, int argc, char *argv[]);
int cmd_ls(Context &ctx, int argc, char *argv[]);
int cmd_mkdir(Context &ctx, int argc, char *argv[]);
int cmd_rm(Context &ctx, int argc, char *argv[]);
int cmd_cp(Context &ctx, int argc, char *argv[]);
int cmd_dmesg(Context &ctx, int argc, char *argv[]);

// Commands served by the OS (ShellServices).
int cmd_mount(Context &ctx, int argc, char *argv[]);
int cmd_umount(Context &ctx, int argc, char *argv[]);
int cmd_mkfatfs(Context &ctx, int argc, char *argv[]);
int cmd_usleep(Context &ctx, int argc, char *argv[]);
int cmd_ps(Context &ctx, int argc, char *argv[]);
int cmd_free(Context &ctx, int argc, char *argv[]);
int cmd_sercon(Context &ctx, int argc, char *argv[]);
int cmd_serdis(Context &ctx, int argc, char *argv[]);
int cmd_reboot(Context &ctx, int argc, char *argv[]);

} // namespace emu::shell
