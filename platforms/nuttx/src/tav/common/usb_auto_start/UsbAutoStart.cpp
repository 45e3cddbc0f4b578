// The state machine of the USB auto-start. See UsbAutoStart.hpp.

#include "UsbAutoStart.hpp"

#include <nuttx/usb/cdcacm.h>
#include <tav_platform_common/board_common.h>
#include <tav_platform_common/log.h>
#include <tav_platform_common/posix.h>

#include <math.h>
#include <string.h>
#include <sys/ioctl.h>
#include <termios.h>

namespace tav
{
namespace
{
const char *const kDevice = "/dev/ttyACM0";

char *const mavlink_argv[] = {const_cast<char *>("mavlink"), const_cast<char *>("start"),
			      const_cast<char *>("-d"), const_cast<char *>("/dev/ttyACM0"), nullptr
			     };
char *const nshterm_argv[] = {const_cast<char *>("nshterm"), const_cast<char *>("/dev/ttyACM0"), nullptr};
char *const stop_argv[] = {const_cast<char *>("mavlink"), const_cast<char *>("stop"),
			   const_cast<char *>("-d"), const_cast<char *>("/dev/ttyACM0"), nullptr
			  };

// MAVLink 1 and 2 frame starts, message ids and the reboot command.
constexpr uint8_t kMavlink1 = 0xFE;
constexpr uint8_t kMavlink2 = 0xFD;
constexpr uint8_t kHeartbeatLength = 9;
constexpr uint8_t kCommandLong = 76;
constexpr uint8_t kRebootShutdown = 246;
constexpr uint8_t kReturn = 0x0D;
// A whole frame: 6 header bytes, 33 of payload and 2 of checksum.
constexpr int kCommandFrame = 41;

constexpr size_t kReadMax = 80;

// Copied with memcpy because the value may lie at any address in the read buffer, where a direct
// float access could be misaligned.
float float_at(const uint8_t *p)
{
	float f;
	memcpy(&f, p, sizeof(f));
	return f;
}
} // namespace

// Does one step of the state machine and returns the ticks to wait until the next one.
clock_t UsbAutoStart::check()
{
	_armed_sub.copy(&_armed);
	const bool powered = board_read_VBUS_state() == 0;

	// While armed, only the state of the supply is noted: nothing is opened, launched or stopped.
	if (_armed.armed || _state < Disconnected || _state > Disconnecting) {
		_vbus_present_prev = powered;
		return kCheckTicks;
	}

	switch (_state) {
	case Disconnected:
		return disconnected(powered);

	case Connected:
		return connected(powered);

	case Running:
		return running(powered);

	default:
		serdis_main(0, nullptr);
		_state = Disconnected;
		_vbus_present_prev = powered;
		return kCheckTicks;
	}
}

// The supply must be seen twice before the device is connected.
clock_t UsbAutoStart::disconnected(bool powered)
{
	if (!powered) {
		_vbus_present_prev = false;
		return kCheckTicks;
	}

	if (!_vbus_present_prev) {
		_vbus_present_prev = true;
		return kQuickTicks;
	}

	_vbus_present_prev = true;

	// On failure the state stays Disconnected with the supply already marked as seen, so the next
	// powered check tries again at once.
	if (sercon_main(0, nullptr) != 0) {
		return kCheckTicks;
	}

	_state = Connected;
	return kQuickTicks;
}

clock_t UsbAutoStart::connected(bool powered)
{
	// The previous state counts as well: a supply found missing while armed and back by the next
	// check still leads to a disconnect. The handle is closed here, one check before the device is
	// removed.
	if (!powered || !_vbus_present_prev) {
		if (_ttyacm_fd >= 0) {
			tav_close(_ttyacm_fd);
			_ttyacm_fd = -1;
		}

		_state = Disconnecting;
		_vbus_present_prev = powered;
		return kCheckTicks;
	}

	listen();
	_vbus_present_prev = true;
	return kCheckTicks;
}

// A brief loss of the supply (one check) does not stop what runs.
clock_t UsbAutoStart::running(bool powered)
{
	if (powered) {
		_vbus_present_prev = true;
		return kCheckTicks;
	}

	if (_vbus_present_prev) {
		_vbus_present_prev = false;
		return kCheckTicks;
	}

	_launch(stop_argv);
	_state = Disconnecting;
	return kCheckTicks;
}

// Opens the device on first use and keeps it open between checks, until launch() or a lost supply
// closes it.
void UsbAutoStart::listen()
{
	if (_ttyacm_fd < 0) {
		_ttyacm_fd = tav_open(kDevice, O_RDONLY | O_NONBLOCK);

		if (_ttyacm_fd < 0) {
			return;
		}
	}

	int waiting = 0;

	// Three bytes are the shortest input that can start anything, namely three returns. Fewer are
	// left in the device for a later check.
	if (tav_ioctl(_ttyacm_fd, FIONREAD, (unsigned long)(uintptr_t)&waiting) < 0 || waiting < 3) {
		return;
	}

	uint8_t buf[kReadMax];
	// Each read is searched on its own; no bytes are carried over to the next check.
	const ssize_t got = tav_read(_ttyacm_fd, buf, sizeof(buf));

	if (got <= 0) {
		return;
	}

	const int n = (int)got;

	if (n > 40) {
		reboot_commands(buf, n);
	}

	// A heartbeat wins over three returns when one read holds both.
	if (n > 8 && heartbeat(buf, n)) {
		launch(mavlink_argv);

	} else if (n > 2 && three_returns(buf, n)) {
		tav_log_raw(TAV_LOG_LEVEL_INFO, "%s: launching nshterm\n", kDevice);
		launch(nshterm_argv);
	}
}

// MAVLink 1 COMMAND_LONG frames (41 bytes) carrying the reboot command; a
// frame that ends with the read counts too.
void UsbAutoStart::reboot_commands(const uint8_t *buf, int n)
{
	// The bound keeps the whole frame inside the read: 41 bytes allow only i = 0, and 80 allow i
	// up to 39.
	for (int i = 0; i + kCommandFrame <= n; i++) {
		// The payload starts at byte 6 with seven 4-byte parameters, which puts the low byte of
		// the command at 6 + 28 = 34.
		if (buf[i] != kMavlink1 || buf[i + 5] != kCommandLong || buf[i + 34] != kRebootShutdown) {
			continue;
		}

		// Bytes from outside: a value no integer holds counts as 0.
		const float p = float_at(&buf[i + 6]);
		// The range is tested first because converting a float that does not fit an int is
		// undefined. NaN fails both comparisons and so becomes 0, while 0.99 rounds to 1.
		const int param1 = p > -1e6f && p < 1e6f ? (int)roundf(p) : 0;
		tav_log_raw(TAV_LOG_LEVEL_INFO, "%s: Mavlink MAV_CMD_PREFLIGHT_REBOOT_SHUTDOWN param 1: %d (SYSID:%d COMPID:%d)\n",
			    kDevice, param1, buf[i + 3], buf[i + 4]);

		// 1 asks for a plain reboot, 3 for one into the boot loader.
		if (param1 == 1 || param1 == 3) {
			_reboot(param1 == 3);
		}
	}
}

// The first heartbeat, MAVLink 1 or 2.
bool UsbAutoStart::heartbeat(const uint8_t *buf, int n)
{
	// The MAVLink 2 test reads up to buf[i + 9], so the loop stops at n - 10; a read of 10 bytes
	// is tried at i = 0 only.
	for (int i = 0; i < n - 9; i++) {
		if (buf[i] == kMavlink1 && buf[i + 1] == kHeartbeatLength && buf[i + 5] == 0) {
			tav_log_raw(TAV_LOG_LEVEL_INFO, "%s: launching mavlink (HEARTBEAT v1 from SYSID:%d COMPID:%d)\n",
				    kDevice, buf[i + 3], buf[i + 4]);
			return true;
		}

		// MAVLink 2 has a three-byte message id at bytes 7 to 9, where MAVLink 1 has one byte at
		// 5; a heartbeat's id is 0.
		if (buf[i] == kMavlink2 && buf[i + 1] == kHeartbeatLength && buf[i + 7] == 0 && buf[i + 8] == 0
		    && buf[i + 9] == 0) {
			tav_log_raw(TAV_LOG_LEVEL_INFO, "%s: launching mavlink (HEARTBEAT v2 from SYSID:%d COMPID:%d)\n",
				    kDevice, buf[i + 5], buf[i + 6]);
			return true;
		}
	}

	return false;
}

bool UsbAutoStart::three_returns(const uint8_t *buf, int n)
{
	for (int i = 0; i + 2 < n; i++) {
		if (buf[i] == kReturn && buf[i + 1] == kReturn && buf[i + 2] == kReturn) {
			return true;
		}
	}

	return false;
}

// The listening handle goes first: the launched task opens the device itself.
void UsbAutoStart::launch(char *const argv[])
{
	struct termios settings;
	(void)tcgetattr(_ttyacm_fd, &settings);
	tav_close(_ttyacm_fd);
	_ttyacm_fd = -1;
	// A result of 0 or less counts as a failed launch: the next unarmed check then removes the
	// device, and the connection starts over.
	_state = _launch(argv) > 0 ? Running : Disconnecting;
}

} // namespace tav
