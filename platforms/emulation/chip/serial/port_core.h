#pragma once

// The core of a serial port, as the driver behind its device node and as the
// near end of its binding: the receive and transmit buffers, the terminal
// settings, poll, the binding to a host end or a simulated peer, the
// statistics and the port's one clock event. What the bytes do between the
// buffers and the binding is the variant's: a UART paces them on its line
// (uart_port.h), the USB serial device hands them over at once
// (usb_cdc_port.h).
//
// All state is guarded by the emulation's kernel lock.

#include "endpoint.h"
#include "ring.h"
#include "wire.h"

#include <cerrno>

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

// The terminal settings of a port that starts with the line `l`.
struct termios termios_for(const LineSetting &l);

struct PortOptions {
	size_t rx_size{512};
	size_t tx_size{512};
	bool echo{true};     // single-wire mode: the port hears itself
};

class Port : public SerialLink, public EndpointOwner
{
public:
	Port(const std::string &name, const LineSetting &line, const PortOptions &options);
	~Port() override;
	Port(const Port &) = delete;
	Port &operator=(const Port &) = delete;

	const std::string &port_name() const override { return _name; }
	virtual bool usb() const = 0;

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
	// Ends the binding and the clock event (board shutdown). A variant's
	// destructor calls it: the event must not run into a part-destroyed port.
	void shutdown();

	SerialStats stats();
	PortSetting setting();
	void set_far_line(const LineSetting *line);

	// SerialLink
	PortSetting port_setting() override { return setting(); }

	// EndpointOwner
	void host_datagram(const uint8_t *data, size_t n) override;
	void host_output_drained() override {}

protected:
	enum class Binding { None, Host, Peer };

	static uint64_t now_ps();
	uintptr_t key(const void *p) const { return (uintptr_t)p; }

	// The variant's part, kernel lock held.
	// Brings the variant's state up to now (wakes what it freed).
	virtual void advance_locked() {}
	// The next moment the variant has something to do, in ps (kNever: none).
	virtual uint64_t next_event_ps_locked() const { return kNever; }
	// Whether a descriptor may read and write.
	virtual bool connected_locked(const file *filep) const { (void)filep; return true; }
	virtual void opened_locked(file *filep) { (void)filep; }
	// Source bytes taken for sending; bytes that fit now.
	virtual size_t send_locked(const char *buf, size_t n) = 0;
	virtual size_t tx_space_locked() const = 0;
	// Waits until what was written has left.
	virtual int drain_locked() { return 0; }
	// The reader took bytes from the receive buffer.
	virtual void rx_taken_locked() {}
	// The terminal settings changed from `before`.
	virtual void setting_changed_locked(const PortSetting &before) = 0;
	// Line ioctls (inversion, single wire); -ENOTTY when the variant has none.
	virtual int line_ioctl_locked(int cmd, unsigned long arg) { (void)cmd; (void)arg; return -ENOTTY; }
	// A new binding took over (its far end starts out matching the port).
	virtual void rebound_locked() {}

	void reschedule_locked();
	void rx_append_locked(uint8_t byte);
	void set_line_from_termios_locked(const struct termios &t, uint32_t invert, uint32_t single_wire);
	void wake_all_locked();
	// Tells waiting writers and pollers there is room to write.
	void wake_writers_locked();

	const std::string _name;
	const PortOptions _options;
	const LineSetting _initial;

	struct termios _tio{};
	PortSetting _setting;
	uint32_t _invert{0};

	ByteRing _rx;
	ByteRing _tx;

	Binding _binding{Binding::None};
	std::unique_ptr<Endpoint> _endpoint;
	std::unique_ptr<SerialPeer> _peer;
	std::vector<Decoded> _to_peer;
	bool _peer_setting_dirty{false};
	bool _host_throttled{false};

	SerialStats _stats;
	vfs::PollSet _polls;

	// Wait keys.
	char _rx_key{0}, _tx_key{0}, _drain_key{0};

private:
	static void on_event(void *arg);
	void run_event();
	int apply_locked(const struct termios &t);
	int ioctl_locked(file *filep, int cmd, unsigned long arg);
	void rebind(Binding binding, std::unique_ptr<Endpoint> endpoint, std::unique_ptr<SerialPeer> peer);

	ClockEvent _event;
	bool _shut{false};
	// Held while the peer is called or replaced.
	HostMutex _peer_lock;
};

} // namespace serial
} // namespace emu
