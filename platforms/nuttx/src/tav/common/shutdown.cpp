// Reboot requests, the shutdown lock and hook, and the shutdown worker on the
// OS's high-priority work queue.

#include <tav_platform_common/shutdown.h>

#include <drivers/drv_hrt.h>
#include <nuttx/board.h>
#include <nuttx/wqueue.h>
#include <sys/boardctl.h>
#include <tav_platform_common/log.h>

#include <errno.h>
#include <pthread.h>

namespace
{

constexpr uint8_t SHUTDOWN_ARG_POWEROFF = 1 << 0;   // never set on this board
constexpr uint8_t SHUTDOWN_ARG_REBOOT = 1 << 1;
constexpr uint8_t SHUTDOWN_ARG_TO_BOOTLOADER = 1 << 2;

// While waiting, the worker looks again every 10 ticks.
constexpr clock_t SHUTDOWN_RETRY_TICKS = 10;

// A hook not ready or a lock still held delays the reboot by this much at most.
constexpr hrt_abstime SHUTDOWN_GRACE_US = 5000000;

// Guards the request flags, the due time, the lock counter and the hook below.
pthread_mutex_t shutdown_mutex = PTHREAD_MUTEX_INITIALIZER;
uint8_t shutdown_args = 0;
// Absolute time before which the worker does not reboot.
hrt_abstime shutdown_time_us = 0;
uint8_t shutdown_lock_counter = 0;
bool (*shutdown_hook)() = nullptr;

work_s shutdown_work{};

// Polls by queueing itself again until the reboot may go ahead. The hook runs with the mutex held,
// so it must not call the functions here that take the mutex.
void shutdown_worker(void *arg)
{
	(void)arg;
	pthread_mutex_lock(&shutdown_mutex);

	// Asked on every pass, even before the due time, so a hook has to expect many calls for one
	// request.
	const bool ready = (shutdown_hook == nullptr) || shutdown_hook();
	const hrt_abstime now = hrt_absolute_time();

	// Before the due time it waits in any case. After it, only a hook not ready or a held lock
	// makes it wait: if due at 1000000 us with a lock held, it goes on once the clock is past
	// 6000000.
	if (now < shutdown_time_us
	    || ((!ready || shutdown_lock_counter > 0) && now <= shutdown_time_us + SHUTDOWN_GRACE_US)) {
		work_queue(HPWORK, &shutdown_work, shutdown_worker, nullptr, SHUTDOWN_RETRY_TICKS);

	} else if ((shutdown_args & SHUTDOWN_ARG_REBOOT) != 0) {
		tav_log_raw(TAV_LOG_LEVEL_INFO, "Reboot NOW.");
		// The board resets into the boot loader for 1.
		boardctl(BOARDIOC_RESET, (shutdown_args & SHUTDOWN_ARG_TO_BOOTLOADER) ? 1 : 0);

	} else {
		tav_log_modulename(TAV_LOG_LEVEL_PANIC, TAV_LOG_MODULE, "board shutdown not available");
	}

	pthread_mutex_unlock(&shutdown_mutex);
}

} // namespace

void tav_indicate_external_reset_lockout(LockoutComponent component, bool enabled)
{
	(void)component;
	(void)enabled;
}

// Only records the request and returns; the worker does the reset. A later request replaces the
// due time, but the flags add up, so a wish for the boot loader stays even if the later request
// lacks it.
int tav_reboot_request(bool to_bootloader, uint32_t delay_us)
{
	pthread_mutex_lock(&shutdown_mutex);

	if ((shutdown_args & SHUTDOWN_ARG_POWEROFF) == 0) {
		shutdown_args |= SHUTDOWN_ARG_REBOOT;

		if (to_bootloader) {
			shutdown_args |= SHUTDOWN_ARG_TO_BOOTLOADER;
		}

		shutdown_time_us = hrt_absolute_time() + delay_us;
		// Queued without delay even for a later due time, as the worker does the waiting itself.
		work_queue(HPWORK, &shutdown_work, shutdown_worker, nullptr, 0);
	}

	pthread_mutex_unlock(&shutdown_mutex);
	return 0;
}

int tav_shutdown_lock()
{
	const int ret = pthread_mutex_lock(&shutdown_mutex);

	if (ret != 0) {
		return ret;
	}

	shutdown_lock_counter++;
	tav_indicate_external_reset_lockout(LockoutComponent::SystemShutdownLock, true);
	return pthread_mutex_unlock(&shutdown_mutex);
}

int tav_shutdown_unlock()
{
	const int ret = pthread_mutex_lock(&shutdown_mutex);

	if (ret != 0) {
		return ret;
	}

	// At zero the counter is left alone, since a decrement would wrap to 255 and look like held
	// locks. The call still returns the result of the mutex, not an error.
	if (shutdown_lock_counter > 0) {
		shutdown_lock_counter--;

		if (shutdown_lock_counter == 0) {
			tav_indicate_external_reset_lockout(LockoutComponent::SystemShutdownLock, false);
		}

	} else {
		TAV_ERR("unmatched number of tav_shutdown_unlock() calls");
	}

	return pthread_mutex_unlock(&shutdown_mutex);
}

int tav_register_shutdown_hook(bool (*hook)())
{
	pthread_mutex_lock(&shutdown_mutex);
	int ret = -ENOMEM;

	// There is a single slot: a second hook is refused with -ENOMEM until the first is
	// unregistered.
	if (shutdown_hook == nullptr) {
		shutdown_hook = hook;
		ret = 0;
	}

	pthread_mutex_unlock(&shutdown_mutex);
	return ret;
}

int tav_unregister_shutdown_hook(bool (*hook)())
{
	pthread_mutex_lock(&shutdown_mutex);
	int ret = -EINVAL;

	// Only the registered hook can be removed. Without the null test, a null argument would match
	// an empty slot and report success.
	if (hook != nullptr && shutdown_hook == hook) {
		shutdown_hook = nullptr;
		ret = 0;
	}

	pthread_mutex_unlock(&shutdown_mutex);
	return ret;
}

// The shell's `reboot`: the same orderly reboot, at once.
extern "C" int board_reboot_request(int to_bootloader)
{
	return tav_reboot_request(to_bootloader != 0, 0);
}
