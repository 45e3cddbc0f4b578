// The board process: one Linux process is one board.
#include <emulation/os/host.h>

#include <emulation/control.h>
#include <emulation/os/crash.h>
#include <emulation/os/realtime.h>

#include <emulation/vfs/console.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <emulation/board.h>
#include <emulation/process.h>
#include <string>
#include <termios.h>
#include <unistd.h>

namespace emu
{
namespace
{
struct termios g_saved_tty;
// Read and cleared inside signal handlers, hence the type.
volatile sig_atomic_t g_tty_raw = 0;

// Reached from exit, the board's end, signals and crashes, possibly more than once; the flag makes
// repeats do nothing.
void restore_terminal()
{
	if (g_tty_raw) {
		__real_tcsetattr(0, TCSANOW, &g_saved_tty);
		g_tty_raw = 0;
	}
}

void on_signal(int sig)
{
	restore_terminal();
	// With the default action back, raising the signal again ends the process by that signal, so
	// its parent sees the true cause.
	signal(sig, SIG_DFL);
	raise(sig);
}

// Raw input (the shell echoes and edits), output processing kept, signals kept.
void make_terminal_raw()
{
	// Input from a pipe or file is left alone, and g_tty_raw stays 0 so nothing is restored later.
	if (!isatty(0) || __real_tcgetattr(0, &g_saved_tty) != 0) {
		return;
	}

	struct termios raw = g_saved_tty;
	// ISIG stays set, so Ctrl-C still raises SIGINT. Without ICRNL, Enter arrives as \r.
	raw.c_lflag &= ~(tcflag_t)(ICANON | ECHO | IEXTEN);
	raw.c_iflag &= ~(tcflag_t)(ICRNL | IXON);
	// read() waits for one byte, then returns at once with what is there.
	raw.c_cc[VMIN] = 1;
	raw.c_cc[VTIME] = 0;

	if (__real_tcsetattr(0, TCSANOW, &raw) == 0) {
		g_tty_raw = 1;
		console::set_terminal(true);
		atexit(restore_terminal);
		board_at_end(restore_terminal);

		for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
			signal(sig, on_signal);
		}
	}
}

void *stdin_reader(void *)
{
	char buf[256];

	for (;;) {
		ssize_t n = ::read(0, buf, sizeof(buf));

		if (n < 0 && errno == EINTR) {
			continue;
		}

		// A read error ends the input just as end of file does.
		if (n <= 0) {
			console::input_eof();
			return nullptr;
		}

		console::input(buf, (size_t)n);
	}
}

int usage(const char *prog)
{
	emu_log("usage: %s [--instance DIR] [--clock=real|simulated] [--console=stdio] [--romfs DIR]", prog);
	return 2;
}

// Accepts "--clock=real" and "--clock real"; the second form moves i onto the value, so the
// caller's loop skips it. A longer word such as "--clockx", or a name with no value after it,
// gives false and ends in usage().
bool take_value(int argc, char *argv[], int &i, const char *name, std::string &out)
{
	size_t n = strlen(name);

	if (strncmp(argv[i], name, n) != 0) {
		return false;
	}

	if (argv[i][n] == '=') {
		out = argv[i] + n + 1;
		return true;
	}

	if (argv[i][n] == '\0' && i + 1 < argc) {
		out = argv[++i];
		return true;
	}

	return false;
}
} // namespace

int process_main(int argc, char *argv[])
{
	BoardOptions o;
	o.instance_dir = "instance";
	o.in_process = false;
	o.stdio_console = true;
	bool realtime_asked = false;

	for (int i = 1; i < argc; i++) {
		std::string v;

		if (take_value(argc, argv, i, "--instance", v)) {
			o.instance_dir = v;

		} else if (take_value(argc, argv, i, "--romfs", v)) {
			o.romfs_dir = v;

		} else if (take_value(argc, argv, i, "--clock", v)) {
			if (v == "real") {
				o.clock = BoardOptions::Clock::Real;

			} else if (v == "simulated") {
				o.clock = BoardOptions::Clock::Simulated;

			} else {
				return usage(argv[0]);
			}

		} else if (take_value(argc, argv, i, "--console", v)) {
			if (v != "stdio") {
				emu_log("%s: console \"%s\" is not available; use --console=stdio", argv[0], v.c_str());
				return 2;
			}

		} else if (!strcmp(argv[i], "--realtime")) {
			realtime_asked = true;

		} else {
			return usage(argv[0]);
		}
	}

	// Before the board's threads start, so that they inherit the CPU pin.
	if (realtime_asked) {
		char msg[256];
		realtime::enable(msg, sizeof(msg));
		emu_log("%s: %s", argv[0], msg);
	}

	make_terminal_raw();
	crash::enable(restore_terminal);

	if (board_boot(o) < 0) {
		restore_terminal();
		return 1;
	}

	int e = control::start(o.instance_dir + "/control.sock");

	// Not fatal: the board runs on without its control interface.
	if (e < 0) {
		emu_log("emulation: no control socket (%s)", strerror(-e));
	}

	pthread_t reader;
	// Detached since nobody joins it: it may still be blocked in read() when the boot ends.
	__real_pthread_create(&reader, nullptr, stdin_reader, nullptr);
	__real_pthread_detach(reader);
	int status = board_wait_end();
	restore_terminal();
	return status;
}
} // namespace emu
