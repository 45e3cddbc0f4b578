#pragma once

// How the termios calls reach a port: tcgetattr, tcsetattr, tcflush and
// tcdrain on an emulated descriptor become these ioctls of its driver, and
// speeds are plain rates in bit/s (see tav_platform_common/serial.h).

#include <cstdint>
#include <termios.h>

namespace emu
{
namespace serial
{

constexpr int IOC_TCGETS = 0x7480;   // arg: struct termios *
constexpr int IOC_TCSETS = 0x7481;   // arg: const struct termios *; at once
constexpr int IOC_TCSETSW = 0x7482;  // after the output is sent
constexpr int IOC_TCSETSF = 0x7483;  // after the output is sent, input discarded
constexpr int IOC_TCFLSH = 0x7484;   // arg: TCIFLUSH, TCOFLUSH or TCIOFLUSH
constexpr int IOC_TCDRAIN = 0x7485;  // waits until the output is sent

// c_cflag speed bits of a rate without a B-constant, and where the input
// speed bits start.
constexpr speed_t SPEED_OTHER = 0010000;
constexpr unsigned SPEED_INPUT_SHIFT = 16;

// The rate a speed value stands for: a <termios.h> B-constant gives its
// rate, any other value is the rate itself.
uint32_t rate_of_speed(speed_t speed);
// The B-constant of a standard rate, or SPEED_OTHER.
speed_t code_of_rate(uint32_t rate);
// The port's rate in a termios: c_ospeed, or the c_cflag speed bits when
// c_ospeed was never set.
uint32_t rate_of(const struct termios &t);
// Sets both speeds of `t` to `rate` (speed fields and c_cflag bits).
void set_rate(struct termios &t, uint32_t rate);

} // namespace serial
} // namespace emu
