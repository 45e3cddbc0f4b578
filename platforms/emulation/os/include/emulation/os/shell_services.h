#pragma once

#include <emulation/shell.h>
#include <string>

namespace emu
{
namespace os_shell
{
// Installs the OS services for the shell; application calls are traced to
// the instance's trace.log.
void install(const std::string &instance_dir);
void remove();
} // namespace os_shell

// The USB serial device behind sercon/serdis (created by the serial-port
// emulation). Without hooks both commands fail with ENODEV.
void set_usb_serial_hooks(int (*connect)(), int (*disconnect)());
} // namespace emu
