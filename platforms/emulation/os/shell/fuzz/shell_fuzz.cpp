// Whole scripts through the shell's interpreter, on the fake file system
// and the fake task and OS services of the shell's tests. A script must end,
// and leave no descriptor open behind it.

#include "scratch_board.h"

#include <cstring>
#include <fstream>

namespace
{

using shell_fuzz::ScratchBoard;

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

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
	tav_fuzz::write_seeds_if_asked(*argc, *argv, make_seeds);
	ScratchBoard::get().start("shell_fuzz");
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	ScratchBoard &board = ScratchBoard::get();
	std::ofstream(board.root() + "/script", std::ios::binary).write(reinterpret_cast<const char *>(data),
			static_cast<std::streamsize>(size));
	board.begin_input("/dev/null");
	emu::shell_run_file("/script");
	board.end_input("shell: a descriptor left open after the script");
	return 0;
}
