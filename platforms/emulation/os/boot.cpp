/*
 * Creates the instance directory, then serves a small prompt on standard input and output until
 * the input ends.
 */
#include <emulation/builtin.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <sys/stat.h>

namespace emu
{

int boot(const char *instance_dir)
{
	mkdir(instance_dir, 0755);
	std::printf("nsh> ");
	std::fflush(stdout);
	char line[256];

	while (std::fgets(line, sizeof(line), stdin)) {
		line[std::strcspn(line, "\n")] = '\0';

		// The space is part of the match: "echo" alone is reported as not found.
		if (std::strncmp(line, "echo ", 5) == 0) {
			std::printf("%s\n", line + 5);

		} else if (line[0] != '\0') {
			std::printf("nsh: %s: command not found\n", line);
		}

		std::printf("nsh> ");
		std::fflush(stdout);
	}

	std::printf("\n");
	return 0;
}

} // namespace emu
