// The land_detector command: "start" with the vehicle type creates that
// type's detector; "stop" and "status" come from the module framework.

#include "AirshipLandDetector.hpp"
#include "FixedwingLandDetector.hpp"
#include "MulticopterLandDetector.hpp"
#include "RoverLandDetector.hpp"
#include "VtolLandDetector.hpp"

#include <tav_platform_common/log.h>
#include <tav_platform_common/module_usage.h>

#include <new>
#include <string.h>

namespace land_detector
{

// Type name of the detector created last; the 12 bytes just hold "multicopter", 11 characters, and
// its terminator.
char _currentMode[12];

int LandDetector::task_spawn(int argc, char *argv[])
{
	// argv[0] is the command word, so fewer than two arguments means no vehicle type was given.
	if (argc < 2) {
		print_usage();
		return -1;
	}

	const char *const mode = argv[1];
	LandDetector *instance = nullptr;

	// With nothrow a failed allocation gives a null instance, which skips the name copy below but
	// still reaches start_work_item().
	if (strcmp(mode, "fixedwing") == 0) {
		instance = new (std::nothrow) FixedwingLandDetector();

	} else if (strcmp(mode, "multicopter") == 0) {
		instance = new (std::nothrow) MulticopterLandDetector();

	} else if (strcmp(mode, "vtol") == 0) {
		instance = new (std::nothrow) VtolLandDetector();

	} else if (strcmp(mode, "rover") == 0) {
		instance = new (std::nothrow) RoverLandDetector();

	} else if (strcmp(mode, "airship") == 0) {
		instance = new (std::nothrow) AirshipLandDetector();

	} else {
		print_usage("unknown mode");
		return -1;
	}

	if (instance != nullptr) {
		strncpy(_currentMode, mode, sizeof(_currentMode) - 1);
		// strncpy() writes no terminator when the name fills all 11 bytes, as "multicopter" does.
		_currentMode[sizeof(_currentMode) - 1] = '\0';
	}

	return start_work_item(instance);
}

int LandDetector::custom_command(int argc, char *argv[])
{
	(void)argc;
	(void)argv;
	return print_usage("unknown command");
}

int LandDetector::print_usage(const char *reason)
{
	if (reason != nullptr) {
		TAV_WARN("%s", reason);
	}

	PRINT_MODULE_USAGE_NAME("land_detector", "system");
	PRINT_MODULE_USAGE_COMMAND_DESCR("start", "Start the background task");
	PRINT_MODULE_USAGE_ARG("fixedwing|multicopter|vtol|rover|airship", "Select vehicle type", false);
	PRINT_MODULE_USAGE_COMMAND_DESCR("stop", nullptr);
	PRINT_MODULE_USAGE_COMMAND_DESCR("status", "print status info");

	// A reason marks an error: custom_command() passes this 1 on, while task_spawn() ignores it
	// and returns -1 itself.
	return (reason == nullptr) ? 0 : 1;
}

} // namespace land_detector

// C linkage keeps the symbol unmangled, so it can be found by its plain name.
extern "C" int land_detector_main(int argc, char *argv[])
{
	return land_detector::LandDetector::main(argc, argv);
}
