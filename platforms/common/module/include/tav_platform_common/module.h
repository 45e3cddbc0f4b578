#pragma once

// The life cycle shared by every long-running module: the command's main()
// with its verbs (start, stop, status, help and the module's own), the one
// running instance, and its task or work-queue item.
//
// A module class T derives from ModuleBase<T> and supplies the statics
//	int task_spawn(int argc, char *argv[]);        start: task or work item
//	T *instantiate(int argc, char *argv[]);        task-based modules only
//	int custom_command(int argc, char *argv[]);    any other verb
//	int print_usage(const char *reason = nullptr);
// Messages carry the module's name (the MODULE_NAME of the module's code).

#include <tav_platform_common/atomic.h>
#include <tav_platform_common/log.h>
#include <tav_platform_common/tasks.h>

#include <pthread.h>
#include <string.h>
#include <unistd.h>

// Serialises the start, stop and status verbs of all modules.
extern pthread_mutex_t tav_modules_mutex;

template<class T>
class ModuleBase
{
public:
	ModuleBase() = default;
	virtual ~ModuleBase() = default;

	ModuleBase(const ModuleBase &) = delete;
	ModuleBase &operator=(const ModuleBase &) = delete;

	// The command's entry; argv[0] is the command name.
	static int main(int argc, char *argv[])
	{
		if (argc <= 1 || strcmp(argv[1], "-h") == 0 || strcmp(argv[1], "help") == 0
		    || strcmp(argv[1], "info") == 0 || strcmp(argv[1], "usage") == 0) {
			return T::print_usage(nullptr);
		}

		if (strcmp(argv[1], "start") == 0) {
			return start_command(argc - 1, argv + 1);
		}

		if (strcmp(argv[1], "status") == 0) {
			return status_command();
		}

		if (strcmp(argv[1], "stop") == 0) {
			return stop_command();
		}

		lock_module();
		const int ret = T::custom_command(argc - 1, argv + 1);
		unlock_module();
		return ret;
	}

	// Asks the running instance to stop and waits for it, about 5 s at most.
	// A module that does not stop in time is forced: its task is deleted (a
	// work item is left where it is) and the module counts as stopped; its
	// object stays allocated, because its task or item may still be running
	// in it, and ends itself if it ever gets that far.
	static int stop_command()
	{
		int ret = 0;
		lock_module();

		if (is_running()) {
			T *object = _object.load();

			if (object != nullptr) {
				object->request_stop();

				for (unsigned looks = 1; ; looks++) {
					unlock_module();
					usleep(STOP_POLL_US);
					lock_module();

					if (_task_id == -1) {
						break;
					}

					if (looks >= STOP_LOOKS) {
						TAV_ERR("timeout, forcing stop");

						if (_task_id != task_id_is_work_queue) {
							tav_task_delete(_task_id);
						}

						_task_id = -1;
						_object.store(nullptr);
						ret = -1;
						break;
					}
				}

			} else {
				// Running without an object: nothing to wait for.
				_task_id = -1;
			}
		}

		unlock_module();
		return ret;
	}

	// The entry of a task-based module's own task.
	static int run_trampoline(int argc, char *argv[])
	{
		// Skip the task name.
		argc -= 1;
		argv += 1;

		int ret = 0;
		T *object = T::instantiate(argc, argv);
		_object.store(object);

		if (object != nullptr) {
			object->run();

		} else {
			TAV_ERR("failed to instantiate object");
			ret = -1;
		}

		// The module stops with its task, unless it was forced to stop
		// meanwhile (and may have been started again).
		lock_module();

		if (_task_id == getpid()) {
			_object.store(nullptr);
			_task_id = -1;
		}

		delete object;
		unlock_module();
		return ret;
	}

	// Called with the module mutex held, after spawning the task: waits for
	// the task to create its instance (polled every 2 ms).
	static int wait_until_running(int timeout_ms = 1000)
	{
		for (int i = 0; i < timeout_ms / 2; i++) {
			if (_object.load() != nullptr) {
				return 0;
			}

			usleep(2000);
		}

		if (_object.load() != nullptr) {
			return 0;
		}

		TAV_ERR("Timed out while waiting for thread to start");
		_task_id = -1;
		return -1;
	}

	// The start of a work-queue module from its task_spawn(): the new
	// instance (null when its allocation failed: "alloc failed") becomes the
	// running one if its init() succeeds; otherwise it is deleted and the
	// start fails.
	static int start_work_item(T *instance)
	{
		if (instance == nullptr) {
			TAV_ERR("alloc failed");
			return -1;
		}

		_object.store(instance);
		_task_id = task_id_is_work_queue;

		if (instance->init()) {
			return 0;
		}

		delete instance;
		_object.store(nullptr);
		_task_id = -1;
		return -1;
	}

	static bool is_running() { return _task_id != -1; }
	static T *get_instance() { return _object.load(); }

	// Prints the instance's status; the default just says it runs.
	virtual int print_status()
	{
		TAV_INFO("running");
		return 0;
	}

	// The main loop of a task-based module.
	virtual void run() {}

	// Asks the instance to stop; its loop or Run() notices should_exit().
	virtual void request_stop() { _task_should_exit.store(true); }

protected:
	bool should_exit() const { return _task_should_exit.load(); }

	// Work-queue modules call this from Run() once should_exit() is true:
	// the module counts as stopped (unless it was forced to stop meanwhile)
	// and this instance is deleted: return at once, touching nothing of it.
	void exit_and_cleanup()
	{
		T *object = static_cast<T *>(this);
		lock_module();

		if (_object.load() == object) {
			_object.store(nullptr);
			_task_id = -1;
		}

		delete object;
		unlock_module();
	}

	static void lock_module() { pthread_mutex_lock(&tav_modules_mutex); }
	static void unlock_module() { pthread_mutex_unlock(&tav_modules_mutex); }

	// _task_id of a module that runs on a work queue.
	static constexpr int task_id_is_work_queue = -2;

	// The one running instance; the module's own task sets it.
	static tav::atomic<T *> _object;
	// -1 not running, task_id_is_work_queue, or the id of its own task.
	static int _task_id;

private:
	static constexpr useconds_t STOP_POLL_US = 10000;
	static constexpr unsigned STOP_LOOKS = 501;

	static int start_command(int argc, char *argv[])
	{
		int ret;
		lock_module();

		if (is_running()) {
			TAV_ERR("Task already running");
			ret = -1;

		} else {
			ret = T::task_spawn(argc, argv);

			if (ret < 0) {
				TAV_ERR("Task start failed (%i)", ret);
			}
		}

		unlock_module();
		return ret;
	}

	static int status_command()
	{
		int ret = -1;
		lock_module();
		T *object = _object.load();

		if (is_running() && object != nullptr) {
			ret = object->print_status();

		} else {
			TAV_INFO("not running");
		}

		unlock_module();
		return ret;
	}

	tav::atomic_bool _task_should_exit{false};
};

template<class T>
tav::atomic<T *> ModuleBase<T>::_object{nullptr};

template<class T>
int ModuleBase<T>::_task_id = -1;
