#pragma once

// A board booted in the test process on the simulated clock, with a peer on
// the far end of the USB serial device and the USB supply under the test's
// control.

#include <tav_test/board_instance.h>
#include <emulation/board.h>
#include <emulation/chip/gpio.h>
#include <emulation/chip/serial.h>
#include <emulation/clock.h>
#include <gtest/gtest.h>
#include <tav_platform_common/posix.h>
#include <uORB/uORB.h>
#include <uORB/topics/actuator_armed.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <vector>

// The computer at the other end of the cable.
class Computer : public emu::SerialPeer
{
public:
	void attached(emu::SerialLink &link) override { _link = &link; }
	void detached() override { _link = nullptr; }

	void received(const uint8_t *data, const uint64_t *, size_t n) override
	{
		std::lock_guard<std::mutex> l(_lock);
		_got.append(reinterpret_cast<const char *>(data), n);
	}

	size_t send(const std::vector<uint8_t> &bytes) { return _link ? _link->send(bytes.data(), bytes.size()) : 0; }

	std::string got()
	{
		std::lock_guard<std::mutex> l(_lock);
		return _got;
	}

private:
	emu::SerialLink *_link{nullptr};
	std::mutex _lock;
	std::string _got;
};

class UsbBoard : public ::testing::Test
{
protected:
	void SetUp() override { boot(); }

	void TearDown() override { shutdown(); }

	void boot()
	{
		_board.reset(new tav_test::BoardInstance("usb_auto"));
		_dir = _board->dir();
		ASSERT_TRUE(_board->write_script("echo up\n"));
		ASSERT_EQ(_board->boot(false), 0);   // a bare OS: the tests run checks of their own
		ASSERT_EQ(uorb_start(), 0);
		_computer = nullptr;
	}

	void shutdown()
	{
		_board.reset();
	}

	static void power(bool on) { ASSERT_TRUE(emu::gpio_drive(emu::USB_VBUS_PIN, on)); }

	static bool device_exists()
	{
		struct stat st;
		return tav_stat("/dev/ttyACM0", &st) == 0;
	}

	// The device was disconnected: the computer went with its binding.
	void forget_computer() { _computer = nullptr; }

	// Binds the computer to the device (it exists from the first sercon on).
	Computer &computer()
	{
		if (_computer == nullptr) {
			auto c = std::make_unique<Computer>();
			_computer = c.get();
			EXPECT_TRUE(emu::serial_attach_peer("ttyACM0", std::move(c)));
		}

		return *_computer;
	}

	void arm(bool armed)
	{
		actuator_armed_s a {};
		a.armed = armed;

		if (_armed_pub == nullptr) {
			_armed_pub = orb_advertise(ORB_ID(actuator_armed), &a);

		} else {
			orb_publish(ORB_ID(actuator_armed), _armed_pub, &a);
		}
	}

	std::unique_ptr<tav_test::BoardInstance> _board;
	std::string _dir;
	Computer *_computer{nullptr};
	orb_advert_t _armed_pub{nullptr};
};

// MAVLink frames as a ground station sends them (checksums are not looked at).
inline std::vector<uint8_t> heartbeat_v1(uint8_t sysid, uint8_t compid)
{
	std::vector<uint8_t> f = {0xFE, 9, 0, sysid, compid, 0};
	f.resize(6 + 9 + 2, 0x11);
	return f;
}

inline std::vector<uint8_t> heartbeat_v2(uint8_t sysid, uint8_t compid)
{
	std::vector<uint8_t> f = {0xFD, 9, 0, 0, 0, sysid, compid, 0, 0, 0};
	f.resize(10 + 9 + 2, 0x22);
	return f;
}

// COMMAND_LONG with MAV_CMD_PREFLIGHT_REBOOT_SHUTDOWN and `param1`.
inline std::vector<uint8_t> reboot_command(float param1, uint8_t sysid = 255, uint8_t compid = 190)
{
	std::vector<uint8_t> f = {0xFE, 33, 0, sysid, compid, 76};
	f.resize(6 + 33 + 2, 0);
	memcpy(&f[6], &param1, sizeof(param1));
	f[34] = 246;
	return f;
}

inline std::vector<uint8_t> bytes(const std::string &s)
{
	return std::vector<uint8_t>(s.begin(), s.end());
}

inline std::vector<uint8_t> operator+(std::vector<uint8_t> a, const std::vector<uint8_t> &b)
{
	a.insert(a.end(), b.begin(), b.end());
	return a;
}
