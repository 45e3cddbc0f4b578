// File commands of the shell. They reach files only through the tav_* calls,
// so they act on the board's file systems and nothing else.
#include "shell_builtins.h"

#include "shell_io.h"

#include <tav_platform_common/posix.h>

#include <algorithm>
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <vector>

namespace emu::shell
{

namespace
{

// Size of the console ring: dmesg reads at most this much, once, so that its
// own output (which may pass through the ring) is not read back.
constexpr size_t CONSOLE_RING_SIZE = 3072;

void report(const char *command, const char *path)
{
	error("%s: %s: %s", command, path, strerror(errno));
}

ssize_t read_some(int fd, char *buf, size_t length)
{
	ssize_t n;

	do {
		n = tav_read(fd, buf, length);
	} while (n < 0 && errno == EINTR);

	return n;
}

// Copies everything from `in` to `out`; false after reporting an error.
bool copy_fd(const char *command, int in, const char *in_name, int out, const char *out_name)
{
	char buf[512];

	for (;;) {
		const ssize_t n = read_some(in, buf, sizeof(buf));

		if (n == 0) {
			return true;
		}

		if (n < 0) {
			report(command, in_name);
			return false;
		}

		if (!write_all(out, buf, static_cast<size_t>(n))) {
			report(command, out_name);
			return false;
		}
	}
}

bool is_directory(const char *path)
{
	struct stat st {};
	return tav_stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

} // namespace

// echo [-n] ARGS...: the arguments joined by blanks; -n: no new line.
int cmd_echo(Context &ctx, int argc, char *argv[])
{
	(void)ctx;
	int first = 1;
	bool newline = true;

	if (argc > 1 && strcmp(argv[1], "-n") == 0) {
		newline = false;
		first = 2;
	}

	std::string text;

	for (int i = first; i < argc; i++) {
		if (i > first) {
			text += ' ';
		}

		text += argv[i];
	}

	if (newline) {
		text += '\n';
	}

	return write_all(1, text.data(), text.size()) ? 0 : 1;
}

int cmd_cat(Context &ctx, int argc, char *argv[])
{
	(void)ctx;

	if (argc < 2) {
		error("cat: usage: cat FILE...");
		return 1;
	}

	int status = 0;

	for (int i = 1; i < argc; i++) {
		const int fd = tav_open(argv[i], O_RDONLY);

		if (fd < 0) {
			report("cat", argv[i]);
			status = 1;
			continue;
		}

		if (!copy_fd("cat", fd, argv[i], 1, "output")) {
			status = 1;
		}

		tav_close(fd);
	}

	return status;
}

// ls [PATH]: the entries of a directory (sorted, directories with a '/'),
// or the path itself for a file. Default "/".
int cmd_ls(Context &ctx, int argc, char *argv[])
{
	(void)ctx;

	if (argc > 2) {
		error("ls: usage: ls [PATH]");
		return 1;
	}

	const char *path = argc == 2 ? argv[1] : "/";
	struct stat st {};

	if (tav_stat(path, &st) != 0) {
		report("ls", path);
		return 1;
	}

	if (!S_ISDIR(st.st_mode)) {
		print(1, "%s\n", path);
		return 0;
	}

	tav_dir_t *dir = tav_opendir(path);

	if (dir == nullptr) {
		report("ls", path);
		return 1;
	}

	std::vector<std::string> names;

	while (const tav_dirent_s *entry = tav_readdir(dir)) {
		if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0) {
			continue;
		}

		names.push_back(std::string(entry->d_name) + (entry->d_type == TAV_DTYPE_DIRECTORY ? "/" : ""));
	}

	tav_closedir(dir);
	std::sort(names.begin(), names.end());

	for (const std::string &name : names) {
		print(1, "%s\n", name.c_str());
	}

	return 0;
}

int cmd_mkdir(Context &ctx, int argc, char *argv[])
{
	(void)ctx;

	if (argc < 2) {
		error("mkdir: usage: mkdir PATH...");
		return 1;
	}

	int status = 0;

	for (int i = 1; i < argc; i++) {
		if (tav_mkdir(argv[i], 0777) != 0) {
			report("mkdir", argv[i]);
			status = 1;
		}
	}

	return status;
}

int cmd_rm(Context &ctx, int argc, char *argv[])
{
	(void)ctx;

	if (argc < 2) {
		error("rm: usage: rm FILE...");
		return 1;
	}

	int status = 0;

	for (int i = 1; i < argc; i++) {
		if (tav_unlink(argv[i]) != 0) {
			report("rm", argv[i]);
			status = 1;
		}
	}

	return status;
}

// cp SOURCE DEST: DEST may be a directory, which receives the file under
// the source's name.
int cmd_cp(Context &ctx, int argc, char *argv[])
{
	(void)ctx;

	if (argc != 3) {
		error("cp: usage: cp SOURCE DEST");
		return 1;
	}

	const char *source = argv[1];
	std::string dest = argv[2];

	if (is_directory(dest.c_str())) {
		const char *slash = strrchr(source, '/');

		if (dest.empty() || dest.back() != '/') {
			dest += '/';
		}

		dest += slash != nullptr ? slash + 1 : source;
	}

	const int in = tav_open(source, O_RDONLY);

	if (in < 0) {
		report("cp", source);
		return 1;
	}

	const int out = tav_open(dest.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);

	if (out < 0) {
		report("cp", dest.c_str());
		tav_close(in);
		return 1;
	}

	bool ok = copy_fd("cp", in, source, out, dest.c_str());
	tav_close(in);

	if (tav_close(out) != 0 && ok) {
		report("cp", dest.c_str());
		ok = false;
	}

	return ok ? 0 : 1;
}

// dmesg: what the console ring "/dev/console_buf" holds.
int cmd_dmesg(Context &ctx, int argc, char *argv[])
{
	(void)ctx;
	(void)argv;

	if (argc != 1) {
		error("dmesg: usage: dmesg");
		return 1;
	}

	static const char DEVICE[] = "/dev/console_buf";
	const int fd = tav_open(DEVICE, O_RDONLY);

	if (fd < 0) {
		report("dmesg", DEVICE);
		return 1;
	}

	std::string text(CONSOLE_RING_SIZE, '\0');
	size_t length = 0;
	bool ok = true;

	while (length < text.size()) {
		const ssize_t n = read_some(fd, &text[length], text.size() - length);

		if (n < 0) {
			report("dmesg", DEVICE);
			ok = false;
			break;
		}

		if (n == 0) {
			break;
		}

		length += static_cast<size_t>(n);
	}

	tav_close(fd);
	return write_all(1, text.data(), length) && ok ? 0 : 1;
}

} // namespace emu::shell
