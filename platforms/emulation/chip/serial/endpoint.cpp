// Host ends of serial ports. See endpoint.h.
#include "endpoint.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

namespace emu
{
namespace serial
{
namespace
{
// Carries bytes between a port and a host descriptor on a thread of its own. The port's side fills
// queues under _lock and wakes the thread through an eventfd; the thread polls that together with
// the descriptors, writes queued output and hands input to the owner. After start only this thread
// changes _io, so it reads it without the lock. An endpoint is opened, started, then stopped, and
// destruction joins the thread before closing what it polls.
constexpr size_t kDatagramMax = 1472;   // one Ethernet-sized payload per datagram

sockaddr_in loopback(uint16_t port)
{
	sockaddr_in a{};
	a.sin_family = AF_INET;
	a.sin_port = htons(port);
	a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	return a;
}

// Asks the kernel for the bound port, which is the only way to learn it when 0 was requested.
// Returns 0 on failure.
uint16_t local_port(int fd)
{
	sockaddr_in a{};
	socklen_t len = sizeof(a);

	if (getsockname(fd, (sockaddr *)&a, &len) < 0) {
		return 0;
	}

	return ntohs(a.sin_port);
}

// Reads errno, so it must come before any cleanup call, such as close, that could change it.
std::string errno_text(const char *what)
{
	return std::string(what) + ": " + strerror(errno);
}

// A raw pty: the host end passes bytes unchanged and does not echo.
int open_pty(std::string *slave_name, int *slave_fd, std::string *error)
{
	int m = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);

	if (m < 0) {
		*error = errno_text("posix_openpt");
		return -1;
	}

	char name[128];

	// ptsname_r reports failure with a nonzero result, not necessarily a negative one, hence the
	// different test.
	if (grantpt(m) < 0 || unlockpt(m) < 0 || ptsname_r(m, name, sizeof(name)) != 0) {
		*error = errno_text("pty");
		::close(m);
		return -1;
	}

	int s = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
	struct termios t;

	if (s < 0 || fchmod(s, 0600) < 0 || __real_tcgetattr(s, &t) < 0) {
		*error = errno_text(name);

		if (s >= 0) {
			::close(s);
		}

		::close(m);
		return -1;
	}

	cfmakeraw(&t);
	__real_tcsetattr(s, TCSANOW, &t);
	// Only the master is made non-blocking, as the thread does its reading and writing there; the
	// slave is merely held open.
	fcntl(m, F_SETFL, fcntl(m, F_GETFL) | O_NONBLOCK);
	*slave_name = name;
	*slave_fd = s;
	return m;
}

// Replaces an old link of ours; refuses to touch anything else.
bool make_link(const std::string &target, const std::string &link, std::string *error)
{
	struct stat st;

	// lstat sees the link itself, so one left dangling by an earlier run is found and replaced.
	if (lstat(link.c_str(), &st) == 0) {
		if (!S_ISLNK(st.st_mode)) {
			*error = link + " exists and is not a link";
			return false;
		}

		::unlink(link.c_str());
	}

	if (::symlink(target.c_str(), link.c_str()) < 0) {
		*error = errno_text(link.c_str());
		return false;
	}

	return true;
}
} // namespace

// A failure just returns: e owns whatever was opened so far and its destructor closes it, skipping
// descriptors still at -1. No thread runs until start.
std::unique_ptr<Endpoint> Endpoint::open(const EndpointSpec &spec, const std::string &instance_dir,
		const std::string &port_name, size_t out_limit, std::string *error)
{
	std::unique_ptr<Endpoint> e(new Endpoint());
	e->_spec = spec;
	e->_limit = out_limit;
	e->_wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);

	if (e->_wake < 0) {
		*error = errno_text("eventfd");
		return nullptr;
	}

	switch (spec.kind) {
	case EndpointSpec::Kind::Pty: {
			std::string slave;
			e->_io = open_pty(&slave, &e->_slave, error);

			if (e->_io < 0) {
				return nullptr;
			}

			e->_link = instance_dir + "/" + port_name;
			e->_pts = slave;

			if (!make_link(slave, e->_link, error)) {
				// The path may belong to something else, so the destructor must not treat it as
				// this endpoint's link.
				e->_link.clear();
				return nullptr;
			}

			e->_where = e->_link;
			break;
		}

	case EndpointSpec::Kind::Udp: {
			e->_io = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
			sockaddr_in a = loopback(spec.local_port);

			if (e->_io < 0 || ::bind(e->_io, (sockaddr *)&a, sizeof(a)) < 0) {
				*error = errno_text("udp");
				return nullptr;
			}

			e->_dest_port = spec.port;
			e->_where = "127.0.0.1:" + std::to_string(local_port(e->_io));
			break;
		}

	case EndpointSpec::Kind::Tcp: {
			e->_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
			int one = 1;
			sockaddr_in a = loopback(spec.port);

			// SO_REUSEADDR lets a restarted emulation bind the port while old connections are
			// still in TIME_WAIT.
			if (e->_listener < 0 || setsockopt(e->_listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)) < 0 ||
			    ::bind(e->_listener, (sockaddr *)&a, sizeof(a)) < 0 || ::listen(e->_listener, 1) < 0) {
				*error = errno_text("tcp");
				return nullptr;
			}

			// _io stays -1 until run accepts a client.
			e->_where = "127.0.0.1:" + std::to_string(local_port(e->_listener));
			break;
		}
	}

	return e;
}

