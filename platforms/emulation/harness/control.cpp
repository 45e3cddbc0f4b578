#include <emulation/control.h>

#include <emulation/os/host.h>
#include <emulation/os/stacks.h>
#include <emulation/os/tcb.h>

#include <emulation/vfs/sdcard.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <emulation/board.h>
#include <emulation/chip/flash.h>
#include <emulation/chip/gpio.h>
#include <emulation/chip/serial.h>
#include <emulation/clock.h>
#include <nuttx/sched.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace emu
{
namespace control
{
namespace
{
std::string escape(const std::string &s)
{
	std::string out;

	for (unsigned char c : s) {
		switch (c) {
		case '\n': out += "\\n"; break;

		case '\r': out += "\\r"; break;

		case '\t': out += "\\t"; break;

		case '\\': out += "\\\\"; break;

		default:
			if (c < 0x20 || c >= 0x7f) {
				char buf[8];
				snprintf(buf, sizeof(buf), "\\x%02x", c);
				out += buf;

			} else {
				out += (char)c;
			}
		}
	}

	return out;
}

bool unescape(const std::string &s, std::string *out)
{
	for (size_t i = 0; i < s.size(); i++) {
		if (s[i] != '\\') {
			*out += s[i];
			continue;
		}

		if (++i >= s.size()) {
			return false;
		}

		switch (s[i]) {
		case 'n': *out += '\n'; break;

		case 'r': *out += '\r'; break;

		case 't': *out += '\t'; break;

		case '\\': *out += '\\'; break;

		case 'x': {
				if (i + 2 >= s.size()) {
					return false;
				}

				char hex[3] = {s[i + 1], s[i + 2], 0};
				char *end = nullptr;
				long v = strtol(hex, &end, 16);

				if (!end || *end) {
					return false;
				}

				*out += (char)v;
				i += 2;
				break;
			}

		default: return false;
		}
	}

	return true;
}

bool parse_u64(const std::string &s, uint64_t *v)
{
	if (s.empty() || s.find_first_not_of("0123456789") != std::string::npos) {
		return false;
	}

	errno = 0;
	*v = strtoull(s.c_str(), nullptr, 10);
	return errno == 0;
}

std::string ok(const std::string &values = std::string())
{
	return values.empty() ? "ok" : "ok " + values;
}

std::string err(const std::string &text)
{
	return "err " + text;
}

struct Extension {
	std::string verb;
	Handler handler;
};

HostMutex &g_ext_lock = *new HostMutex(false);
std::vector<Extension> &g_extensions = *new std::vector<Extension>();

Handler find_handler(const std::string &verb)
{
	HostLock l(g_ext_lock);

	for (const Extension &e : g_extensions) {
		if (e.verb == verb) {
			return e.handler;
		}
	}

	return nullptr;
}

const char *state_name(int s)
{
	static const char *const names[] = {"INVALID", "PENDING", "READY", "RUNNING", "INACTIVE", "w:sem", "w:sig"};
	return s >= 0 && s <= 6 ? names[s] : "INVALID";
}

std::string tasks()
{
	std::string out;
	nxsched_foreach([](tcb_s * t, void *arg) {
		std::string name = t->name;

		for (char &c : name) {
			c = c == ' ' ? '_' : c;
		}

		char buf[96];
		snprintf(buf, sizeof(buf), "%d/%s/%d/%s/%zu/%zu", (int)t->pid, name.c_str(), (int)t->sched_priority,
			 state_name(tasks::state_of(t)), t->adj_stack_size, up_check_tcbstack(t) / stacks::factor());
		std::string *o = (std::string *)arg;
		*o += (o->empty() ? "" : " ") + std::string(buf);
	}, &out);
	return out;
}

std::string sd_request(const std::vector<std::string> &w)
{
	if (w.size() == 3 && w[1] == "state") {
		sd::State s;
		uint64_t unused = 0;

		if (!sd::parse_state(w[2], &s, &unused)) {
			return err("unknown card state");
		}

		sd::set_state(s);
		return ok();
	}

	uint64_t n = 0;

	if (w.size() == 3 && w[1] == "free" && parse_u64(w[2], &n)) {
		sd::set_free(n);
		return ok();
	}

	if (w.size() == 4 && w[1] == "fault" && parse_u64(w[3], &n)) {
		if (w[2] == "eio") {
			sd::fault_eio((int)n);

		} else if (w[2] == "short") {
			sd::fault_short_writes((int)n);

		} else if (w[2] == "enospc") {
			sd::fault_enospc_after(n);

		} else {
			return err("unknown fault");
		}

		return ok();
	}

	return err("usage: sd state <state> | sd free <bytes> | sd fault <eio|short|enospc> <n>");
}

// Power cuts aimed at the parameter flash, and the sector's bytes in hex.
std::string flash_request(const std::vector<std::string> &w)
{
	uint64_t n = 0;

	uint64_t skip = 0;

	if ((w.size() == 3 || (w.size() == 4 && parse_u64(w[3], &skip))) && w[1] == "cut-after" && parse_u64(w[2], &n)) {
		flash_cut_after((size_t)n, (unsigned)skip);
		return ok();
	}

	if (w.size() == 2 && w[1] == "cut-erase") {
		flash_cut_erase();
		return ok();
	}

	if (w.size() == 3 && w[1] == "cut-erase" && parse_u64(w[2], &n)) {
		flash_cut_erase((size_t)(n < FLASH_PARAM_SIZE ? n : FLASH_PARAM_SIZE));
		return ok();
	}

	if (w.size() == 2 && w[1] == "dump") {
		const uint8_t *sector = flash_window();

		if (sector == nullptr) {
			return err("no flash");
		}

		static const char digits[] = "0123456789abcdef";
		std::string hex;
		hex.reserve(2 * FLASH_PARAM_SIZE);

		for (uint32_t i = 0; i < FLASH_PARAM_SIZE; i++) {
			hex += digits[sector[i] >> 4];
			hex += digits[sector[i] & 0xF];
		}

		return ok(hex);
	}

	return err("usage: flash cut-after <bytes> [<skip writes>] | flash cut-erase [<bytes>] | flash dump");
}

// A pin named as on the board's schematic, "PB3": port A..I, pin 0..15.
bool parse_pin(const std::string &name, uint32_t *pin)
{
	uint64_t n = 0;

	if (name.size() < 3 || name[0] != 'P' || name[1] < 'A' || name[1] > 'I' || !parse_u64(name.substr(2), &n) || n > 15) {
		return false;
	}

	*pin = ((uint32_t)(name[1] - 'A') << 4) | (uint32_t)n;
	return true;
}

// Pin levels: read any pin, drive an input from outside.
std::string gpio_request(const std::vector<std::string> &w)
{
	uint32_t pin = 0;

	if (w.size() == 3 && w[1] == "get" && parse_pin(w[2], &pin)) {
		return ok(gpio_level(pin) ? "1" : "0");
	}

	if (w.size() == 4 && w[1] == "set" && parse_pin(w[2], &pin) && (w[3] == "0" || w[3] == "1")) {
		return gpio_drive(pin, w[3] == "1") ? ok() : err("the pin drives itself");
	}

	// The USB supply sense.
	if (w.size() == 3 && w[1] == "vbus" && (w[2] == "on" || w[2] == "off")) {
		return gpio_drive(USB_VBUS_PIN, w[2] == "on") ? ok() : err("the pin drives itself");
	}

	return err("usage: gpio get <pin> | gpio set <pin> <0|1> | gpio vbus on|off");
}

void serve_client(int fd)
{
	std::string buf;
	char chunk[512];

	for (;;) {
		ssize_t n = ::read(fd, chunk, sizeof(chunk));

		if (n <= 0) {
			break;
		}

		buf.append(chunk, (size_t)n);
		size_t nl;

		while ((nl = buf.find('\n')) != std::string::npos) {
			std::string line = buf.substr(0, nl);
			buf.erase(0, nl + 1);

			if (!line.empty() && line.back() == '\r') {
				line.pop_back();
			}

			bool resetting = line == "reset";
			std::string reply = resetting ? ok() : handle(line);
			reply += '\n';
			ssize_t w = ::write(fd, reply.data(), reply.size());
			(void)w;

			if (resetting) {
				board_end(0x52);
			}
		}
	}

	::close(fd);
}

void *serve(void *arg)
{
	int listener = (int)(intptr_t)arg;
	__real_pthread_setname_np(pthread_self(), "control");

	for (;;) {
		int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);

		if (fd < 0) {
			if (errno == EINTR || errno == ECONNABORTED) {
				continue;
			}

			return nullptr;
		}

		serve_client(fd);
	}
}
} // namespace

std::string handle(const std::string &request)
{
	std::vector<std::string> w;
	std::istringstream in(request);
	std::string word;

	while (in >> word) {
		w.push_back(word);
	}

	if (w.empty()) {
		return err("empty request");
	}

	if (w[0] == "time") {
		uint64_t t = 0;

		if (w.size() == 1) {
			return ok(std::to_string(now_us()));
		}

		if (w.size() == 3 && parse_u64(w[2], &t) && (w[1] == "advance" || w[1] == "run-until")) {
			if (!clock_simulated()) {
				return err("the clock is real");
			}

			return ok(std::to_string(w[1] == "advance" ? clock_advance(t) : clock_run_until(t)));
		}

		return err("usage: time [advance <us> | run-until <us>]");
	}

	if (w[0] == "console") {
		if (w.size() == 2 && w[1] == "read") {
			return ok(escape(console_read()));
		}

		const std::string prefix = "console write ";
		size_t at = request.find(prefix);

		if (w.size() >= 3 && w[1] == "write" && at != std::string::npos) {
			std::string text;

			if (!unescape(request.substr(at + prefix.size()), &text)) {
				return err("bad escape");
			}

			console_write(text);
			return ok();
		}

		return err("usage: console write <text> | console read");
	}

	if (w[0] == "tasks" && w.size() == 1) {
		return ok(tasks());
	}

	if (w[0] == "sd") {
		return sd_request(w);
	}

	if (w[0] == "flash") {
		return flash_request(w);
	}

	if (w[0] == "gpio") {
		return gpio_request(w);
	}

	if (w[0] == "reset" && w.size() == 1) {
		board_end(0x52);
		return ok();
	}

	if (Handler h = find_handler(w[0])) {
		return h(w);
	}

	return err("unknown request");
}

void add_handler(const char *verb, Handler handler)
{
	HostLock l(g_ext_lock);

	for (Extension &e : g_extensions) {
		if (e.verb == verb) {
			e.handler = handler;
			return;
		}
	}

	g_extensions.push_back(Extension{verb, handler});
}

int start(const std::string &path)
{
	sockaddr_un addr{};
	addr.sun_family = AF_UNIX;

	if (path.size() >= sizeof(addr.sun_path)) {
		return -ENAMETOOLONG;
	}

	memcpy(addr.sun_path, path.c_str(), path.size() + 1);
	int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);

	if (fd < 0) {
		return -errno;
	}

	::unlink(path.c_str());
	mode_t old = umask(0077); // the socket is the owner's only

	if (::bind(fd, (sockaddr *)&addr, sizeof(addr)) < 0 || ::listen(fd, 4) < 0) {
		int e = -errno;
		umask(old);
		::close(fd);
		return e;
	}

	umask(old);
	::chmod(path.c_str(), 0600);
	pthread_t t;
	__real_pthread_create(&t, nullptr, serve, (void *)(intptr_t)fd);
	__real_pthread_detach(t);
	return 0;
}
} // namespace control
} // namespace emu
