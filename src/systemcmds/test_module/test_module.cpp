// test_module: a task-based module for system tests.
//	test_module start [-n]       start; with -n it never stops on request
//	test_module stop | status    the framework's verbs
//	test_module lock | unlock    take / give back the shutdown lock
//	test_module reboot [-b] [-d us]   request a reboot (into the boot loader,
//	                             after a delay)
//	test_module setup            start what the platform start-up starts for
//	                             these services, where it has not been done:
//	                             the timer, the console ring, CPU-load accounting
//	test_module load             print the CPU-load report

#include <tav_platform_common/console_buffer.h>
#include <tav_platform_common/getopt.h>
#include <tav_platform_common/module.h>
#include <tav_platform_common/module_usage.h>
#include <tav_platform_common/shutdown.h>
#include <tav_platform/cpuload.h>
#include <tav_platform/print_load.h>
#include <tav_platform_common/posix.h>

#include <drivers/drv_hrt.h>
#include <tav_arch/chip.h>
#include <tav_arch/stm32_tim.h>

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

class TestModule : public ModuleBase<TestModule>
{
public:
	explicit TestModule(bool never_stop) : _never_stop(never_stop) {}

	static int task_spawn(int argc, char *argv[])
	{
		_task_id = tav_task_spawn_cmd("test_module", SCHED_DEFAULT, SCHED_PRIORITY_DEFAULT, 2048, run_trampoline,
					      argv);
		(void)argc;

		if (_task_id < 0) {
			const int error = errno;
			_task_id = -1;
			return -error;
		}

		return wait_until_running();
	}

	static TestModule *instantiate(int argc, char *argv[])
	{
		int myoptind = 1;
		const char *myoptarg = nullptr;
		bool never_stop = false;
		int ch;

		while ((ch = tav_getopt(argc, argv, "n", &myoptind, &myoptarg)) != EOF) {
			if (ch == 'n') {
				never_stop = true;

			} else {
				print_usage("unknown option");
				return nullptr;
			}
		}

		return new TestModule(never_stop);
	}

	static int custom_command(int argc, char *argv[])
	{
		const char *verb = argv[0];

		if (strcmp(verb, "lock") == 0) {
			return tav_shutdown_lock();
		}

		if (strcmp(verb, "unlock") == 0) {
			return tav_shutdown_unlock();
		}

		if (strcmp(verb, "reboot") == 0) {
			return reboot(argc, argv);
		}

		if (strcmp(verb, "setup") == 0) {
			return setup();
		}

		if (strcmp(verb, "load") == 0) {
			return load();
		}

		return print_usage("unknown command");
	}

	static int print_usage(const char *reason = nullptr)
	{
		if (reason != nullptr) {
			TAV_WARN("%s", reason);
		}

		PRINT_MODULE_USAGE_NAME("test_module", "system");
		PRINT_MODULE_USAGE_COMMAND_DESCR("start", "Start the module");
		PRINT_MODULE_USAGE_PARAM_FLAG('n', "Never stop on request", true);
		PRINT_MODULE_USAGE_COMMAND_DESCR("lock", "Take the shutdown lock");
		PRINT_MODULE_USAGE_COMMAND_DESCR("unlock", "Give the shutdown lock back");
		PRINT_MODULE_USAGE_COMMAND_DESCR("reboot", "Request a reboot");
		PRINT_MODULE_USAGE_PARAM_FLAG('b', "Into the boot loader", true);
		PRINT_MODULE_USAGE_PARAM_INT('d', 0, 0, 100000000, "Delay in microseconds", true);
		PRINT_MODULE_USAGE_COMMAND_DESCR("setup", "Start the timer, the console ring and CPU-load accounting");
		PRINT_MODULE_USAGE_COMMAND_DESCR("load", "Print the CPU-load report");
		return (reason == nullptr) ? 0 : 1;
	}

	void run() override
	{
		while (_never_stop || !should_exit()) {
			usleep(10000);
		}
	}

private:
	static int reboot(int argc, char *argv[])
	{
		int myoptind = 1;
		const char *myoptarg = nullptr;
		bool to_bootloader = false;
		uint32_t delay_us = 0;
		int ch;

		while ((ch = tav_getopt(argc, argv, "bd:", &myoptind, &myoptarg)) != EOF) {
			switch (ch) {
			case 'b':
				to_bootloader = true;
				break;

			case 'd':
				delay_us = static_cast<uint32_t>(strtoul(myoptarg, nullptr, 10));
				break;

			default:
				return print_usage("unknown option");
			}
		}

		return tav_reboot_request(to_bootloader, delay_us);
	}

	// Each service only once: the platform start-up may have started it.
	static int setup()
	{
		if ((getreg32(STM32_TIM3_BASE + STM32_GTIM_CR1_OFFSET) & GTIM_CR1_CEN) == 0) {
			hrt_init();
		}

		struct stat st;

		if (tav_stat("/dev/console_buf", &st) != 0) {
			const int ret = tav_console_buffer_init();

			if (ret < 0) {
				return ret;
			}
		}

		if (!system_load.initialized) {
			cpuload_initialize_once();
		}

		return 0;
	}

	static void print_line(void *user)
	{
		printf("%s\n", static_cast<const char *>(user));
	}

	// The first report covers the time since monitoring started here.
	static int load()
	{
		static print_load_s load_state;
		static bool started = false;

		if (!started) {
			init_print_load(&load_state);
			started = true;
			usleep(100000);
		}

		char line[140];
		print_load_buffer(line, sizeof(line), print_line, line, &load_state);
		return 0;
	}

	bool _never_stop;
};

extern "C" int test_module_main(int argc, char *argv[])
{
	return TestModule::main(argc, argv);
}
