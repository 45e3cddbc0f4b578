#pragma once

// A UART: written bytes wait in the transmit buffer and go out one character
// at a time, back to back, at the port's bit time (none while CRTSCTS is set
// and CTS is inactive). Each character is put on the outgoing wire, whose far
// receiver (host end or simulated peer) decodes it with the far end's
// setting. The far end's bytes go out on the incoming wire with its setting
// and the port's receiver decodes them into the receive buffer; characters
// that find it full are counted as overruns. In single-wire mode the port
// also hears its own characters (unless the port's echo is off). Everything
// is computed on the emulated clock: the state is brought up to "now" on
// every call, and the port's clock event runs it at the next moment
// something happens.

#include "port_core.h"

namespace emu
{
namespace serial
{

class UartPort final : public Port
{
public:
	UartPort(const std::string &name, const LineSetting &line, const PortOptions &options)
		: Port(name, line, options) {}
	~UartPort() override { shutdown(); }

	bool usb() const override { return false; }

	// SerialLink
	size_t send(const uint8_t *data, size_t n) override;
	size_t queued() override;
	void set_line(const LineSetting &line) override;
	void follow_port() override;
	void set_cts(bool active) override;

	// EndpointOwner
	size_t host_input_space() override;
	void host_input(const uint8_t *data, size_t n) override;

private:
	void advance_locked() override;
	uint64_t next_event_ps_locked() const override;
	size_t send_locked(const char *buf, size_t n) override;
	size_t tx_space_locked() const override;
	int drain_locked() override;
	void setting_changed_locked(const PortSetting &before) override;
	int line_ioctl_locked(int cmd, unsigned long arg) override;
	void rebound_locked() override;

	LineSetting far_line_of(const LineSetting &port_line) const;
	LineSetting far_line_locked() const { return far_line_of(_setting.line); }
	static bool tx_allowed(const PortSetting &setting, bool cts);
	bool tx_allowed_locked() const { return tx_allowed(_setting, _cts); }
	bool tx_idle_locked() const;
	// Bytes from the far end's side, queued on its transmitter.
	void far_accept_locked(const uint8_t *data, size_t n);
	// The far end's setting may have changed from `before`.
	void far_changed_locked(const LineSetting &before);
	// The port's line changed from `before` (and the far end's from `far_before`).
	void line_changed_locked(const LineSetting &before, const LineSetting &far_before, bool allowed_before);

	uint64_t _tx_ready{0};        // earliest start of the next character
	bool _cts{true};
	Wire _out;                    // port to far end
	Wire _in;                     // far end to port
	std::deque<Decoded> _echo;

	std::deque<uint8_t> _far_queue;
	uint64_t _far_ready{0};
	bool _far_fixed{false};
	LineSetting _far_line;

	bool _burst_open{false};
	std::vector<Decoded> _scratch;
};

} // namespace serial
} // namespace emu
