// The USB auto-start state machine on the board's USB serial device, with a
// launcher that records what it is asked to start.
#include "usb_board.h"

#include "../UsbAutoStart.hpp"

#include <tav_test/stdout_capture.h>

#include <cmath>
#include <cstring>

namespace
{
using tav::UsbAutoStart;
using Args = std::vector<std::string>;

// The expected command lines are compared as whole lists, so a changed argument order or device
// path fails a test just as a wrong command does.
const Args kMavlink = {"mavlink", "start", "-d", "/dev/ttyACM0"};
const Args kShell = {"nshterm", "/dev/ttyACM0"};
const Args kStop = {"mavlink", "stop", "-d", "/dev/ttyACM0"};

// One entry per launch, in call order. It has to be global because a Launcher is a plain function
// pointer and can carry no state of its own.
std::vector<Args> g_launched;
// What the next launches return: 42 passes for a task id, a negative value for a failed start.
int g_launch_result = 42;
std::vector<bool> g_reboots;   // to the boot loader or not

void record_reboot(bool to_bootloader)
{
	g_reboots.push_back(to_bootloader);
}

// Copies the arguments into strings, so the record stays valid whatever becomes of argv after the
// call. The loop relies on the null that ends the list.
int record_launch(char *const argv[])
{
	Args a;

	for (int i = 0; argv[i] != nullptr; i++) {
		a.emplace_back(argv[i]);
	}

	g_launched.push_back(a);
	return g_launch_result;
}

// Works on its own copy of the frame, which must not be empty. The 41 bytes of a reboot command
// become 40.
std::vector<uint8_t> without_last(std::vector<uint8_t> v)
{
	v.pop_back();
	return v;
}

class UsbAutoStartTest : public UsbBoard
{
protected:
	void SetUp() override
	{
		UsbBoard::SetUp();
		g_launched.clear();
		g_reboots.clear();
		g_launch_result = 42;
	}

	// Plugged in and seen twice: the device is connected.
	void connect(UsbAutoStart &a)
	{
		power(true);
		// The first check only notes the supply; the device must not appear until the second one.
		EXPECT_EQ(a.check(), UsbAutoStart::kQuickTicks);
		EXPECT_FALSE(device_exists());
		EXPECT_EQ(a.check(), UsbAutoStart::kQuickTicks);
		// A failed ASSERT leaves only this helper, not the test that called it.
		ASSERT_EQ(a.state(), UsbAutoStart::Connected);
		ASSERT_TRUE(device_exists());
		computer();
	}

