// OS services for firmware code: exec_builtin and the granule allocator.
#include <emulation/os/builtins.h>

#include <emulation/task.h>
#include <gtest/gtest.h>
#include <nuttx/fs/fs.h>
#include <nuttx/lib/builtin.h>
#include <nuttx/mm/gran.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <tav_platform_common/posix.h>
#include <string>
#include <vector>

namespace
{
// Runs tasks against small in-memory devices whose write handler appends to this one string, then
// checks the collected text. The tasks print, use streams or run a shell; the strings are read
// only after the join, when the task has finished with them. Devices and the built-in table
// outlast a test unless removed, so each test that sets them up also takes them down. The granule
// allocator test stands apart and checks exact addresses in a static pool.
std::string g_captured;

ssize_t capture_write(file *, const char *buf, size_t n)
{
	g_captured.append(buf, n);
	return (ssize_t)n;
}

// Filled by position: the fourth entry is the write handler.
const file_operations g_capture_ops = {nullptr, nullptr, nullptr, capture_write, nullptr, nullptr, nullptr};

int app_main(int argc, char *argv[])
{
	for (int i = 0; i < argc; i++) {
		printf("%s%s", i ? " " : "", argv[i]);
	}

	printf("\n");
	return argc;
}

// The entry with the null name ends the table.
const builtin_s g_table[] = {{"app", 120, 2048, app_main}, {nullptr, 0, 0, nullptr}};

TEST(ExecBuiltin, StartsTheApplicationWithItsOutputRedirected)
{
	g_captured.clear();
	emu::set_builtin_table(g_table);
	ASSERT_EQ(register_driver("/dev/capture", &g_capture_ops, 0666, nullptr), 0);
	char a0[] = "caller", a1[] = "start", a2[] = "-d";
	char *argv[] = {a0, a1, a2, nullptr};
	int pid = exec_builtin("app", argv, "/dev/capture", O_WRONLY);
	ASSERT_GT(pid, 0);
	// The status is argc: the application's name takes the place of "caller", and "start" and "-d"
	// follow, which makes 3.
	EXPECT_EQ(emu::task_join(pid), 3);
	EXPECT_EQ(g_captured, "app start -d\n");

	EXPECT_EQ(exec_builtin("none", argv, nullptr, 0), -1);
	EXPECT_EQ(errno, ENOENT);
	unregister_driver("/dev/capture");
	emu::set_builtin_table(nullptr);
}

// A device that reads back two lines.
ssize_t lines_read(file *f, char *buf, size_t n)
{
	static const char text[] = "line1\nline2\n";
	// The text has 12 characters without its terminator. A 32-byte read gets all 12; the next
	// finds 0 left and returns 0, the end of the file.
	size_t left = sizeof(text) - 1 - (size_t)f->f_pos;
	size_t k = n < left ? n : left;
	memcpy(buf, text + f->f_pos, k);
	f->f_pos += (off_t)k;
	return (ssize_t)k;
}

const file_operations g_lines_ops = {nullptr, nullptr, lines_read, capture_write, nullptr, nullptr, nullptr};
std::string g_lines;

int stream_user(int, char **)
{
	FILE *w = fopen("/dev/lines", "w");

	if (!w) {
		return 1;
	}

	fprintf(w, "n=%d\n", 5);
	fputs("tail\n", w);
	fclose(w);
	FILE *r = fopen("/dev/lines", "r");
	char buf[32];

	while (r && fgets(buf, sizeof(buf), r)) {
		g_lines += buf;
	}

	if (r) {
		fclose(r);
	}

	// A stream on an existing descriptor; closing it closes the descriptor.
	int fd = tav_open("/dev/lines", O_WRONLY);
	FILE *d = fdopen(fd, "w");
	fprintf(d, "fd\n");
	fclose(d);
	struct stat st;
	// Status 0 needs both: the descriptor went with its stream, and opening a missing path gave
	// null.
	return tav_fstat(fd, &st) == -1 && fopen("/nowhere/x", "r") == nullptr ? 0 : 2;
}

TEST(Streams, FopenAndFdopenUseEmulatedDescriptors)
{
	g_captured.clear();
	g_lines.clear();
	ASSERT_EQ(register_driver("/dev/lines", &g_lines_ops, 0666, nullptr), 0);
	char name[] = "streams";
	char *argv[] = {name, nullptr};
	EXPECT_EQ(emu::task_join(emu::task_spawn("streams", 100, 2048, stream_user, argv)), 0);
	EXPECT_EQ(g_captured, "n=5\ntail\nfd\n");
	EXPECT_EQ(g_lines, "line1\nline2\n");
	unregister_driver("/dev/lines");
}

TEST(ExecBuiltin, NshtermIsAnApplicationOfTheOs)
{
	g_captured.clear();
	emu::set_builtin_table(g_table);
	ASSERT_EQ(register_driver("/dev/lines", &g_lines_ops, 0666, nullptr), 0);
	char a0[] = "caller", a1[] = "/dev/lines";
	char *argv[] = {a0, a1, nullptr};
	// The table holds only "app", so nshterm has to be found without it.
	const int pid = exec_builtin("nshterm", argv, nullptr, 0);
	ASSERT_GT(pid, 0);
	emu::task_join(pid);
	// A shell on the device: its commands came from it, its answers went to it.
	EXPECT_NE(g_captured.find("nsh> "), std::string::npos) << g_captured;
	EXPECT_NE(g_captured.find("line2: command not found"), std::string::npos) << g_captured;
	unregister_driver("/dev/lines");
	emu::set_builtin_table(nullptr);
}

TEST(Gran, AllocatesAlignedGranulesFirstFit)
{
	alignas(64) static uint8_t pool[5120 + 32];
	GRAN_HANDLE g = gran_initialize(pool + 1, 5120, 7, 6); // 128-byte granules, 64-byte alignment
	ASSERT_NE(g, nullptr);
	// From here to the end of the region at pool + 5121 lie 5057 bytes, room for 39 whole
	// granules.
	uint8_t *base = pool + 64; // pool + 1 aligned up to 64
	void *a = gran_alloc(g, 100);
	// 129 bytes take two granules, so c starts 3 * 128 = 384 bytes from base.
	void *b = gran_alloc(g, 129);
	void *c = gran_alloc(g, 128);
	EXPECT_EQ(a, base);
	EXPECT_EQ(b, base + 128);
	EXPECT_EQ(c, base + 3 * 128);
	// The size passed here has to match the allocation: 129 again stands for two granules.
	gran_free(g, b, 129);
	EXPECT_EQ(gran_alloc(g, 256), base + 128); // the freed gap fits exactly
	EXPECT_EQ(gran_alloc(g, 5120), nullptr);   // no room left for that much
	EXPECT_EQ(gran_alloc(g, 0), nullptr);
	gran_release(g);
	// 100 bytes cannot hold even one 128-byte granule.
	EXPECT_EQ(gran_initialize(pool, 100, 7, 6), nullptr);
}
} // namespace
