// The USB auto-start check on the OS's low-priority work queue.

#include <tav_platform/cdc_acm_check.h>

#include "UsbAutoStart.hpp"

#include <nuttx/lib/builtin.h>
#include <nuttx/sched.h>
#include <nuttx/wqueue.h>
#include <tav_platform_common/shutdown.h>

namespace
{
int launch_builtin(char *const argv[])
{
	sched_lock();
	const int pid = exec_builtin(argv[0], argv, nullptr, 0);
	sched_unlock();
	return pid;
}

void reboot(bool to_bootloader)
{
	tav_reboot_request(to_bootloader, 0);
}

// Used only by the low-priority work queue's thread.
tav::UsbAutoStart g_auto_start(launch_builtin, reboot);
struct work_s g_work;
} // namespace

extern "C" void mavlink_usb_check(void *arg)
{
	(void)arg;
	const clock_t next = g_auto_start.check();
	work_queue(LPWORK, &g_work, mavlink_usb_check, nullptr, next);
}

extern "C" void cdcacm_init(void)
{
	work_queue(LPWORK, &g_work, mavlink_usb_check, nullptr, 0);
}
