// Public entry points of the shell.
#include <emulation/shell.h>

#include "shell_builtins.h"
#include "shell_context.h"
#include "shell_interpreter.h"
#include "shell_io.h"

#include <atomic>
#include <string>
#include <vector>

namespace emu
{

namespace
{
// Each entry point that runs commands builds its own Context, so variables and exit requests stay
// within that call. The services pointer is shared by the whole process and is atomic, so threads
// can read it while it is being replaced.
std::atomic<ShellServices *> g_services{nullptr};
}

void shell_set_services(ShellServices *services)
{
	// Only the pointer is kept; the object must outlive its use by the shell.
	g_services.store(services);
}

ShellServices *shell_services()
{
	return g_services.load();
}

int shell_run_file(const char *path)
{
	shell::Context ctx;
	return shell::run_script(ctx, path);
}

int shell_run_line(const char *line)
{
	shell::Context ctx;
	shell::Interpreter interpreter(ctx, shell::Interpreter::Mode::Interactive);
	interpreter.execute(line, false);

	// An 'if' still open after the single line can never be closed, so it is an error with status
	// 1.
	if (interpreter.open_blocks()) {
		shell::error("'if' without 'fi'");
		interpreter.fail(1);
	}

	return interpreter.status();
}

int shell_interactive(bool echo)
{
	shell::Context ctx;
	ctx.echo = echo;
	return shell::run_interactive(ctx, 0, 1);
}

int shell_nshterm_main(int argc, char *argv[])
{
	shell::Context ctx;
	return shell::cmd_nshterm(ctx, argc, argv);
}

} // namespace emu
