#pragma once

// Serial-port models keep their state in one slot per UART that lives as
// long as the process: a model's clock events belong to the slot, not to the
// peer object the port owns, so a port rebinding its peer never leaves an
// event pointing at freed memory.

#include <emulation/chip/serial.h>

namespace emu
{
namespace sim
{

constexpr int PORT_SLOTS = 10;   // ttyS0..ttyS9

template<typename Slot>
Slot &port_slot(int n)
{
	static Slot *const slots = new Slot[PORT_SLOTS];
	return slots[n];
}

// Runs fn(slot) through Slot::with on the slot of `port` ("ttyS3" or
// "/dev/ttyS3"); false for another name or when no model is bound there.
template<typename Slot, typename F>
bool on_port_slot(const char *port, F fn)
{
	const int n = serial_uart_index(port);
	return n >= 0 && port_slot<Slot>(n).with(fn);
}

} // namespace sim
} // namespace emu
