// The CPU-load report: one header, one line per task, then the totals.

#include <tav_platform/print_load.h>
#include <tav_platform/cpuload.h>

#include <drivers/drv_hrt.h>
#include <tav_arch/chip.h>

#include <stdio.h>
#include <string.h>

// The board's DMA pool, when the board has one.
extern "C" int board_get_dma_usage(uint16_t *dma_total, uint16_t *dma_used, uint16_t *dma_peak_used)
__attribute__((weak));

namespace
{

constexpr int TASK_NAME_WIDTH = 24;
constexpr uint32_t INTERRUPT_STACK_SIZE = 768;

// What the report shows of a task, copied while its record is sure to live.
struct TaskView {
	// Set by the caller before the walk; view_task() copies only the task that matches it.
	pid_t pid;
	// Stays false when no task in the list has this pid.
	bool found;
	char name[CONFIG_TASK_NAME_SIZE + 1];
	uint32_t stack_size;
	uint32_t stack_used;
	uint8_t state;
	uint8_t priority;
	uint8_t base_priority;
	int files;
};

void view_task(struct tcb_s *tcb, void *arg)
{
	TaskView *view = static_cast<TaskView *>(arg);

	if (tcb->pid != view->pid) {
		return;
	}

	view->found = true;
	// Copies the whole array whatever the name's length, so the last byte is then forced to zero
	// to make it a proper string.
	memcpy(view->name, tcb->name, sizeof(view->name));
	view->name[sizeof(view->name) - 1] = '\0';
	view->state = tcb->task_state;
	view->priority = tcb->sched_priority;
	view->base_priority = tcb->base_priority;
	view->files = nxsched_open_files(tcb);

	if (tcb->pid == 0) {
		// The idle task stands for the interrupt stack, which is not the board's here.
		view->stack_size = INTERRUPT_STACK_SIZE;
		view->stack_used = 0;

	} else {
		// Real stacks are larger than the board's: use is shown in nominal bytes.
		view->stack_size = static_cast<uint32_t>(tcb->adj_stack_size);
		// The 64-bit product is formed before the division. With 8192 bytes used of a real 65536
		// and a nominal 2048, this gives 256; dividing first would give 0.
		const uint64_t used = up_check_tcbstack(tcb);
		view->stack_used = (tcb->real_stack_size > 0)
				   ? static_cast<uint32_t>(used * tcb->adj_stack_size / tcb->real_stack_size) : 0;
	}
}

// The state is the index, so the order of the names must follow the OS's numbering of task states.
// A value of 7 or more gives "ERROR".
const char *state_name(uint8_t state)
{
	static const char *const NAMES[] = {"init", "PEND", "READY", "RUN", "inact", "w:sem", "w:sig"};
	return (state < sizeof(NAMES) / sizeof(NAMES[0])) ? NAMES[state] : "ERROR";
}

// Counts tasks that are ready but waiting for the processor as running too. The range test relies
// on the order of the OS's state values.
bool is_running(uint8_t state)
{
	return state >= TSTATE_TASK_PENDING && state <= TSTATE_TASK_RUNNING;
}

} // namespace

void init_print_load(struct print_load_s *s)
{
	cpuload_monitor_start();

	InterruptMask mask;   // the slots, as the scheduler's notes leave them
	s->total_user_time = 0;
	s->running_count = 0;
	s->blocked_count = 0;
	s->new_time = system_load.start_time;
	s->interval_start_time = system_load.start_time;

	for (int i = 0; i < CONFIG_MAX_TASKS; i++) {
		s->last_times[i] = 0;
	}

	// The other slots start from zero, so all the run time they hold counts in the first report.
	// Slot 0 starts from its present value, so only what it gains from now on counts.
	s->last_times[0] = system_load.tasks[0].total_runtime;
	s->interval_time_us = 0.f;
}

