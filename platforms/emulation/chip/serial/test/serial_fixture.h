#pragma once

// A board booted in the test process on the simulated clock with an
// instance.conf of the test's choosing; firmware-side code runs in emulated
// tasks; a peer that records what it receives.

#include <tav_test/board_instance.h>
#include <emulation/board.h>
#include <emulation/chip/serial.h>
#include <emulation/clock.h>
#include <tav_test/bare_board.h>
#include <emulation/task.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <mutex>
#include <poll.h>
#include <string>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

// The host's own termios calls (firmware code gets the emulated ones).
extern "C" {
int __real_tcgetattr(int fd, struct termios *t);
int __real_tcsetattr(int fd, int action, const struct termios *t);
}

namespace serial_test
{

// Emulated picoseconds <-> microseconds of the clock events that act on them.
inline uint64_t ceil_us(uint64_t ps) { return (ps + 999999u) / 1000000u; }

inline emu::LineSetting line(uint32_t baud, const char *format = "8N1", bool inverted = false)
{
	emu::LineSetting l;
	l.baud = baud;
	emu::parse_line_format(format, &l);
	l.rx_inverted = l.tx_inverted = inverted;
	return l;
}

// When the receiver of a character started at `start_ps` samples its stop bit.
inline uint64_t stop_sample_ps(uint64_t start_ps, const emu::LineSetting &l)
{
	const uint64_t bit = l.bit_ps();
	return start_ps + bit * (1u + l.data_bits + (l.parity != emu::Parity::None ? 1u : 0u)) + bit / 2;
}

class RecordingPeer : public emu::SerialPeer
{
public:
	explicit RecordingPeer(bool echo = false) : _echo(echo) {}

	void attached(emu::SerialLink &link) override { _link = &link; }
	void detached() override { _link = nullptr; }

	void received(const uint8_t *data, const uint64_t *at_ns, size_t n) override
	{
		std::lock_guard<std::mutex> l(_lock);
		_bytes.insert(_bytes.end(), data, data + n);
		_at_ns.insert(_at_ns.end(), at_ns, at_ns + n);

		if (_echo && _link) {
			_link->send(data, n);
		}
	}

	void port_setting_changed(const emu::PortSetting &s) override
	{
		std::lock_guard<std::mutex> l(_lock);
		_setting = s;
		_changes++;
	}

	std::vector<uint8_t> bytes()
	{
		std::lock_guard<std::mutex> l(_lock);
		return _bytes;
	}

	std::vector<uint64_t> at_ns()
	{
		std::lock_guard<std::mutex> l(_lock);
		return _at_ns;
	}

	emu::PortSetting last_setting()
	{
		std::lock_guard<std::mutex> l(_lock);
		return _setting;
	}

	int setting_changes()
	{
		std::lock_guard<std::mutex> l(_lock);
		return _changes;
	}

	emu::SerialLink *link() { return _link; }

private:
	bool _echo;
	emu::SerialLink *_link{nullptr};
	std::mutex _lock;
	std::vector<uint8_t> _bytes;
	std::vector<uint64_t> _at_ns;
	emu::PortSetting _setting;
	int _changes{0};
};

class SerialBoard : public ::testing::Test
{
protected:
	void TearDown() override
	{
		for (int pid : _tasks) {
			emu::task_join(pid);
		}

		_board.shutdown();
	}

	void boot(const std::string &conf)
	{
		_dir = _board.dir();
		ASSERT_TRUE(_board.write_conf(conf));
		// The start-up script starts no module: the ports are the tests' alone.
		ASSERT_TRUE(tav_test::write_bare_romfs(_board.romfs()));
		ASSERT_EQ(_board.boot(false), 0);   // a bare OS: the ports' timing starts at 0
	}

	// Runs `body` in an emulated task; TearDown waits for it.
	int run(std::function<int()> body)
	{
		_bodies.push_back(std::move(body));
		char name[] = "serial_test";
		char index[16];
		snprintf(index, sizeof(index), "%zu", _bodies.size() - 1);
		char *argv[] = {name, index, nullptr};
		g_fixture = this;
		const int pid = emu::task_spawn("serial_test", 100, 4096, trampoline, argv);
		EXPECT_GT(pid, 0);
		_tasks.push_back(pid);
		emu::clock_settle();
		return pid;
	}

	int join(int pid)
	{
		for (auto it = _tasks.begin(); it != _tasks.end(); ++it) {
			if (*it == pid) {
				_tasks.erase(it);
				break;
			}
		}

		return emu::task_join(pid);
	}

	// Waits until `done` holds; for host threads. The bound (60 s of real
	// time) is only a safety net for a loaded machine, never a measure.
	static bool eventually(const std::function<bool()> &done)
	{
		const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);

		while (!done()) {
			if (std::chrono::steady_clock::now() > end) {
				return done();
			}

			std::this_thread::sleep_for(std::chrono::milliseconds(5));
		}

		return true;
	}

	static emu::SerialStats stats(const char *port)
	{
		emu::SerialStats s;
		EXPECT_TRUE(emu::serial_stats(port, &s));
		return s;
	}

	tav_test::BoardInstance _board{"emu_serial"};
	std::string _dir;

private:
	static int trampoline(int, char *argv[])
	{
		return g_fixture->_bodies[(size_t)atoi(argv[1])]();
	}

	static inline SerialBoard *g_fixture = nullptr;
	std::vector<std::function<int()>> _bodies;
	std::vector<int> _tasks;
};

// Raw mode on a host descriptor (the host's own termios).
inline void make_raw(int fd)
{
	struct termios t;
	ASSERT_EQ(__real_tcgetattr(fd, &t), 0);
	cfmakeraw(&t);
	ASSERT_EQ(__real_tcsetattr(fd, TCSANOW, &t), 0);
}

// Reads from a host descriptor until `n` bytes came, the descriptor ended, or
// nothing more came within `idle_ms` of real time (a safety net, generous for
// a loaded machine).
inline std::string host_read(int fd, size_t n, int idle_ms = 30000)
{
	std::string got;
	char buf[256];

	while (got.size() < n) {
		struct pollfd p{fd, POLLIN, 0};

		if (::poll(&p, 1, idle_ms) <= 0) {
			break;
		}

		const ssize_t r = ::read(fd, buf, sizeof(buf));

		if (r <= 0) {
			break;
		}

		got.append(buf, (size_t)r);
	}

	return got;
}

} // namespace serial_test