Endpoint::~Endpoint()
{
	stop();

	for (int fd : {_io, _listener, _slave, _wake}) {
		if (fd >= 0) {
			::close(fd);
		}
	}

	remove_link();
}

void Endpoint::remove_link()
{
	// The link goes unless a newer endpoint of the port has taken its place.
	char target[256];
	// readlink does not terminate the text, so its length is used below. Without a link (udp, tcp)
	// n is -1 and nothing is removed.
	ssize_t n = _link.empty() ? -1 : ::readlink(_link.c_str(), target, sizeof(target) - 1);

	if (n > 0 && std::string(target, (size_t)n) == _pts) {
		::unlink(_link.c_str());
	}
}

void Endpoint::start(EndpointOwner *owner)
{
	_owner = owner;
	_stop = false;
	// If no thread can be created, _running stays false and stop has nothing to join.
	_running = __real_pthread_create(&_thread, nullptr, thread_main, this) == 0;
}

// May be called repeatedly; the destructor calls it too. Not to be called from an owner callback,
// which runs on the very thread being joined.
void Endpoint::stop()
{
	if (!_running) {
		return;
	}

	// Set before the wake, so that the woken thread sees it.
	_stop = true;
	wake();
	__real_pthread_join(_thread, nullptr);
	_running = false;
}

// Several wakes before the thread runs add up in the counter and cost one round. The eventfd is
// non-blocking, and if its counter is full it is readable already, so a failed write loses
// nothing.
void Endpoint::wake()
{
	uint64_t one = 1;
	ssize_t r = ::write(_wake, &one, sizeof(one));
	(void)r;
}

size_t Endpoint::push(const uint8_t *data, size_t n)
{
	size_t taken = 0;
	{
		HostLock l(_lock);

		// Nothing is kept for a client yet to come, so a new one does not start with old bytes.
		if (_spec.kind == EndpointSpec::Kind::Tcp && !_client) {
			return 0;
		}

		// With a limit of 65536 and 65000 bytes queued, 536 of 1000 are taken. The first test
		// keeps the unsigned subtraction from wrapping.
		taken = _queued >= _limit ? 0 : std::min(n, _limit - _queued);

		if (_spec.kind == EndpointSpec::Kind::Udp) {
			// A burst of 3000 bytes queues two datagrams of 1472 and leaves 56 in _current for
			// end_burst.
			for (size_t i = 0; i < taken; i++) {
				_current.push_back(data[i]);

				if (_current.size() == kDatagramMax) {
					_datagrams.push_back(std::move(_current));
					_current.clear();
				}
			}

		} else {
			_stream.insert(_stream.end(), data, data + taken);
		}

		// Counts the unfinished datagram in _current as well.
		_queued += taken;
	}

	if (taken > 0) {
		wake();
	}

	return taken;
}

void Endpoint::end_burst()
{
	{
		HostLock l(_lock);

		// A burst of exactly 1472 bytes was already queued by push, so no empty datagram follows
		// it.
		if (_spec.kind != EndpointSpec::Kind::Udp || _current.empty()) {
			return;
		}

		_datagrams.push_back(std::move(_current));
		_current.clear();
	}
	wake();
}

size_t Endpoint::pending()
{
	HostLock l(_lock);
	return _queued;
}

// While the port is full, run does not ask for stream input; the wake makes it check the space
// again.
void Endpoint::poke()
{
	wake();
}

bool Endpoint::has_output()
{
	HostLock l(_lock);
	// _current is left out, because an unfinished datagram must not be sent yet.
	return !_stream.empty() || !_datagrams.empty();
}

void *Endpoint::thread_main(void *arg)
{
	__real_pthread_setname_np(pthread_self(), "serial-host");
	static_cast<Endpoint *>(arg)->run();
	return nullptr;
}

