#pragma once

// The serial ports at board boot and shutdown.

#include <string>

namespace emu
{
namespace serial
{
// Creates /dev/ttyS0../dev/ttyS9 bound as the instance configuration says,
// and installs the USB serial device's connect and disconnect (sercon,
// serdis) and the "serial" and "gpio vbus" control requests.
void boot(const std::string &instance_dir);
// Ends every binding and forgets the ports.
void shutdown();
} // namespace serial
} // namespace emu
