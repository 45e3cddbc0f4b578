#pragma once

// The board of the shell's fuzz targets: the fakes of the shell's tests on a
// fresh folder in memory (every input writes files; removed at exit), a small
// card, and a clean board again after every input.

#include <emulation/shell.h>
#include <tav_test/fake_os.h>
#include <tav_test/fuzz.h>
#include <tav_test/shell_board.h>

#include <filesystem>
#include <memory>
#include <stdlib.h>
#include <string>

namespace shell_fuzz
{

struct ScratchBoard {
	std::unique_ptr<tav_test::ShellBoard> board;
	std::string dir;            // host folder: board/ is the board's "/"

	std::string root() const { return board->root(); }

	static ScratchBoard &get()
	{
		static ScratchBoard scratch;
		return scratch;
	}

	// Called once, from LLVMFuzzerInitialize.
	void start(const char *name)
	{
		board = std::make_unique<tav_test::ShellBoard>(name, "/dev/shm");
		tav_fuzz::check(board->ok(), "mkdtemp");
		dir = board->dir();
		std::filesystem::create_directories(root());
		atexit([] { get().board.reset(); });
		// A small card: `cat F >> F` ends when it is full, as on the board.
		fake_os::files_limit_size(16 * 1024);
	}

	// Descriptor 0 reads the host file `in`, 1 and 2 are dropped.
	void begin_input(const std::string &in) { board->start(in, "/dev/null", "/dev/null"); }

	// Whatever ran must have closed its descriptors; what it left is removed.
	void end_input(const char *what_leaked)
	{
		tav_fuzz::check(fake_os::files_open_count() == 3, what_leaked);
		board->stop();
		board->services.calls.clear();
		board->services.traces.clear();

		for (const auto &entry : std::filesystem::directory_iterator(root())) {
			std::filesystem::remove_all(entry.path());
		}
	}
};

} // namespace shell_fuzz
