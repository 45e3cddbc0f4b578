// The board's serial ports and USB serial device: device nodes, bindings
// from instance.conf, sercon/serdis, the VBUS pin, and the calls of tests and
// the control interface.
//
// instance.conf, one line per port (ttyS0..ttyS9, ttyACM0):
//   ttyS<n> = none | pty | udp:127.0.0.1:<port> | tcp:127.0.0.1:<port> | sim:<model> [options]
// options:
//   echo=on|off        single-wire mode: the port hears itself (default on)
//   rx_buffer=<bytes>  receive buffer (default 512)
//   tx_buffer=<bytes>  transmit buffer (default 512)
//   peer=<baud>[,<format>[,<polarity>]]   pty, udp, tcp: the far end keeps this
//                      setting (default: it always matches the port)
//   local=<port>       udp: the local port (default: any free one)
// Further words after sim:<model> go to the model. ttyS ports default to
// none, ttyACM0 (created by sercon) to pty.
#include <emulation/chip/serial_board.h>

#include "endpoint.h"
#include "peers.h"
#include "port.h"

#include <emulation/control.h>
#include <emulation/os/host.h>
#include <emulation/instance.h>
#include <emulation/os/shell_services.h>
#include <emulation/vfs/fs.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <emulation/board.h>
#include <emulation/chip/gpio.h>
#include <sstream>

