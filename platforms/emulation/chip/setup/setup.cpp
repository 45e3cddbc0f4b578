// Chip bring-up for one instance. See emulation/chip/setup.h.

#include <emulation/chip/setup.h>

#include <emulation/chip/bbsram.h>
#include <emulation/chip/flash.h>
#include <emulation/chip/uid.h>

#include <cerrno>

namespace emu
{

int chip_configure(const ChipConfig &cfg)
{
	if (cfg.instance_dir == nullptr) {
		return -EINVAL;
	}

	uid_configure(cfg.uid, cfg.idcode);

	// The register dispatch keeps its models for the life of the process.
	static bool attached = false;

	if (!attached) {
		uid_attach();
		attached = true;
	}
	flash_set_granularity(cfg.flash_granularity);
	flash_set_reset_hook(cfg.reset_hook);
	bbsram().set_clock(cfg.rtc_now);

	int ret = flash_open(cfg.instance_dir);

	if (ret < 0) {
		return ret;
	}

	ret = bbsram().open_image(cfg.instance_dir);

	if (ret < 0) {
		flash_close();
		return ret;
	}

	return 0;
}

void chip_flush()
{
	flash_flush();
	bbsram().flush();
}

void chip_close()
{
	flash_close();
	bbsram().close_image();
}

} // namespace emu
