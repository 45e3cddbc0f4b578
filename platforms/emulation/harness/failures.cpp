// Injected board-initialisation failures. See failures.h.
#include <emulation/failures.h>

#include <emulation/os/host.h>
#include <emulation/instance.h>

#include <emulation/vfs/fs.h>
#include <emulation/vfs/sdcard.h>

#include <cerrno>
#include <emulation/chip/flash.h>
#include <emulation/chip/spi.h>
#include <string>

namespace emu
{
namespace failures
{
namespace
{
constexpr const char *kPrefix = "fail.";
constexpr const char *kConsoleBuffer = "/dev/console_buf";

// The names configure() asks for, kept in step by hand: a key whose name is missing here is logged
// as unknown, although configure() would still apply it.
const char *const kNames[] = {"spi1", "spi3", "sd_slot", "console_buf", "dma_pool", "flash_params"};

// The value of fail.<name>: "1" (or yes, on, true) sets it, "0" (or no, off,
// false) and absence leave it clear.
bool injected(const char *name)
{
	const std::string key = std::string(kPrefix) + name;
	const std::string v = instance::get(key, "0");

	if (v == "1" || v == "yes" || v == "on" || v == "true") {
		return true;
	}

	// Matching is exact, so "True", "2" or an empty value lands here: it is logged and the failure
	// stays clear.
	if (v != "0" && v != "no" && v != "off" && v != "false") {
		emu_log("instance.conf: %s \"%s\" not understood, no failure injected", key.c_str(), v.c_str());
	}

	return false;
}

void report_unknown_names()
{
	for (const std::string &key : instance::keys()) {
		// 5 is the length of kPrefix, here and in the comparison below. A key shorter than that
		// compares unequal and is skipped.
		if (key.compare(0, 5, kPrefix) != 0) {
			continue;
		}

		bool known = false;

		for (const char *name : kNames) {
			known = known || key.compare(5, std::string::npos, name) == 0;
		}

		if (!known) {
			emu_log("instance.conf: %s is not a failure this board can inject", key.c_str());
		}
	}
}
} // namespace

void configure()
{
	report_unknown_names();
	spi_fail_initialize(1, injected("spi1"));
	spi_fail_initialize(3, injected("spi3"));
	sd::fail_slot_binding(injected("sd_slot"));
	// This call takes an error number, not a flag: 0 stands for no failure, as for an absent key.
	vfs::fail_registration(kConsoleBuffer, injected("console_buf") ? -ENOMEM : 0);
	gran_fail_initialize(injected("dma_pool"));
	flash_set_worn(injected("flash_params"));
}
} // namespace failures
} // namespace emu
