// The board of the shell's tests: recording services and the fake OS's
// files and inline tasks.
#include <tav_test/shell_board.h>

#include <filesystem>

namespace tav_test
{

void ShellBoard::start(const std::string &in, const std::string &out, const std::string &err)
{
	std::error_code ec;
	// The folder is made first because files_start() takes it as its root.
	std::filesystem::create_directories(root(), ec);
	fake_os::files_start(root(), in, out, err);
	fake_os::inline_tasks(true);
	fake_os::forget_ended_tasks();
	emu::shell_set_services(&services);
}

void ShellBoard::stop()
{
	emu::shell_set_services(nullptr);
	fake_os::files_stop();
}

void ShellBoard::clear()
{
	stop();
	_tmp.clear();
	// Drops recorded calls and traces along with configured results, so the next start() begins
	// from defaults.
	services = ShellServices{};
}

int ShellServices::answer(const std::string &command, const std::string &call)
{
	calls.push_back(call);
	// Looked up by bare command, not the full call text: results["umount"] = -5 fails every umount
	// whatever its target. A command without an entry returns 0.
	const auto it = results.find(command);
	return it == results.end() ? 0 : it->second;
}

int ShellServices::list_tasks(emu::ShellTaskInfo *out, int max)
{
	calls.push_back("list_tasks");
	int n = 0;

	// Stops at the smaller of max and the configured tasks: 3 tasks with max 2 fill two entries
	// and return 2.
	for (; n < max && n < static_cast<int>(tasks.size()); n++) {
		out[n] = tasks[static_cast<size_t>(n)];
	}

	return n;
}

int ShellServices::memory(emu::ShellMemInfo *info)
{
	*info = mem;
	return answer("memory", "memory");
}

int ShellServices::mount(const char *type, const char *source, const char *target)
{
	const int r = answer("mount", std::string("mount ") + type + " " + (source ? source : "(none)") + " " + target);

	// Queued results override the one from answer(), one per call: with {-1, 0} the first mount
	// returns -1, the second 0, later ones fall back to results.
	if (mount_results.empty()) {
		return r;
	}

	const int next = mount_results.front();
	mount_results.erase(mount_results.begin());
	return next;
}

int ShellServices::umount(const char *target)
{
	return answer("umount", std::string("umount ") + target);
}

int ShellServices::mkfatfs(const char *device, int fat_bits)
{
	const int r = answer("mkfatfs", "mkfatfs " + std::to_string(fat_bits) + " " + device);

	// Only a successful format empties the card's folder; the folder itself stays.
	if (r == 0 && !card_dir.empty()) {
		std::error_code ec;

		for (const auto &e : std::filesystem::directory_iterator(card_dir, ec)) {
			std::filesystem::remove_all(e.path(), ec);
		}
	}

	return r;
}

int ShellServices::sercon()
{
	return answer("sercon", "sercon");
}

int ShellServices::serdis()
{
	return answer("serdis", "serdis");
}

int ShellServices::reboot(bool to_bootloader)
{
	return answer("reboot", to_bootloader ? "reboot bootloader" : "reboot");
}

void ShellServices::sleep_us(uint32_t us)
{
	// Recorded only; the caller is not delayed.
	calls.push_back("sleep " + std::to_string(us));
}

void ShellServices::trace(int argc, const char *const argv[], int status)
{
	std::string line;

	for (int i = 0; i < argc; i++) {
		line += (i > 0 ? " " : "") + std::string(argv[i]);
	}

	// Arguments ls and /fs with status 0 give "ls /fs => 0".
	traces.push_back(line + " => " + std::to_string(status));
}

} // namespace tav_test
