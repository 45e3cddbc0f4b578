#pragma once

// The USB serial device: no pacing and no line model. Written bytes go to
// the binding at once (bounded by the transmit buffer while the host end has
// not taken them), the host's bytes go to the receive buffer as far as it has
// room. Reads and writes fail with ENOTCONN while VBUS is low and, for
// descriptors of an earlier connection, after a disconnect.

#include "port_core.h"

namespace emu
{
namespace serial
{

class UsbCdcPort final : public Port
{
public:
	UsbCdcPort(const std::string &name, const PortOptions &options)
		: Port(name, LineSetting{}, options) {}
	~UsbCdcPort() override { shutdown(); }

	bool usb() const override { return true; }

	// A connection starts (sercon) or ends (serdis); the supply changed.
	void usb_connect(bool vbus);
	void usb_disconnect();
	void set_vbus(bool present);

	// SerialLink: the far end has no line of its own.
	size_t send(const uint8_t *data, size_t n) override;
	size_t queued() override { return 0; }
	void set_line(const LineSetting &) override {}
	void follow_port() override {}
	void set_cts(bool) override {}

	// EndpointOwner
	size_t host_input_space() override;
	void host_input(const uint8_t *data, size_t n) override;
	void host_output_drained() override;

private:
	bool connected_locked(const file *filep) const override;
	void opened_locked(file *filep) override;
	size_t send_locked(const char *buf, size_t n) override;
	size_t tx_space_locked() const override;
	void rx_taken_locked() override;
	void setting_changed_locked(const PortSetting &before) override;
	bool plugged_locked() const { return _connected && _vbus; }

	bool _connected{false};
	uintptr_t _session{0};
	bool _vbus{false};
};

} // namespace serial
} // namespace emu
