// The board process: one Linux process is one board.
#include <cstdio>
#include <cstring>

namespace emu
{
int boot(const char *instance_dir);
}

int main(int argc, char *argv[])
{
	const char *instance = "instance";

	for (int i = 1; i < argc; i++) {
		if (std::strcmp(argv[i], "--instance") == 0 && i + 1 < argc) {
			instance = argv[++i];
		}
	}

	return emu::boot(instance);
}
