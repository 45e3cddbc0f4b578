// The dataman task and its client calls: requests are queued, served one at
// a time by the task in arrival order, and the caller waits on a semaphore of
// its request record for the result.

#include "dataman.h"
#include "dm_backend.h"

#include <nuttx/semaphore.h>
#include <perf/perf_counter.h>
#include <tav_platform_common/getopt.h>
#include <tav_platform_common/log.h>
#include <tav_platform_common/module.h>
#include <tav_platform_common/module_usage.h>
#include <tav_platform_common/tasks.h>

#include <errno.h>
#include <stdlib.h>
#include <string.h>

namespace
{

enum dm_function_t : uint8_t {
	dm_write_func = 0,
	dm_read_func,
	dm_clear_func,
	dm_number_of_funcs
};

// One request. Records come in blocks of k_work_item_allocation_chunk_size;
// the first record of a block (`first`) owns the block's memory.
struct work_q_item_t {
	work_q_item_t *link;
	sem_t wait_sem;
	uint8_t first;
	dm_function_t func;
	ssize_t result;
	union {
		struct {
			dm_item_t item;
			unsigned index;
			const void *buf;
			size_t count;
		} write_params;
		struct {
			dm_item_t item;
			unsigned index;
			void *buf;
			size_t count;
		} read_params;
		struct {
			dm_item_t item;
		} clear_params;
	};
};

// A queue of request records with its own lock, its length and high-water
// mark. `open` says whether it takes records (both queues close at stop).
struct work_q_t {
	work_q_item_t *head;
	work_q_item_t *tail;
	sem_t mutex;
	unsigned size;
	unsigned max_size;
	bool open;
};

constexpr int k_work_item_allocation_chunk_size = 8;
constexpr int TASK_PRIORITY = 90;
constexpr int TASK_STACK = 1320;

enum {
	BACKEND_NONE = 0,
	BACKEND_FILE,
	BACKEND_RAM,
	BACKEND_LAST
};

const char default_device_path[] = "/fs/microsd/dataman";

int backend = BACKEND_NONE;
const dm_operations_t *g_dm_ops = nullptr;

work_q_t g_work_q;     // pending requests, first in first out
work_q_t g_free_q;     // recycled records, last in first out
unsigned g_records_out = 0;        // records held by callers (under g_free_q.mutex)
bool g_records_awaited = false;    // the task waits for them at stop
sem_t g_records_returned;

sem_t g_work_queued_sema;
sem_t g_init_sema;
tav::atomic_bool g_task_should_exit{false};
tav::atomic<unsigned> g_func_counts[dm_number_of_funcs];
// The task was spawned and its end not yet waited for (under tav_modules_mutex).
bool g_worker_spawned = false;
sem_t g_worker_exited;

// The item locks, and how many tasks wait in dm_lock for each (under g_work_q.mutex).
sem_t g_sys_state_mutex_fence;
sem_t g_sys_state_mutex_mission;
sem_t *g_item_locks[DM_KEY_NUM_KEYS];
unsigned g_item_lock_waiters[DM_KEY_NUM_KEYS];

perf_counter_t g_dm_read_perf = nullptr;
perf_counter_t g_dm_write_perf = nullptr;

void lock_queue(work_q_t *q)
{
	while (sem_wait(&q->mutex) != 0 && errno == EINTR) {}
}

void unlock_queue(work_q_t *q)
{
	sem_post(&q->mutex);
}

void init_q(work_q_t *q)
{
	q->head = nullptr;
	q->tail = nullptr;
	sem_init(&q->mutex, 0, 1);
	q->size = 0;
	q->max_size = 0;
	q->open = true;
}

void destroy_q(work_q_t *q)
{
	sem_destroy(&q->mutex);
}

void count_in(work_q_t *q)
{
	q->size++;

	if (q->size > q->max_size) {
		q->max_size = q->size;
	}
}

void push_back(work_q_t *q, work_q_item_t *item)
{
	item->link = nullptr;

	if (q->tail != nullptr) {
		q->tail->link = item;

	} else {
		q->head = item;
	}

	q->tail = item;
	count_in(q);
}

void push_front(work_q_t *q, work_q_item_t *item)
{
	item->link = q->head;
	q->head = item;

	if (q->tail == nullptr) {
		q->tail = item;
	}

	count_in(q);
}

work_q_item_t *pop_front(work_q_t *q)
{
	work_q_item_t *item = q->head;

	if (item != nullptr) {
		q->head = item->link;

		if (q->head == nullptr) {
			q->tail = nullptr;
		}

		q->size--;
	}

	return item;
}

// Whether the store takes requests now. Callers check under g_work_q.mutex,
// which the task holds when it closes the queue at stop.
bool accepting_requests()
{
	return dm_operations_data.running.load() && !g_task_should_exit.load() && g_work_q.open;
}

// Takes a free record into *out: 0, -1 when the store is stopping, or
// -ENOMEM when no block of records could be allocated.
int create_work_item(work_q_item_t **out)
{
	lock_queue(&g_free_q);

	if (!g_free_q.open) {
		unlock_queue(&g_free_q);
		return -1;
	}

	work_q_item_t *item = pop_front(&g_free_q);

	if (item == nullptr) {
		item = static_cast<work_q_item_t *>(malloc(k_work_item_allocation_chunk_size * sizeof(work_q_item_t)));

		if (item != nullptr) {
			item->first = 1;

			for (int i = 1; i < k_work_item_allocation_chunk_size; i++) {
				item[i].first = 0;
				push_front(&g_free_q, &item[i]);
			}
		}
	}

	if (item != nullptr) {
		g_records_out++;
	}

	unlock_queue(&g_free_q);

	if (item == nullptr) {
		return -ENOMEM;
	}

	sem_init(&item->wait_sem, 0, 0);
	sem_setprotocol(&item->wait_sem, SEM_PRIO_NONE);
	*out = item;
	return 0;
}

// Gives a record back to the free queue; the last one back at stop wakes the task.
void destroy_work_item(work_q_item_t *item)
{
	sem_destroy(&item->wait_sem);
	lock_queue(&g_free_q);
	push_front(&g_free_q, item);
	g_records_out--;

	if (g_records_out == 0 && g_records_awaited) {
		g_records_awaited = false;
		sem_post(&g_records_returned);
	}

	unlock_queue(&g_free_q);
}

work_q_item_t *dequeue_work_item()
{
	lock_queue(&g_work_q);
	work_q_item_t *item = pop_front(&g_work_q);
	unlock_queue(&g_work_q);
	return item;
}

// Queues the request and waits for its result; -1 when the store no longer
// takes requests. The record goes back to the free queue either way.
ssize_t enqueue_work_item_and_wait_for_result(work_q_item_t *item)
{
	lock_queue(&g_work_q);

	if (!accepting_requests()) {
		unlock_queue(&g_work_q);
		destroy_work_item(item);
		return -1;
	}

	push_back(&g_work_q, item);
	unlock_queue(&g_work_q);
	sem_post(&g_work_queued_sema);

	g_dm_ops->wait(&item->wait_sem);
	const ssize_t result = item->result;
	destroy_work_item(item);
	return result;
}

// A request of the caller `name`: takes a record, lets `fill` set the
// function and its parameters, queues it and waits for the result; -1 when
// the store is not running or is stopping, or no record could be had.
template<typename Fill>
ssize_t request(const char *name, Fill fill)
{
	if (!dm_operations_data.running.load() || g_task_should_exit.load()) {
		return -1;
	}

	work_q_item_t *work = nullptr;
	const int created = create_work_item(&work);

	if (created < 0) {
		if (created == -ENOMEM) {
			TAV_ERR("%s create_work_item failed", name);
		}

		return -1;
	}

	fill(work);
	return enqueue_work_item_and_wait_for_result(work);
}

ssize_t serve(work_q_item_t *work)
{
	switch (work->func) {
	case dm_write_func: {
			perf_begin(g_dm_write_perf);
			const ssize_t r = g_dm_ops->write(work->write_params.item, work->write_params.index, work->write_params.buf,
							  work->write_params.count);
			perf_end(g_dm_write_perf);
			return r;
		}

	case dm_read_func: {
			perf_begin(g_dm_read_perf);
			const ssize_t r = g_dm_ops->read(work->read_params.item, work->read_params.index, work->read_params.buf,
							 work->read_params.count);
			perf_end(g_dm_read_perf);
			return r;
		}

	case dm_clear_func:
		return g_dm_ops->clear(work->clear_params.item);

	default:
		return -1;
	}
}

void serve_queue()
{
	work_q_item_t *work;

	while ((work = dequeue_work_item()) != nullptr) {
		if (work->func < dm_number_of_funcs) {
			g_func_counts[work->func].fetch_add(1);
		}

		work->result = serve(work);
		sem_post(&work->wait_sem);
	}
}

// The item's lock, or null (errno EINVAL) when it has none or the store
// does not take requests; call with g_work_q.mutex held.
sem_t *item_lock(dm_item_t item)
{
	if (item >= DM_KEY_NUM_KEYS || g_item_locks[item] == nullptr || !accepting_requests()) {
		errno = EINVAL;
		return nullptr;
	}

	return g_item_locks[item];
}

// Stops taking requests and lock waiters: the requests still queued and the
// tasks waiting in dm_lock get -1.
void close_queues()
{
	lock_queue(&g_work_q);
	g_work_q.open = false;

	for (unsigned i = 0; i < DM_KEY_NUM_KEYS; i++) {
		for (unsigned w = 0; w < g_item_lock_waiters[i]; w++) {
			sem_post(g_item_locks[i]);
		}
	}

	unlock_queue(&g_work_q);

	work_q_item_t *work;

	while ((work = dequeue_work_item()) != nullptr) {
		work->result = -1;
		sem_post(&work->wait_sem);
	}
}

// Frees the request records once every caller has given its record back.
void release_work_items()
{
	lock_queue(&g_free_q);
	g_free_q.open = false;
	const bool wait = g_records_out > 0;
	g_records_awaited = wait;
	unlock_queue(&g_free_q);

	if (wait) {
		g_dm_ops->wait(&g_records_returned);
	}

	// Every record is on the free queue now: free each block once, by its head.
	lock_queue(&g_free_q);
	work_q_item_t *heads = nullptr;
	work_q_item_t *item;

	while ((item = pop_front(&g_free_q)) != nullptr) {
		if (item->first) {
			item->link = heads;
			heads = item;
		}
	}

	unlock_queue(&g_free_q);

	while (heads != nullptr) {
		work_q_item_t *next = heads->link;
		free(heads);
		heads = next;
	}
}

int task_main(int argc, char *argv[])
{
	(void)argc;
	(void)argv;

	if (backend == BACKEND_FILE) {
		g_dm_ops = &dm_file_operations;

	} else if (backend == BACKEND_RAM) {
		g_dm_ops = &dm_ram_operations;

	} else {
		TAV_WARN("No valid backend set.");
		sem_post(&g_init_sema);
		sem_post(&g_worker_exited);
		return -1;
	}

	dm_compute_offsets();

	for (auto &count : g_func_counts) {
		count.store(0);
	}

	for (unsigned i = 0; i < DM_KEY_NUM_KEYS; i++) {
		g_item_locks[i] = nullptr;
		g_item_lock_waiters[i] = 0;
	}

	sem_init(&g_sys_state_mutex_fence, 0, 1);
	sem_init(&g_sys_state_mutex_mission, 0, 1);
	g_item_locks[DM_KEY_FENCE_POINTS] = &g_sys_state_mutex_fence;
	g_item_locks[DM_KEY_MISSION_STATE] = &g_sys_state_mutex_mission;

	g_task_should_exit.store(false);
	init_q(&g_work_q);
	init_q(&g_free_q);
	g_records_out = 0;
	g_records_awaited = false;
	sem_init(&g_records_returned, 0, 0);
	sem_setprotocol(&g_records_returned, SEM_PRIO_NONE);
	sem_init(&g_work_queued_sema, 0, 0);
	sem_setprotocol(&g_work_queued_sema, SEM_PRIO_NONE);

	g_dm_read_perf = perf_alloc(PC_ELAPSED, "dataman: read");
	g_dm_write_perf = perf_alloc(PC_ELAPSED, "dataman: write");

	const size_t max_offset = dm_total_size();

	if (g_dm_ops->initialize(max_offset) < 0) {
		g_task_should_exit.store(true);
		sem_post(&g_init_sema);

	} else {
		if (backend == BACKEND_FILE) {
			TAV_INFO("data manager file '%s' size is %u bytes", k_data_manager_device_path, (unsigned)max_offset);

		} else {
			TAV_INFO("data manager RAM size is %u bytes", (unsigned)max_offset);
		}

		sem_post(&g_init_sema);

		for (;;) {
			if (!g_task_should_exit.load()) {
				g_dm_ops->wait(&g_work_queued_sema);
			}

			serve_queue();

			if (g_task_should_exit.load()) {
				break;
			}
		}

		close_queues();
		g_dm_ops->shutdown();
	}

	release_work_items();

	backend = BACKEND_NONE;
	destroy_q(&g_work_q);
	destroy_q(&g_free_q);
	sem_destroy(&g_work_queued_sema);
	sem_destroy(&g_records_returned);
	// The item locks stay initialised: a task woken from dm_lock at stop may
	// still be on its way out of the wait. The next start sets them anew.
	perf_free(g_dm_read_perf);
	g_dm_read_perf = nullptr;
	perf_free(g_dm_write_perf);
	g_dm_write_perf = nullptr;
	free(k_data_manager_device_path);
	k_data_manager_device_path = nullptr;
	sem_post(&g_worker_exited);
	return 0;
}

int print_usage(const char *reason = nullptr)
{
	if (reason != nullptr) {
		TAV_WARN("%s", reason);
	}

	PRINT_MODULE_USAGE_NAME("dataman", "system");
	PRINT_MODULE_USAGE_COMMAND_DESCR("start", "Start the module");
	PRINT_MODULE_USAGE_PARAM_STRING('f', nullptr, "<file>", "Storage file", true);
	PRINT_MODULE_USAGE_PARAM_FLAG('r', "Use RAM backend (NOT persistent)", true);
	PRINT_MODULE_USAGE_PARAM_COMMENT("The options -f and -r are mutually exclusive. If nothing is specified, a file 'dataman' is used");
	PRINT_MODULE_USAGE_COMMAND_DESCR("stop", "Stop the module");
	PRINT_MODULE_USAGE_COMMAND_DESCR("status", "print status info");
	return -1;
}

bool is_running()
{
	return dm_operations_data.running.load();
}

// Waits for the end of a task that stopped or failed to start.
void collect_worker()
{
	if (g_worker_spawned) {
		while (sem_wait(&g_worker_exited) != 0 && errno == EINTR) {}

		sem_destroy(&g_worker_exited);
		g_worker_spawned = false;
	}
}

int start(int argc, char *argv[])
{
	int myoptind = 1;
	const char *myoptarg = nullptr;
	int ch;
	int chosen = BACKEND_NONE;
	const char *file = default_device_path;

	while ((ch = tav_getopt(argc, argv, "f:r", &myoptind, &myoptarg)) != -1) {
		if ((ch == 'f' || ch == 'r') && chosen != BACKEND_NONE) {
			TAV_WARN("-f and -r are mutually exclusive");
			print_usage();
			return -1;
		}

		if (ch == 'f') {
			chosen = BACKEND_FILE;
			file = myoptarg;
			TAV_INFO("dataman file set to: %s", file);

		} else if (ch == 'r') {
			chosen = BACKEND_RAM;

		} else {
			print_usage();
			return -1;
		}
	}

	// A stopped task may still be on its way out: a new start waits for it.
	if (g_task_should_exit.load()) {
		collect_worker();
	}

	if (is_running()) {
		TAV_WARN("dataman already running");
		return -1;
	}

	collect_worker();

	if (chosen == BACKEND_NONE) {
		chosen = BACKEND_FILE;
	}

	if (chosen == BACKEND_FILE) {
		k_data_manager_device_path = strdup(file);

		if (k_data_manager_device_path == nullptr) {
			TAV_ERR("task start failed");
			return -1;
		}
	}

	backend = chosen;
	sem_init(&g_init_sema, 0, 0);
	sem_setprotocol(&g_init_sema, SEM_PRIO_NONE);
	sem_init(&g_worker_exited, 0, 0);
	sem_setprotocol(&g_worker_exited, SEM_PRIO_NONE);

	char *const task_argv[] = {nullptr};

	if (tav_task_spawn_cmd("dataman", SCHED_DEFAULT, TASK_PRIORITY, TASK_STACK, task_main, task_argv) < 0) {
		TAV_ERR("task start failed");
		backend = BACKEND_NONE;
		sem_destroy(&g_init_sema);
		sem_destroy(&g_worker_exited);
		free(k_data_manager_device_path);
		k_data_manager_device_path = nullptr;
		return -1;
	}

	g_worker_spawned = true;

	while (sem_wait(&g_init_sema) != 0 && errno == EINTR) {}

	sem_destroy(&g_init_sema);

	if (!is_running()) {
		TAV_ERR("dataman start failed");
		collect_worker();
		return -1;
	}

	return 0;
}

void stop()
{
	g_task_should_exit.store(true);
	sem_post(&g_work_queued_sema);
}

void status()
{
	TAV_INFO("Writes   %u", g_func_counts[dm_write_func].load());
	TAV_INFO("Reads    %u", g_func_counts[dm_read_func].load());
	TAV_INFO("Clears   %u", g_func_counts[dm_clear_func].load());
	lock_queue(&g_work_q);
	const unsigned work_max = g_work_q.max_size;
	unlock_queue(&g_work_q);
	lock_queue(&g_free_q);
	const unsigned free_max = g_free_q.max_size;
	unlock_queue(&g_free_q);
	TAV_INFO("Max Q lengths work %u, free %u", work_max, free_max);
	perf_print_counter(g_dm_read_perf);
	perf_print_counter(g_dm_write_perf);
}

} // namespace