// Takes a snapshot of the slots, then looks up each task by pid and formats its line. All lines
// share the one buffer, so cb must use or copy a line before it returns.
void print_load_buffer(char *buffer, int buffer_length, void (*cb)(void *user), void *user, struct print_load_s *s)
{
	if (buffer == nullptr || buffer_length <= 0 || cb == nullptr) {
		return;
	}

	const size_t length = static_cast<size_t>(buffer_length);

	// One consistent snapshot of the run times.
	uint64_t runtimes[CONFIG_MAX_TASKS];
	pid_t pids[CONFIG_MAX_TASKS];
	bool valid[CONFIG_MAX_TASKS];

	// The scheduler lock spans both the sample and the copy, so no other task gets to run between
	// them and make the run times stale.
	sched_lock();
	cpuload_sample();
	int total_count = 0;
	{
		// The scheduler's notes change the slots with interrupts masked.
		InterruptMask mask;
		// Read under the same mask as the run times, so that the interval and the times divided by
		// it end at the same moment.
		s->new_time = hrt_absolute_time();

		for (int i = 0; i < CONFIG_MAX_TASKS; i++) {
			valid[i] = system_load.tasks[i].valid;
			runtimes[i] = system_load.tasks[i].total_runtime;
			pids[i] = system_load.tasks[i].pid;
		}

		total_count = system_load.total_count;
	}
	sched_unlock();

	// When false, the loop below still refreshes the counts and baselines, but nothing is divided
	// by the interval or printed.
	const bool have_interval = s->new_time > s->interval_start_time;

	if (have_interval) {
		s->interval_time_us = static_cast<float>(s->new_time - s->interval_start_time);

		snprintf(buffer, length, "%4s %-*s %8s %6s %11s %10s %-5s %2s",
			 "PID", TASK_NAME_WIDTH, "COMMAND", "CPU(ms)", "CPU(%)", "USED/STACK", "PRIO(BASE)", "STATE", "FD");
		cb(user);
	}

	s->total_user_time = 0;
	s->running_count = 0;
	s->blocked_count = 0;
	float idle_load = 0.f;
	uint64_t idle_runtime = 0;

	for (int i = 0; i < CONFIG_MAX_TASKS; i++) {
		if (!valid[i]) {
			continue;
		}

		TaskView view{};
		view.pid = pids[i];
		// Locked anew for each slot, so preemption is off only during the walk and never while a
		// line is formatted or cb runs.
		sched_lock();
		nxsched_foreach(view_task, &view);
		sched_unlock();

		if (!view.found) {
			continue;   // ended since the snapshot
		}

		if (is_running(view.state)) {
			s->running_count++;

		} else {
			s->blocked_count++;
		}

		float current_load = 0.f;

		// The test also protects the unsigned subtraction: a slot now at 3000 with a baseline of
		// 5000 would wrap to a huge value, and shows a load of 0 instead.
		if (runtimes[i] > s->last_times[i]) {
			const uint64_t delta = runtimes[i] - s->last_times[i];
			// A task that ran 30000 us of a 100000 us interval gets 0.3, printed as 30.000.
			current_load = have_interval ? static_cast<float>(delta) / s->interval_time_us : 0.f;

			// Idle time is kept out of the sum, because the summary line shows it as a share of
			// its own.
			if (view.pid != 0) {
				s->total_user_time += delta;
			}
		}

		if (view.pid == 0) {
			idle_load = current_load;
			idle_runtime = runtimes[i];
		}

		s->last_times[i] = runtimes[i];

		if (have_interval) {
			const int n = snprintf(buffer, length, "%4d %-*s %8d %6.3f %5u/%5u %3u (%3u) ",
					       static_cast<int>(view.pid), TASK_NAME_WIDTH, view.name,
					       static_cast<int>(runtimes[i] / 1000), static_cast<double>(current_load * 100.f),
					       static_cast<unsigned>(view.stack_used), static_cast<unsigned>(view.stack_size),
					       static_cast<unsigned>(view.priority), static_cast<unsigned>(view.base_priority));

			// snprintf returns the length it wanted to write. These fields normally take 68
			// characters, so with a 64-byte buffer the state and file count are left out instead
			// of being written past its end; cb still gets the shortened line.
			if (n >= 0 && static_cast<size_t>(n) < length) {
				snprintf(buffer + n, length - static_cast<size_t>(n), " %-5s %2d", state_name(view.state), view.files);
			}

			cb(user);
		}
	}

	if (!have_interval) {
		return;
	}

	// The total comes from the snapshot and the other two from the later lookups, so they need not
	// add up if a task ended in between.
	snprintf(buffer, length, "Processes: %d total, %d running, %d sleeping", total_count, s->running_count,
		 s->blocked_count);
	cb(user);

	float task_load = static_cast<float>(s->total_user_time) / s->interval_time_us;

	// Keeps the scheduler's share from going negative: with idle at 0.70 and tasks at 0.31, tasks
	// are cut to 0.30 and the scheduler gets 0.
	if (task_load > 1.f - idle_load) {
		task_load = 1.f - idle_load;
	}

	const float sched_load = 1.f - idle_load - task_load;
	snprintf(buffer, length, "CPU usage: %.2f%% tasks, %.2f%% sched, %.2f%% idle",
		 static_cast<double>(task_load * 100.f), static_cast<double>(sched_load * 100.f),
		 static_cast<double>(idle_load * 100.f));
	cb(user);

	uint16_t dma_total = 0;
	uint16_t dma_used = 0;
	uint16_t dma_peak = 0;

	// The weak symbol has a null address on a board that does not define it, so it must be tested
	// before the call.
	if (board_get_dma_usage != nullptr && board_get_dma_usage(&dma_total, &dma_used, &dma_peak) == 0) {
		snprintf(buffer, length, "DMA Memory: %d total, %d used %d peak", dma_total, dma_used, dma_peak);
		cb(user);
	}

	snprintf(buffer, length, "Uptime: %.3fs total, %.3fs idle", static_cast<double>(s->new_time) / 1e6,
		 static_cast<double>(idle_runtime) / 1e6);
	cb(user);

	// The next interval starts at the snapshot, not at the present time, so the time spent
	// printing falls into the next report.
	s->interval_start_time = s->new_time;
}
