// The USB serial device: sercon and serdis through the board's shell, the
// VBUS supply, unpaced data through its pseudo-terminal, and ENOTCONN on
// descriptors left open.
#include "serial_fixture.h"
#include <atomic>

#include <emulation/chip/gpio.h>
#include <tav_platform_common/posix.h>
#include <tav_platform_common/serial.h>

#include <sys/stat.h>

namespace
{
using namespace serial_test;

using UsbSerial = SerialBoard;

bool device_exists()
{
	struct stat st;
	return tav_stat("/dev/ttyACM0", &st) == 0;
}

std::string shell(const std::string &command)
{
	emu::console_read();
	emu::console_write(command + "\n");
	emu::clock_settle();
	return emu::console_read();
}

int errno_of(ssize_t r)
{
	return r < 0 ? errno : 0;
}

TEST_F(UsbSerial, SerconRegistersTheDeviceAndSerdisRemovesIt)
{
	boot("");
	EXPECT_FALSE(device_exists());
	EXPECT_EQ(shell("serdis").find("nsh: serdis:") != std::string::npos, true);
	EXPECT_EQ(shell("sercon"), "nsh> ");
	EXPECT_TRUE(device_exists());
	const std::string link = _dir + "/ttyACM0";
	struct stat st;
	EXPECT_EQ(lstat(link.c_str(), &st), 0);
	EXPECT_NE(shell("sercon").find("Device or resource busy"), std::string::npos);
	EXPECT_EQ(shell("serdis"), "nsh> ");
	EXPECT_FALSE(device_exists());
	EXPECT_NE(lstat(link.c_str(), &st), 0);
}

TEST_F(UsbSerial, DataIsNotPacedAndStopsWithVbusAndSerdis)
{
	boot("");
	ASSERT_EQ(shell("sercon"), "nsh> ");
	ASSERT_TRUE(emu::gpio_drive(emu::USB_VBUS_PIN, true));
	const int host = ::open((_dir + "/ttyACM0").c_str(), O_RDWR | O_NOCTTY);
	ASSERT_GE(host, 0);
	make_raw(host);

	int waiting = -1;
	std::string got;
	std::atomic<bool> read_done{false}; // `got` is set
	ssize_t wrote = 0;
	int unplugged_read = 0, unplugged_write = 0, blocked_read = 0, replugged = 0, after_serdis = 0;
	int attr = -1;

	// Step 1 (t = 0): the auto-start's way of listening; the host's bytes
	// arrive with no time passing.
	const int pid = run([&] {
		const int fd = tav_open("/dev/ttyACM0", O_RDWR | O_NONBLOCK);
		struct termios t;
		attr = tcgetattr(fd, &t);
		tav_pollfd_struct_t p{};
		p.fd = fd;
		p.events = TAV_POLLIN;
		tav_poll(&p, 1, 10000);
		tav_ioctl(fd, FIONREAD, (unsigned long)&waiting);
		char buf[80];
		const ssize_t n = tav_read(fd, buf, sizeof(buf));
		got = n > 0 ? std::string(buf, (size_t)n) : "";
		read_done = true;
		wrote = tav_write(fd, "hello", 5);

		// Step 2 (t = 1 ms): VBUS is low.
		usleep(1000);
		unplugged_read = errno_of(tav_read(fd, buf, 1));
		unplugged_write = errno_of(tav_write(fd, "x", 1));

		// Step 3 (t = 2 ms): plugged in again; a blocking read is woken
		// when the cable is pulled (t = 2.5 ms).
		usleep(1000);
		replugged = errno_of(tav_read(fd, buf, 1));
		const int blocking = tav_open("/dev/ttyACM0", O_RDONLY);
		blocked_read = errno_of(tav_read(blocking, buf, 1));

		// Step 4 (t = 4 ms): after serdis the descriptor stays dead.
		usleep(1500);
		after_serdis = errno_of(tav_read(fd, buf, 1));
		return 0;
	});
	ASSERT_EQ(::write(host, "\r\r\r", 3), 3);
	ASSERT_TRUE(eventually([&] { return read_done.load(); }));
	EXPECT_EQ(emu::now_us(), 0u);
	EXPECT_EQ(host_read(host, 5), "hello");

	emu::clock_advance(500);
	emu::gpio_drive(emu::USB_VBUS_PIN, false);
	emu::clock_advance(1000);
	emu::gpio_drive(emu::USB_VBUS_PIN, true);
	emu::clock_advance(1000);
	emu::gpio_drive(emu::USB_VBUS_PIN, false);
	emu::clock_advance(500);
	emu::gpio_drive(emu::USB_VBUS_PIN, true);
	emu::clock_advance(500);
	ASSERT_EQ(shell("serdis"), "nsh> ");
	emu::clock_advance(1000);
	ASSERT_EQ(join(pid), 0);

	EXPECT_EQ(attr, 0);
	EXPECT_EQ(waiting, 3);
	EXPECT_EQ(got, "\r\r\r");
	EXPECT_EQ(wrote, 5);
	EXPECT_EQ(unplugged_read, ENOTCONN);
	EXPECT_EQ(unplugged_write, ENOTCONN);
	EXPECT_EQ(replugged, EAGAIN);
	EXPECT_EQ(blocked_read, ENOTCONN);
	EXPECT_EQ(after_serdis, ENOTCONN);

	// A new connection works; descriptors of the old one do not come back.
	ASSERT_EQ(shell("sercon"), "nsh> ");
	std::string again;
	std::atomic<bool> again_done{false};
	const int pid2 = run([&] {
		const int fd = tav_open("/dev/ttyACM0", O_RDONLY);
		char buf[8];
		const ssize_t n = tav_read(fd, buf, sizeof(buf));
		again = n > 0 ? std::string(buf, (size_t)n) : "";
		again_done = true;
		return 0;
	});
	const int host2 = ::open((_dir + "/ttyACM0").c_str(), O_RDWR | O_NOCTTY);
	ASSERT_GE(host2, 0);
	make_raw(host2);
	ASSERT_EQ(::write(host2, "ok", 2), 2);
	ASSERT_TRUE(eventually([&] { return again_done.load(); }));
	ASSERT_EQ(join(pid2), 0);
	EXPECT_EQ(again, "ok");
	::close(host2);
	::close(host);
}

} // namespace
