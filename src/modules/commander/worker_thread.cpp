/*
 * Runs a stored request on its own thread and hands an integer result back to the caller.
 * startTask() fills in the request and marks the worker busy before creating the thread;
 * threadMain() stores the result and then marks it finished. takeResult() joins the thread before
 * it frees the worker for another request. A thread that cannot be created ends in the same
 * finished state, with the error as its result.
 */
#include "worker_thread.hpp"

#include <parameters/param.h>
#include <limits.h>
#include <string.h>
#include <systemlib/mavlink_log.h>
#include <tav_platform_common/events.h>
#include <tav_platform_common/log.h>
#include <tav_platform_common/shutdown.h>

using events::LogLevel;
using events::LogLevelInternal;

namespace
{
constexpr events::LogLevels critical_levels{LogLevel::Critical, LogLevelInternal::Critical};
} // namespace

// Blocks until a running request ends, because the thread works on this object's members.
WorkerThread::~WorkerThread()
{
	join();
}

bool WorkerThread::supports(Request request)
{
	// The calibration routines are not on this build.
	return request >= Request::ParamLoadDefault;
}

void WorkerThread::startTask(Request request)
{
	// Finished counts as busy too, so a new request is dropped until the last result is taken.
	if (isBusy()) {
		return;
	}

	_request = request;
	pthread_attr_t attr;
	pthread_attr_init(&attr);
	// pthreads rejects a stack below its minimum, so the larger size is used.
	pthread_attr_setstacksize(&attr, STACK_SIZE < PTHREAD_STACK_MIN ? PTHREAD_STACK_MIN : STACK_SIZE);
	sched_param param{};
	pthread_attr_getschedparam(&attr, &param);
	param.sched_priority = PRIORITY;
	pthread_attr_setschedparam(&attr, &param);

	// Running before the thread starts, so it can only ever move on to Finished.
	_state.store(Running);
	const int ret = pthread_create(&_thread_handle, &attr, &WorkerThread::threadEntry, this);
	pthread_attr_destroy(&attr);

	if (ret != 0) {
		TAV_ERR("Failed to start thread (%i)", ret);
		_ret_value = ret;
		_state.store(Finished);
		return;
	}

	_joinable = true;
}

void WorkerThread::join()
{
	if (_joinable) {
		const int ret = pthread_join(_thread_handle, nullptr);

		if (ret != 0) {
			TAV_ERR("join failed: %d", ret);
		}

		_joinable = false;
	}
}

int WorkerThread::takeResult()
{
	// After the join the result is final and the handle may be reused; going Idle earlier would
	// let a new start overwrite it.
	join();
	_state.store(Idle);
	return _ret_value;
}

void WorkerThread::setMagQuickData(float heading_rad, float lat, float lon)
{
	_heading = heading_rad;
	_latitude = lat;
	_longitude = lon;
}

void *WorkerThread::threadEntry(void *arg)
{
	static_cast<WorkerThread *>(arg)->threadMain();
	return nullptr;
}

void WorkerThread::threadMain()
{
	pthread_setname_np(pthread_self(), "commander_low_prio");

	switch (_request) {
	case Request::ParamLoadDefault:
		_ret_value = param_load_default();

		if (_ret_value != 0) {
			mavlink_log_critical(&_mavlink_log_pub, "Error loading settings\t");
			events::send(26821660, critical_levels, "Error loading settings");
		}

		break;

	case Request::ParamSaveDefault:
		_ret_value = param_save_default();

		if (_ret_value != 0) {
			mavlink_log_critical(&_mavlink_log_pub, "Error saving settings\t");
			events::send(21841159, critical_levels, "Error saving settings");
		}

		break;

	case Request::ParamResetAll:
		param_reset_all();
		_ret_value = 0;
		break;

	case Request::ParamResetSensorFactory: {
			const char *const resets[] = {"CAL_ACC*", "CAL_GYRO*", "CAL_MAG*"};
			param_reset_specific(resets, 3);
			_ret_value = param_save_default();
			// Requested whether or not the save succeeded, with a 400 ms delay.
			tav_reboot_request(false, REBOOT_DELAY_US);
			break;
		}

	case Request::ParamResetAllConfig: {
			const char *const excludes[] = {"LND_FLIGHT_T_HI", "LND_FLIGHT_T_LO", "COM_FLIGHT_UUID"};
			param_reset_excludes(excludes, 3);
			_ret_value = 0;
			break;
		}

	default:
		// A calibration this build does not have: never started by the
		// command handling, refused if it is.
		_ret_value = -1;
		break;
	}

	// Must stay last: the result has to be in place before Finished becomes visible.
	_state.store(Finished);
}
