/*
 * Answers text requests, one reply line for each request line, over a Unix stream socket. start
 * binds the socket and leaves it to a detached thread, which serves one client at a time. handle
 * splits a line into words and passes them to the handler registered for the first one. The
 * registry is shared by the registering code and the serving thread, under its own lock. A reset
 * is dealt with outside the registry, because its reply has to go out before the board ends.
 */
#include <emulation/control.h>

#include <emulation/os/host.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <emulation/board.h>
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
std::string escape(const std::string &s)
{
	std::string out;

	// Unsigned, so that byte 0xC3 becomes \xc3 and is not sign-extended to ffffffc3.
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

// Reverses escape, appending to *out. On a malformed sequence it returns false and leaves in *out
// what was decoded up to there.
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
				// i stands on the x, and two more characters must follow.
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
	// strtoull alone would accept spaces and signs and turn "-1" into the largest value. Overflow,
	// as with 18446744073709551616, shows up in errno.
	if (s.empty() || s.find_first_not_of("0123456789") != std::string::npos) {
		return false;
	}

	errno = 0;
	*v = strtoull(s.c_str(), nullptr, 10);
	return errno == 0;
}

std::string ok(const std::string &values)
{
	return values.empty() ? "ok" : "ok " + values;
}

std::string err(const std::string &text)
{
	return "err " + text;
}

namespace
{
struct Extension {
	std::string verb;
	Handler handler;
	LineHandler line_handler;
};

// The verbs, filled while the program's objects are initialised: made on
// first use, whatever the order of the rooms' registrations.
struct Registry {
	HostMutex lock{false};
	std::vector<Extension> verbs;
};

Registry &registry()
{
	static Registry &r = *new Registry();
	return r;
}

// Copies the entry out, so that the handler runs without the registry lock.
bool find_handler(const std::string &verb, Extension *found)
{
	Registry &r = registry();
	HostLock l(r.lock);

	for (const Extension &e : r.verbs) {
		if (e.verb == verb) {
			*found = e;
			return true;
		}
	}

	return false;
}

void add(const char *verb, Handler handler, LineHandler line_handler)
{
	Registry &r = registry();
	HostLock l(r.lock);

	for (Extension &e : r.verbs) {
		// Registering a verb again replaces both handlers, so that only the newest is set.
		if (e.verb == verb) {
			e.handler = handler;
			e.line_handler = line_handler;
			return;
		}
	}

	r.verbs.push_back(Extension{verb, handler, line_handler});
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

		// A read may bring several lines or part of one: of "a\nb", "a" is handled now and "b"
		// waits for its newline.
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
			// An interrupted call or a client that gave up is retried; other errors end the
			// thread.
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

	Extension e;

	if (!find_handler(w[0], &e)) {
		return err("unknown request");
	}

	// A line handler also gets the request as received, since splitting loses the spacing.
	return e.line_handler ? e.line_handler(w, request) : e.handler(w);
}

void add_handler(const char *verb, Handler handler)
{
	add(verb, handler, nullptr);
}

void add_handler(const char *verb, LineHandler handler)
{
	add(verb, nullptr, handler);
}

int start(const std::string &path)
{
	sockaddr_un addr{};
	addr.sun_family = AF_UNIX;

	// The path must leave room for its terminating zero.
	if (path.size() >= sizeof(addr.sun_path)) {
		return -ENAMETOOLONG;
	}

	memcpy(addr.sun_path, path.c_str(), path.size() + 1);
	int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);

	if (fd < 0) {
		return -errno;
	}

	::unlink(path.c_str());
	// The umask belongs to the whole process, so it is put back on both ways out.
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
	// The descriptor travels inside the pointer argument, so nothing has to be allocated for the
	// thread.
	__real_pthread_create(&t, nullptr, serve, (void *)(intptr_t)fd);
	__real_pthread_detach(t);
	return 0;
}
} // namespace control
} // namespace emu