	// One check after the computer sent `data`; what it logged.
	std::string listen(UsbAutoStart &a, const std::vector<uint8_t> &data)
	{
		EXPECT_EQ(computer().send(data), data.size());
		// Capturing starts after the send, so the text holds only what this one check printed.
		tav_test::StdoutCapture out;
		EXPECT_EQ(a.check(), UsbAutoStart::kCheckTicks);
		return out.text();
	}
};

TEST_F(UsbAutoStartTest, FirstBytesChooseWhatRuns)
{
	enum Outcome { Nothing, Mavlink, Shell };
	struct Case {
		const char *what;
		std::vector<uint8_t> data;
		Outcome outcome;
		const char *log;
	};

	// The near misses differ from a match in one respect. "Returns apart" has three returns, but
	// not in a row. The v1 frame gives its length as 8 instead of 9. The v2 frame has the right
	// length, but the middle byte of its three-byte message id is 1, making the id 256, so looking
	// at the low byte alone would mistake it for a heartbeat.
	const Case cases[] = {
		{"three returns", bytes("\r\r\r"), Shell, "/dev/ttyACM0: launching nshterm\n"},
		{"returns among text", bytes("ab\r\r\rcd"), Shell, "/dev/ttyACM0: launching nshterm\n"},
		{"returns apart", bytes("\r\r x\r"), Nothing, nullptr},
		{"heartbeat v1", heartbeat_v1(1, 190), Mavlink,
		 "/dev/ttyACM0: launching mavlink (HEARTBEAT v1 from SYSID:1 COMPID:190)\n"},
		{"heartbeat v2 after noise", bytes("xyz") + heartbeat_v2(255, 0), Mavlink,
		 "/dev/ttyACM0: launching mavlink (HEARTBEAT v2 from SYSID:255 COMPID:0)\n"},
		{"heartbeat before returns", heartbeat_v1(2, 1) + bytes("\r\r\r"), Mavlink, "HEARTBEAT v1 from SYSID:2 COMPID:1"},
		{"v1 frame of another length", std::vector<uint8_t> {0xFE, 8, 0, 1, 1, 0, 0, 0, 0, 0, 0, 0}, Nothing, nullptr},
		{"v2 frame of another message", std::vector<uint8_t> {0xFD, 9, 0, 0, 0, 1, 1, 0, 1, 0, 0, 0}, Nothing, nullptr},
		{"noise", bytes("0123456789abcdefghij"), Nothing, nullptr},
	};

	for (const Case &c : cases) {
		// SetUp has already booted a board, and connect() expects no device at first, so each case
		// replaces the board and the state machine.
		shutdown();
		boot();
		// SetUp runs once per test, not per case; without this, launches of earlier cases would
		// spoil the count below.
		g_launched.clear();
		UsbAutoStart a(record_launch, record_reboot);
		connect(a);
		const std::string log = listen(a, c.data);

		switch (c.outcome) {
		case Nothing:
			EXPECT_TRUE(g_launched.empty()) << c.what;
			EXPECT_EQ(a.state(), UsbAutoStart::Connected) << c.what;
			break;

		case Mavlink:
		case Shell:
			// Exactly one launch: a heartbeat followed by three returns must not start a shell as
			// well. The ASSERT also guards the index below.
			ASSERT_EQ(g_launched.size(), 1u) << c.what;
			EXPECT_EQ(g_launched[0], c.outcome == Mavlink ? kMavlink : kShell) << c.what;
			EXPECT_EQ(a.state(), UsbAutoStart::Running) << c.what;
			break;
		}

		if (c.log != nullptr) {
			EXPECT_NE(log.find(c.log), std::string::npos) << c.what << ": " << log;
		}
	}
}

TEST_F(UsbAutoStartTest, TwoWaitingBytesAreLeftForTheNextCheck)
{
	UsbAutoStart a(record_launch, record_reboot);
	connect(a);
	listen(a, bytes("\r\r"));
	EXPECT_TRUE(g_launched.empty());
	// One more return is enough, so the first two must still have been waiting in the device.
	listen(a, bytes("\r"));
	ASSERT_EQ(g_launched.size(), 1u);
	EXPECT_EQ(g_launched[0], kShell);
}

TEST_F(UsbAutoStartTest, FailedLaunchDisconnects)
{
	UsbAutoStart a(record_launch, record_reboot);
	connect(a);
	g_launch_result = -1;
	listen(a, bytes("\r\r\r"));
	EXPECT_EQ(a.state(), UsbAutoStart::Disconnecting);
	// The supply is still on here: a failed launch alone leads to the disconnect, one check later.
	EXPECT_EQ(a.check(), UsbAutoStart::kCheckTicks);
	EXPECT_EQ(a.state(), UsbAutoStart::Disconnected);
	EXPECT_FALSE(device_exists());
}

TEST_F(UsbAutoStartTest, NothingHappensWhileArmed)
{
	UsbAutoStart a(record_launch, record_reboot);
	arm(true);
	power(true);

	// Three checks are one more than connecting takes when disarmed.
	for (int i = 0; i < 3; i++) {
		EXPECT_EQ(a.check(), UsbAutoStart::kCheckTicks);
	}

	EXPECT_EQ(a.state(), UsbAutoStart::Disconnected);
	EXPECT_FALSE(device_exists());

	// Armed while listening: a heartbeat waits until the vehicle is disarmed.
	arm(false);
	// One check connects instead of two, because the supply seen while armed counts as the earlier
	// sighting.
	EXPECT_EQ(a.check(), UsbAutoStart::kQuickTicks);
	ASSERT_EQ(a.state(), UsbAutoStart::Connected);
	arm(true);
	listen(a, heartbeat_v1(1, 1));
	EXPECT_TRUE(g_launched.empty());
	arm(false);
	// Nothing is sent again: the heartbeat from the armed check was left unread and is found now.
	EXPECT_EQ(a.check(), UsbAutoStart::kCheckTicks);
	ASSERT_EQ(g_launched.size(), 1u);
	EXPECT_EQ(g_launched[0], kMavlink);
}

TEST_F(UsbAutoStartTest, ShortDropoutKeepsTheInstanceALongOneStopsIt)
{
	UsbAutoStart a(record_launch, record_reboot);
	connect(a);
	listen(a, heartbeat_v1(1, 1));
	ASSERT_EQ(a.state(), UsbAutoStart::Running);

	power(false);
	// One missed sighting is forgiven, and the next good one starts the count afresh.
	EXPECT_EQ(a.check(), UsbAutoStart::kCheckTicks);
	power(true);
	EXPECT_EQ(a.check(), UsbAutoStart::kCheckTicks);
	EXPECT_EQ(a.state(), UsbAutoStart::Running);
	EXPECT_EQ(g_launched.size(), 1u);

	power(false);
	EXPECT_EQ(a.check(), UsbAutoStart::kCheckTicks);
	EXPECT_EQ(a.check(), UsbAutoStart::kCheckTicks);
	ASSERT_EQ(g_launched.size(), 2u);
	EXPECT_EQ(g_launched[1], kStop);
	EXPECT_EQ(a.state(), UsbAutoStart::Disconnecting);
	// Stopping and disconnecting are separate checks, so the device outlives the stop command by
	// one interval.
	EXPECT_TRUE(device_exists());
	EXPECT_EQ(a.check(), UsbAutoStart::kCheckTicks);
	EXPECT_EQ(a.state(), UsbAutoStart::Disconnected);
	EXPECT_FALSE(device_exists());
}

TEST_F(UsbAutoStartTest, UnpluggedWhileListeningDisconnects)
{
	UsbAutoStart a(record_launch, record_reboot);
	connect(a);
	EXPECT_EQ(a.check(), UsbAutoStart::kCheckTicks);  // listening, nothing sent
	power(false);
	// While listening, a single check without supply is enough; a running instance takes two.
	EXPECT_EQ(a.check(), UsbAutoStart::kCheckTicks);
	EXPECT_EQ(a.state(), UsbAutoStart::Disconnecting);
	EXPECT_EQ(a.check(), UsbAutoStart::kCheckTicks);
	EXPECT_EQ(a.state(), UsbAutoStart::Disconnected);
	EXPECT_FALSE(device_exists());
	forget_computer();

	// Plugged in again: seen twice, connected again.
	connect(a);
}

TEST_F(UsbAutoStartTest, ConnectFailureIsRetried)
{
	// Someone else connected the device already.
	emu::console_write("sercon\n");
	emu::clock_settle();
	UsbAutoStart a(record_launch, record_reboot);
	power(true);
	EXPECT_EQ(a.check(), UsbAutoStart::kQuickTicks);
	// The failed attempt keeps the state and waits the normal interval, not the quick one.
	EXPECT_EQ(a.check(), UsbAutoStart::kCheckTicks);
	EXPECT_EQ(a.state(), UsbAutoStart::Disconnected);
	emu::console_write("serdis\n");
	emu::clock_settle();
	// The supply was already seen before, so the first check after the device is free connects.
	EXPECT_EQ(a.check(), UsbAutoStart::kQuickTicks);
	EXPECT_EQ(a.state(), UsbAutoStart::Connected);
}

TEST_F(UsbAutoStartTest, RebootCommands)
{
	struct Case {
		const char *what;
		std::vector<uint8_t> data;
		const char *log;
		std::vector<bool> reboots;
		bool mavlink;
	};

	// The parameter is rounded before it is judged: 0.6 becomes 1, a plain reboot, and 3 asks for
	// the boot loader. A 2 is logged but reboots nothing, and values that fit no integer are
	// logged as 0. The recording rebooter returns, so a heartbeat behind the command still starts
	// MAVLink.
	const Case cases[] = {
		{"into the boot loader", reboot_command(3.0f) + bytes("abcd"),
		 "/dev/ttyACM0: Mavlink MAV_CMD_PREFLIGHT_REBOOT_SHUTDOWN param 1: 3 (SYSID:255 COMPID:190)\n", {true}, false},
		{"with a heartbeat after it", reboot_command(1.0f, 1, 1) + heartbeat_v1(1, 1),
		 "/dev/ttyACM0: Mavlink MAV_CMD_PREFLIGHT_REBOOT_SHUTDOWN param 1: 1 (SYSID:1 COMPID:1)\n", {false}, true},
		{"rounded", reboot_command(0.6f), "param 1: 1 (SYSID:255 COMPID:190)\n", {false}, false},
		{"after noise, ending the read", bytes("xy") + reboot_command(3.0f), "param 1: 3 ", {true}, false},
		{"shutdown", reboot_command(2.0f), "param 1: 2 ", {}, false},
		{"too large", reboot_command(1e30f), "param 1: 0 ", {}, false},
		{"not a number", reboot_command(NAN), "param 1: 0 ", {}, false},
		{"too short to hold one", without_last(reboot_command(1.0f)), nullptr, {}, false},
	};

	for (const Case &c : cases) {
		shutdown();
		boot();
		g_launched.clear();
		g_reboots.clear();
		UsbAutoStart a(record_launch, record_reboot);
		connect(a);
		const std::string log = listen(a, c.data);

		if (c.log != nullptr) {
			EXPECT_NE(log.find(c.log), std::string::npos) << c.what << ": " << log;

		} else {
			// Unlike in the table of first bytes, a null log here demands that no reboot command
			// was reported.
			EXPECT_EQ(log.find("MAV_CMD_PREFLIGHT_REBOOT_SHUTDOWN"), std::string::npos) << c.what << ": " << log;
		}

		// Comparing the lists checks both the number of reboots and the target of each.
		EXPECT_EQ(g_reboots, c.reboots) << c.what;
		EXPECT_EQ(g_launched.size(), c.mavlink ? 1u : 0u) << c.what;
	}
}
} // namespace
