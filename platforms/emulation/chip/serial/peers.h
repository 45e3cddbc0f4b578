#pragma once

// Simulated peers by model name (serial_register_model).

#include <emulation/chip/serial.h>

namespace emu
{
namespace serial
{
// A peer of model `model` made with `args`; null with `error` set if there is
// no such model or it refuses the arguments.
std::unique_ptr<SerialPeer> make_peer(const std::string &model, const std::vector<std::string> &args,
				      std::string *error);
} // namespace serial
} // namespace emu
