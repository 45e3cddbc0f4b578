#pragma once

// The write watchdog: when the writer thread has been ready to run but not
// scheduled for too long, or the logger's wake-ups pile up, both logger
// threads are raised to a high priority for a while so that the log drains.
// Updated from the timer interrupt; touches only its own data and the two
// threads' priorities.

#include <drivers/drv_hrt.h>

#include <stdint.h>
#include <sys/types.h>

namespace tav
{
namespace logger
{

struct watchdog_data_t {
	int logger_main_task_index{-1};     // slots in the CPU-load table
	int logger_writer_task_index{-1};
	hrt_abstime ready_to_run_timestamp{0};
	hrt_abstime sem_counter_saturated_start{0};
	hrt_abstime trigger_time{0};
	uint8_t last_state{0};
	int logger_main_task_prio{0};       // saved while raised
	int logger_writer_task_prio{0};
	bool triggered{false};
	bool off{false};                    // for good, after one trigger
};

static constexpr int WATCHDOG_PRIORITY = 234;
static constexpr hrt_abstime WATCHDOG_READY_LIMIT = 1000000;
static constexpr hrt_abstime WATCHDOG_SATURATED_LIMIT = 3000000;
static constexpr hrt_abstime WATCHDOG_RAISE_TIME = 1500000;

// Finds both threads in the CPU-load table; "watchdog init failed" when one
// is missing (the watchdog then stays off).
void watchdog_initialize(pid_t logger_pid, pid_t writer_pid, watchdog_data_t &data);

// One timer tick. True when the watchdog has just triggered.
bool watchdog_update(watchdog_data_t &data, bool semaphore_saturated, bool force_trigger);

} // namespace logger
} // namespace tav
