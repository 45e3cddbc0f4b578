// File systems: the SD card sandbox and its states, pipes, the read-only
// ROM file system, procfs and binfs.
#include <emulation/os/builtins.h>
#include <emulation/vfs/fs.h>
#include <emulation/vfs/sdcard.h>

#include <emulation/task.h>
#include <gtest/gtest.h>
#include <nuttx/board.h>
#include <nuttx/fs/fs.h>
#include <tav_platform_common/posix.h>
#include <tav_test/temp_dir.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <semaphore.h>
#include <string>
#include <sched.h>
#include <thread>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>
#include <vector>

namespace
{
// Reads through the host's own file system, so it shows what really reached the directory behind
// the card. A file that can't be opened gives an empty string, the same as an empty file.
std::string slurp(const std::string &path)
{
	std::ifstream f(path);
	return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// Each test starts with a present card of 1 MiB that is registered as a block device but not
// mounted. Tests call mount_card() themselves, which leaves them room to plant host files or
// insert a different card first.
class Card : public ::testing::Test
{
protected:
	void SetUp() override { insert(emu::sd::State::Present, 1024 * 1024); }

	// The name space and the card's faults belong to the whole process, so whatever stays behind
	// here would show up in the next test.
	void TearDown() override
	{
		::umount("/fs/microsd");
		unregister_blockdriver("/dev/mmcsd0");
		emu::sd::clear_faults();
	}

	// The old mount and device go first, because a device path that is still registered can't be
	// registered again. On the first call there is nothing to remove and those results are
	// ignored. A failed ASSERT in here ends this helper only, not the test that called it.
	void insert(emu::sd::State state, uint64_t capacity)
	{
		::umount("/fs/microsd");
		unregister_blockdriver("/dev/mmcsd0");
		emu::sd::configure(state, capacity, _inst.path() + "/sdcard");
		ASSERT_EQ(mmcsd_spislotinitialize(0, 0, nullptr), 0);
	}

	// Folds the result into one number, 0 or the errno, so that a test can compare it with an
	// expected error directly.
	int mount_card()
	{
		return ::mount("/dev/mmcsd0", "/fs/microsd", "vfat", 0, nullptr) == 0 ? 0 : errno;
	}

	// Takes a path relative to the card's root; an empty one gives the card's directory itself,
	// with a trailing slash.
	std::string host(const std::string &rel) const { return _inst.path() + "/sdcard/" + rel; }

	tav_test::TempDir _inst{"emu_vfs"};
};

TEST_F(Card, FilesDirectoriesAndStatfs)
{
	ASSERT_EQ(mount_card(), 0);
	ASSERT_EQ(tav_mkdir("/fs/microsd/log", 0777), 0);
	int fd = tav_open("/fs/microsd/log/a.ulg", O_WRONLY | O_CREAT | O_TRUNC, 0666);
	ASSERT_GE(fd, 0);
	EXPECT_EQ(tav_write(fd, "0123456789", 10), 10);
	// The seek goes 10 bytes past the end, so the single byte at offset 20 makes the file 21 bytes
	// long. The size and the card's used count both include the gap: 21, not the 11 bytes written.
	EXPECT_EQ(tav_lseek(fd, 20, SEEK_SET), 20);
	EXPECT_EQ(tav_write(fd, "x", 1), 1);
	EXPECT_EQ(tav_fsync(fd), 0);
	EXPECT_EQ(tav_close(fd), 0);

	struct stat st;
	ASSERT_EQ(tav_stat("/fs/microsd/log/a.ulg", &st), 0);
	EXPECT_EQ(st.st_size, 21);
	EXPECT_EQ(slurp(host("log/a.ulg")).substr(0, 10), "0123456789");

	struct statfs sf;
	ASSERT_EQ(tav_statfs("/fs/microsd", &sf), 0);
	EXPECT_EQ((uint64_t)sf.f_blocks * sf.f_bsize, 1024u * 1024u);
	EXPECT_EQ(emu::sd::used_bytes(), 21u);

	ASSERT_EQ(tav_rename("/fs/microsd/log/a.ulg", "/fs/microsd/log/b.ulg"), 0);
	tav_dir_t *d = tav_opendir("/fs/microsd/log");
	ASSERT_NE(d, nullptr);
	tav_dirent_s *e = tav_readdir(d);
	ASSERT_NE(e, nullptr);
	EXPECT_STREQ(e->d_name, "b.ulg");
	EXPECT_EQ(e->d_type, TAV_DTYPE_FILE);
	// One entry in total shows that the old name is gone after the rename and that the dot entries
	// are not listed.
	EXPECT_EQ(tav_readdir(d), nullptr);
	tav_closedir(d);

	EXPECT_EQ(tav_rmdir("/fs/microsd/log"), -1);
	EXPECT_EQ(errno, ENOTEMPTY);
	EXPECT_EQ(tav_unlink("/fs/microsd/log/b.ulg"), 0);
	// Deleting the file gives its 21 bytes back to the card's count.
	EXPECT_EQ(emu::sd::used_bytes(), 0u);
	EXPECT_EQ(tav_rmdir("/fs/microsd/log"), 0);
	EXPECT_EQ(tav_access("/fs/microsd/log", F_OK), -1);
}

TEST_F(Card, PathsNeverLeaveTheCard)
{
	std::string outside = _inst.path() + "/outside.txt";
	std::ofstream(outside) << "secret";
	ASSERT_EQ(symlink(outside.c_str(), host("link").c_str()), 0);
	ASSERT_EQ(symlink(_inst.path().c_str(), host("dirlink").c_str()), 0);
	// The hard link makes outside.txt a regular file with two names. No part of its path is a
	// symbolic link, so the path alone can't give it away.
	ASSERT_EQ(link(outside.c_str(), host("hard").c_str()), 0);
	// A plain read-only open of a fifo blocks until a writer appears, so a refusal that came too
	// late would hang the test.
	ASSERT_EQ(mkfifo(host("fifo").c_str(), 0600), 0);
	ASSERT_EQ(mount_card(), 0);

	// Paths with ".." are refused while the text is normalized, before a file system is asked,
	// which is why the missing directory "a" still gives EACCES. Symbolic links, also as a middle
	// component, and files with a second name give ELOOP. The O_TRUNC rows matter because a
	// refusal after the host open would already have emptied the outside file.
	struct {
		const char *path;
		int flags;
		int err;
	} cases[] = {
		{"/fs/microsd/../outside.txt", O_RDONLY, EACCES},
		{"/fs/microsd/a/../../outside.txt", O_RDONLY, EACCES},
		{"/fs/microsd/link", O_RDONLY, ELOOP},
		{"/fs/microsd/link", O_WRONLY | O_TRUNC, ELOOP},
		{"/fs/microsd/dirlink/outside.txt", O_RDONLY, ELOOP},
		{"/fs/microsd/dirlink/new.txt", O_WRONLY | O_CREAT, ELOOP},
		{"/fs/microsd/hard", O_RDONLY, ELOOP},
		{"/fs/microsd/hard", O_WRONLY | O_TRUNC, ELOOP},
		{"/fs/microsd/hard", O_RDWR | O_APPEND, ELOOP},
		{"/fs/microsd/fifo", O_RDONLY, EACCES},
	};

	for (auto &c : cases) {
		// Cleared so that the errno of the previous row can't satisfy this one.
		errno = 0;
		EXPECT_EQ(tav_open(c.path, c.flags, 0666), -1) << c.path;
		EXPECT_EQ(errno, c.err) << c.path;
	}

	struct stat st;
	EXPECT_EQ(tav_stat("/fs/microsd/link", &st), -1);
	EXPECT_EQ(errno, ELOOP);
	EXPECT_EQ(tav_mkdir("/fs/microsd/dirlink/x", 0777), -1);
	EXPECT_EQ(errno, ELOOP);
	EXPECT_EQ(tav_rename("/fs/microsd/link", "/fs/microsd/plain"), -1);
	EXPECT_EQ(errno, ELOOP);
	EXPECT_EQ(tav_stat("/fs/microsd/hard", &st), -1);
	EXPECT_EQ(errno, ELOOP);
	EXPECT_EQ(tav_rename("/fs/microsd/hard", "/fs/microsd/plain"), -1);
	EXPECT_EQ(errno, ELOOP);

	// Links and special files are not part of the listing; the outside file is untouched.
	tav_dir_t *d = tav_opendir("/fs/microsd");
	ASSERT_NE(d, nullptr);
	// The card's directory holds link, dirlink, hard and fifo at this point, yet the first read
	// already reports the end.
	EXPECT_EQ(tav_readdir(d), nullptr);
	tav_closedir(d);
	EXPECT_EQ(slurp(outside), "secret");
	// This is where the O_CREAT row would have made its file had dirlink been followed.
	EXPECT_EQ(access((_inst.path() + "/new.txt").c_str(), F_OK), -1);

	// Removing the card's own name leaves the file outside; with one name
	// left on the card a file is an ordinary one again.
	EXPECT_EQ(tav_unlink("/fs/microsd/hard"), 0);
	EXPECT_EQ(slurp(outside), "secret");
	std::ofstream(host("a")) << "x";
	ASSERT_EQ(link(host("a").c_str(), host("b").c_str()), 0);
	// Both names are on the card this time and the open is still refused: the number of names
	// decides, not where they are.
	EXPECT_EQ(tav_open("/fs/microsd/a", O_RDONLY), -1);
	EXPECT_EQ(errno, ELOOP);
	EXPECT_EQ(tav_unlink("/fs/microsd/b"), 0);
	const int fd = tav_open("/fs/microsd/a", O_RDONLY);
	EXPECT_GE(fd, 0);
	tav_close(fd);
}

TEST_F(Card, FillsUpAndReportsNoSpace)
{
	// With a capacity of 8 the ten-byte write is cut to 8 bytes, and the next one finds no room at
	// all and fails. insert() also unmounts, so the mount has to come after it.
	insert(emu::sd::State::Present, 8);
	ASSERT_EQ(mount_card(), 0);
	int fd = tav_open("/fs/microsd/f", O_WRONLY | O_CREAT, 0666);
	ASSERT_GE(fd, 0);
	EXPECT_EQ(tav_write(fd, "0123456789", 10), 8);
	EXPECT_EQ(tav_write(fd, "x", 1), -1);
	EXPECT_EQ(errno, ENOSPC);
	tav_close(fd);
	struct statfs sf;
	ASSERT_EQ(tav_statfs("/fs/microsd", &sf), 0);
	EXPECT_EQ(sf.f_bavail, 0u);
}

// Tasks that share one description (a redirected script's output and the
// daemons it starts) write to it at once and let go of it in any order; the
// last holder closes it. Under the thread sanitizer a size kept without a
// lock, or a close not ordered after the others' last writes, is a report;
// the writers tell that they are done only through a relaxed counter, which
// orders nothing.
TEST_F(Card, SharedDescriptionWrittenAtOnceClosesAfterTheLastWrite)
{
	constexpr int kWriters = 4;
	constexpr int kWrites = 50;
	ASSERT_EQ(mount_card(), 0);
	const int fd = tav_open("/fs/microsd/out", O_WRONLY | O_CREAT | O_APPEND, 0666);
	ASSERT_GE(fd, 0);
	// Takes the description out of the descriptor table so that the threads can hold it without a
	// descriptor of their own.
	std::shared_ptr<emu::vfs::OpenFile> f = emu::vfs::current_fds()->get(fd);
	ASSERT_NE(f, nullptr);
	std::atomic<int> done{0};
	std::vector<std::thread> writers;

	for (int i = 0; i < kWriters; i++) {
		writers.emplace_back([held = f, &done]() mutable {
			for (int j = 0; j < kWrites; j++) {
				EXPECT_EQ(held->write("0123456789", 10), 10);
			}

			// The reference is dropped before the count goes up. Left to the lambda's destruction,
			// it could outlive the main thread's wait, and tav_close() below would not be the last
			// holder.
			held.reset();
			done.fetch_add(1, std::memory_order_relaxed);
		});
	}

	// Once the counter reaches kWriters, the descriptor table is the one holder left, so the close
	// below is the real one.
	f.reset();

	while (done.load(std::memory_order_relaxed) < kWriters) {
		sched_yield();
	}

	EXPECT_EQ(tav_close(fd), 0);

	for (std::thread &t : writers) {
		t.join();
	}

	// 4 writers with 50 writes of 10 bytes give 2000 bytes. With O_APPEND each write goes to the
	// end, so a lost or overlapping one would leave the file shorter.
	EXPECT_EQ(slurp(host("out")).size(), (size_t)kWriters * kWrites * 10);
	EXPECT_EQ(emu::sd::used_bytes(), (uint64_t)kWriters * kWrites * 10);
}

TEST_F(Card, InjectedFaults)
{
	ASSERT_EQ(mount_card(), 0);
	int fd = tav_open("/fs/microsd/f", O_RDWR | O_CREAT, 0666);
	ASSERT_GE(fd, 0);
	// Each fault is used up by the writes it hits: one EIO and then a normal write, one short
	// write that stores 2 of 4 bytes, and a budget of 3 bytes that cuts one write to 3 and fails
	// the next.
	emu::sd::fault_eio(1);
	EXPECT_EQ(tav_write(fd, "abcd", 4), -1);
	EXPECT_EQ(errno, EIO);
	EXPECT_EQ(tav_write(fd, "abcd", 4), 4);
	emu::sd::fault_short_writes(1);
	EXPECT_EQ(tav_write(fd, "abcd", 4), 2);
	emu::sd::fault_enospc_after(3);
	EXPECT_EQ(tav_write(fd, "abcd", 4), 3);
	EXPECT_EQ(tav_write(fd, "abcd", 4), -1);
	EXPECT_EQ(errno, ENOSPC);
	tav_close(fd);
}

// A power cut aimed at the second write: the first completes, the second
// stores only its first bytes, and nothing after it reaches the card until
// the faults are cleared; the hook runs once, at the cut.
int g_cuts = 0;

TEST_F(Card, PowerCutPartWayThroughALaterWrite)
{
	ASSERT_EQ(mount_card(), 0);
	int fd = tav_open("/fs/microsd/cut", O_RDWR | O_CREAT | O_TRUNC, 0666);
	ASSERT_GE(fd, 0);
	// Reset here because the global keeps its value when the test is repeated in one process.
	g_cuts = 0;
	emu::sd::set_cut_hook([] { g_cuts++; });
	// One whole write is let through, then 3 bytes of the next: "abcd" and "efg" are stored, 7
	// bytes in all.
	emu::sd::fault_cut_after(3, 1);
	EXPECT_EQ(tav_write(fd, "abcd", 4), 4);
	EXPECT_EQ(g_cuts, 0);
	EXPECT_EQ(tav_write(fd, "efgh", 4), 3);
	EXPECT_EQ(g_cuts, 1);
	EXPECT_EQ(tav_write(fd, "ijkl", 4), -1);
	EXPECT_EQ(errno, EIO);
	EXPECT_EQ(tav_fsync(fd), -1);
	// Seeking still works during the cut. Going back to the start means the read below fails
	// because of the cut and not because it is at the end of the file.
	EXPECT_EQ(tav_lseek(fd, 0, SEEK_SET), 0);
	char buf[16] = {};
	EXPECT_EQ(tav_read(fd, buf, sizeof(buf)), -1);
	// Clearing the faults brings the power back, and the descriptor opened before the cut goes on
	// working.
	emu::sd::clear_faults();
	emu::sd::set_cut_hook(nullptr);
	EXPECT_EQ(tav_lseek(fd, 0, SEEK_SET), 0);
	EXPECT_EQ(tav_read(fd, buf, sizeof(buf)), 7);
	// The buffer was zeroed and is longer than the 7 bytes read, so the text is terminated.
	// Nothing of "ijkl" was stored.
	EXPECT_STREQ(buf, "abcdefg");
	EXPECT_EQ(g_cuts, 1);
	tav_close(fd);
}

TEST_F(Card, States)
{
	// For each state: whether the device node exists, what mounting answers, and the first error
	// met when creating and writing a file. A row whose mount fails never reaches write_err.
	struct {
		emu::sd::State state;
		bool device;
		int mount_err;
		int write_err;
	} cases[] = {
		{emu::sd::State::Absent, false, ENOENT, 0},
		{emu::sd::State::Unmountable, true, EINVAL, 0},
		{emu::sd::State::Readonly, true, 0, EROFS},
		{emu::sd::State::Full, true, 0, ENOSPC},
		{emu::sd::State::Present, true, 0, 0},
	};

	for (auto &c : cases) {
		insert(c.state, 1024 * 1024);
		struct stat st;
		EXPECT_EQ(tav_stat("/dev/mmcsd0", &st) == 0, c.device);
		ASSERT_EQ(mount_card(), c.mount_err);

		if (c.mount_err) {
			continue;
		}

		int fd = tav_open("/fs/microsd/w", O_WRONLY | O_CREAT, 0666);
		int err = 0;

		// The error may come from the open or from the write; the table doesn't say which step has
		// to report it.
		if (fd < 0) {
			err = errno;

		} else {
			err = tav_write(fd, "x", 1) == 1 ? 0 : errno;
			tav_close(fd);
		}

		EXPECT_EQ(err, c.write_err);
	}
}

TEST_F(Card, FormattingMakesAnUnmountableCardUsable)
{
	// Planted through the host, so that there is something for the format to remove.
	std::ofstream(host("old")) << "old data";
	insert(emu::sd::State::Unmountable, 1024 * 1024);
	EXPECT_EQ(mount_card(), EINVAL);
	ASSERT_EQ(emu::sd::format(), 0);
	ASSERT_EQ(mount_card(), 0);
	// A mounted card can't be formatted.
	EXPECT_EQ(emu::sd::format(), -EBUSY);
	struct stat st;
	EXPECT_EQ(tav_stat("/fs/microsd/old", &st), -1);
	EXPECT_EQ(errno, ENOENT);
}

// Leaves exactly `spare` descriptors free for its lifetime: the soft limit
// set `spare` above the highest one open, and every free number but the
// top `spare` taken (the process may have no holes below its highest).
class SpareDescriptors
{
public:
	// If the highest number open is 9 and 8 are to be spare, the soft limit becomes 18 and allows
	// 0 to 17. The fillers take every free number up to 17, then the last 8 of them, 10 to 17, are
	// closed again. The directory stream's own descriptor counts towards the highest, and once
	// closed its number is filled as well.
	explicit SpareDescriptors(int spare)
	{
		getrlimit(RLIMIT_NOFILE, &_saved);
		int highest = 0;
		DIR *d = opendir("/proc/self/fd");

		while (dirent *e = d != nullptr ? readdir(d) : nullptr) {
			// The "." and ".." entries convert to 0, which leaves the maximum alone.
			highest = std::max(highest, atoi(e->d_name));
		}

		closedir(d);
		rlimit low = _saved;
		low.rlim_cur = (rlim_t)(highest + 1 + spare);
		setrlimit(RLIMIT_NOFILE, &low);

		// open() hands out the lowest free number, so the fillers are in rising order and the loop
		// ends when the limit is reached.
		for (int fd; (fd = open("/dev/null", O_RDONLY)) >= 0;) {
			_fillers.push_back(fd);
		}

		for (int i = 0; i < spare && !_fillers.empty(); i++) {
			close(_fillers.back());
			_fillers.pop_back();
		}
	}

	~SpareDescriptors()
	{
		for (const int fd : _fillers) {
			close(fd);
		}

		setrlimit(RLIMIT_NOFILE, &_saved);
	}

private:
	rlimit _saved{};
	std::vector<int> _fillers;
};

TEST_F(Card, DeepTreeIsCountedExactlyAndEmptied)
{
	// 200 nested folders, a file of n bytes at level n.
	constexpr int DEPTH = 200;
	// Works downwards relative to the parent's descriptor and closes each parent, so the test
	// itself holds one directory at a time.
	int dir = open(host("").c_str(), O_PATH | O_DIRECTORY);
	ASSERT_GE(dir, 0);
	uint64_t stored = 0;

	for (int level = 1; level <= DEPTH; level++) {
		ASSERT_EQ(mkdirat(dir, "d", 0755), 0);
		const int sub = openat(dir, "d", O_PATH | O_DIRECTORY);
		close(dir);
		ASSERT_GE(sub, 0);
		dir = sub;
		const int f = openat(dir, "f", O_WRONLY | O_CREAT, 0644);
		ASSERT_GE(f, 0);
		ASSERT_EQ(write(f, std::string((size_t)level, 'x').data(), (size_t)level), level);
		close(f);
		// The sizes add up to 1 + 2 + ... + 200 = 20100 bytes, so a level skipped or counted twice
		// changes the total.
		stored += (uint64_t)level;
	}

	close(dir);

	// Far fewer descriptors than levels are enough to count it all.
	{
		// A walk that kept one descriptor open per level would need 200 and fail here. The block
		// ends before the checks, which need descriptors of their own.
		SpareDescriptors spare(8);
		EXPECT_EQ(emu::sd::configure(emu::sd::State::Present, 1024 * 1024, _inst.path() + "/sdcard"), 0);
	}
	EXPECT_EQ(emu::sd::used_bytes(), stored);

	{
		SpareDescriptors spare(8);
		EXPECT_EQ(emu::sd::format(), 0);
	}
	EXPECT_EQ(emu::sd::used_bytes(), 0u);
	EXPECT_FALSE(std::filesystem::exists(host("d")));
	// The format empties the card's directory but keeps the directory itself.
	EXPECT_TRUE(std::filesystem::is_empty(host("")));
}

TEST_F(Card, WalkThatRunsOutOfDescriptorsSaysSo)
{
	std::filesystem::create_directories(host("a/b"));
	std::ofstream(host("a/b/f")) << "data";

	for (const bool formatting : {false, true}) {
		SCOPED_TRACE(formatting ? "format" : "count");
		// Capturing opens a temporary file, so it starts before the descriptors are used up and is
		// read back after the inner block has released them.
		testing::internal::CaptureStderr();
		int r = 0;
		{
			SpareDescriptors spare(1);
			r = formatting ? emu::sd::format()
			    : emu::sd::configure(emu::sd::State::Present, 1024 * 1024, _inst.path() + "/sdcard");
		}
		const std::string log = testing::internal::GetCapturedStderr();
		EXPECT_EQ(r, -EMFILE);
		EXPECT_NE(log.find(formatting ? "sd card: format left \"\": Too many open files"
				   : "sd card: cannot count what is stored (at \"\"): Too many open files"),
			  std::string::npos) << log;
		// A format that can't walk the tree fails before it has deleted this file.
		EXPECT_TRUE(std::filesystem::exists(host("a/b/f")));
	}
}

TEST(Pipe, BytesEofAndBrokenPipe)
{
	int p[2];
	ASSERT_EQ(tav_pipe(p), 0);
	// Starts at -1 so that the 0 expected next must have been written by the ioctl.
	int n = -1;
	EXPECT_EQ(tav_ioctl(p[0], FIONREAD, (unsigned long)&n), 0);
	EXPECT_EQ(n, 0);
	EXPECT_EQ(tav_write(p[1], "hello", 5), 5);
	EXPECT_EQ(tav_ioctl(p[0], FIONREAD, (unsigned long)&n), 0);
	EXPECT_EQ(n, 5);

	tav_pollfd_struct_t fds{};
	fds.fd = p[0];
	fds.events = TAV_POLLIN;
	EXPECT_EQ(tav_poll(&fds, 1, 0), 1);
	EXPECT_EQ(fds.revents, (tav_pollevent_t)TAV_POLLIN);

	char buf[8] = {};
	EXPECT_EQ(tav_read(p[0], buf, sizeof(buf)), 5);
	EXPECT_STREQ(buf, "hello");
	// The pipe has been drained, so nothing is ready, and a timeout of 0 returns at once.
	EXPECT_EQ(tav_poll(&fds, 1, 0), 0);
	EXPECT_EQ(tav_close(p[1]), 0);
	EXPECT_EQ(tav_read(p[0], buf, sizeof(buf)), 0); // no writer left: end of file

	int q[2];
	ASSERT_EQ(tav_pipe(q), 0);
	// With its reader gone, a write to the pipe fails with EPIPE instead of storing the byte.
	tav_close(q[0]);
	EXPECT_EQ(tav_write(q[1], "x", 1), -1);
	EXPECT_EQ(errno, EPIPE);
	tav_close(q[1]);
	tav_close(p[0]);
}

TEST(Pipe, DupSharesTheDescription)
{
	int p[2];
	ASSERT_EQ(tav_pipe(p), 0);
	int w2 = tav_dup(p[1]);
	ASSERT_GE(w2, 0);
	tav_close(p[1]);
	EXPECT_EQ(tav_write(w2, "a", 1), 1); // still open through the duplicate
	tav_close(w2);
	char c;
	EXPECT_EQ(tav_read(p[0], &c, 1), 1);
	// Both descriptors of the write end are closed by now, so the reader gets end of file; while
	// w2 was open it would have waited.
	EXPECT_EQ(tav_read(p[0], &c, 1), 0);
	tav_close(p[0]);
	EXPECT_EQ(tav_close(p[0]), -1);
	EXPECT_EQ(errno, EBADF);
}

TEST(RomFs, IsReadOnly)
{
	tav_test::TempDir dir{"emu_vfs"};
	ASSERT_EQ(mkdir((dir.path() + "/init.d").c_str(), 0755), 0);
	std::ofstream(dir.path() + "/init.d/rcS") << "echo hi\n";
	int err = 0;
	auto fs = emu::vfs::host_dir_fs(dir.path(), true, &err);
	ASSERT_TRUE(fs);
	ASSERT_EQ(emu::vfs::mount_fs("/etc", fs, "romfs"), 0);
	int fd = tav_open("/etc/init.d/rcS", O_RDONLY);
	ASSERT_GE(fd, 0);
	char buf[16] = {};
	// "echo hi" and its newline are 8 bytes, fewer than the buffer holds.
	EXPECT_EQ(tav_read(fd, buf, sizeof(buf)), 8);
	tav_close(fd);
	EXPECT_EQ(tav_open("/etc/init.d/rcS", O_WRONLY), -1);
	EXPECT_EQ(errno, EROFS);
	EXPECT_EQ(tav_open("/etc/new", O_WRONLY | O_CREAT, 0666), -1);
	EXPECT_EQ(errno, EROFS);
	EXPECT_EQ(tav_mkdir("/etc/x", 0777), -1);
	EXPECT_EQ(errno, EROFS);
	EXPECT_EQ(tav_unlink("/etc/init.d/rcS"), -1);
	EXPECT_EQ(errno, EROFS);
	// Mounts outlive the test unless they are removed, and a second mount on the same target is
	// refused.
	EXPECT_EQ(emu::vfs::umount("/etc"), 0);
}

// Keeps the spawned task alive while the test reads its /proc entries; holder() returns once it is
// posted.
sem_t g_hold;

int holder(int, char **)
{
	sem_wait(&g_hold);
	return 0;
}

TEST(ProcFs, ListsTasks)
{
	// Must come before the spawn, since the task may wait on it straight away.
	sem_init(&g_hold, 0, 0);
	ASSERT_EQ(::mount(nullptr, "/proc", "procfs", 0, nullptr), 0);
	char name[] = "listed";
	char *argv[] = {name, nullptr};
	int pid = emu::task_spawn("listed", 123, 2048, holder, argv);
	ASSERT_GT(pid, 0);
	std::string dir = "/proc/" + std::to_string(pid);
	bool seen = false;
	tav_dir_t *d = tav_opendir("/proc");
	ASSERT_NE(d, nullptr);

	while (tav_dirent_s *e = tav_readdir(d)) {
		seen = seen || dir == std::string("/proc/") + e->d_name;
	}

	tav_closedir(d);
	EXPECT_TRUE(seen);
	int fd = tav_open((dir + "/status").c_str(), O_RDONLY);
	ASSERT_GE(fd, 0);
	char buf[512] = {};
	// One byte is held back so that the zeroed buffer stays terminated for strstr().
	ASSERT_GT(tav_read(fd, buf, sizeof(buf) - 1), 0);
	tav_close(fd);
	EXPECT_NE(strstr(buf, "Name:       listed\n"), nullptr) << buf;
	EXPECT_NE(strstr(buf, "Priority:   123\n"), nullptr) << buf;
	// Posted before the join, which would otherwise wait for a task that can't end.
	sem_post(&g_hold);
	EXPECT_EQ(emu::task_join(pid), 0);
	EXPECT_EQ(::umount("/proc"), 0);
}

// Gives the table entries an address; the test lists the programs and doesn't run them.
int main_a(int, char **) { return 0; }

TEST(BinFs, OneEntryPerBuiltin)
{
	// The entry with a null name ends the table.
	static const builtin_s table[] = {{"alpha", 100, 2048, main_a}, {"beta", 100, 2048, main_a}, {nullptr, 0, 0, nullptr}};
	emu::set_builtin_table(table);
	ASSERT_EQ(::mount(nullptr, "/bin", "binfs", 0, nullptr), 0);
	// A target holds one mount at a time, even when the type is the same.
	EXPECT_EQ(::mount(nullptr, "/bin", "binfs", 0, nullptr), -1);
	EXPECT_EQ(errno, EBUSY);
	tav_dir_t *d = tav_opendir("/bin");
	ASSERT_NE(d, nullptr);
	std::string names;

	while (tav_dirent_s *e = tav_readdir(d)) {
		names += std::string(e->d_name) + " ";
	}

	tav_closedir(d);
	EXPECT_EQ(names, "alpha beta ");
	struct stat st;
	EXPECT_EQ(tav_stat("/bin/beta", &st), 0);
	EXPECT_EQ(tav_stat("/bin/gamma", &st), -1);
	EXPECT_EQ(::umount("/bin"), 0);
	// Takes the test's table out again so that later tests don't see it.
	emu::set_builtin_table(nullptr);
}

// An unknown type fails with ENODEV, and unmounting a target where nothing is mounted fails with
// EINVAL.
TEST(Mount, UnknownTypesAndTargets)
{
	EXPECT_EQ(::mount(nullptr, "/mnt", "nfs", 0, nullptr), -1);
	EXPECT_EQ(errno, ENODEV);
	EXPECT_EQ(::umount("/mnt"), -1);
	EXPECT_EQ(errno, EINVAL);
}
} // namespace
