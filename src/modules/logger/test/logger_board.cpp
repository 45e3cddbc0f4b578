/*
 * Puts a simulated SD card and battery-backed files under the logger's tests, with helpers to
 * fill, list and read the card, a task to run jobs in, and a subscriber that answers log stream
 * chunks. The card helpers work on the volume that SetUp() mounts, so it has to run first.
 * BoardTask hands over one job at a time through the shared g_task: run() stores the job, posts
 * the semaphore and advances the simulated clock until the task reports done. FakeGroundStation
 * gathers chunks on a work queue, and tests take copies under its mutex.
 */
#include "logger_board.h"

#include "log_files.h"

#include <emulation/vfs/fs.h>
#include <emulation/vfs/sdcard.h>
#include <systemlib/hardfault_log.h>
#include <tav_arch/stm32_bbsram.h>
#include <tav_platform_common/posix.h>
#include <tav_test/queue_job.h>

#include <nuttx/sched.h>
#include <semaphore.h>

#include <algorithm>
#include <atomic>

namespace logger_test
{

void LoggerBoard::SetUp()
{
	ModuleBoard::SetUp();
	std::shared_ptr<emu::vfs::FileSystem> card;
	ASSERT_EQ(emu::sd::open_volume(&card), 0);
	ASSERT_EQ(emu::vfs::mount_fs("/fs/microsd", card, "vfat"), 0);
	static const int sizes[] = HARDFAULT_BBSRAM_FILE_SIZES;
	ASSERT_EQ(stm32_bbsraminitialize(HARDFAULT_BBSRAM_DEVPATH, sizes), 5);
}

void LoggerBoard::clear_card(uint64_t free_bytes)
{
	// card_list() has closed the directory and returned its own copy of the names, so deleting
	// entries does not disturb the loop.
	for (const std::string &name : card_list("")) {
		const std::string path = "/fs/microsd/" + name;
		struct stat st {};

		if (tav_stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
			tav::logger::util::remove_directory(path.c_str());

		} else {
			tav_unlink(path.c_str());
		}
	}

	// State, faults and free space belong to the emulated card, so what an earlier test set would
	// otherwise carry over.
	emu::sd::set_state(emu::sd::State::Present);
	emu::sd::clear_faults();
	emu::sd::set_free(free_bytes);
}

void LoggerBoard::put_dir(const std::string &card_dir, size_t bytes)
{
	std::string path = "/fs/microsd";
	size_t from = 0;

	// Makes one level per turn: "log/sess100" gives /fs/microsd/log, then /fs/microsd/log/sess100.
	// The result of tav_mkdir is ignored because a parent may already exist.
	while (from <= card_dir.size()) {
		const size_t slash = card_dir.find('/', from);
		path += "/" + card_dir.substr(from, slash == std::string::npos ? std::string::npos : slash - from);
		tav_mkdir(path.c_str(), 0777);

		if (slash == std::string::npos) {
			break;
		}

		from = slash + 1;
	}

	if (bytes > 0) {
		const int fd = tav_open((path + "/data.bin").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
		const std::string data(bytes, 'x');
		EXPECT_EQ(tav_write(fd, data.data(), data.size()), (ssize_t)data.size());
		tav_close(fd);
	}
}

std::vector<std::string> LoggerBoard::card_list(const std::string &card_dir)
{
	std::vector<std::string> out;
	tav_dir_t *d = tav_opendir(("/fs/microsd/" + card_dir).c_str());

	if (d == nullptr) {
		return out;
	}

	while (struct tav_dirent_s *e = tav_readdir(d)) {
		if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") {
			out.push_back(e->d_name);
		}
	}

	tav_closedir(d);
	// Sorting makes the result independent of the directory's read order, so tests can compare it
	// with a fixed list.
	std::sort(out.begin(), out.end());
	return out;
}

std::string LoggerBoard::card_file(const std::string &path)
{
	std::string out;
	const int fd = tav_open(path.c_str(), O_RDONLY);

	// A file that cannot be opened gives the same empty string as an empty file.
	if (fd < 0) {
		return out;
	}

	char b[4096];
	ssize_t n;

	while ((n = tav_read(fd, b, sizeof(b))) > 0) {
		out.append(b, (size_t)n);
	}

	tav_close(fd);
	return out;
}

void LoggerBoard::on_board(std::function<void()> job)
{
	tav_test::QueueJob q(tav::wq_configurations::hp_default);
	q.run(std::move(job));
}

namespace
{
// Shared by the test's thread and the board task. job has no lock of its own: it is written before
// go is posted and read after the wait returns.
struct TaskState {
	sem_t go;
	std::function<void()> job;
	std::atomic<bool> done{false};
	std::atomic<bool> exit{false};
	std::atomic<bool> ended{false};
};
// main() finds its state here, so a second BoardTask alive at the same time would overwrite the
// first one's pointer.
TaskState *g_task = nullptr;
} // namespace

BoardTask::BoardTask()
{
	// The state and its semaphore must exist before task_create, because main() reads g_task as
	// soon as it runs.
	g_task = new TaskState;
	sem_init(&g_task->go, 0, 0);
	EXPECT_GE(task_create("logger_test_task", 100, 16384, &BoardTask::main, nullptr), 0);
	emu::clock_settle();
}

BoardTask::~BoardTask()
{
	// exit is set before the post, so the woken task leaves its loop instead of calling the last
	// job again.
	g_task->exit.store(true);
	sem_post(&g_task->go);

	// At most 1000 steps of 1000 us, one simulated second. main() uses the state up to its store
	// to ended, so the delete has to come after that.
	for (int i = 0; i < 1000 && !g_task->ended.load(); i++) {
		emu::clock_advance(1000);
	}

	emu::clock_settle();
	sem_destroy(&g_task->go);
	delete g_task;
	g_task = nullptr;
}

int BoardTask::main(int argc, char *argv[])
{
	(void)argc;
	(void)argv;
	TaskState *t = g_task;

	while (true) {
		// sem_wait can also return with an error, for example when a signal interrupts it; only a
		// zero return stands for a post.
		while (sem_wait(&t->go) != 0) {}

		if (t->exit.load()) {
			break;
		}

		t->job();
		t->done.store(true);
	}

	t->ended.store(true);
	return 0;
}

bool BoardTask::run(std::function<void()> job, uint64_t max_us, uint64_t step_us)
{
	g_task->job = std::move(job);
	// done is still true from the previous job. Clearing it after the post could wipe out the
	// result of a job that finishes at once.
	g_task->done.store(false);
	sem_post(&g_task->go);
	emu::clock_settle();

	// The defaults allow 100000 / 1000 = 100 steps. After a false result the job may still be
	// running, so what it captured by reference has to outlive it.
	for (uint64_t t = 0; t < max_us && !g_task->done.load(); t += step_us) {
		emu::clock_advance(step_us);
	}

	emu::clock_settle();
	return g_task->done.load();
}

bool LoggerBoard::logged(const std::string &text)
{
	// take_log() hands the lines over, so a second call does not find a line from before this one.
	// To look for several texts, take the log once and search that copy.
	for (const std::string &l : take_log()) {
		if (l.find(text) != std::string::npos) {
			return true;
		}
	}

	return false;
}

FakeGroundStation::FakeGroundStation() : WorkItem("fake_gcs", tav::wq_configurations::hp_default)
{
	_sub.registerCallback();
}

FakeGroundStation::~FakeGroundStation()
{
	// Unregistering comes first, so that new chunks stop scheduling Run() while the object is
	// being taken down.
	_sub.unregisterCallback();
	Deinit();
}

std::vector<ulog_stream_s> FakeGroundStation::chunks()
{
	std::lock_guard<std::mutex> l(_lock);
	return _chunks;
}

std::string FakeGroundStation::reassemble(const std::vector<ulog_stream_s> &chunks)
{
	std::string out;

	for (const ulog_stream_s &c : chunks) {
		out.append((const char *)c.data, c.length);
	}

	return out;
}

void FakeGroundStation::Run()
{
	ulog_stream_s s;

	while (_sub.update(&s)) {
		{
			// The inner scope releases the lock before an acknowledgement is published, so
			// chunks() is not held up by the publishing.
			std::lock_guard<std::mutex> l(_lock);
			_chunks.push_back(s);
		}

		if ((s.flags & ulog_stream_s::FLAGS_NEED_ACK) && !silent.load()) {
			ulog_stream_ack_s ack{};
			ack.timestamp = hrt_absolute_time();

			// Chunk 0 would first get acknowledgements numbered 100. The counter ends at zero, so
			// later chunks get the right number at once unless a test sets it again.
			while (wrong_acks_first.load() > 0) {
				wrong_acks_first--;
				ack.msg_sequence = (uint16_t)(s.msg_sequence + 100);
				_ack_pub.publish(ack);
			}

			ack.msg_sequence = s.msg_sequence;
			_ack_pub.publish(ack);
		}
	}
}

} // namespace logger_test
