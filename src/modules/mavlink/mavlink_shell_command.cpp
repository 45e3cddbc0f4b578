// The mavlink shell command.

#include "mavlink_main.h"

#include <string.h>

// C linkage keeps the name unmangled for the shell. A missing or unknown verb prints the usage and
// returns 1.
extern "C" int mavlink_main(int argc, char *argv[])
{
	if (argc < 2) {
		Mavlink::print_usage();
		return 1;
	}

	const char *verb = argv[1];

	if (strcmp(verb, "start") == 0) {
		// Shifted by one, so start() finds "start" as argv[0]; stop and stream get the full
		// vector.
		return Mavlink::start(argc - 1, argv + 1);
	}

	if (strcmp(verb, "stop") == 0) {
		return Mavlink::stop_command(argc, argv);
	}

	if (strcmp(verb, "stop-all") == 0) {
		return Mavlink::stop_all();
	}

	if (strcmp(verb, "status") == 0) {
		return Mavlink::get_status_all_instances(argc > 2 && strcmp(argv[2], "streams") == 0);
	}

	if (strcmp(verb, "stream") == 0) {
		return Mavlink::stream_command(argc, argv);
	}

	if (strcmp(verb, "boot_complete") == 0) {
		Mavlink::set_boot_complete();
		return 0;
	}

	Mavlink::print_usage();
	return 1;
}
