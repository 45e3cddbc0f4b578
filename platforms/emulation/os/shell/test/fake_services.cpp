// The shell services of the shell tests, recording every call.
#include "fake_services.h"

namespace fake
{

// Stands in for the board by noting each request as text and giving back results chosen by the
// test. Most commands pass through answer, which stores the full call but looks up the result by
// command name alone, so all calls of one command get the same result; a name without an entry
// succeeds with 0. Listing tasks and sleeping bypass that lookup, and traces go to a list of their
// own.
int Services::answer(const std::string &command, const std::string &call)
{
	calls.push_back(call);
	const auto it = results.find(command);
	return it == results.end() ? 0 : it->second;
}

int Services::list_tasks(emu::ShellTaskInfo *out, int max)
{
	calls.push_back("list_tasks");
	int n = 0;

	// Copies no more than max entries, even when the test has set more tasks.
	for (; n < max && n < static_cast<int>(tasks.size()); n++) {
		out[n] = tasks[static_cast<size_t>(n)];
	}

	return n;
}

int Services::memory(emu::ShellMemInfo *info)
{
	*info = mem;
	return answer("memory", "memory");
}

int Services::mount(const char *type, const char *source, const char *target)
{
	return answer("mount", std::string("mount ") + type + " " + (source ? source : "(none)") + " " + target);
}

int Services::umount(const char *target)
{
	return answer("umount", std::string("umount ") + target);
}

int Services::mkfatfs(const char *device, int fat_bits)
{
	return answer("mkfatfs", "mkfatfs " + std::to_string(fat_bits) + " " + device);
}

int Services::sercon()
{
	return answer("sercon", "sercon");
}

int Services::serdis()
{
	return answer("serdis", "serdis");
}

int Services::reboot(bool to_bootloader)
{
	return answer("reboot", to_bootloader ? "reboot bootloader" : "reboot");
}

void Services::sleep_us(uint32_t us)
{
	calls.push_back("sleep " + std::to_string(us));
}

void Services::trace(int argc, const char *const argv[], int status)
{
	std::string line;

	for (int i = 0; i < argc; i++) {
		line += (i > 0 ? " " : "") + std::string(argv[i]);
	}

	traces.push_back(line + " => " + std::to_string(status));
}

} // namespace fake