dm_operations_data_t dm_operations_data;
char *k_data_manager_device_path = nullptr;

ssize_t dm_read(dm_item_t item, unsigned index, void *buf, size_t count)
{
	return request("dm_read", [&](work_q_item_t *work) {
		work->func = dm_read_func;
		work->read_params.item = item;
		work->read_params.index = index;
		work->read_params.buf = buf;
		work->read_params.count = count;
	});
}

ssize_t dm_write(dm_item_t item, unsigned index, const void *buf, size_t count)
{
	return request("dm_write", [&](work_q_item_t *work) {
		work->func = dm_write_func;
		work->write_params.item = item;
		work->write_params.index = index;
		work->write_params.buf = buf;
		work->write_params.count = count;
	});
}

int dm_clear(dm_item_t item)
{
	return (int)request("dm_clear", [&](work_q_item_t *work) {
		work->func = dm_clear_func;
		work->clear_params.item = item;
	});
}

int dm_lock(dm_item_t item)
{
	if (!dm_operations_data.running.load() || g_task_should_exit.load()) {
		errno = EINVAL;
		return -1;
	}

	lock_queue(&g_work_q);
	sem_t *lock = item_lock(item);

	if (lock == nullptr) {
		unlock_queue(&g_work_q);
		return -1;
	}

	g_item_lock_waiters[item]++;
	unlock_queue(&g_work_q);

	while (sem_wait(lock) != 0 && errno == EINTR) {}

	lock_queue(&g_work_q);
	g_item_lock_waiters[item]--;
	const bool stopping = !g_work_q.open;
	unlock_queue(&g_work_q);

	if (stopping) {
		errno = EINVAL;
		return -1;
	}

	return 0;
}

