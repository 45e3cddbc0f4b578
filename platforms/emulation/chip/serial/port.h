#pragma once

// One serial port (a UART) or the USB serial device, as the driver behind
// its device node and as the near end of its binding.
//
// UART: written bytes wait in the transmit buffer and go out one character
// at a time, back to back, at the port's bit time (none while CRTSCTS is set
// and CTS is inactive). Each character is put on the outgoing wire, whose far
// receiver (host end or simulated peer) decodes it with the far end's
// setting. The far end's bytes go out on the incoming wire with its setting
// and the port's receiver decodes them into the receive buffer; characters
// that find it full are counted as overruns. In single-wire mode the port
// also hears its own characters (unless the port's echo is off). Everything
// is computed on the emulated clock: the state is brought up to "now" on
// every call, and one clock event per port runs it at the next moment
// something happens.
//
// USB: no pacing and no line model. Written bytes go to the binding at once
// (bounded by the transmit buffer while the host end has not taken them),
// the host's bytes go to the receive buffer as far as it has room. Reads and
// writes fail with ENOTCONN while VBUS is low and, for descriptors of an
// earlier connection, after a disconnect.
//
// All state is guarded by the emulation's kernel lock.

#include "endpoint.h"
#include "ring.h"
#include "wire.h"

#include <emulation/os/host.h>
#include <emulation/vfs/fs.h>

#include <emulation/chip/serial.h>
#include <emulation/clock.h>
#include <nuttx/fs/fs.h>

#include <atomic>
#include <deque>
#include <memory>
#include <string>
#include <termios.h>
#include <vector>

namespace emu
{
namespace serial
{

struct PortOptions {
	size_t rx_size{512};
	size_t tx_size{512};
	bool echo{true};     // single-wire mode: the port hears itself
};

class Port final : public SerialLink, public EndpointOwner
{
public:
	Port(const std::string &name, bool usb, const LineSetting &line, const PortOptions &options);
	~Port() override;
	Port(const Port &) = delete;
	Port &operator=(const Port &) = delete;

	const std::string &port_name() const override { return _name; }
	bool usb() const { return _usb; }

	// The driver's operations; negative errno on failure.
	int open(file *filep);
	ssize_t read(file *filep, char *buf, size_t n);
	ssize_t write(file *filep, const char *buf, size_t n);
	int ioctl(file *filep, int cmd, unsigned long arg);
	int poll(file *filep, tav_pollfd_struct_t *fds, bool setup);

	// Bindings (never from the interrupt thread). Each replaces the one before.
	void bind_none();
	void bind_host(std::unique_ptr<Endpoint> endpoint);
	void bind_peer(std::unique_ptr<SerialPeer> peer);
	std::string endpoint_where();
	// Removes the host end's link (the process ends without shutting down).
	void remove_link();
	// Ends the binding and the clock event (board shutdown).
	void shutdown();

	// USB: a connection starts (sercon) or ends (serdis); the supply changed.
	void usb_connect(bool vbus);
	void usb_disconnect();
	void set_vbus(bool present);

	SerialStats stats();
	PortSetting setting();
	void set_far_line(const LineSetting *line);

	// SerialLink
	size_t send(const uint8_t *data, size_t n) override;
	size_t queued() override;
	void set_line(const LineSetting &line) override;
	void follow_port() override;
	PortSetting port_setting() override { return setting(); }
	void set_cts(bool active) override;

	// EndpointOwner
	size_t host_input_space() override;
	void host_input(const uint8_t *data, size_t n) override;
	void host_datagram(const uint8_t *data, size_t n) override;
	void host_output_drained() override;

private:
	enum class Binding { None, Host, Peer };

	static void on_event(void *arg);
	void run_event();

	static uint64_t now_ps();
	uintptr_t key(const void *p) const { return (uintptr_t)p; }
	LineSetting far_line_locked() const;
	bool tx_allowed_locked() const;
	bool tx_idle_locked() const;
	bool connected_locked(const file *filep) const;
	// Brings the lines up to now; then schedules the next event.
	void advance_locked();
	void reschedule_locked();
	void rx_append_locked(uint8_t byte);
	// Bytes from the far end's side, queued on its transmitter.
	void far_accept_locked(const uint8_t *data, size_t n);
	// The far end's setting may have changed from `before`.
	void far_changed_locked(const LineSetting &before);
	// The port's setting changed from `before` (and the far end's from `far_before`).
	void line_changed_locked(const LineSetting &before, const LineSetting &far_before, bool allowed_before);
	size_t tx_space_locked() const;
	// Source bytes taken into the transmit buffer / handed to the USB binding.
	size_t queue_tx_locked(const char *buf, size_t n);
	size_t usb_write_locked(const char *buf, size_t n);
	int drain_locked();
	int apply_locked(const struct termios &t);
	int ioctl_locked(file *filep, int cmd, unsigned long arg);
	void set_line_from_termios_locked(const struct termios &t, uint32_t invert, uint32_t single_wire);
	void wake_all_locked();
	void rebind(Binding binding, std::unique_ptr<Endpoint> endpoint, std::unique_ptr<SerialPeer> peer);

	const std::string _name;
	const bool _usb;
	const PortOptions _options;
	const LineSetting _initial;

	struct termios _tio{};
	PortSetting _setting;
	uint32_t _invert{0};

	ByteRing _rx;
	ByteRing _tx;
	uint64_t _tx_ready{0};        // earliest start of the next character
	bool _cts{true};
	Wire _out;                    // port to far end
	Wire _in;                     // far end to port
	std::deque<Decoded> _echo;

	std::deque<uint8_t> _far_queue;
	uint64_t _far_ready{0};
	bool _far_fixed{false};
	LineSetting _far_line;

	Binding _binding{Binding::None};
	std::unique_ptr<Endpoint> _endpoint;
	std::unique_ptr<SerialPeer> _peer;
	std::vector<Decoded> _to_peer;
	bool _peer_setting_dirty{false};
	bool _burst_open{false};
	bool _host_throttled{false};
	std::vector<Decoded> _scratch;

	SerialStats _stats;
	vfs::PollSet _polls;
	ClockEvent _event;
	bool _shut{false};

	// USB
	bool _connected{false};
	uintptr_t _session{0};
	bool _vbus{false};

	// Held while the peer is called or replaced.
	HostMutex _peer_lock;
	// Wait keys.
	char _rx_key{0}, _tx_key{0}, _drain_key{0};
};

} // namespace serial
} // namespace emu