namespace emu
{
namespace serial
{
namespace
{
// Turns configuration words into working ports and routes every outside call to them. At boot each
// UART's value is parsed, a port object is built with the parsed options, its device node is
// registered, and a far end is attached: a host endpoint, a simulated peer or nothing. The USB
// port takes the same path later, when the connect hook runs, so it can be absent. Board state
// sits in one structure guarded by g_lock, which also covers lookups by name; device calls instead
// reach their port through the inode's private pointer and do not take that lock here.
constexpr int kUarts = 10;
// 1 MiB. parse_number refuses more, so rx_buffer=1048577 on a pty port is an option not
// understood.
constexpr size_t kBufferMax = 1u << 20;
constexpr size_t kHostQueue = 65536;   // bytes for a slow host end before they are dropped

// Result of parsing one value. endpoint, far and far_fixed count only for Host, model and
// model_args only for Sim. A default-constructed object means an unbound port with default
// options, which config_of relies on after an error.
struct BindingConfig {
	enum class Kind { None, Host, Sim } kind{Kind::None};
	EndpointSpec endpoint;
	std::string model;
	std::vector<std::string> model_args;
	bool far_fixed{false};
	LineSetting far;
	PortOptions options;
};

// usb outlives a disconnect: usb_registered tells whether the device node exists, while usb only
// tells whether a port was created since boot.
struct Board {
	bool booted{false};
	std::string dir;
	std::unique_ptr<UartPort> uart[kUarts];
	std::unique_ptr<UsbCdcPort> usb;
	bool usb_registered{false};
};

// Both are allocated and never freed, so no static destructor can take them away from a late
// caller such as remove_links.
HostMutex &g_lock = *new HostMutex(true);
Board &g_board = *new Board();
// The USB device for the VBUS listener, which runs holding the interrupt mask
// and so may not take g_lock.
std::atomic<UsbCdcPort *> g_usb_port{nullptr};

// The speeds the board's OS configures at start: TELEM2 (ttyS1) 921600,
// TELEM1 (ttyS2) 57600, every other port 115200; all 8N1.
uint32_t default_baud(int n)
{
	return n == 1 ? 921600 : n == 2 ? 57600 : 115200;
}

// The registrations convert to Port * before the pointer becomes void *. That has to stay so:
// casting back to Port * is only valid if exactly that type went in.
Port *port_of(file *filep)
{
	return static_cast<Port *>(filep->f_inode->i_private);
}

int drv_open(file *filep) { return port_of(filep)->open(filep); }
ssize_t drv_read(file *filep, char *buf, size_t n) { return port_of(filep)->read(filep, buf, n); }
ssize_t drv_write(file *filep, const char *buf, size_t n) { return port_of(filep)->write(filep, buf, n); }
int drv_ioctl(file *filep, int cmd, unsigned long arg) { return port_of(filep)->ioctl(filep, cmd, arg); }
int drv_poll(file *filep, tav_pollfd_struct_t *fds, bool setup) { return port_of(filep)->poll(filep, fds, setup); }

// One table serves UART and USB ports alike; the object behind the inode makes the difference.
const file_operations g_ops = {drv_open, nullptr, drv_read, drv_write, nullptr, drv_ioctl, drv_poll};

// Takes plain decimal digits only, so a sign, a space or hex fails. The limit of nine digits rules
// out overflow in strtoull and counts leading zeros too. *v is already written when a value above
// max returns false.
bool parse_number(const std::string &s, uint64_t max, uint64_t *v)
{
	if (s.empty() || s.size() > 9 || s.find_first_not_of("0123456789") != std::string::npos) {
		return false;
	}

	*v = strtoull(s.c_str(), nullptr, 10);
	return *v <= max;
}

// "udp:127.0.0.1:<port>" and "tcp:127.0.0.1:<port>": loopback only.
bool parse_host(const std::string &word, EndpointSpec *spec, std::string *error)
{
	// The caller has checked the prefix, so what is not udp: must be tcp:.
	const std::string prefix = word.substr(0, 4);
	spec->kind = prefix == "udp:" ? EndpointSpec::Kind::Udp : EndpointSpec::Kind::Tcp;
	const std::string rest = word.substr(4);
	const size_t colon = rest.rfind(':');
	uint64_t port = 0;

	if (colon == std::string::npos || rest.substr(0, colon) != "127.0.0.1") {
		*error = "\"" + word + "\": only 127.0.0.1 may be used";
		return false;
	}

	if (!parse_number(rest.substr(colon + 1), 65535, &port)) {
		*error = "\"" + word + "\": bad port number";
		return false;
	}

	spec->port = (uint16_t)port;
	return true;
}

// On false, b may be half filled and must be thrown away. The first word settles the kind, which
// the option checks after it depend on.
bool parse_binding(const std::string &value, bool usb, BindingConfig *b, std::string *error)
{
	std::istringstream in(value);
	std::vector<std::string> words;
	std::string w;

	while (in >> w) {
		words.push_back(w);
	}

	// An empty value selects the default of the port type, so words[0] exists from here on.
	if (words.empty()) {
		words.push_back(usb ? "pty" : "none");
	}

	const std::string &kind = words[0];

	if (kind == "none") {
		b->kind = BindingConfig::Kind::None;

	} else if (kind == "pty") {
		b->kind = BindingConfig::Kind::Host;
		b->endpoint.kind = EndpointSpec::Kind::Pty;

	} else if (kind.compare(0, 4, "udp:") == 0 || kind.compare(0, 4, "tcp:") == 0) {
		b->kind = BindingConfig::Kind::Host;

		if (!parse_host(kind, &b->endpoint, error)) {
			return false;
		}

	} else if (kind.compare(0, 4, "sim:") == 0 && kind.size() > 4) {
		// Reached only with a model name; a bare "sim:" ends in the error branch.
		b->kind = BindingConfig::Kind::Sim;
		b->model = kind.substr(4);

	} else {
		*error = "\"" + kind + "\" is not none, pty, udp:, tcp: or sim:";
		return false;
	}

	// Port options are tried first; for a simulated peer whatever fails to match goes to the
	// model, even a port option with a bad value. "sim:loopback line=9600 echo=off" sets echo to
	// false and passes on "line=9600", while echo=maybe would be passed on as well. With the other
	// kinds such a word is an error.
	for (size_t i = 1; i < words.size(); i++) {
		const std::string &o = words[i];
		const size_t eq = o.find('=');
		const std::string key = eq == std::string::npos ? o : o.substr(0, eq);
		const std::string val = eq == std::string::npos ? std::string() : o.substr(eq + 1);
		uint64_t n = 0;

		if (key == "echo" && (val == "on" || val == "off")) {
			b->options.echo = val == "on";

		} else if ((key == "rx_buffer" || key == "tx_buffer") && parse_number(val, kBufferMax, &n) && n > 0) {
			(key == "rx_buffer" ? b->options.rx_size : b->options.tx_size) = (size_t)n;

		} else if (key == "peer" && b->kind == BindingConfig::Kind::Host && parse_line(val, &b->far)) {
			// Without this flag bind leaves the far end following the port.
			b->far_fixed = true;

		} else if (key == "local" && b->kind == BindingConfig::Kind::Host &&
			   b->endpoint.kind == EndpointSpec::Kind::Udp && parse_number(val, 65535, &n)) {
			b->endpoint.local_port = (uint16_t)n;

		} else if (b->kind == BindingConfig::Kind::Sim) {
			b->model_args.push_back(o);

		} else {
			*error = "option \"" + o + "\" not understood";
			return false;
		}
	}

	return true;
}

BindingConfig config_of(const std::string &name, bool usb)
{
	BindingConfig b;
	std::string error;
	const std::string value = instance::get(name);

	if (!parse_binding(value, usb, &b, &error)) {
		emu_log("instance.conf: %s: %s; the port is not bound", name.c_str(), error.c_str());
		// Drops what was parsed before the error, so a bad line never leaves a port half
		// configured.
		b = BindingConfig{};
	}

	return b;
}

// Success leaves by return. A break means that opening failed with error filled in, and leads to
// the log line and bind_none at the end.
void bind(Port &port, const BindingConfig &b, const std::string &dir)
{
	std::string error;

	switch (b.kind) {
	case BindingConfig::Kind::None:
		port.bind_none();
		return;

	case BindingConfig::Kind::Host: {
			// A USB port's tx_buffer bounds the bytes queued for the host; a UART gets the fixed
			// kHostQueue here, whatever its tx_buffer is.
			const size_t limit = port.usb() ? b.options.tx_size : kHostQueue;
			std::unique_ptr<Endpoint> e = Endpoint::open(b.endpoint, dir, port.port_name(), limit, &error);

			if (!e) {
				break;
			}

			port.bind_host(std::move(e));

			if (b.far_fixed) {
				port.set_far_line(&b.far);
			}

			return;
		}

	case BindingConfig::Kind::Sim: {
			std::unique_ptr<SerialPeer> peer = make_peer(b.model, b.model_args, &error);

			if (!peer) {
				break;
			}

			port.bind_peer(std::move(peer));
			return;
		}
	}

	emu_log("emulation: %s: %s; the port is not bound", port.port_name().c_str(), error.c_str());
	port.bind_none();
}

// g_lock held.
Port *find_locked(const char *name)
{
	// The result may be used only while g_lock is held, since shutdown destroys the ports under
	// it.
	if (!name) {
		return nullptr;
	}

	std::string n = name;

	if (n.compare(0, 5, "/dev/") == 0) {
		n = n.substr(5);
	}

	// Null until the first connect after boot. UART slots are likewise null before boot and after
	// shutdown.
	if (n == "ttyACM0") {
		return g_board.usb.get();
	}

	// The length test keeps "ttyS10" from being taken for ttyS1.
	if (n.size() == 5 && n.compare(0, 4, "ttyS") == 0 && n[4] >= '0' && n[4] <= '9') {
		return g_board.uart[n[4] - '0'].get();
	}

	return nullptr;
}

// The registration names no pin, so the id is compared here. The pointer is null until the first
// connect and again once shutdown clears it.
void vbus_listener(uint32_t pin_id, void *)
{
	UsbCdcPort *usb = g_usb_port.load();

	if (usb && pin_id == GPIO_PIN_ID(USB_VBUS_PIN)) {
		usb->set_vbus(gpio_level(USB_VBUS_PIN));
	}
}

// Returns 0 or a negative errno: -ENODEV before boot, -EBUSY while connected, else the error of
// register_driver. The port is built once and kept across disconnects, so its constructor sees the
// options of the first connect only, while the binding is made anew each time.
int usb_connect()
{
	HostLock l(g_lock);

	if (!g_board.booted) {
		return -ENODEV;
	}

	if (g_board.usb_registered) {
		return -EBUSY;
	}

	const BindingConfig b = config_of("ttyACM0", true);

	if (!g_board.usb) {
		g_board.usb.reset(new UsbCdcPort("ttyACM0", b.options));
		// From here on the VBUS listener can reach the port, even though its node is not
		// registered yet.
		g_usb_port = g_board.usb.get();
	}

	UsbCdcPort &usb = *g_board.usb;
	usb.usb_connect(gpio_level(USB_VBUS_PIN));
	// Bound before the node appears, so that the first open finds the far end in place.
	bind(usb, b, g_board.dir);
	const int r = register_driver("/dev/ttyACM0", &g_ops, 0666, static_cast<Port *>(&usb));

	// The port object stays for the next attempt, and usb_registered is still false, so connecting
	// can be tried again.
	if (r < 0) {
		usb.usb_disconnect();
		usb.bind_none();
		return r;
	}

	// The pin may have changed since the level was read for usb_connect, so it is read once more.
	usb.set_vbus(gpio_level(USB_VBUS_PIN));
	g_board.usb_registered = true;
	return 0;
}

// Removes the node but keeps the port object, because open files may still point to it through
// their inode.
int usb_disconnect()
{
	HostLock l(g_lock);

	if (!g_board.usb_registered) {
		return -ENOTCONN;
	}

	g_board.usb->usb_disconnect();
	vfs::unregister_driver_answering("/dev/ttyACM0", -ENOTCONN);
	g_board.usb_registered = false;
	g_board.usb->bind_none();
	return 0;
}

// Slots are tested because this may run after shutdown has emptied the board.
void remove_links()
{
	HostLock l(g_lock);

	for (auto &p : g_board.uart) {
		if (p) {
			p->remove_link();
		}
	}

	if (g_board.usb) {
		g_board.usb->remove_link();
	}
}

std::string stats_text(const SerialStats &s)
{
	char buf[320];
	snprintf(buf, sizeof(buf),
		 "tx=%llu tx_dropped=%llu rx=%llu overruns=%llu framing=%llu parity=%llu far_rx=%llu far_framing=%llu "
		 "far_parity=%llu host_in=%llu host_dropped=%llu",
		 (unsigned long long)s.tx_bytes, (unsigned long long)s.tx_dropped, (unsigned long long)s.rx_bytes,
		 (unsigned long long)s.rx_overruns, (unsigned long long)s.rx_framing_errors,
		 (unsigned long long)s.rx_parity_errors, (unsigned long long)s.far_rx_bytes,
		 (unsigned long long)s.far_framing_errors, (unsigned long long)s.far_parity_errors,
		 (unsigned long long)s.host_in, (unsigned long long)s.host_dropped);
	return buf;
}

// serial stats|setting|endpoint <port>, serial cts <port> 0|1,
// serial peer <port> <baud> <format> <polarity> | serial peer <port> follow
std::string serial_request(const std::vector<std::string> &w)
{
	const char *usage = "err usage: serial stats|setting|endpoint <port> | serial cts <port> 0|1 | "
			    "serial peer <port> <baud> <format> normal|inverted | serial peer <port> follow";

	// w[1] is the subcommand and w[2] the port, so both may be read after this test. A wrong word
	// count or value in a branch falls through to the usage text.
	if (w.size() < 3) {
		return usage;
	}

	const char *port = w[2].c_str();
	const std::string &what = w[1];

	if (what == "stats" && w.size() == 3) {
		SerialStats s;
		return serial_stats(port, &s) ? "ok " + stats_text(s) : "err no such port";
	}

	if (what == "setting" && w.size() == 3) {
		PortSetting s;

		if (!serial_setting(port, &s)) {
			return "err no such port";
		}

		return "ok " + format_line(s.line) + " crtscts=" + (s.crtscts ? "1" : "0") + " single_wire=" +
		       std::to_string(s.single_wire);
	}

	if (what == "endpoint" && w.size() == 3) {
		// Looks the port up itself because serial_endpoint returns an empty string for an unknown
		// port too, which would hide the error.
		HostLock l(g_lock);
		Port *p = find_locked(port);
		return p ? "ok " + p->endpoint_where() : "err no such port";
	}

	if (what == "cts" && w.size() == 4 && (w[3] == "0" || w[3] == "1")) {
		return serial_set_cts(port, w[3] == "1") ? "ok" : "err no such port";
	}

	if (what == "peer" && w.size() == 4 && w[3] == "follow") {
		return serial_set_far_line(port, nullptr) ? "ok" : "err no such port";
	}

	if (what == "peer" && w.size() == 6) {
		LineSetting line;

		// Joins the words into the comma form: "57600 8E1 inverted" becomes "57600,8E1,inverted".
		if (!parse_line(w[3] + "," + w[4] + "," + w[5], &line)) {
			return "err bad line setting";
		}

		return serial_set_far_line(port, &line) ? "ok" : "err no such port";
	}

	return usage;
}

} // namespace

// Can run again after shutdown: ports, listener and hooks are set up on each call, the control
// handler and the end hook once per process.
void boot(const std::string &instance_dir)
{
	static bool once = false;

	if (!once) {
		once = true;
		control::add_handler("serial", serial_request);
		board_at_end(remove_links);
	}

	HostLock l(g_lock);
	g_board.dir = instance_dir;

	for (int n = 0; n < kUarts; n++) {
		const std::string name = "ttyS" + std::to_string(n);
		const BindingConfig b = config_of(name, false);
		// The other fields keep their defaults, which are 8N1; only the speed differs between
		// ports.
		LineSetting line;
		line.baud = default_baud(n);
		g_board.uart[n].reset(new UartPort(name, line, b.options));
		register_driver(("/dev/" + name).c_str(), &g_ops, 0666, static_cast<Port *>(g_board.uart[n].get()));
		bind(*g_board.uart[n], b, instance_dir);
	}

	gpio_add_listener(vbus_listener, nullptr);
	// A connect from another thread waits for g_lock, which is held until booted is set.
	set_usb_serial_hooks(usb_connect, usb_disconnect);
	g_board.booted = true;
}

void shutdown()
{
	set_usb_serial_hooks(nullptr, nullptr);
	// Removing the listener waits for a call in progress (both hold the mask).
	gpio_remove_listener(vbus_listener, nullptr);
	// No listener call can be using the pointer any more, so the port may be destroyed below.
	g_usb_port = nullptr;
	HostLock l(g_lock);

	// Covers a shutdown without boot and a second shutdown.
	if (!g_board.booted) {
		return;
	}

	// Nodes go before ports, because each node holds a raw pointer to its port and an open in
	// between would reach a destroyed object.
	for (int n = 0; n < kUarts; n++) {
		unregister_driver(("/dev/ttyS" + std::to_string(n)).c_str());
	}

	if (g_board.usb_registered) {
		unregister_driver("/dev/ttyACM0");
	}

	for (auto &p : g_board.uart) {
		p.reset();
	}

	g_board.usb.reset();
	// Clears booted as well, so a later connect gets -ENODEV.
	g_board = Board{};
}

} // namespace serial

// Looks at the name only, so it needs no lock and the port need not exist. "/dev/ttyS7" gives 7,
// "ttyS12" gives -1. The order of the tests keeps the reads inside the string: port[5] is read
// only after port[4] proved to be a digit.
int serial_uart_index(const char *port)
{
	if (!port) {
		return -1;
	}

	if (strncmp(port, "/dev/", 5) == 0) {
		port += 5;
	}

	if (strncmp(port, "ttyS", 4) != 0 || port[4] < '0' || port[4] > '9' || port[5] != '\0') {
		return -1;
	}

	return port[4] - '0';
}

// The lock is held until the copy is done, so shutdown cannot destroy the port meanwhile. *out
// stays untouched when the port is unknown.
bool serial_stats(const char *port, SerialStats *out)
{
	HostLock l(serial::g_lock);
	serial::Port *p = serial::find_locked(port);

	if (p) {
		*out = p->stats();
	}

	return p != nullptr;
}

bool serial_setting(const char *port, PortSetting *out)
{
	HostLock l(serial::g_lock);
	serial::Port *p = serial::find_locked(port);

	if (p) {
		*out = p->setting();
	}

	return p != nullptr;
}

bool serial_set_cts(const char *port, bool active)
{
	HostLock l(serial::g_lock);
	serial::Port *p = serial::find_locked(port);

	if (p) {
		p->set_cts(active);
	}

	return p != nullptr;
}

bool serial_set_far_line(const char *port, const LineSetting *line)
{
	HostLock l(serial::g_lock);
	serial::Port *p = serial::find_locked(port);

	if (p) {
		p->set_far_line(line);
	}

	return p != nullptr;
}

// Takes ownership in either case: with an unknown port the peer is destroyed and the caller does
// not get it back.
bool serial_attach_peer(const char *port, std::unique_ptr<SerialPeer> peer)
{
	HostLock l(serial::g_lock);
	serial::Port *p = serial::find_locked(port);

	if (p) {
		p->bind_peer(std::move(peer));
	}

	return p != nullptr;
}

std::string serial_endpoint(const char *port)
{
	HostLock l(serial::g_lock);
	serial::Port *p = serial::find_locked(port);
	return p ? p->endpoint_where() : std::string();
}

} // namespace emu
