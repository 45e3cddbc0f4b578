// exec_builtin: starts a builtin application from firmware code as its own
// task, optionally with its standard output redirected to a file.
#include <emulation/os/builtins.h>
#include <emulation/os/tcb.h>

#include <cerrno>
#include <cstring>
#include <emulation/shell.h>
#include <memory>
#include <nuttx/lib/builtin.h>
#include <string>
#include <tav_platform_common/posix.h>
#include <vector>

namespace emu
{
namespace
{
struct Launch {
	task_main_t main;
	std::vector<std::string> args;
	std::string redirect;
	int oflags;
};

void *launch(void *arg)
{
	int status;
	{
		std::unique_ptr<Launch> l((Launch *)arg);

		if (!l->redirect.empty()) {
			int fd = tav_open(l->redirect.c_str(), l->oflags, 0666);

			if (fd < 0) {
				task_exit_current(EXIT_FAILURE, nullptr);
			}

			tav_dup2(fd, 1);
			tav_close(fd);
		}

		std::vector<char *> argv;

		for (std::string &a : l->args) {
			argv.push_back(&a[0]);
		}

		argv.push_back(nullptr);
		status = l->main((int)l->args.size(), argv.data());
	}
	task_exit_current(status, nullptr);
}

// Applications of the OS itself, after the board's table.
const builtin_s g_os_apps[] = {
	{"nshterm", 100, 2048, shell_nshterm_main},
};

const builtin_s *find_app(const char *name)
{
	const builtin_s *b = find_builtin(name);

	for (const builtin_s &a : g_os_apps) {
		if (b == nullptr && strcmp(a.name, name) == 0) {
			b = &a;
		}
	}

	return b;
}
} // namespace
} // namespace emu

extern "C" int exec_builtin(const char *appname, char *const *argv, const char *redirfile, int oflags)
{
	const builtin_s *b = appname ? emu::find_app(appname) : nullptr;

	if (!b) {
		errno = ENOENT;
		return -1;
	}

	auto *l = new emu::Launch{b->main, {b->name}, redirfile ? redirfile : "", oflags};

	// As on the OS, argv[0] is the caller's and the task gets the builtin's name first.
	if (argv && argv[0]) {
		for (int i = 1; argv[i]; i++) {
			l->args.emplace_back(argv[i]);
		}
	}

	int pid = emu::tasks::start(b->name, b->priority, SCHED_FIFO, (size_t)b->stacksize, false, nullptr, nullptr,
				    emu::launch, l, nullptr);

	if (pid < 0) {
		delete l;
		errno = -pid;
		return -1;
	}

	return pid;
}
