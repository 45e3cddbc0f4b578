// Start of the platform, in the order the services depend on each other:
// console capture first (all later standard output goes through the ring),
// time before the parameter store (its autosave is timed), the store before
// anything reads parameters, the work queues before the message bus (whose
// callbacks run on them), the bus before the publications that use it.

#include <tav_platform_common/init.h>
#include <tav_platform_common/console_buffer.h>
#include <tav_platform_common/i2c.h>
#include <tav_platform_common/log_publication.h>
#include <tav_platform_common/tav_manifest.h>
#include <tav_platform_common/tav_work_queue/WorkQueueManager.hpp>

#include <drivers/drv_hrt.h>
#include <parameters/param.h>
#include <parameters/param_bus.h>
#include <tav_arch/stm32_i2c.h>
#include <tav_platform/cdc_acm_check.h>
#include <tav_platform/cpuload.h>
#include <tav_platform_common/posix.h>
#include <uORB/uORB.h>

#include <errno.h>
#include <sys/mount.h>
#include <syslog.h>

namespace
{
// A general call with the reset command on every bus of the board's table,
// so that a chip left half-way through a transfer by the last reset lets go
// of the bus. An entry the table lists twice gets it twice.
void i2c_general_call_reset()
{
	for (const tav_i2c_bus_t &entry : tav_i2c_buses) {
		if (entry.bus < 0) {
			continue;
		}

		i2c_master_s *i2c = stm32_i2cbus_initialize(entry.bus);

		if (i2c == nullptr) {
			continue;
		}

		(void)I2C_RESET(i2c);

		uint8_t reset_command = 0x06;
		i2c_msg_s msg{};
		msg.frequency = 100000;
		msg.addr = 0x00;
		msg.flags = 0;
		msg.buffer = &reset_command;
		msg.length = 1;
		(void)I2C_TRANSFER(i2c, &msg, 1);

		stm32_i2cbus_uninitialize(i2c);
	}
}

// Every task started from now on writes its standard output through the
// console ring (the flight log and dmesg read it); standard error stays on
// the console. 0, or the registration's error, in which case standard
// output stays as it is.
int console_capture_start()
{
	const int ret = tav_console_buffer_init();

	if (ret < 0) {
		return ret;
	}

	const int fd = tav_open("/dev/console_buf", O_RDWR);

	if (fd >= 0) {
		tav_dup2(fd, 1);
		tav_close(fd);
	}

	return 0;
}

// The process file system (task list) and the built-in applications.
void mount_pseudo_file_systems()
{
	(void)mount(nullptr, "/proc", "procfs", 0, nullptr);

	if (mount(nullptr, "/bin", "binfs", 0, nullptr) < 0) {
		syslog(LOG_ERR, "ERROR: Failed to mount binfs at /bin: %d\n", -errno);
	}
}
} // namespace

extern "C" int tav_platform_init(void)
{
	const int console_ret = console_capture_start();

	hrt_init();

	// The store, then its autosave and shutdown lock.
	param_init();
	param_persistence_init();

	cpuload_initialize_once();

	i2c_general_call_reset();

	mount_pseudo_file_systems();

	tav::WorkQueueManagerStart();

	uorb_start();

	// Parameter changes are published from here on; modules start later.
	param_bus_init();

	tav_log_initialize();

	// MAVLink or a shell on the USB serial device once a computer talks to it.
	cdcacm_init();

	return console_ret;
}

extern "C" int tav_platform_configure(void)
{
	return tav_mft_configure(board_get_manifest());
}
