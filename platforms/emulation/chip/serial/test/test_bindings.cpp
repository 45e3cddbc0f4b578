// Ports bound to host endpoints (pseudo-terminal, UDP, TCP on 127.0.0.1) and
// to simulated peers by model name, on a board with the simulated clock.
#include "serial_fixture.h"

#include <tav_platform_common/posix.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <atomic>
#include <cstring>

namespace
{
using namespace serial_test;

// Checks what passes between a port and the far end named in its configuration. A test boots a
// board with one or more ports, starts a task that opens and uses the device, and moves the
// simulated clock so that characters travel; the host side uses plain sockets or the
// pseudo-terminal. Host input arrives on real threads, so tests wait for host_in to reach the sent
// count before advancing the clock. Tasks are joined before their captured results are read.
int open_raw(const char *dev, int flags, speed_t speed)
{
	const int fd = tav_open(dev, flags);
	struct termios t;

	if (fd < 0 || tcgetattr(fd, &t) != 0) {
		return -1;
	}

	// Raw mode keeps line-ending translation out of the comparisons; the speed is passed as a
	// plain number, which the task-side cfsetspeed accepts.
	cfmakeraw(&t);
	cfsetspeed(&t, speed);
	return tcsetattr(fd, TCSANOW, &t) == 0 ? fd : -1;
}

uint64_t now_us()
{
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return (uint64_t)ts.tv_sec * 1000000u + (uint64_t)ts.tv_nsec / 1000u;
}

// Reads exactly n bytes from an emulated descriptor.
std::string read_n(int fd, size_t n)
{
	std::string s;
	char buf[64];

	while (s.size() < n) {
		const ssize_t r = tav_read(fd, buf, std::min(sizeof(buf), n - s.size()));

		// An end or an error gives a short string, which the caller's comparison then catches.
		if (r <= 0) {
			break;
		}

		s.append(buf, (size_t)r);
	}

	return s;
}

sockaddr_in loopback(uint16_t port)
{
	sockaddr_in a{};
	a.sin_family = AF_INET;
	a.sin_port = htons(port);
	a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	return a;
}

uint16_t port_of(const std::string &where)
{
	// The port follows the last colon: text ending in ":5000" gives 5000, and text without a colon
	// gives 0.
	const size_t colon = where.rfind(':');
	return colon == std::string::npos ? 0 : (uint16_t)atoi(where.c_str() + colon + 1);
}

std::string pattern(size_t n)
{
	std::string s;

	for (size_t i = 0; i < n; i++) {
		// 7 and 64 share no factor, so 64 different characters from 0x30 to 0x6f come before a
		// repeat: i = 10 gives 70 % 64 = 6, or 0x36.
		s += (char)(0x30 + i * 7 % 64);
	}

	return s;
}

using SerialBinding = SerialBoard;

TEST_F(SerialBinding, PseudoTerminalRoundTripAtTheSetSpeed)
{
	boot("ttyS1 = pty\n");
	const std::string link = _dir + "/ttyS1";
	struct stat st;
	// lstat looks at the link itself, the later stat at the terminal behind it.
	ASSERT_EQ(lstat(link.c_str(), &st), 0);
	EXPECT_TRUE(S_ISLNK(st.st_mode));
	ASSERT_EQ(stat(link.c_str(), &st), 0);
	EXPECT_EQ(st.st_mode & 0777, 0600u);
	EXPECT_EQ(emu::serial_endpoint("ttyS1"), link);
	const int host = ::open(link.c_str(), O_RDWR | O_NOCTTY);
	ASSERT_GE(host, 0);
	make_raw(host);

	uint64_t read_done = 0;
	std::string reply;
	const int pid = run([&] {
		const int fd = open_raw("/dev/ttyS1", O_RDWR, 115200);

		if (tav_write(fd, "ping", 4) != 4) {
			return 1;
		}

		reply = read_n(fd, 4);
		read_done = now_us();
		return 0;
	});

	// Characters leave at the line rate: two are out after 200 us.
	emu::clock_advance(200);
	// A frame of 10 bits at 115200 takes about 86.8 us. The second stop bit is sampled near 169 us
	// and the third near 256 us.
	EXPECT_EQ(stats("ttyS1").far_rx_bytes, 2u);
	emu::clock_advance(800);
	EXPECT_EQ(host_read(host, 4), "ping");

	ASSERT_EQ(::write(host, "pong", 4), 4);
	ASSERT_TRUE(eventually([] { return stats("ttyS1").host_in == 4; }));
	const uint64_t t_in = emu::now_us();
	emu::clock_advance(1000);
	ASSERT_EQ(join(pid), 0);
	EXPECT_EQ(reply, "pong");
	const emu::LineSetting l = line(115200);
	// The fourth character starts three frames (260.4 us) after t_in and its stop bit is sampled
	// 9.5 bits (82.5 us) later. That is 342.9 us, and clock events run on whole microseconds, so
	// the read ends 343 us after t_in.
	EXPECT_EQ(read_done, ceil_us(stop_sample_ps(t_in * 1000000u + 3 * l.frame_ps(), l)));
	::close(host);
}

TEST_F(SerialBinding, APseudoTerminalWithAnotherFixedSpeedPassesOnlyGarbage)
{
	boot("ttyS4 = pty peer=9600\n");
	const int host = ::open((_dir + "/ttyS4").c_str(), O_RDWR | O_NOCTTY);
	ASSERT_GE(host, 0);
	make_raw(host);
	const std::string sent = pattern(32);
	std::string heard;

	const int pid = run([&] {
		// Non-blocking, since garbled input has no known length to wait for.
		const int fd = open_raw("/dev/ttyS4", O_RDWR | O_NONBLOCK, 115200);
		tav_write(fd, sent.data(), sent.size());
		usleep(100000);
		char buf[64];
		const ssize_t n = tav_read(fd, buf, sizeof(buf));
		heard = n > 0 ? std::string(buf, (size_t)n) : std::string();
		return 0;
	});

	// Port to host: sampled at 9600.
	emu::clock_advance(50000);
	// 32 characters at 115200 last 2.8 ms, less than three at 9600, so the far end samples a few
	// wrong ones.
	const emu::SerialStats out = stats("ttyS4");
	EXPECT_GT(out.far_framing_errors + out.far_parity_errors, 0u);
	const std::string got = out.far_rx_bytes ? host_read(host, out.far_rx_bytes) : std::string();
	EXPECT_EQ(got.size(), out.far_rx_bytes);
	EXPECT_NE(got, sent);

	// Host to port: sent at 9600, sampled at 115200.
	ASSERT_EQ(::write(host, sent.data(), sent.size()), (ssize_t)sent.size());
	ASSERT_TRUE(eventually([&] { return stats("ttyS4").host_in == sent.size(); }));
	// At 9600 the 32 characters need 33.3 ms from the 50 ms mark, so they are in before the task
	// wakes at about 100 ms and reads.
	emu::clock_advance(100000);
	ASSERT_EQ(join(pid), 0);
	const emu::SerialStats in = stats("ttyS4");
	EXPECT_GT(in.rx_framing_errors + in.rx_parity_errors, 0u);
	EXPECT_NE(heard, sent);
	::close(host);
}

TEST_F(SerialBinding, UdpSendsEachBurstAsADatagramAndTakesDatagramsIn)
{
	const int sock = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
	// Port 0 lets the host pick a free port; getsockname then tells which, for the configuration
	// line.
	sockaddr_in a = loopback(0);
	ASSERT_EQ(::bind(sock, (sockaddr *)&a, sizeof(a)), 0);
	socklen_t len = sizeof(a);
	ASSERT_EQ(getsockname(sock, (sockaddr *)&a, &len), 0);
	boot("ttyS3 = udp:127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "\n");
	const uint16_t board_port = port_of(emu::serial_endpoint("ttyS3"));
	ASSERT_NE(board_port, 0);
	std::string got;

	const int pid = run([&] {
		const int fd = open_raw("/dev/ttyS3", O_RDWR, 57600);
		tav_write(fd, "hel", 3);
		tav_write(fd, "lo", 2);   // still one burst: the line never went quiet
		// Five characters at 57600 take about 0.87 ms, so the line is long quiet by 5 ms and the
		// burst has been closed.
		usleep(5000);
		tav_write(fd, "!", 1);
		got = read_n(fd, 5);
		return 0;
	});
	emu::clock_advance(10000);

	std::vector<std::string> datagrams;

	for (int i = 0; i < 2; i++) {
		// host_read takes up to 256 bytes per read and stops once it has one, so this returns a
		// whole datagram.
		datagrams.push_back(host_read(sock, 1));   // one datagram per read
	}

	EXPECT_EQ(datagrams, (std::vector<std::string> {"hello", "!"}));

	sockaddr_in to = loopback(board_port);
	ASSERT_EQ(::sendto(sock, "world", 5, 0, (sockaddr *)&to, sizeof(to)), 5);
	ASSERT_TRUE(eventually([] { return stats("ttyS3").host_in == 5; }));
	emu::clock_advance(2000);
	ASSERT_EQ(join(pid), 0);
	EXPECT_EQ(got, "world");
	::close(sock);
}

TEST_F(SerialBinding, UdpAnswersGoWhereTheFarEndSendsFrom)
{
	// A ground station that listens on the configured port but sends from another one.
	const int listener = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
	const int sender = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
	sockaddr_in a = loopback(0);
	ASSERT_EQ(::bind(listener, (sockaddr *)&a, sizeof(a)), 0);
	// bind leaves `a` unchanged, so its port is still 0 and the sender gets a port of its own.
	ASSERT_EQ(::bind(sender, (sockaddr *)&a, sizeof(a)), 0);
	socklen_t len = sizeof(a);
	ASSERT_EQ(getsockname(listener, (sockaddr *)&a, &len), 0);
	boot("ttyS3 = udp:127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "\n");
	const uint16_t board_port = port_of(emu::serial_endpoint("ttyS3"));
	std::string got;

	const int pid = run([&] {
		const int fd = open_raw("/dev/ttyS3", O_RDWR, 57600);
		tav_write(fd, "first", 5);
		got = read_n(fd, 2);
		tav_write(fd, "second", 6);
		return 0;
	});
	emu::clock_advance(10000);
	EXPECT_EQ(host_read(listener, 1), "first");

	sockaddr_in to = loopback(board_port);
	ASSERT_EQ(::sendto(sender, "hi", 2, 0, (sockaddr *)&to, sizeof(to)), 2);
	ASSERT_TRUE(eventually([] { return stats("ttyS3").host_in == 2; }));
	emu::clock_advance(10000);
	ASSERT_EQ(join(pid), 0);
	EXPECT_EQ(got, "hi");
	// After "hi" came in, the answer follows its source port rather than the configured one.
	EXPECT_EQ(host_read(sender, 1), "second");
	::close(sender);
	::close(listener);
}

TEST_F(SerialBinding, TcpServesOneClientAtATime)
{
	boot("ttyS5 = tcp:127.0.0.1:0\n");
	const uint16_t port = port_of(emu::serial_endpoint("ttyS5"));
	ASSERT_NE(port, 0);
	const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
	sockaddr_in a = loopback(port);
	ASSERT_EQ(::connect(client, (sockaddr *)&a, sizeof(a)), 0);
	ASSERT_EQ(::write(client, "abc", 3), 3);
	ASSERT_TRUE(eventually([] { return stats("ttyS5").host_in == 3; }));

	// A second client is turned away while the first is connected.
	const int second = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
	ASSERT_EQ(::connect(second, (sockaddr *)&a, sizeof(a)), 0);
	// The host's TCP stack completes the connect by itself; being turned away shows as a
	// connection that ends without data.
	EXPECT_EQ(host_read(second, 1), "");

	std::string got;
	const int pid = run([&] {
		const int fd = open_raw("/dev/ttyS5", O_RDWR, 115200);
		got = read_n(fd, 3);
		return tav_write(fd, "xyz", 3) == 3 ? 0 : 1;
	});
	emu::clock_advance(2000);
	ASSERT_EQ(join(pid), 0);
	EXPECT_EQ(got, "abc");
	EXPECT_EQ(host_read(client, 3), "xyz");
	::close(second);
	::close(client);
}

struct BadCase {
	const char *port;
	const char *binding;
};

TEST_F(SerialBinding, ABindingThatIsWrongLeavesThePortUnbound)
{
	// One fault per entry: address, port range, model name, pseudo-terminal option, kind of
	// binding.
	const BadCase cases[] = {
		{"ttyS6", "udp:10.0.0.1:14550"},   // not loopback
		{"ttyS7", "tcp:127.0.0.1:99999"},
		{"ttyS8", "sim:no_such_model"},
		{"ttyS9", "pty colour=blue"},
		{"ttyS0", "serial-cable"},
	};
	std::string conf;

	for (const BadCase &c : cases) {
		conf += std::string(c.port) + " = " + c.binding + "\n";
	}

	boot(conf);
	int written = 0;
	const int pid = run([&] {
		for (const BadCase &c : cases) {
			const int fd = tav_open((std::string("/dev/") + c.port).c_str(), O_RDWR | O_NONBLOCK);
			written += tav_write(fd, "z", 1) == 1 ? 1 : 0;
		}

		return 0;
	});
	emu::clock_advance(1000);
	ASSERT_EQ(join(pid), 0);
	EXPECT_EQ(written, (int)std::size(cases));

	for (const BadCase &c : cases) {
		EXPECT_EQ(emu::serial_endpoint(c.port), "") << c.port;
		EXPECT_EQ(stats(c.port).tx_bytes, 1u) << c.port;   // drained and dropped, as with none
	}
}

// A model made from the words of its instance.conf line.
std::vector<std::string> g_model_args;
// Atomic because the peer is called from the clock event and the test reads it from its own
// thread.
std::atomic<int> g_model_bytes{0};

class CountingPeer : public emu::SerialPeer
{
public:
	void received(const uint8_t *, const uint64_t *, size_t n) override { g_model_bytes += (int)n; }
};

std::unique_ptr<emu::SerialPeer> make_counting(const std::vector<std::string> &args, std::string *)
{
	g_model_args = args;
	return std::unique_ptr<emu::SerialPeer>(new CountingPeer());
}

TEST_F(SerialBinding, SimulatedPeersAreMadeByModelNameWithTheirOptions)
{
	// Registration lasts for the process and a name is refused the second time, so a repeated run
	// of this test must not register again.
	static const bool registered = emu::serial_register_model("counting", make_counting);   // once per process
	ASSERT_TRUE(registered);
	g_model_bytes = 0;
	EXPECT_FALSE(emu::serial_register_model("counting", make_counting));
	EXPECT_FALSE(emu::serial_register_model("loopback", make_counting));
	boot("ttyS2 = sim:counting rate=5 echo=off\n");
	EXPECT_EQ(g_model_args, (std::vector<std::string> {"rate=5"}));   // echo= is the port's
	const int pid = run([&] {
		const int fd = open_raw("/dev/ttyS2", O_RDWR, 115200);
		return tav_write(fd, "12345678", 8) == 8 ? 0 : 1;
	});
	// Eight characters at 115200 take about 0.7 ms, well within these 2 ms.
	emu::clock_advance(2000);
	ASSERT_EQ(join(pid), 0);
	EXPECT_EQ(g_model_bytes.load(), 8);
}

} // namespace
