#pragma once

// A simulated GNSS receiver speaking UBX, bound to a port as "sim:gps:ubx"
// with the option "baud=<n>" (default 9600). It talks only at its own baud
// rate, 8N1: a port at another speed reads garbage and is not understood.
// It acknowledges the configuration messages (CFG-VALSET, CFG-MSG, CFG-PRT,
// CFG-RATE, CFG-NAV5, CFG-GNSS), answers the version poll, takes a new UART1
// baud rate after acknowledging it, and streams the enabled navigation
// messages (NAV-PVT, NAV-DOP, NAV-STATUS, MON-RF) at the configured
// measurement rate from the world's position and velocity. Nothing is sent
// before a message output is enabled.
//
// Knobs (for tests and the control interface's "gps" verb) take effect from
// the next epoch.

#include <emulation/chip/serial.h>

#include <cstdint>
#include <memory>
#include <string>

namespace emu
{
namespace sim
{
namespace gps
{

// Makes the model known to the serial ports and adds the control verb. Once
// per process, before the ports are bound.
void register_models();

// A receiver at `baud`, for serial_attach_peer.
std::unique_ptr<SerialPeer> receiver_peer(uint32_t baud = 9600);

// Knobs of the receiver bound to `port` ("ttyS3"); false if none is.
bool receiver_set_fix(const char *port, bool fix);                    // false: no fix
bool receiver_set_accuracy(const char *port, float h_m, float v_m);   // reported accuracy
bool receiver_set_jamming(const char *port, uint8_t state, uint8_t indicator);
bool receiver_set_silent(const char *port, bool silent);              // true: sends nothing

struct ReceiverStats {
	uint32_t baud{0};            // the speed it talks at now
	uint32_t meas_rate_ms{0};
	uint64_t acks{0};            // acknowledgements sent
	uint64_t naks{0};
	uint64_t epochs{0};          // navigation epochs with output
	uint64_t resets{0};          // CFG-RST received
	uint64_t rx_frames{0};       // valid frames heard
};
bool receiver_stats(const char *port, ReceiverStats *out);

} // namespace gps
} // namespace sim
} // namespace emu
