// The builtin-application table of the shell tests.
#include <nuttx/lib/builtin.h>
#include <tav_platform_common/posix.h>

#include <stdlib.h>
#include <string>

namespace
{

void say(const std::string &text)
{
	tav_write(1, text.data(), text.size());
}

// Prints its arguments: "argc=N [argv0][argv1]...".
int app_args_main(int argc, char *argv[])
{
	std::string text = "argc=" + std::to_string(argc) + " ";

	for (int i = 0; i < argc; i++) {
		text += "[" + std::string(argv[i]) + "]";
	}

	say(text + "\n");
	return 0;
}

// Returns its argument as exit status (as `param compare` gives 0 or 1).
int app_status_main(int argc, char *argv[])
{
	return argc > 1 ? atoi(argv[1]) : 0;
}

// Reads one line from its standard input and prints it.
int app_read_main(int argc, char *argv[])
{
	(void)argc;
	(void)argv;
	std::string line;
	char c;

	while (tav_read(0, &c, 1) == 1 && c != '\n') {
		line += c;
	}

	say("read: " + line + "\n");
	return 0;
}

} // namespace

const builtin_s g_builtins[] = {
	{"app_args", 100, 2048, app_args_main},
	{"app_read", 100, 2048, app_read_main},
	{"app_status", 225, 3000, app_status_main},
	{nullptr, 0, 0, nullptr},
};