void Endpoint::run()
{
	std::vector<uint8_t> buf(65536);

	while (!_stop) {
		pollfd p[3];
		nfds_t n = 0;
		p[n++] = pollfd{_wake, POLLIN, 0};
		// Positions in p, or -1 for a descriptor not polled in this round.
		int io = -1;
		int listener = -1;

		if (_io >= 0) {
			short events = 0;

			// A datagram is always read, so that one that does not fit is dropped.
			if (_spec.kind == EndpointSpec::Kind::Udp || _owner->host_input_space() > 0) {
				events |= POLLIN;
			}

			// Asked for only with output waiting; an idle writable descriptor would otherwise end
			// every poll at once.
			if (has_output()) {
				events |= POLLOUT;
			}

			io = (int)n;
			p[n++] = pollfd{_io, events, 0};
		}

		if (_listener >= 0) {
			listener = (int)n;
			p[n++] = pollfd{_listener, POLLIN, 0};
		}

		if (::poll(p, n, -1) < 0) {
			continue;
		}

		if (_stop) {
			break;
		}

		// Reading resets the counter; otherwise poll would return at once forever.
		if (p[0].revents) {
			uint64_t v;
			ssize_t r = ::read(_wake, &v, sizeof(v));
			(void)r;
		}

		if (listener >= 0 && (p[listener].revents & POLLIN)) {
			int c = accept4(_listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);

			if (c >= 0 && _io >= 0) {
				::close(c);   // one client at a time

			} else if (c >= 0) {
				int one = 1;
				setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
				// push tests _client under this lock.
				HostLock l(_lock);
				_io = c;
				_client = true;
			}
		}

		// A client accepted in this round has no entry in p yet and is served after the next poll.
		if (io < 0 || _io < 0) {
			continue;
		}

		if (p[io].revents & POLLOUT) {
			write_output();
		}

		if (p[io].revents & (POLLIN | POLLHUP | POLLERR)) {
			read_input(buf);
		}
	}
}

void Endpoint::write_output()
{
	// The data is copied under the lock and written without it, so push never waits for a system
	// call. It stays queued until the write succeeds, and since only this thread removes entries,
	// the front is still the same afterwards.
	std::vector<uint8_t> chunk;
	{
		HostLock l(_lock);

		if (!_datagrams.empty()) {
			chunk = _datagrams.front();

		} else {
			size_t k = std::min(_stream.size(), (size_t)65536);
			chunk.assign(_stream.begin(), _stream.begin() + (ptrdiff_t)k);
		}
	}

	if (chunk.empty()) {
		return;
	}

	ssize_t r;

	if (_spec.kind == EndpointSpec::Kind::Udp) {
		sockaddr_in to = loopback(_dest_port.load());
		r = ::sendto(_io, chunk.data(), chunk.size(), 0, (sockaddr *)&to, sizeof(to));

		if (r < 0 && errno != EAGAIN && errno != EINTR) {
			r = (ssize_t)chunk.size();   // nobody to send to: the datagram is gone
		}

	} else {
		r = ::write(_io, chunk.data(), chunk.size());
	}

	// On EAGAIN or EINTR the data stays queued for another round.
	if (r < 0) {
		if (_spec.kind == EndpointSpec::Kind::Tcp && errno != EAGAIN && errno != EINTR) {
			close_client();
		}

		return;
	}

	{
		HostLock l(_lock);

		if (_spec.kind == EndpointSpec::Kind::Udp) {
			_queued -= std::min(_queued, _datagrams.front().size());
			_datagrams.pop_front();

		} else {
			// A stream write may be partial: if 600 of 1000 bytes are taken, 400 stay queued.
			_stream.erase(_stream.begin(), _stream.begin() + r);
			_queued -= std::min(_queued, (size_t)r);
		}
	}

	// Called with _lock released, so the owner can call push or pending from here.
	_owner->host_output_drained();
}

void Endpoint::read_input(std::vector<uint8_t> &buf)
{
	if (_spec.kind == EndpointSpec::Kind::Udp) {
		sockaddr_in from{};
		socklen_t len = sizeof(from);
		ssize_t r = ::recvfrom(_io, buf.data(), buf.size(), 0, (sockaddr *)&from, &len);

		// Bound to 127.0.0.1, so only loopback traffic arrives; checked anyway.
		if (r >= 0 && (ntohl(from.sin_addr.s_addr) >> 24) == 127) {
			// Answers go where the far end sends from, as a ground station expects.
			_dest_port.store(ntohs(from.sin_port));
			// The 64 KiB buffer holds the largest UDP datagram, so none is cut. An empty one
			// arrives with size 0.
			_owner->host_datagram(buf.data(), (size_t)r);
		}

		return;
	}

	// Reading no more than the port can take leaves the rest in the kernel, so stream input waits
	// instead of being lost.
	size_t space = std::min(_owner->host_input_space(), buf.size());

	// A read of 0 bytes would return 0, which for tcp looks like the client hanging up.
	if (space == 0) {
		return;
	}

	ssize_t r = ::read(_io, buf.data(), space);

	if (r > 0) {
		_owner->host_input(buf.data(), (size_t)r);

	} else if (_spec.kind == EndpointSpec::Kind::Tcp && (r == 0 || (errno != EAGAIN && errno != EINTR))) {
		close_client();
	}
}

// Discards unsent output so that the next client starts with an empty queue. The listener stays
// open.
void Endpoint::close_client()
{
	HostLock l(_lock);
	::close(_io);
	_io = -1;
	_client = false;
	_queued -= std::min(_queued, _stream.size());
	_stream.clear();
}

} // namespace serial
} // namespace emu
