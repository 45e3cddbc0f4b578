#pragma once

// The state machine of the USB auto-start. Each check looks at the USB
// supply and the arming state and returns when the next check is due:
//   0 disconnected: the supply seen at two checks in a row connects the USB
//     serial device;
//   1 connected: listens on /dev/ttyACM0; a MAVLink heartbeat starts a
//     MAVLink instance on it, three carriage returns a shell, and a MAVLink
//     reboot command reboots the board (into the boot loader if asked);
//   2 running: the supply missing at two checks in a row stops the instance;
//   3 disconnecting: disconnects the device.
// Nothing happens while the vehicle is armed.

#include <uORB/Subscription.hpp>
#include <uORB/topics/actuator_armed.h>

#include <stddef.h>
#include <stdint.h>
#include <time.h>

namespace tav
{

class UsbAutoStart
{
public:
	enum State : int {
		Disconnected = 0,
		Connected = 1,
		Running = 2,
		Disconnecting = 3,
	};

	// Ticks (1 ms) to the next check: normally, and right after a change.
	static constexpr clock_t kCheckTicks = 1000;
	static constexpr clock_t kQuickTicks = 100;

	// Starts the builtin command of `argv` (argv[0] is its name, the list ends
	// with null) with the scheduler locked: the task's id, or a negative value.
	using Launcher = int (*)(char *const argv[]);
	// Asks for a reboot (into the boot loader when asked).
	using Rebooter = void (*)(bool to_bootloader);

	UsbAutoStart(Launcher launch, Rebooter reboot) : _launch(launch), _reboot(reboot) {}

	// One check: the ticks until the next one.
	clock_t check();

	int state() const { return _state; }

private:
	clock_t disconnected(bool powered);
	clock_t connected(bool powered);
	clock_t running(bool powered);
	void listen();
	void reboot_commands(const uint8_t *buf, int n);
	bool heartbeat(const uint8_t *buf, int n);
	static bool three_returns(const uint8_t *buf, int n);
	void launch(char *const argv[]);

	uORB::Subscription _armed_sub{ORB_ID(actuator_armed)};
	actuator_armed_s _armed{};
	Launcher _launch;
	Rebooter _reboot;
	int _state{Disconnected};
	bool _vbus_present_prev{false};
	int _ttyacm_fd{-1};
};

} // namespace tav
