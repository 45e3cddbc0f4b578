// The write watchdog. See watchdog.h.

#include "watchdog.h"

#include <nuttx/sched.h>
#include <tav_platform/cpuload.h>
#include <tav_platform_common/log.h>

#include <sched.h>

namespace tav
{
namespace logger
{

static void set_priority(pid_t pid, int priority)
{
	sched_param param{};
	param.sched_priority = priority;
	sched_setparam(pid, &param);
}

void watchdog_initialize(pid_t logger_pid, pid_t writer_pid, watchdog_data_t &data)
{
	// Keeps other tasks from being switched in during the search, so that none starts or ends
	// halfway through the table.
	sched_lock();

	for (int i = 0; i < CONFIG_MAX_TASKS; i++) {
		const system_load_taskinfo_s &t = system_load.tasks[i];

		if (t.valid && t.pid == logger_pid) {
			data.logger_main_task_index = i;
		}

		if (t.valid && t.pid == writer_pid) {
			data.logger_writer_task_index = i;
		}
	}

	sched_unlock();
	data.ready_to_run_timestamp = hrt_absolute_time();
	// Both waits are counted from now. Left at 0, they would seem to have lasted since boot.
	data.sem_counter_saturated_start = data.ready_to_run_timestamp;

	if (data.logger_main_task_index < 0 || data.logger_writer_task_index < 0) {
		TAV_ERR("watchdog init failed");
		// When one thread is not found both slots are given up, so the single check of the
		// writer's slot in watchdog_update() covers both.
		data.logger_main_task_index = -1;
		data.logger_writer_task_index = -1;
	}
}

bool watchdog_update(watchdog_data_t &data, bool semaphore_saturated, bool force_trigger)
{
	if (data.off || data.logger_writer_task_index < 0 || !system_load.initialized) {
		return false;
	}

	const hrt_abstime now = hrt_absolute_time();
	const system_load_taskinfo_s &writer = system_load.tasks[data.logger_writer_task_index];
	const system_load_taskinfo_s &main = system_load.tasks[data.logger_main_task_index];

	// Once triggered, the only thing left is to wait for the end of the raise and put the saved
	// priorities back. After that `off` ends the watchdog for good.
	if (data.triggered) {
		if (now - data.trigger_time > WATCHDOG_RAISE_TIME) {
			if (main.valid && main.tcb != nullptr) {
				set_priority(main.pid, data.logger_main_task_prio);
			}

			if (writer.valid && writer.tcb != nullptr) {
				set_priority(writer.pid, data.logger_writer_task_prio);
			}

			data.off = true;
		}

		return false;
	}

	if (!writer.valid || writer.tcb == nullptr) {
		data.off = true;
		return false;
	}

	// The last time the writer was scheduled counts as progress.
	if (writer.run_start > data.ready_to_run_timestamp) {
		data.ready_to_run_timestamp = writer.run_start;
	}

	const uint8_t state = writer.tcb->task_state;

	// Only time between two ticks that both found the writer ready counts as waiting; any other
	// state starts it again. A writer ready but not run since 5.0 s triggers at the first tick
	// after 6.0 s.
	if (state != TSTATE_TASK_READYTORUN || data.last_state != TSTATE_TASK_READYTORUN) {
		data.ready_to_run_timestamp = now;
	}

	data.last_state = state;

	if (!semaphore_saturated) {
		data.sem_counter_saturated_start = now;
	}

	if (now - data.ready_to_run_timestamp > WATCHDOG_READY_LIMIT
	    || now - data.sem_counter_saturated_start > WATCHDOG_SATURATED_LIMIT || force_trigger) {
		// Saved before the raise. Read afterwards, both would be 234 and the old values lost.
		data.logger_main_task_prio = main.tcb != nullptr ? main.tcb->sched_priority : 0;
		data.logger_writer_task_prio = writer.tcb->sched_priority;

		if (main.valid && main.tcb != nullptr) {
			set_priority(main.pid, WATCHDOG_PRIORITY);
		}

		set_priority(writer.pid, WATCHDOG_PRIORITY);
		data.trigger_time = now;
		data.triggered = true;
		return true;
	}

	return false;
}

} // namespace logger
} // namespace tav
