// The check as the board runs it: on the low-priority work queue every
// second, 100 ms after a change, starting a real shell on the device and
// rebooting the board on a ground station's command.
#include "usb_board.h"

#include <tav_platform/cdc_acm_check.h>

namespace
{
using CdcAcmCheck = UsbBoard;

TEST_F(CdcAcmCheck, ChecksOnTheWorkQueueAndStartsAShell)
{
	power(true);
	cdcacm_init();

	// First check at once sees the supply, the second 100 ms later connects.
	emu::clock_advance(99000);
	EXPECT_FALSE(device_exists());
	emu::clock_advance(2000);
	ASSERT_TRUE(device_exists());

	// Listening from 200 ms on, then once a second: at 1.2 s, 2.2 s, ...
	emu::clock_run_until(300000);
	computer().send(bytes("\r\r\r"));
	emu::clock_run_until(1199000);
	EXPECT_EQ(computer().got(), "");
	emu::clock_run_until(1201000);
	EXPECT_NE(computer().got().find("nsh> "), std::string::npos) << computer().got();

	// The shell answers on the device.
	computer().send(bytes("echo hello\r"));
	emu::clock_advance(1000);
	EXPECT_NE(computer().got().find("echo hello\nhello\nnsh> "), std::string::npos) << "[" << computer().got() << "]";

	// Unplugged at two checks (2.2 s, 3.2 s): disconnected at 4.2 s.
	power(false);
	emu::clock_run_until(4100000);
	EXPECT_TRUE(device_exists());
	emu::clock_run_until(4300000);
	EXPECT_FALSE(device_exists());
	forget_computer();

	// Plugged in again (seen at 5.2 s and 5.3 s), a reboot command into the
	// boot loader: the board resets at the check of 5.4 s.
	power(true);
	emu::clock_run_until(5350000);
	ASSERT_TRUE(device_exists());
	computer().send(reboot_command(3.0f));
	emu::clock_run_until(5399000);
	EXPECT_FALSE(emu::board_ended(nullptr));
	emu::clock_run_until(6000000);
	int status = 0;
	ASSERT_TRUE(emu::board_ended(&status));
	EXPECT_EQ(status, 0x42);
}
} // namespace
