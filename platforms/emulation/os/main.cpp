// The board process: one Linux process is one board.
#include <emulation/process.h>

int main(int argc, char *argv[])
{
	return emu::process_main(argc, argv);
}
