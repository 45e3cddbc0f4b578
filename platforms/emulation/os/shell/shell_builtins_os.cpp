// Commands served by the operating system through ShellServices.
#include "shell_builtins.h"

#include "shell_io.h"

#include <emulation/shell.h>

#include <errno.h>
#include <inttypes.h>
#include <stdlib.h>
#include <string.h>
#include <vector>

namespace emu::shell
{

namespace
{

// Bounds both the buffer handed to list_tasks and the rows printed, so ps shows at most 128 tasks.
constexpr int MAX_TASKS = 128;

// The commands below call this after checking their arguments, so a usage error is reported even
// where no services exist. A null return has already been reported, and the caller only has to
// return 1.
ShellServices *services_for(const char *command)
{
	ShellServices *services = shell_services();

	if (services == nullptr) {
		error("%s: not available", command);
	}

	return services;
}

// Reports a negative errno result; returns the command's status.
int result(const char *command, const char *what, int r)
{
	// Zero and positive results both count as success. A failure arrives as a negated errno value,
	// so it is negated back for strerror: -ENOENT is printed as the text of ENOENT.
	if (r < 0) {
		if (what != nullptr) {
			error("%s: %s: %s", command, what, strerror(-r));

		} else {
			error("%s: %s", command, strerror(-r));
		}

		return 1;
	}

	return 0;
}

// Accepts plain decimal digits only, and leaves `value` untouched when it returns false.
bool parse_u32(const char *text, uint32_t &value)
{
	// strtoull would skip leading blanks and take a sign, turning "-1" into a huge number without
	// an error. Asking for a digit first refuses those forms and the empty string.
	if (text[0] < '0' || text[0] > '9') {
		return false;
	}

	char *end = nullptr;
	errno = 0;
	const unsigned long long v = strtoull(text, &end, 10);

	// Three separate refusals: errno for numbers beyond 64 bits, `*end` for trailing text such as
	// "10ms", and the comparison for what lies between. 4294967295 passes, 4294967296 does not.
	if (errno != 0 || *end != '\0' || v > UINT32_MAX) {
		return false;
	}

	value = static_cast<uint32_t>(v);
	return true;
}

} // namespace

// mount -t TYPE [SOURCE] DIR
int cmd_mount(Context &ctx, int argc, char *argv[])
{
	(void)ctx;
	const char *type = nullptr;
	int i = 1;

	// Options must come before the positional arguments. A "-t" with nothing after it lands in the
	// error branch, and of several "-t" the last one counts.
	while (i < argc && argv[i][0] == '-') {
		if (strcmp(argv[i], "-t") == 0 && i + 1 < argc) {
			type = argv[i + 1];
			i += 2;

		} else {
			error("mount: %s: unsupported option", argv[i]);
			return 1;
		}
	}

	const int positional = argc - i;

	if (type == nullptr || positional < 1 || positional > 2) {
		error("mount: usage: mount -t TYPE [SOURCE] DIR");
		return 1;
	}

	ShellServices *services = services_for("mount");

	if (services == nullptr) {
		return 1;
	}

	const char *source = positional == 2 ? argv[i] : nullptr;
	// DIR is the last argument in both forms. With a source, argc is 5 and i is 3, so the source
	// is argv[3] and the target argv[4]; without one, argc is 4, the target is argv[3] and the
	// source stays null.
	const char *target = argv[argc - 1];
	return result("mount", target, services->mount(type, source, target));
}

int cmd_umount(Context &ctx, int argc, char *argv[])
{
	(void)ctx;

	if (argc != 2) {
		error("umount: usage: umount DIR");
		return 1;
	}

	ShellServices *services = services_for("umount");
	return services == nullptr ? 1 : result("umount", argv[1], services->umount(argv[1]));
}

// mkfatfs [-F 12|16|32] DEVICE
int cmd_mkfatfs(Context &ctx, int argc, char *argv[])
{
	(void)ctx;
	// Stays 0 without -F, and is passed to the service that way.
	int fat_bits = 0;
	int i = 1;

	while (i < argc && argv[i][0] == '-') {
		// The exact string comparisons let atoi see nothing but these three values, so its lack of
		// error reporting does not matter.
		if (strcmp(argv[i], "-F") == 0 && i + 1 < argc &&
		    (strcmp(argv[i + 1], "12") == 0 || strcmp(argv[i + 1], "16") == 0 || strcmp(argv[i + 1], "32") == 0)) {
			fat_bits = atoi(argv[i + 1]);
			i += 2;

		} else {
			error("mkfatfs: usage: mkfatfs [-F 12|16|32] DEVICE");
			return 1;
		}
	}

	if (argc - i != 1) {
		error("mkfatfs: usage: mkfatfs [-F 12|16|32] DEVICE");
		return 1;
	}

	ShellServices *services = services_for("mkfatfs");
	return services == nullptr ? 1 : result("mkfatfs", argv[i], services->mkfatfs(argv[i], fat_bits));
}

int cmd_usleep(Context &ctx, int argc, char *argv[])
{
	(void)ctx;
	uint32_t us = 0;

	// The order matters: argv[1] is looked at only once argc shows that it exists.
	if (argc != 2 || !parse_u32(argv[1], us)) {
		error("usleep: usage: usleep MICROSECONDS");
		return 1;
	}

	ShellServices *services = services_for("usleep");

	if (services == nullptr) {
		return 1;
	}

	services->sleep_us(us);
	return 0;
}

int cmd_ps(Context &ctx, int argc, char *argv[])
{
	(void)ctx;
	(void)argv;

	if (argc != 1) {
		error("ps: usage: ps");
		return 1;
	}

	ShellServices *services = services_for("ps");

	if (services == nullptr) {
		return 1;
	}

	std::vector<ShellTaskInfo> tasks(MAX_TASKS);
	const int n = services->list_tasks(tasks.data(), MAX_TASKS);

	if (n < 0) {
		return result("ps", nullptr, n);
	}

	print(1, "%5s %4s %4s %-7s %6s %6s %s\n", "PID", "PRI", "BASE", "STATE", "STACK", "USED", "COMMAND");

	// The second bound keeps the index inside the vector even if the returned count is larger than
	// the capacity that was offered.
	for (int i = 0; i < n && i < MAX_TASKS; i++) {
		ShellTaskInfo &t = tasks[static_cast<size_t>(i)];
		// The name is printed with %s, so a terminator is forced into the last byte. A name that
		// fills the whole array loses its last character.
		t.name[sizeof(t.name) - 1] = '\0';
		print(1, "%5" PRId32 " %4" PRId32 " %4" PRId32 " %-7s %6" PRIu32 " %6" PRIu32 " %s\n",
		      t.pid, t.priority, t.base_priority, t.state != nullptr ? t.state : "?",
		      t.stack_size, t.stack_used, t.name);
	}

	return 0;
}

int cmd_free(Context &ctx, int argc, char *argv[])
{
	(void)ctx;
	(void)argv;

	if (argc != 1) {
		error("free: usage: free");
		return 1;
	}

	ShellServices *services = services_for("free");

	if (services == nullptr) {
		return 1;
	}

	ShellMemInfo m{};
	const int r = services->memory(&m);

	if (r < 0) {
		return result("free", nullptr, r);
	}

	print(1, "%-5s %10s %10s %10s %10s\n", "", "total", "used", "free", "largest");
	print(1, "%-5s %10" PRIu32 " %10" PRIu32 " %10" PRIu32 " %10" PRIu32 "\n", "Mem:", m.total, m.used, m.free,
	      m.largest);
	return 0;
}

int cmd_sercon(Context &ctx, int argc, char *argv[])
{
	(void)ctx;
	(void)argv;

	if (argc != 1) {
		error("sercon: usage: sercon");
		return 1;
	}

	ShellServices *services = services_for("sercon");
	return services == nullptr ? 1 : result("sercon", nullptr, services->sercon());
}

int cmd_serdis(Context &ctx, int argc, char *argv[])
{
	(void)ctx;
	(void)argv;

	if (argc != 1) {
		error("serdis: usage: serdis");
		return 1;
	}

	ShellServices *services = services_for("serdis");
	return services == nullptr ? 1 : result("serdis", nullptr, services->serdis());
}

// reboot [-b]: an orderly reboot, into the boot loader with -b.
int cmd_reboot(Context &ctx, int argc, char *argv[])
{
	(void)ctx;
	// True only for exactly "reboot -b". The check below relies on it to refuse any other single
	// argument instead of rebooting without the boot loader.
	const bool to_bootloader = (argc == 2 && strcmp(argv[1], "-b") == 0);

	if (argc > 2 || (argc == 2 && !to_bootloader)) {
		error("reboot: usage: reboot [-b]");
		return 1;
	}

	ShellServices *services = services_for("reboot");
	return services == nullptr ? 1 : result("reboot", nullptr, services->reboot(to_bootloader));
}

} // namespace emu::shell
