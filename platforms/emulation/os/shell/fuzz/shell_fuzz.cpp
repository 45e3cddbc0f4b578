// Whole scripts through the shell's interpreter, on the fake file system
// (a fresh temporary root per run, emptied after every input) and the fake
// task and OS services of the shell's tests. A script must end, and leave
// no descriptor open behind it.

#include "../test/fake_os.h"

#include <emulation/shell.h>
#include <tav_test/fuzz.h>

#include <filesystem>
#include <fstream>
#include <stdlib.h>

namespace
{

namespace fs = std::filesystem;
using tav_fuzz::check;

std::string g_dir;            // host folder: root/ is the board's "/"
fake::Services g_services;

// One line of every built-in, on files the script makes itself.
std::vector<tav_fuzz::Bytes> make_seeds()
{
	const char *script =
		"set +e\nset A 1\nunset A\necho -n x > /f\necho y >> /f\ncat /f\ncp /f /g\nls /\nmkdir /d\n"
		"rm /g\ntest -f /f\n[ -d /d ]\nfree\nps\ndmesg\nmount -t procfs /proc\numount /proc\n"
		"mkfatfs -F 32 /dev/mmcsd0\nusleep 10\nsercon\nserdis\n. /f\nsh /f\nnsh\nsource /f\n"
		"nshterm /dev/ttyACM0\napp_args a &\napp_read\nreboot\nexit 3\n";
	return {tav_fuzz::Bytes(script, script + strlen(script))};
}

void cleanup()
{
	fake::vfs_stop();
	fs::remove_all(g_dir);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
	tav_fuzz::write_seeds_if_asked(*argc, *argv, make_seeds);
	char tmpl[] = "/dev/shm/shell_fuzz_XXXXXX";   // in memory: every input writes files
	check(mkdtemp(tmpl) != nullptr, "mkdtemp");
	g_dir = tmpl;
	fs::create_directories(g_dir + "/root");
	atexit(cleanup);
	emu::shell_set_services(&g_services);
	// A small card: `cat F >> F` ends when it is full, as on the board.
	fake::vfs_limit_file_size(16 * 1024);
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	const std::string root = g_dir + "/root";
	std::ofstream(root + "/script", std::ios::binary).write(reinterpret_cast<const char *>(data),
			static_cast<std::streamsize>(size));
	// No input, output dropped.
	fake::vfs_start(root, "/dev/null", "/dev/null", "/dev/null");
	fake::tasks_reset();
	emu::shell_run_file("/script");
	check(fake::vfs_open_count() == 3, "shell: a descriptor left open after the script");
	fake::vfs_stop();
	g_services.calls.clear();
	g_services.traces.clear();

	for (const auto &entry : fs::directory_iterator(root)) {
		fs::remove_all(entry.path());
	}

	return 0;
}
