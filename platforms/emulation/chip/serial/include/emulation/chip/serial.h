#pragma once

// Serial ports ("/dev/ttyS0".."/dev/ttyS9") and the USB serial device
// ("/dev/ttyACM0") of the emulated board, seen from outside the firmware:
// line settings, the interface of simulated peers, and the calls tests and
// the control interface use.
//
// A port's far end is given by its binding (instance.conf, one line per
// port): none, a pseudo-terminal, a UDP or TCP endpoint on localhost, or a
// simulated peer. Characters are paced on the emulated clock at the frame's
// bit time. Each direction is modelled as the sender's NRZ waveform sampled by
// the receiver at its own bit timing and polarity, so a far end with another
// setting receives garbage, and characters with framing or parity errors are
// dropped and counted. The USB serial device does not pace.

#include <tav_arch/stm32_gpio.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace emu
{

enum class Parity : uint8_t { None, Even, Odd };

// One UART's setting. The receiver samples with rx_inverted, the transmitter
// drives with tx_inverted.
struct LineSetting {
	uint32_t baud{115200};     // 0: the line is off
	uint8_t data_bits{8};      // 5..8
	Parity parity{Parity::None};
	uint8_t stop_bits{1};      // 1 or 2
	bool rx_inverted{false};
	bool tx_inverted{false};

	// Start bit, data, parity and stop bits.
	uint32_t frame_bits() const { return 1u + data_bits + (parity != Parity::None ? 1u : 0u) + stop_bits; }
	// One bit time in picoseconds (0 at speed 0).
	uint64_t bit_ps() const { return baud ? (1000000000000ull + baud / 2) / baud : 0; }
	uint64_t frame_ps() const { return bit_ps() * frame_bits(); }
	// The setting a matching far end has: same speed and format, polarities crossed over.
	LineSetting far_end() const
	{
		LineSetting f = *this;
		f.rx_inverted = tx_inverted;
		f.tx_inverted = rx_inverted;
		return f;
	}
};

bool operator==(const LineSetting &a, const LineSetting &b);
inline bool operator!=(const LineSetting &a, const LineSetting &b) { return !(a == b); }

// "8N1", "8E2", "7O1": data bits, parity (N, E, O), stop bits. False if malformed.
bool parse_line_format(const std::string &text, LineSetting *line);
// "<baud>[,<format>[,<polarity>]]", polarity "normal" or "inverted" (both
// directions), e.g. "100000,8E2,inverted". False if malformed.
bool parse_line(const std::string &text, LineSetting *line);
// "115200 8N1 normal" (or "inverted", "rx-inverted", "tx-inverted").
std::string format_line(const LineSetting &line);

// What the firmware set on a port.
struct PortSetting {
	LineSetting line;
	bool crtscts{false};
	uint32_t single_wire{0};   // SER_SINGLEWIRE_* flags; SER_SINGLEWIRE_ENABLED: half duplex
	bool onlcr{false};         // output "\n" as "\r\n"
};

// A port as its simulated peer sees it. Calls may come from any thread; none
// of them blocks.
class SerialLink
{
public:
	virtual ~SerialLink() = default;
	// Queues bytes on the peer's transmitter: they go out back to back with the
	// peer's line setting, starting now or when the bytes before them are out.
	// Returns how many were taken (the queue holds 64 KiB).
	virtual size_t send(const uint8_t *data, size_t n) = 0;
	// Bytes queued that have not started yet.
	virtual size_t queued() = 0;
	// The peer's own setting: its receiver samples the port's transmissions
	// with it and its transmitter sends with it. Characters that started
	// before the call keep the setting they were sent with (a peer that
	// changes its speed after a reply waits until queued() is 0).
	virtual void set_line(const LineSetting &line) = 0;
	// Forget a set line: the peer always has the setting that matches the port.
	virtual void follow_port() = 0;
	virtual PortSetting port_setting() = 0;
	// The peer drives the port's CTS input (true: clear to send).
	virtual void set_cts(bool active) = 0;
	virtual const std::string &port_name() const = 0;
};

// A simulated device on a port (bound as "sim:<model>"). Its callbacks run on
// the interrupt thread, never with a port lock held; they must not block nor
// rebind their own port.
class SerialPeer
{
public:
	virtual ~SerialPeer() = default;
	// Bound to a port; `link` stays valid until detached().
	virtual void attached(SerialLink &link) { (void)link; }
	virtual void detached() {}
	// Bytes the peer's receiver decoded from what the port sent, each with the
	// emulated time (ns) at which its stop bit was sampled.
	virtual void received(const uint8_t *data, const uint64_t *at_ns, size_t n) = 0;
	// The firmware changed the port's setting.
	virtual void port_setting_changed(const PortSetting &setting) { (void)setting; }
};

// Makes a peer from the words after "sim:<model>" on the instance.conf line
// (those that are not port options). Null with `error` set if they are wrong.
using SerialPeerFactory = std::unique_ptr<SerialPeer> (*)(const std::vector<std::string> &args, std::string *error);

// Makes `name` available as "sim:<name>". False if the name is taken.
// Built in: "loopback", which sends back every byte it receives; with
// "line=<baud>[,<format>[,<polarity>]]" it keeps that setting, else it
// follows the port.
bool serial_register_model(const char *name, SerialPeerFactory factory);

struct SerialStats {
	uint64_t tx_bytes{0};          // characters the port sent
	uint64_t tx_dropped{0};        // written while the line was off (speed 0)
	uint64_t rx_bytes{0};          // characters put in the receive buffer
	uint64_t rx_overruns{0};       // characters lost to a full receive buffer
	uint64_t rx_framing_errors{0}; // characters the port's receiver dropped
	uint64_t rx_parity_errors{0};
	uint64_t far_rx_bytes{0};      // characters the far end's receiver decoded
	uint64_t far_framing_errors{0};
	uint64_t far_parity_errors{0};
	uint64_t host_in{0};           // bytes taken from the host endpoint
	uint64_t host_dropped{0};      // bytes for the host endpoint it could not take
};

// The UART number (0..9) of "ttyS<n>" or "/dev/ttyS<n>"; -1 for any other name.
int serial_uart_index(const char *port);

// Ports are named "ttyS0".."ttyS9", "ttyACM0" (a "/dev/" prefix is accepted).
// The calls return false for an unknown port (ttyACM0 exists from the first
// sercon on).
bool serial_stats(const char *port, SerialStats *out);
bool serial_setting(const char *port, PortSetting *out);
// The port's CTS input (true: clear to send; the default).
bool serial_set_cts(const char *port, bool active);
// Gives a host-bound port's far end a fixed line setting (null: it matches
// the port), so that a mismatch can be modelled.
bool serial_set_far_line(const char *port, const LineSetting *line);
// Binds the port to `peer`, replacing its binding.
bool serial_attach_peer(const char *port, std::unique_ptr<SerialPeer> peer);
// Where the host end is: the pty link in the instance directory, or
// "127.0.0.1:<port>" for UDP and TCP (the port bound locally). Empty otherwise.
std::string serial_endpoint(const char *port);

// The chip's USB supply sense pin (PA9, the OTG FS VBUS input); the board
// reads it as an input. Drive it with gpio_drive (emulation/chip/gpio.h).
constexpr uint32_t USB_VBUS_PIN = GPIO_PORTA | GPIO_PIN9;

} // namespace emu
