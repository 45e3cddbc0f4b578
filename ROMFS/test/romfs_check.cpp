// romfs_check --check FILE...: checks start-up scripts against the language of
// the board's shell without running them (for scripts on an SD card as well as
// those of the ROM). Prints "FILE:LINE: problem" for each problem found; the
// exit status is 0 when every file is clean, 1 otherwise.
#include "script_lint.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

int main(int argc, char *argv[])
{
	if (argc < 3 || strcmp(argv[1], "--check") != 0) {
		fprintf(stderr, "usage: %s --check FILE...\n", argv[0]);
		return 2;
	}

	int status = 0;

	for (int i = 2; i < argc; i++) {
		std::ifstream in(argv[i], std::ios::binary);

		if (!in) {
			fprintf(stderr, "%s: cannot read\n", argv[i]);
			status = 1;
			continue;
		}

		std::stringstream text;
		text << in.rdbuf();

		for (const romfs::LintIssue &issue : romfs::lint_script(text.str())) {
			printf("%s:%d: %s\n", argv[i], issue.line, issue.message.c_str());
			status = 1;
		}
	}

	return status;
}
