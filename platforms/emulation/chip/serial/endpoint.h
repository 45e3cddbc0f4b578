#pragma once

// The host end of a port bound to a pseudo-terminal, a UDP endpoint or a TCP
// endpoint on 127.0.0.1. A host thread moves bytes between the host file
// descriptor and the port: what the host sends is handed to the port as it
// arrives (the port stamps it with the emulated time), what the port sends
// is queued here and written out as the host takes it.
//
//   pty   the host end (/dev/pts/N, mode 0600) is linked as <instance>/<port>;
//         the emulation keeps it open, so a host program may come and go
//   udp   bound to 127.0.0.1 (local port chosen, or given); each burst the port
//         sends is one datagram to 127.0.0.1:<port>; any datagram received is
//         the port's input
//   tcp   listens on 127.0.0.1:<port> and serves one client at a time; bytes
//         for the host are dropped while no client is connected

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <pthread.h>
#include <string>
#include <vector>

#include <emulation/os/host.h>

namespace emu
{
namespace serial
{

// The port side of an endpoint; called from the endpoint's thread.
class EndpointOwner
{
public:
	// Bytes the port can take now.
	virtual size_t host_input_space() = 0;
	// Stream input (pty, tcp), at most host_input_space() bytes.
	virtual void host_input(const uint8_t *data, size_t n) = 0;
	// One datagram, taken whole or dropped.
	virtual void host_datagram(const uint8_t *data, size_t n) = 0;
	// Queued output was written to the host.
	virtual void host_output_drained() = 0;

protected:
	~EndpointOwner() = default;
};

struct EndpointSpec {
	enum class Kind { Pty, Udp, Tcp } kind{Kind::Pty};
	uint16_t port{0};        // udp: the first destination (then the sender's port); tcp: where to listen (0: any free port)
	uint16_t local_port{0};  // udp: the local port (0: any free port)
};

class Endpoint
{
public:
	// Opens the endpoint; null with `error` set on failure. `out_limit` bounds
	// the bytes queued for the host.
	static std::unique_ptr<Endpoint> open(const EndpointSpec &spec, const std::string &instance_dir,
					      const std::string &port_name, size_t out_limit, std::string *error);
	~Endpoint();
	Endpoint(const Endpoint &) = delete;
	Endpoint &operator=(const Endpoint &) = delete;

	// Starts and stops the host thread. `owner` must outlive stop().
	void start(EndpointOwner *owner);
	void stop();

	// Queues output for the host; returns the bytes taken (the rest is dropped).
	size_t push(const uint8_t *data, size_t n);
	// Ends a datagram (udp); nothing for streams.
	void end_burst();
	// Bytes queued and not yet written.
	size_t pending();
	// The port can take input again.
	void poke();
	// The pty link, or "127.0.0.1:<local port>".
	std::string where() const { return _where; }
	// Removes the pty link if it is still this endpoint's.
	void remove_link();

private:
	Endpoint() = default;
	static void *thread_main(void *arg);
	void run();
	void write_output();
	void read_input(std::vector<uint8_t> &buf);
	void close_client();
	bool has_output();
	void wake();

	EndpointSpec _spec;
	int _io{-1};          // pty master, udp socket or tcp client
	int _listener{-1};    // tcp
	int _slave{-1};       // pty: kept open so that the master never hangs up
	int _wake{-1};        // eventfd
	std::string _link;    // pty link in the instance directory
	std::string _pts;     // what it points to
	std::string _where;
	std::atomic<uint16_t> _dest_port{0};   // udp: the configured port, then the far end's

	HostMutex _lock;      // guards the queues below
	std::deque<uint8_t> _stream;
	std::deque<std::vector<uint8_t>> _datagrams;
	std::vector<uint8_t> _current;
	size_t _queued{0};
	size_t _limit{0};
	bool _client{false};

	EndpointOwner *_owner{nullptr};
	pthread_t _thread{};
	bool _running{false};
	std::atomic<bool> _stop{false};
};

} // namespace serial
} // namespace emu
