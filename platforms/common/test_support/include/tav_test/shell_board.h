#pragma once

// A board at the level of the shell's scripts, for the tests of the shell
// and of the start-up scripts: the fake OS's files over a host folder of the
// test's own (its board/ is the board's "/"), tasks run inline on the
// caller's thread, and board services that record every call and answer as
// the test says.
//	tav_test::ShellBoard _board{"shell_test"};
//	_board.start();   // descriptors 0-2: the folder's stdin, stdout, stderr
//	emu::shell_run_file("/etc/init.d/rcS");

#include <emulation/shell.h>
#include <tav_test/fake_os.h>
#include <tav_test/temp_dir.h>

#include <map>
#include <string>
#include <vector>

namespace tav_test
{

// The board services of the shell, recording each call ("mount vfat
// /dev/mmcsd0 /fs/microsd") and each traced command ("app a b => 0").
class ShellServices : public emu::ShellServices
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
	std::vector<int> mount_results;            // the next mounts' results, in order (then `results`)
	std::string card_dir;                      // host folder of the card, emptied by a format that succeeds

private:
	int answer(const std::string &command, const std::string &call);
};

class ShellBoard
{
public:
	// Makes <parent>/<name>_XXXXXX (ok() is false if that fails).
	explicit ShellBoard(const std::string &name, const std::string &parent = "/tmp") : _tmp(name, parent) {}
	~ShellBoard() { stop(); }

	ShellBoard(const ShellBoard &) = delete;
	ShellBoard &operator=(const ShellBoard &) = delete;

	bool ok() const { return _tmp.ok(); }
	const std::string &dir() const { return _tmp.path(); }
	std::string root() const { return _tmp / "board"; }
	std::string host(const std::string &name) const { return _tmp / name; }

	// Starts the board (again): "/" is root(), descriptor 0 reads `in`, 1
	// and 2 append to `out` and `err` (host paths; by default the folder's
	// stdin, stdout and stderr); tasks run inline, the task records start
	// afresh, and the shell asks `services`.
	void start() { start(host("stdin"), host("stdout"), host("stderr")); }
	void start(const std::string &in, const std::string &out, const std::string &err);

	// The shell without services, the files closed.
	void stop();

	// Stopped, the folder emptied and the services as new: for a test that
	// sets itself up more than once.
	void clear();

	ShellServices services;

private:
	TempDir _tmp;
};

} // namespace tav_test
