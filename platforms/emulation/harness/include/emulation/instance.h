#pragma once

// The instance directory and its instance.conf ("key = value" lines).

#include <string>
#include <vector>

namespace emu
{
namespace instance
{
// Reads DIR/instance.conf (absent is fine); unknown keys are ignored with a
// warning. Returns 0 or -errno.
int load(const std::string &dir);
const std::string &dir();
std::string get(const std::string &key, const std::string &fallback = std::string());
bool has(const std::string &key);
void set(const std::string &key, const std::string &value);
// Every key that has a value, in order.
std::vector<std::string> keys();
// Keys a component reads: known keys are not warned about.
bool known_key(const std::string &key);
} // namespace instance
} // namespace emu
