// Serial ports as the firmware sees them, on a board with the simulated
// clock: termios, character pacing, non-blocking writes, poll, flow control,
// single-wire echo, inversion, overruns and mismatched simulated peers.
#include "serial_fixture.h"

#include <tav_platform_common/posix.h>
#include <tav_platform_common/serial.h>

#include <cstring>
#include <memory>

namespace
{
using namespace serial_test;

// Opens a port raw at the given speed and returns the descriptor, or -1 when opening, reading or
// applying the setting fails. `format` carries the complete c_cflag line format: the default CS8
// gives 8N1 without flow control.
int open_raw(const char *dev, int flags, speed_t speed, tcflag_t format = CS8)
{
	const int fd = tav_open(dev, flags);
	struct termios t;

	if (fd < 0 || tcgetattr(fd, &t) != 0) {
		return -1;
	}

	cfmakeraw(&t);
	// The old format bits go first, so a port used before keeps nothing of its last setting. The
	// CTS test relies on this: its second open leaves out CRTSCTS and thereby turns flow control
	// off.
	t.c_cflag = (t.c_cflag & ~(tcflag_t)(CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS)) | format;
	cfsetspeed(&t, speed);
	return tcsetattr(fd, TCSANOW, &t) == 0 ? fd : -1;
}

// Read inside the firmware tasks, where it follows the emulated clock: after clock_advance(1000)
// from the start it gives 1000000 ns.
uint64_t now_ns()
{
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return (uint64_t)ts.tv_sec * 1000000000ull + (uint64_t)ts.tv_nsec;
}

using SerialPort = SerialBoard;

// `expected` is the port's setting as text. It begins with the rate in decimal, which the test
// also parses to check the speed read back.
struct SpeedCase {
	speed_t given;
	tcflag_t format;
	const char *expected;
};

TEST_F(SerialPort, TermiosTakesAnyIntegerSpeedAndTheWholeLineSetting)
{
	boot("");
	const SpeedCase cases[] = {
		{100000, CS8 | PARENB | CSTOPB, "100000 8E2 normal"},     // SBUS
		{420000, CS8, "420000 8N1 normal"},                        // CRSF
		{B115200, CS8, "115200 8N1 normal"},                       // a B-constant is its rate
		{2500000, CS7 | PARENB | PARODD, "2500000 7O1 normal"},
		{4000000, CS8, "4000000 8N1 normal"},
		{38400, CS5 | CSTOPB, "38400 5N2 normal"},
	};
	uint32_t default_speed = 0;
	std::vector<std::string> lines;
	std::vector<uint32_t> read_back;
	emu::PortSetting flags;
	uint32_t last_wins = 0;
	int not_a_tty = 0, bad_action = 0;

	// The task stores its results in captured variables and the test compares them after join(),
	// which returns the task's own return value: nonzero means a step failed.
	const int pid = run([&] {
		const int fd = tav_open("/dev/ttyS2", O_RDWR);
		struct termios t;

		if (tcgetattr(fd, &t) != 0) {
			return 1;
		}

		default_speed = cfgetospeed(&t);

		for (const SpeedCase &c : cases) {
			cfmakeraw(&t);
			// All cases reuse `t`, so the last format has to be masked out: the first case leaves
			// PARENB and CSTOPB set, which the 8N1 of the second must not inherit.
			t.c_cflag = (t.c_cflag & ~(tcflag_t)(CSIZE | PARENB | PARODD | CSTOPB)) | c.format;
			cfsetspeed(&t, c.given);
			tcsetattr(fd, TCSANOW, &t);
			emu::PortSetting s;
			// Looks at the port from the simulation's side, while the tcgetattr() below checks
			// what the firmware gets back. A speed lost on either path shows up separately.
			emu::serial_setting("ttyS2", &s);
			lines.push_back(emu::format_line(s.line));
			struct termios back;
			tcgetattr(fd, &back);
			read_back.push_back(cfgetispeed(&back));
		}

		// One rate for both directions: the last call sets it.
		cfsetispeed(&t, 9600);
		cfsetospeed(&t, 19200);
		t.c_cflag |= CRTSCTS;
		t.c_oflag |= OPOST | ONLCR;
		tcsetattr(fd, TCSADRAIN, &t);
		emu::serial_setting("ttyS2", &flags);
		last_wins = cfgetispeed(&t);

		const int null_fd = tav_open("/dev/null", O_RDWR);
		// errno is taken in the same expression, before another call can change it. A call that
		// unexpectedly succeeds stores 0 and fails the comparison below.
		not_a_tty = tcgetattr(null_fd, &t) == -1 ? errno : 0;
		bad_action = tcsetattr(fd, 99, &t) == -1 ? errno : 0;
		return 0;
	});
	ASSERT_EQ(join(pid), 0);
	EXPECT_EQ(default_speed, 57600u);   // TELEM1's rate at start

	for (size_t i = 0; i < std::size(cases); i++) {
		EXPECT_EQ(lines[i], cases[i].expected);
		// strtoul() stops at the space, so "100000 8E2 normal" yields 100000.
		EXPECT_EQ(read_back[i], (uint32_t)strtoul(cases[i].expected, nullptr, 10));
	}

	EXPECT_EQ(flags.line.baud, 19200u);
	EXPECT_EQ(last_wins, 19200u);
	EXPECT_TRUE(flags.crtscts);
	EXPECT_TRUE(flags.onlcr);
	EXPECT_EQ(not_a_tty, ENOTTY);
	EXPECT_EQ(bad_action, EINVAL);
}

// The expected arrival times of an echo: the peer hears character k when it
// samples its stop bit (stamps), sends it back at once, back to back.
std::vector<uint64_t> echo_arrivals_us(const std::vector<uint64_t> &stamps_ns, const emu::LineSetting &l)
{
	std::vector<uint64_t> out;
	uint64_t free_at = 0;

	for (uint64_t s : stamps_ns) {
		const uint64_t heard = ceil_us(s * 1000u) * 1000000u;   // the clock event that delivers it
		// An echo cannot start before the peer has heard the character, nor before the previous
		// echo has left the wire. Rounding to microseconds decides which of the two is later.
		const uint64_t start = std::max(heard, free_at);
		free_at = start + l.frame_ps();
		out.push_back(ceil_us(stop_sample_ps(start, l)));
	}

	return out;
}

TEST_F(SerialPort, SimulatedPeerRoundTripIsPacedAtTheBitTime)
{
	boot("");
	// The port takes ownership through the unique_ptr; the raw pointer is kept just to inspect
	// what the peer recorded.
	auto *peer = new RecordingPeer(true);
	ASSERT_TRUE(emu::serial_attach_peer("ttyS3", std::unique_ptr<emu::SerialPeer>(peer)));
	// Moves the clock off zero, so a start time wrongly counted from zero would show in the
	// stamps.
	emu::clock_advance(1000);
	uint64_t t0 = 0;
	std::vector<uint64_t> read_at;
	std::string echoed;

	const int pid = run([&] {
		const int fd = open_raw("/dev/ttyS3", O_RDWR, 115200);
		t0 = now_ns();

		if (tav_write(fd, "abc", 3) != 3) {
			return 1;
		}

		// Reads one byte at a time so that each blocking read returns at that character's own
		// arrival and can be timed.
		for (int i = 0; i < 3; i++) {
			char c;

			if (tav_read(fd, &c, 1) != 1) {
				return 2;
			}

			echoed += c;
			read_at.push_back(now_ns() / 1000u);
		}

		return 0;
	});
	emu::clock_advance(5000);
	ASSERT_EQ(join(pid), 0);

	const emu::LineSetting l = line(115200);
	EXPECT_EQ(t0, 1000000u);
	ASSERT_EQ(peer->bytes(), (std::vector<uint8_t> {'a', 'b', 'c'}));
	const std::vector<uint64_t> stamps = peer->at_ns();

	for (size_t k = 0; k < 3; k++) {
		// Character k starts exactly k frames after the write, without gaps; the division turns
		// picoseconds into the nanoseconds of the stamps.
		EXPECT_EQ(stamps[k], stop_sample_ps(t0 * 1000u + k * l.frame_ps(), l) / 1000u) << k;
	}

	EXPECT_EQ(echoed, "abc");
	EXPECT_EQ(read_at, echo_arrivals_us(stamps, l));
	// The last character comes back no sooner than it was sent, heard by the
	// peer, and sent back and heard again.
	EXPECT_GE(read_at[2] * 1000000u, stop_sample_ps(stop_sample_ps(t0 * 1000u + 2 * l.frame_ps(), l), l));
}

TEST_F(SerialPort, NonBlockingWritesArePartialThenEagainAndBlockingOnesWaitForSpace)
{
	boot("ttyS4 = none tx_buffer=16\n");
	ssize_t first = 0, second = 0, third = 0;
	int third_errno = 0, space_after_first = -1, space_later = -1;
	uint64_t t0 = 0, blocking_done = 0, drained = 0;
	ssize_t blocking = 0;

	const int pid = run([&] {
		const int fd = open_raw("/dev/ttyS4", O_RDWR | O_NONBLOCK, 9600);
		char buf[40];
		memset(buf, 'x', sizeof(buf));
		t0 = now_ns();
		// 16 of the 40 bytes fit. The write then starts the transmitter, which takes the first
		// byte out of the buffer, so one place is free again: the second write gets 1 byte in and
		// the third finds no room.
		first = tav_write(fd, buf, sizeof(buf));
		tav_ioctl(fd, FIONSPACE, (unsigned long)&space_after_first);
		second = tav_write(fd, buf, sizeof(buf));
		third = tav_write(fd, buf, sizeof(buf));
		third_errno = errno;
		// A character at 9600 8N1 lasts about 1042 us, so the first one is still being sent and
		// the buffer stays full.
		usleep(500);   // half a character: nothing more has left
		tav_ioctl(fd, FIONSPACE, (unsigned long)&space_later);

		// This descriptor sets no termios: the speed belongs to the port and stays 9600, whereas
		// O_NONBLOCK belongs to the other descriptor, so writes here wait.
		const int blocking_fd = tav_open("/dev/ttyS4", O_WRONLY);
		// The buffer is full, and a place comes free each time a character starts. The three bytes
		// get in at 1, 2 and 3 frames after t0, so the call returns at about 3125 us.
		blocking = tav_write(blocking_fd, buf, 3);
		blocking_done = now_ns();
		// 17 characters were accepted before and 3 now, so the line falls quiet after 20 frames,
		// about 20834 us, well inside the 30000 us the clock is advanced.
		tcdrain(blocking_fd);
		drained = now_ns();
		return 0;
	});
	emu::clock_advance(30000);
	ASSERT_EQ(join(pid), 0);

	const emu::LineSetting l = line(9600);
	EXPECT_EQ(first, 16);             // the buffer's size
	EXPECT_EQ(space_after_first, 1);  // the first character went to the shift register at once
	EXPECT_EQ(second, 1);
	EXPECT_EQ(third, -1);
	EXPECT_EQ(third_errno, EAGAIN);
	EXPECT_EQ(space_later, 0);
	EXPECT_EQ(blocking, 3);
	// Room for the third byte comes when the fourth character starts.
	EXPECT_EQ(blocking_done / 1000u, ceil_us(t0 * 1000u + 3 * l.frame_ps()));
	// All 20 characters are out after 20 character times.
	EXPECT_EQ(drained / 1000u, ceil_us(t0 * 1000u + 20 * l.frame_ps()));
	EXPECT_EQ(stats("ttyS4").tx_bytes, 20u);
}

TEST_F(SerialPort, PollIsWokenByArrivingBytesAndTimesOutOnTheEmulatedClock)
{
	boot("");
	auto *peer = new RecordingPeer();
	ASSERT_TRUE(emu::serial_attach_peer("ttyS5", std::unique_ptr<emu::SerialPeer>(peer)));
	int quiet = -1, woken = -1;
	uint64_t quiet_at = 0, woken_at = 0;
	tav_pollevent_t revents = 0;
	char got = 0;

	const int pid = run([&] {
		const int fd = open_raw("/dev/ttyS5", O_RDONLY, 115200);
		tav_pollfd_struct_t p{};
		p.fd = fd;
		p.events = TAV_POLLIN;
		// Nothing arrives in the first 5 ms, so this poll ends by its timeout. The next one could
		// wait until 1005 ms, but the clock stops at 12 ms, so just the byte can end it.
		quiet = tav_poll(&p, 1, 5);
		quiet_at = now_ns();
		woken = tav_poll(&p, 1, 1000);
		woken_at = now_ns();
		revents = p.revents;
		return tav_read(fd, &got, 1) == 1 ? 0 : 1;
	});
	emu::clock_advance(10000);
	const uint8_t x = 'x';
	// Sent from the test at 10 ms, which makes that the start of the start bit. The task wakes
	// when the stop bit is sampled, at 10083 us after rounding up.
	ASSERT_EQ(peer->link()->send(&x, 1), 1u);
	emu::clock_advance(2000);
	ASSERT_EQ(join(pid), 0);

	EXPECT_EQ(quiet, 0);
	EXPECT_EQ(quiet_at, 5000000u);
	EXPECT_EQ(woken, 1);
	EXPECT_EQ(revents, TAV_POLLIN);
	EXPECT_EQ(woken_at / 1000u, ceil_us(stop_sample_ps(10000000000ull, line(115200))));
	EXPECT_EQ(got, 'x');
}

struct PeerCase {
	const char *port;
	bool matches;
};

TEST_F(SerialPort, APeerWithAnotherSettingReceivesGarbageAndErrorsAreCounted)
{
	// Without `line=` the far end follows whatever the port is set to, so ttyS6 matches the 115200
	// chosen below. The other two have a fixed setting, wrong in speed or in polarity.
	boot("ttyS6 = sim:loopback\n"
	     "ttyS7 = sim:loopback line=9600\n"
	     "ttyS8 = sim:loopback line=115200,8N1,inverted\n");
	const PeerCase cases[] = {{"/dev/ttyS6", true}, {"/dev/ttyS7", false}, {"/dev/ttyS8", false}};
	std::string sent;

	for (int i = 0; i < 64; i++) {
		// The step of 5 is odd, so the 64 values stay distinct after wrapping to 8 bits; i = 51
		// gives a zero byte, which the string holds like any other.
		sent += (char)(i * 5 + 1);
	}

	std::vector<std::string> echoed(std::size(cases));
	const int pid = run([&] {
		int fds[3];

		for (size_t i = 0; i < std::size(cases); i++) {
			fds[i] = open_raw(cases[i].port, O_RDWR | O_NONBLOCK, 115200);
			tav_write(fds[i], sent.data(), sent.size());
		}

		// Leaves room for the slowest answer: 64 characters at 9600 take about 67 ms.
		usleep(200000);

		for (size_t i = 0; i < std::size(cases); i++) {
			char buf[256];
			const ssize_t n = tav_read(fds[i], buf, sizeof(buf));
			echoed[i] = n > 0 ? std::string(buf, (size_t)n) : std::string();
		}

		return 0;
	});
	emu::clock_advance(300000);
	ASSERT_EQ(join(pid), 0);

	for (size_t i = 0; i < std::size(cases); i++) {
		const emu::SerialStats s = stats(cases[i].port);
		// A mismatch may be noticed at either end, so both are added: the far_ counters cover what
		// the peer received, the rx_ counters what came back to the port.
		const uint64_t errors = s.far_framing_errors + s.far_parity_errors + s.rx_framing_errors + s.rx_parity_errors;

		if (cases[i].matches) {
			EXPECT_EQ(echoed[i], sent) << cases[i].port;
			EXPECT_EQ(errors, 0u) << cases[i].port;

		} else {
			EXPECT_NE(echoed[i], sent) << cases[i].port;
			EXPECT_GT(errors, 0u) << cases[i].port;
		}
	}
}

TEST_F(SerialPort, BytesFindingTheReceiveBufferFullAreOverruns)
{
	boot("ttyS8 = sim:loopback rx_buffer=8\n");
	int waiting = -1;
	const int pid = run([&] {
		const int fd = open_raw("/dev/ttyS8", O_RDWR, 115200);
		char buf[20] = {};
		// 20 bytes come back to a buffer of 8 that nobody reads meanwhile: the first 8 stay and
		// count as rx_bytes, the other 12 count as overruns.
		tav_write(fd, buf, sizeof(buf));
		usleep(10000);
		return tav_ioctl(fd, FIONREAD, (unsigned long)&waiting);
	});
	emu::clock_advance(20000);
	ASSERT_EQ(join(pid), 0);
	EXPECT_EQ(waiting, 8);
	const emu::SerialStats s = stats("ttyS8");
	EXPECT_EQ(s.rx_bytes, 8u);
	EXPECT_EQ(s.rx_overruns, 12u);
}

TEST_F(SerialPort, WithHardwareFlowControlAnInactiveCtsHoldsTheTransmitter)
{
	boot("");
	auto *peer = new RecordingPeer();
	ASSERT_TRUE(emu::serial_attach_peer("ttyS9", std::unique_ptr<emu::SerialPeer>(peer)));
	ASSERT_TRUE(emu::serial_set_cts("ttyS9", false));
	const int pid = run([&] {
		const int fd = open_raw("/dev/ttyS9", O_RDWR, 115200, CS8 | CRTSCTS);
		// The write succeeds although CTS is inactive, since the bytes just have to fit the
		// transmit buffer; it is the wire that stays quiet.
		return tav_write(fd, "flow", 4) == 4 ? 0 : 1;
	});
	emu::clock_advance(5000);
	ASSERT_EQ(join(pid), 0);
	EXPECT_TRUE(peer->bytes().empty());
	EXPECT_EQ(stats("ttyS9").tx_bytes, 0u);

	ASSERT_TRUE(emu::serial_set_cts("ttyS9", true));
	emu::clock_advance(1000);
	const emu::LineSetting l = line(115200);
	ASSERT_EQ(peer->bytes(), (std::vector<uint8_t> {'f', 'l', 'o', 'w'}));
	// The first character starts when CTS becomes active at 5 ms, not when it was written. Time
	// spent held back is not made up.
	EXPECT_EQ(peer->at_ns()[0], stop_sample_ps(5000000000ull, l) / 1000u);

	// Without CRTSCTS the CTS input does not matter.
	ASSERT_TRUE(emu::serial_set_cts("ttyS9", false));
	const int pid2 = run([&] {
		const int fd = open_raw("/dev/ttyS9", O_RDWR, 115200);
		return tav_write(fd, "go", 2) == 2 ? 0 : 1;
	});
	emu::clock_advance(1000);
	ASSERT_EQ(join(pid2), 0);
	EXPECT_EQ(peer->bytes().size(), 6u);
}

// `expected` is the number of bytes the port hears of the two it sends.
struct EchoCase {
	const char *port;
	int single_wire;
	int expected;
};

TEST_F(SerialPort, SingleWirePortsHearThemselvesUnlessEchoIsOff)
{
	boot("ttyS1 = none echo=off\n");
	const EchoCase cases[] = {
		{"/dev/ttyS0", SER_SINGLEWIRE_ENABLED | SER_SINGLEWIRE_PULLUP, 2},
		{"/dev/ttyS0", 0, 0},                        // full duplex: nothing comes back
		{"/dev/ttyS1", SER_SINGLEWIRE_ENABLED, 0},   // echo switched off
	};
	std::vector<int> heard, flags;
	std::string echo;

	const int pid = run([&] {
		for (const EchoCase &c : cases) {
			const int fd = open_raw(c.port, O_RDWR | O_NONBLOCK, 115200);
			tav_ioctl(fd, TIOCSSINGLEWIRE, (unsigned long)c.single_wire);
			int f = -1;
			tav_ioctl(fd, TIOCGSINGLEWIRE, (unsigned long)&f);
			flags.push_back(f);
			tav_write(fd, "hi", 2);
			usleep(1000);
			int n = -1;
			tav_ioctl(fd, FIONREAD, (unsigned long)&n);
			heard.push_back(n);
			char buf[8];
			// Empties the receive buffer, so the next case, which uses the same port, does not
			// count this echo again.
			const ssize_t r = tav_read(fd, buf, sizeof(buf));
			echo += r > 0 ? std::string(buf, (size_t)r) : std::string();
			tav_close(fd);
		}

		return 0;
	});
	emu::clock_advance(10000);
	ASSERT_EQ(join(pid), 0);

	for (size_t i = 0; i < std::size(cases); i++) {
		EXPECT_EQ(flags[i], cases[i].single_wire) << i;
		EXPECT_EQ(heard[i], cases[i].expected) << i;
	}

	EXPECT_EQ(echo, "hi");
}

TEST_F(SerialPort, InversionMustMatchTheFarEnd)
{
	boot("");
	auto *peer = new RecordingPeer();
	ASSERT_TRUE(emu::serial_attach_peer("ttyS0", std::unique_ptr<emu::SerialPeer>(peer)));
	peer->link()->set_line(line(100000, "8E2", true));   // an SBUS receiver: inverted
	const uint8_t frame[] = {0x0F, 0x55, 0x00};
	size_t before_inversion = 0;
	int flags = -1;

	const int pid = run([&] {
		const int fd = open_raw("/dev/ttyS0", O_RDWR, 100000, CS8 | PARENB | CSTOPB);
		tav_write(fd, frame, sizeof(frame));
		usleep(5000);
		// Marks where the garbage ends. What the peer decodes before the port is inverted must
		// differ from the frame.
		before_inversion = peer->bytes().size();
		tav_ioctl(fd, TIOCSINVERT, SER_INVERT_ENABLED_RX | SER_INVERT_ENABLED_TX);
		tav_ioctl(fd, TIOCGINVERT, (unsigned long)&flags);
		// Gives the peer time to finish a character it may have begun on the old line level, so
		// the good frame stands alone at the end.
		usleep(5000);
		tav_write(fd, frame, sizeof(frame));
		usleep(5000);
		return 0;
	});
	emu::clock_advance(20000);
	ASSERT_EQ(join(pid), 0);

	const std::vector<uint8_t> got = peer->bytes();
	const std::vector<uint8_t> sent(frame, frame + sizeof(frame));
	// Guards the iterator arithmetic below, which steps back from the end by the frame's length.
	ASSERT_GE(got.size(), sent.size());
	EXPECT_NE(std::vector<uint8_t>(got.begin(), got.begin() + (ptrdiff_t)before_inversion), sent);
	EXPECT_EQ(std::vector<uint8_t>(got.end() - (ptrdiff_t)sent.size(), got.end()), sent);
	EXPECT_EQ(flags, SER_INVERT_ENABLED_RX | SER_INVERT_ENABLED_TX);
	EXPECT_TRUE(peer->last_setting().line.rx_inverted);
	EXPECT_GT(peer->setting_changes(), 0);
}

TEST_F(SerialPort, FlushDiscardsAndOutputProcessingExpandsNewlines)
{
	boot("ttyS3 = sim:loopback\n");
	std::string first, second;
	const int pid = run([&] {
		const int fd = open_raw("/dev/ttyS3", O_RDWR | O_NONBLOCK, 115200);
		tav_write(fd, "old", 3);
		usleep(2000);
		// "old" has been echoed into the receive buffer by now; unless it is discarded here, the
		// first read would begin with it.
		tcflush(fd, TCIFLUSH);
		struct termios t;
		tcgetattr(fd, &t);
		t.c_oflag |= OPOST | ONLCR;
		tcsetattr(fd, TCSANOW, &t);
		tav_write(fd, "a\n", 2);
		usleep(2000);
		char buf[16];
		ssize_t n = tav_read(fd, buf, sizeof(buf));
		first = n > 0 ? std::string(buf, (size_t)n) : "";
		// Output still in the buffer is dropped by TCOFLUSH.
		tav_write(fd, "0123456789", 10);
		// The write has already moved "0" to the wire, where a flush cannot reach it; the nine
		// characters behind it are dropped.
		tcflush(fd, TCOFLUSH);
		usleep(2000);
		n = tav_read(fd, buf, sizeof(buf));
		second = n > 0 ? std::string(buf, (size_t)n) : "";
		return 0;
	});
	emu::clock_advance(10000);
	ASSERT_EQ(join(pid), 0);
	EXPECT_EQ(first, "a\r\n");
	EXPECT_EQ(second, "0");   // only the character already on the wire
}

} // namespace
