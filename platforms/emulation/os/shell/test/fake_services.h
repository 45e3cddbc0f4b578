#pragma once

// The shell's board services for its tests, recording every call (the
// file and task calls come from the fake OS, tav_test/fake_os.h).

#include <emulation/shell.h>

#include <map>
#include <string>
#include <vector>

namespace fake
{

class Services : public emu::ShellServices
{
public:
	int list_tasks(emu::ShellTaskInfo *tasks, int max) override;
	int memory(emu::ShellMemInfo *info) override;
	int mount(const char *type, const char *source, const char *target) override;
	int umount(const char *target) override;
	int mkfatfs(const char *device, int fat_bits) override;
	int sercon() override;
	int serdis() override;
	int reboot(bool to_bootloader) override;
	void sleep_us(uint32_t us) override;
	void trace(int argc, const char *const argv[], int status) override;

	std::vector<std::string> calls;            // "mount vfat /dev/mmcsd0 /fs/microsd"
	std::vector<std::string> traces;           // "app a b => 0"
	std::map<std::string, int> results;        // by command name: the result to give
	std::vector<emu::ShellTaskInfo> tasks;
	emu::ShellMemInfo mem{};

private:
	int answer(const std::string &command, const std::string &call);
};

} // namespace fake
