#pragma once

// Simulated RC receivers. A serial receiver is bound to a port as
// "sim:rc:<protocol>" (sbus, dsm, dsm10, sumd, sumh, st24, crsf, ghst) and
// sends its protocol's frames at the protocol's line setting and frame
// period, whatever the port is set to, so a port at another setting reads
// garbage. Options on the instance.conf line: "period=<us>" and
// "channels=<us>,<us>,...". PPM is a pulse train on the timer's capture pin.
//
// Knobs (for tests and the control interface's "rc" and "ppm" verbs) take
// effect from the next frame. Protocols without a failsafe or frame-lost
// flag ignore those knobs.

#include <emulation/chip/serial.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace emu
{
namespace sim
{
namespace rc
{

// Makes the receiver models known to the serial ports and adds the control
// verbs. Once per process, before the ports are bound.
void register_models();

// A receiver of `protocol` ("sbus", ...) with its defaults, for
// serial_attach_peer; null for an unknown protocol.
std::unique_ptr<SerialPeer> receiver_peer(const std::string &protocol);

// Board power-on: the PPM train stops.
void power_on();

// Knobs of the receiver bound to `port` ("ttyS0"); false if none is.
bool receiver_set_channels(const char *port, const std::vector<uint16_t> &us);
bool receiver_set_on(const char *port, bool on);           // off: no frames at all
bool receiver_set_failsafe(const char *port, bool on);
bool receiver_set_frame_lost(const char *port, bool on);
bool receiver_corrupt(const char *port, unsigned frames);  // the next frames with a broken last byte
bool receiver_garbage(const char *port, unsigned bytes);   // noise before the next frame

struct ReceiverStats {
	std::string protocol;
	uint64_t frames{0};      // frames sent
	uint64_t rx_bytes{0};    // bytes the receiver heard from the port
};
bool receiver_stats(const char *port, ReceiverStats *out);

// PPM: a train of frames with these channel values (5..20 channels of
// 800..2200 us, separators 300 us), until stopped. False if out of range.
bool ppm_start(const std::vector<uint16_t> &us);
void ppm_stop();

} // namespace rc
} // namespace sim
} // namespace emu
