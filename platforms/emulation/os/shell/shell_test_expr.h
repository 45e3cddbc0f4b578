#pragma once

// The `[ ... ]` conditions: -b (block device), -f (regular file),
// -d (directory), -e (exists), STRING = STRING, STRING != STRING, a single
// STRING (true when not empty), joined by -o (or). `!` and `-a` are not part
// of the language and are reported as errors.

#include <string>
#include <vector>

namespace emu::shell
{

// 0 when true, 1 when false, 2 after printing an error.
int evaluate_test(const char *command, const std::vector<std::string> &args);

} // namespace emu::shell
