// The work-queue manager task, the queue threads it creates, and the queue
// lookups.

#include <tav_platform_common/tav_work_queue/WorkQueueManager.hpp>
#include <tav_platform_common/tav_work_queue/WorkQueue.hpp>
#include <tav_platform_common/tav_work_queue/WorkItem.hpp>

#include <containers/BlockingList.hpp>
#include <containers/BlockingQueue.hpp>
#include <containers/LockGuard.hpp>
#include <tav_platform_common/atomic.h>
#include <tav_platform_common/log.h>
#include <tav_platform_common/tasks.h>

#include <errno.h>
#include <limits.h>
#include <pthread.h>
#include <sched.h>
#include <semaphore.h>
#include <string.h>
#include <unistd.h>

namespace tav
{

namespace
{

constexpr int MANAGER_PRIORITY = SCHED_PRIORITY_MAX;
constexpr int MANAGER_STACK_SIZE = 1280;
constexpr size_t QUEUE_STACK_MIN = 512;

// How long a requester waits for a queue: 10000 looks, 1 ms apart.
constexpr unsigned WAIT_POLLS = 10000;
constexpr useconds_t WAIT_POLL_US = 1000;

// Running queues, highest priority first.
tav::atomic<BlockingList<WorkQueue *> *> _wq_manager_wqs_list{nullptr};

// Configurations waiting for their queue thread.
tav::atomic<BlockingQueue<const wq_config_t *, 1> *> _wq_manager_create_queue{nullptr};

tav::atomic_bool _wq_manager_should_exit{true};
// Posted by the manager task once it takes requests.
sem_t _wq_manager_ready;
// Posted by a new queue thread once its queue is listed.
sem_t _wq_manager_listed;

// The running queue of that name (list mutex held by the caller).
WorkQueue *find_locked(BlockingList<WorkQueue *> &list, const char *name)
{
	for (WorkQueue *wq : list) {
		if (strcmp(wq->get_name(), name) == 0) {
			return wq;
		}
	}

	return nullptr;
}

WorkQueue *FindWorkQueueByName(const char *name)
{
	BlockingList<WorkQueue *> *list = _wq_manager_wqs_list.load();

	if (list == nullptr) {
		TAV_ERR("not running");
		return nullptr;
	}

	LockGuard lg{list->mutex()};
	return find_locked(*list, name);
}

struct QueueEntry {
	BlockingList<WorkQueue *> *list;
	WorkQueue *wq;
};

void leave_list(void *arg)
{
	QueueEntry *entry = static_cast<QueueEntry *>(arg);
	entry->list->remove(entry->wq);
}

// The thread of one queue: the queue lives on its stack and leaves the list
// before it goes, also when the thread is ended from outside (a cleanup
// handler, as destructors do not run then).
void *WorkQueueRunner(void *context)
{
	const wq_config_t *config = static_cast<const wq_config_t *>(context);
	BlockingList<WorkQueue *> *list = _wq_manager_wqs_list.load();

	WorkQueue wq(*config);
	QueueEntry entry{list, &wq};
	list->add(&wq);
	sem_post(&_wq_manager_listed);

	pthread_cleanup_push(leave_list, &entry);
	wq.Run();
	pthread_cleanup_pop(1);
	return nullptr;
}

// Creates the thread of a queue; failures are logged and the manager goes on.
// True when the thread runs.
bool create_queue_thread(const wq_config_t *wq)
{
	pthread_attr_t attr;
	const int ret_attr_init = pthread_attr_init(&attr);

	if (ret_attr_init != 0) {
		TAV_ERR("attr init for %s failed (%i)", wq->name, ret_attr_init);
		return false;
	}

	sched_param param{};
	const int ret_getschedparam = pthread_attr_getschedparam(&attr, &param);

	if (ret_getschedparam != 0) {
		TAV_ERR("getting sched param for %s failed (%i)", wq->name, ret_getschedparam);
	}

	const size_t stacksize = (wq->stacksize < QUEUE_STACK_MIN) ? QUEUE_STACK_MIN : wq->stacksize;
	const int ret_setstacksize = pthread_attr_setstacksize(&attr, stacksize);

	if (ret_setstacksize != 0) {
		TAV_ERR("setting stack size for %s failed (%i)", wq->name, ret_setstacksize);
	}

	const int ret_setschedpolicy = pthread_attr_setschedpolicy(&attr, SCHED_FIFO);

	if (ret_setschedpolicy != 0) {
		TAV_ERR("failed to set sched policy SCHED_FIFO (%i)", ret_setschedpolicy);
	}

	param.sched_priority = SCHED_PRIORITY_MAX + wq->relative_priority;
	const int ret_setschedparam = pthread_attr_setschedparam(&attr, &param);

	if (ret_setschedparam != 0) {
		TAV_ERR("setting sched params for %s failed (%i)", wq->name, ret_setschedparam);
	}

	pthread_t thread;
	const int ret_create = pthread_create(&thread, &attr, WorkQueueRunner, const_cast<wq_config_t *>(wq));

	if (ret_create == 0) {
		// Nobody joins a queue thread: it ends on its own.
		pthread_detach(thread);

	} else {
		TAV_ERR("failed to create thread for %s (%i): %s", wq->name, ret_create, strerror(ret_create));
	}

	const int ret_destroy = pthread_attr_destroy(&attr);

	if (ret_destroy != 0) {
		TAV_ERR("failed to destroy thread attributes for %s (%i)", wq->name, ret_destroy);
	}

	return ret_create == 0;
}

// The manager ended, by itself or from outside: a later start runs a new one.
void manager_ended(void *)
{
	_wq_manager_should_exit.store(true);
}

void serve_requests()
{
	BlockingQueue<const wq_config_t *, 1> *requests = _wq_manager_create_queue.load();

	while (!_wq_manager_should_exit.load()) {
		const wq_config_t *wq = requests->pop();

		// A second request for a queue that already runs makes no second
		// thread. A new thread lists its queue itself: the next request is
		// taken only once it has, so that the check above sees it.
		if (wq != nullptr && FindWorkQueueByName(wq->name) == nullptr && create_queue_thread(wq)) {
			while (sem_wait(&_wq_manager_listed) != 0) {}
		}
	}
}

int WorkQueueManagerRun(int, char **)
{
	// A manager started again (the board booted again in the same process)
	// takes over the list and the request queue of the one before.
	if (_wq_manager_wqs_list.load() == nullptr) {
		_wq_manager_wqs_list.store(new BlockingList<WorkQueue *>());
	}

	if (_wq_manager_create_queue.load() == nullptr) {
		_wq_manager_create_queue.store(new BlockingQueue<const wq_config_t *, 1>());
	}

	sem_init(&_wq_manager_listed, 0, 0);
	sem_post(&_wq_manager_ready);
	pthread_cleanup_push(manager_ended, nullptr);
	serve_requests();
	pthread_cleanup_pop(1);
	return 0;
}

} // namespace

int WorkQueueManagerStart()
{
	if (!_wq_manager_should_exit.load()) {
		TAV_WARN("already running");
		return -1;
	}

	_wq_manager_should_exit.store(false);
	sem_init(&_wq_manager_ready, 0, 0);

	const int task_id = tav_task_spawn_cmd("wq:manager", SCHED_FIFO, MANAGER_PRIORITY, MANAGER_STACK_SIZE,
					       WorkQueueManagerRun, nullptr);

	if (task_id < 0) {
		const int error = errno;
		_wq_manager_should_exit.store(true);
		sem_destroy(&_wq_manager_ready);
		TAV_ERR("task start failed (%i)", task_id);
		return -error;
	}

	// Users may ask for queues as soon as this returns. The manager runs at
	// once at its priority; waiting for its word rather than polling lets
	// the start take no time.
	while (sem_wait(&_wq_manager_ready) != 0) {}

	sem_destroy(&_wq_manager_ready);
	return 0;
}

WorkQueue *WorkQueueFindOrCreate(const wq_config_t &new_wq)
{
	BlockingQueue<const wq_config_t *, 1> *requests = _wq_manager_create_queue.load();

	if (requests == nullptr) {
		TAV_ERR("not running");
		return nullptr;
	}

	WorkQueue *wq = FindWorkQueueByName(new_wq.name);

	if (wq == nullptr) {
		requests->push(&new_wq);

		for (unsigned i = 0; i < WAIT_POLLS && wq == nullptr; i++) {
			usleep(WAIT_POLL_US);
			wq = FindWorkQueueByName(new_wq.name);
		}

		if (wq == nullptr) {
			TAV_ERR("failed to create %s", new_wq.name);
		}
	}

	return wq;
}

WorkQueue *WorkQueueAttach(const wq_config_t &config, WorkItem *item)
{
	for (unsigned i = 0; i < WAIT_POLLS; i++) {
		BlockingList<WorkQueue *> *list = _wq_manager_wqs_list.load();

		if (list == nullptr) {
			TAV_ERR("not running");
			return nullptr;
		}

		bool ending = false;

		{
			// A queue leaves the list, under its mutex, before it goes:
			// while the mutex is held the queue found stays valid.
			LockGuard lg{list->mutex()};
			WorkQueue *wq = find_locked(*list, config.name);

			if (wq != nullptr) {
				if (wq->Attach(item)) {
					return wq;
				}

				ending = true;
			}
		}

		if (ending) {
			// Its last item has just left: a fresh queue can be made once it has gone.
			usleep(WAIT_POLL_US);

		} else if (WorkQueueFindOrCreate(config) == nullptr) {
			return nullptr;
		}
	}

	return nullptr;
}

const wq_config_t &device_bus_to_wq(uint32_t device_id)
{
	// Device id: bits 0-2 bus type (1 I2C, 2 SPI), bits 3-7 bus number.
	const uint32_t bus_type = device_id & 0x07;
	const uint32_t bus = (device_id >> 3) & 0x1F;

	static const wq_config_t *const I2C[] = {
		&wq_configurations::I2C0, &wq_configurations::I2C1, &wq_configurations::I2C2,
		&wq_configurations::I2C3, &wq_configurations::I2C4,
	};
	static const wq_config_t *const SPI[] = {
		&wq_configurations::SPI0, &wq_configurations::SPI1, &wq_configurations::SPI2, &wq_configurations::SPI3,
		&wq_configurations::SPI4, &wq_configurations::SPI5, &wq_configurations::SPI6,
	};

	if (bus_type == 1 && bus < sizeof(I2C) / sizeof(I2C[0])) {
		return *I2C[bus];
	}

	if (bus_type == 2 && bus < sizeof(SPI) / sizeof(SPI[0])) {
		return *SPI[bus];
	}

	return wq_configurations::hp_default;
}

const wq_config_t &serial_port_to_wq(const char *device)
{
	if (device == nullptr) {
		return wq_configurations::ttyUnknown;
	}

	static const wq_config_t *const PORTS[] = {
		&wq_configurations::ttyS0, &wq_configurations::ttyS1, &wq_configurations::ttyS2, &wq_configurations::ttyS3,
		&wq_configurations::ttyS4, &wq_configurations::ttyS5, &wq_configurations::ttyS6, &wq_configurations::ttyS7,
		&wq_configurations::ttyS8, &wq_configurations::ttyS9, &wq_configurations::ttyACM0,
	};

	// The port name is the queue name without its "wq:" prefix.
	for (const wq_config_t *port : PORTS) {
		if (strstr(device, port->name + 3) != nullptr) {
			return *port;
		}
	}

	return wq_configurations::ttyUnknown;
}

const wq_config_t &ins_instance_to_wq(uint8_t instance)
{
	switch (instance) {
	case 0: return wq_configurations::INS0;

	case 1: return wq_configurations::INS1;

	case 2: return wq_configurations::INS2;

	case 3: return wq_configurations::INS3;

	default:
		TAV_WARN("no INS%d wq configuration, using INS0", instance);
		return wq_configurations::INS0;
	}
}

} // namespace tav
