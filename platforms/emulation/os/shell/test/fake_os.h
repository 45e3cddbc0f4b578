#pragma once

// Fakes of the emulation services the shell uses, for unit tests:
// - the tav_* calls over a host directory that stands for the board's "/",
//   with descriptors 0-2 bound to host files and a few paths typed as devices
//   (a path with a ".." component does not exist: it would leave the root);
// - task_spawn/task_join running the task's entry inline (descriptors 0-2
//   are saved and restored around it, as a task gets copies of them);
// - ShellServices recording every call.

#include <emulation/shell.h>

#include <map>
#include <string>
#include <sys/types.h>
#include <vector>

namespace fake
{

// Starts the fake file system on `root`; descriptors 0, 1, 2 read `in`,
// append to `out` and to `err` (host paths).
void vfs_start(const std::string &root, const std::string &in, const std::string &out, const std::string &err);
void vfs_stop();

// Gives a board path a file type (S_IFBLK, S_IFCHR) for stat. With host
// paths, opening it reads from `in` and writes to `out` (a terminal).
void vfs_add_device(const std::string &path, mode_t type, const std::string &in = "", const std::string &out = "");

// Number of open descriptors (leak checks).
int vfs_open_count();

// Files grow to at most `bytes` (a full card: writes beyond fail with
// ENOSPC); 0, the default, sets no limit.
void vfs_limit_file_size(off_t bytes);

struct Spawn {
	std::string name;
	int priority;
	int stack_size;
	std::vector<std::string> argv;
};

// Tasks started since the last reset, and a knob failing the next spawns.
std::vector<Spawn> &spawned();
void tasks_reset();
void fail_spawns(int count, int error);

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