int dm_trylock(dm_item_t item)
{
	if (!dm_operations_data.running.load() || g_task_should_exit.load()) {
		errno = EINVAL;
		return -1;
	}

	lock_queue(&g_work_q);
	sem_t *lock = item_lock(item);
	const int r = lock != nullptr && sem_trywait(lock) == 0 ? 0 : -1;
	unlock_queue(&g_work_q);
	return r;
}

void dm_unlock(dm_item_t item)
{
	if (!dm_operations_data.running.load() || g_task_should_exit.load()) {
		return;
	}

	lock_queue(&g_work_q);
	sem_t *lock = item_lock(item);

	if (lock != nullptr) {
		sem_post(lock);
	}

	unlock_queue(&g_work_q);
}

namespace
{
int command(int argc, char *argv[])
{
	if (argc < 2) {
		return print_usage();
	}

	if (strcmp(argv[1], "start") == 0) {
		return start(argc - 1, argv + 1);
	}

	// A stopping task is waited for: it no longer runs, and what status
	// prints is gone with it.
	if (g_task_should_exit.load()) {
		collect_worker();
	}

	if (!is_running()) {
		TAV_WARN("dataman worker thread not running");
		return print_usage();
	}

	if (strcmp(argv[1], "stop") == 0) {
		stop();
		return 0;
	}

	if (strcmp(argv[1], "status") == 0) {
		status();
		return 0;
	}

	return print_usage();
}
} // namespace

extern "C" int dataman_main(int argc, char *argv[])
{
	// The verbs of every module command run one at a time.
	pthread_mutex_lock(&tav_modules_mutex);
	const int ret = command(argc, argv);
	pthread_mutex_unlock(&tav_modules_mutex);
	return ret;
}
