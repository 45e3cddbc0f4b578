#pragma once

// The board of the shell's fuzz targets: the fakes of the shell's tests on a
// fresh folder in memory (every input writes files; removed at exit), a small
// card, and a clean board again after every input.

#include "../test/fake_services.h"

#include <tav_test/fake_os.h>

#include <emulation/shell.h>
#include <tav_test/fuzz.h>

#include <filesystem>
#include <stdlib.h>
#include <string>

namespace shell_fuzz
{

struct ScratchBoard {
	std::string dir;            // host folder: root/ is the board's "/"
	fake::Services services;

	std::string root() const { return dir + "/root"; }

	static ScratchBoard &get()
	{
		static ScratchBoard board;
		return board;
	}

	// Called once, from LLVMFuzzerInitialize.
	void start(const char *name)
	{
		std::string tmpl = std::string("/dev/shm/") + name + "_XXXXXX";
		tav_fuzz::check(mkdtemp(&tmpl[0]) != nullptr, "mkdtemp");
		dir = tmpl;
		std::filesystem::create_directories(root());
		atexit([] {
			fake_os::files_stop();
			std::filesystem::remove_all(get().dir);
		});
		emu::shell_set_services(&services);
		// A small card: `cat F >> F` ends when it is full, as on the board.
		fake_os::files_limit_size(16 * 1024);
	}

	// Descriptor 0 reads the host file `in`, 1 and 2 are dropped.
	void begin_input(const std::string &in)
	{
		fake_os::files_start(root(), in, "/dev/null", "/dev/null");
		fake_os::inline_tasks(true);
		fake_os::forget_ended_tasks();
	}

	// Whatever ran must have closed its descriptors; what it left is removed.
	void end_input(const char *what_leaked)
	{
		tav_fuzz::check(fake_os::files_open_count() == 3, what_leaked);
		fake_os::files_stop();
		services.calls.clear();
		services.traces.clear();

		for (const auto &entry : std::filesystem::directory_iterator(root())) {
			std::filesystem::remove_all(entry.path());
		}
	}
};

} // namespace shell_fuzz
