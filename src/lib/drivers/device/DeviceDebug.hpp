#pragma once

// Debug lines of a device's probe and start, printed while the device's
// debug output is on. For use inside members of a device::Device.

#include <tav_platform_common/log.h>

#define DEVICE_DEBUG(...) \
	do { \
		if (_debug_enabled) { \
			tav_log_raw(TAV_LOG_LEVEL_INFO, __VA_ARGS__); \
		} \
	} while (0)
