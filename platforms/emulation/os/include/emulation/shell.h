#pragma once

// The board's shell: the interpreter of the start-up scripts, the console,
// `nshterm DEV` shells and the MAVLink remote shell.
//
// Language: one command per line; `#` comments; double quotes (with $
// expansion and backslash escapes) and single quotes (literal); `$NAME`,
// `${NAME}` and `$?` (last status), also joined to text; unquoted
// expansions split into words, except
// in `[ ... ]` where every word is one argument (so an empty variable is an
// empty operand); `set NAME VALUE`, `unset NAME`, `set -e` / `set +e`;
// `if CMD` / `then` / `else` / `fi`, nested, on exit status 0 = true;
// `. FILE` (same variables and settings), `sh FILE` (a child context that
// starts with a copy of them); `CMD &`; `CMD > FILE`, `CMD >> FILE`.
//
// Errors: a failing command in a script stops it under `set -e` (the
// default) and the script returns that status; under `set +e` the script goes
// on. Commands used as `if` conditions never stop a script. An unknown
// command prints "nsh: NAME: command not found" and has status 127.
//
// Commands: the shell's built-ins first, then the applications of the
// builtin table (g_builtins), each run as an emulated task with the table's
// priority and stack; the shell waits for a foreground application and takes
// its return value as the status. Every application call (and every command
// not found) is reported to ShellServices::trace().
//
// All file and device access goes through the tav_* calls; output goes to
// the calling task's descriptors 1 (results) and 2 (errors).

#include <stdint.h>

namespace emu
{

// One task as `ps` shows it.
struct ShellTaskInfo {
	int32_t pid;
	int32_t priority;        // current
	int32_t base_priority;
	const char *state;       // state name, e.g. "READY", "w:sem"
	uint32_t stack_size;     // nominal bytes
	uint32_t stack_used;     // measured use, scaled to the nominal size
	char name[32];
};

// Heap figures as `free` shows them, in bytes.
struct ShellMemInfo {
	uint32_t total;
	uint32_t used;
	uint32_t free;
	uint32_t largest;        // largest free block
};

// The operating-system services the shell's commands need beyond files.
// Results are 0 or a negative errno.
class ShellServices
{
public:
	virtual ~ShellServices() = default;

	// Fills at most `max` records; returns how many were filled.
	virtual int list_tasks(ShellTaskInfo *tasks, int max) = 0;
	virtual int memory(ShellMemInfo *info) = 0;

	// `source` is null for file systems without one (procfs, binfs).
	virtual int mount(const char *type, const char *source, const char *target) = 0;
	virtual int umount(const char *target) = 0;
	// `fat_bits` is 12, 16 or 32, or 0 to let the file system choose.
	virtual int mkfatfs(const char *device, int fat_bits) = 0;

	// Creates / removes the USB serial device /dev/ttyACM0.
	virtual int sercon() = 0;
	virtual int serdis() = 0;

	// Asks for an orderly reboot (into the boot loader with to_bootloader);
	// the reboot itself comes later.
	virtual int reboot(bool to_bootloader) = 0;

	// Sleeps the calling task on the emulated clock.
	virtual void sleep_us(uint32_t us) = 0;

	// One application call: argv (argv[argc] is null) and its exit status.
	// For a background call the status is 0 once the task has started; a
	// command that does not exist is reported too, with status 127.
	virtual void trace(int argc, const char *const argv[], int status) = 0;
};

// Installs the services (null removes them; commands needing them then fail).
void shell_set_services(ShellServices *services);
ShellServices *shell_services();

// Runs the script in the calling task with fresh variables; returns its status.
int shell_run_file(const char *path);

// Runs one command line in the calling task with fresh variables.
int shell_run_line(const char *line);

// Interactive shell on descriptors 0 (input, through tav_read) and 1 (output):
// prompt "nsh> ", one command per line, until the end of input or `exit`.
// With `echo` the typed characters are echoed and backspace edits the line,
// as a serial terminal needs. Returns the last status (or exit's).
int shell_interactive(bool echo);

// Task entry of `nshterm DEV`: opens DEV as descriptors 0, 1 and 2 and runs an
// echoing interactive shell on it. argv = {"nshterm", DEV}.
int shell_nshterm_main(int argc, char *argv[]);

} // namespace emu
