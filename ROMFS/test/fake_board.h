#pragma once

// The board as the start-up scripts see it in the boot tests: the builtin
// application table of the firmware's commands (each recording its call and
// answering with a chosen status), a `param` command over the firmware's
// parameter store, and shell services with a controllable SD card.
//
// Commands of the table are those this firmware contains; anything else the
// scripts call fails with "command not found", as on the board.

#include "fake_services.h"

#include <tav_test/fake_os.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace fake_board
{

// A parameter as the store holds it.
struct Param {
	double value;
	bool changed;           // not at its default (a value of its own)
};

// Starts the firmware's parameter store (once per program) with the timer it
// reads, on the fake clock; every reset() clears its values and custom
// defaults again.
void start_parameters();
void reset();

// A stored value, as if loaded from the parameter storage.
void store(const std::string &name, double value);
std::optional<Param> find(const std::string &name);

// Exit status of calls, by their whole command line (default 0), and of
// `param import` without a file (the stored parameters) and with one.
void set_result(const std::string &command_line, int status);
void set_import_result(int flash, int file);

// Shell services whose SD card can refuse to mount or to be formatted:
// the mount results are used in order (0 once they run out).
class Services : public fake::Services
{
public:
	int mount(const char *type, const char *source, const char *target) override;
	int mkfatfs(const char *device, int fat_bits) override;

	std::vector<int> mount_results;
	int mkfatfs_result{0};
	std::string card_dir;   // host folder of the card, emptied by a format
};

} // namespace fake_board
