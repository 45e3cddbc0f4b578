#pragma once

// The board as the start-up scripts see it in the boot tests: the builtin
// application table of the firmware's commands (each recording its call and
// answering with a chosen status) and a `param` command over the firmware's
// parameter store; the scripts run on the shell's board of the test support
// (tav_test/shell_board.h).
//
// Commands of the table are those this firmware contains; anything else the
// scripts call fails with "command not found", as on the board.

#include <optional>
#include <string>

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

} // namespace fake_board
