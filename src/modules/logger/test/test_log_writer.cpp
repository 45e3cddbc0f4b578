// The log writers: the file back-end's batching, closing and dropouts on the
// SD card model, reliable writes larger than the buffer, and the streaming
// back-end's chunks and acknowledgements against a fake ground station.

#include "log_writer.h"
#include "logger_board.h"
#include "messages.h"
#include "reader.h"

#include <emulation/clock.h>
#include <peer_process.h>
#include <tav_platform_common/posix.h>
#include <tav_platform_common/tav_work_queue/WorkItem.hpp>
#include <uORB/Publication.hpp>
#include <uORB/Subscription.hpp>
#include <uORB/SubscriptionCallbackWorkItem.hpp>
#include <emulation/vfs/sdcard.h>
#include <uORB/topics/logger_status.h>

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

using namespace tav::logger;
using logger_test::LoggerBoard;

namespace
{

::testing::Environment *const g_env = ::testing::AddGlobalTestEnvironment(new LoggerBoard("logger_writer"));

constexpr uint64_t kMiB = 1024 * 1024;
const char *const kPath = "/fs/microsd/log/writer.ulg";

// Gives 0 for a missing file too, so a 0 does not show whether the log has been created.
size_t file_size(const char *path)
{
	struct stat st {};
	return tav_stat(path, &st) == 0 ? (size_t)st.st_size : 0;
}

// The start of a log and `n` SYNC messages.
std::vector<uint8_t> log_start()
{
	// A 16-byte file header and 43 bytes of flag bits: the 59 bytes that the sums in the tests
	// below start from.
	std::vector<uint8_t> b(16 + 43);
	ulog::file_header(b.data(), 16, 1);
	ulog::flag_bits(b.data() + 16, 43);
	return b;
}

// Starts, writes and stops go through one BoardTask, so the file and the writer's thread belong to
// the same board task from thread_start() to thread_stop(). notify() is kept apart from write() so
// that a test decides when the writer thread is woken.
struct FileWriterTest : ::testing::Test {
	void SetUp() override
	{
		LoggerBoard::clear_card(1024 * kMiB);
		tav_mkdir("/fs/microsd/log", 0777);
		int ret = -1;
		ASSERT_TRUE(task.run([&] { ret = writer.thread_start(); }));
		ASSERT_EQ(ret, 0);
	}

	void TearDown() override { ASSERT_TRUE(task.run([&] { writer.thread_stop(); })); }

	// Writes under the lock as the logger task does; the writer's result.
	int write(const void *p, size_t n, hrt_abstime dropout_start = 0)
	{
		// Stands until the job stores a result, so a job that did not run cannot pass for the
		// writer's 0 or -1.
		int ret = -3;
		EXPECT_TRUE(task.run([&] {
			writer.lock();
			ret = writer.write_message(LogType::Full, p, n, dropout_start);
			writer.unlock();
		}));
		return ret;
	}

	void start() { ASSERT_TRUE(task.run([&] { writer.start_log(LogType::Full, kPath); })); }
	void stop() { ASSERT_TRUE(task.run([&] { writer.stop_log(LogType::Full); })); }
	void notify() { ASSERT_TRUE(task.run([&] { writer.notify(); })); }

	// Declared before the writer and therefore destroyed after it.
	logger_test::BoardTask task;
	LogWriterFile writer{8192};
};

TEST_F(FileWriterTest, BatchesWholeSectorsAndWritesTheRestOnlyWhenStopping)
{
	start();
	ASSERT_TRUE(writer.is_started(LogType::Full));
	EXPECT_STREQ(LoggerBoard::card_file("/fs/bbr3").c_str(), kPath);

	std::vector<uint8_t> expected = log_start();
	ASSERT_EQ(write(expected.data(), expected.size()), 0);
	uint8_t sync[ulog::kSyncSize];
	ulog::sync(sync, sizeof(sync));

	for (int i = 0; i < 300; i++) { // 59 + 3300 bytes: below one sector
		ASSERT_EQ(write(sync, sizeof(sync)), 0);
		expected.insert(expected.end(), sync, sync + sizeof(sync));
	}

	// 3359 buffered bytes do not fill a 4096-byte sector, so waking the writer puts nothing on the
	// card.
	notify();
	EXPECT_EQ(file_size(kPath), 0u);

	for (int i = 0; i < 100; i++) { // now past 4096
		ASSERT_EQ(write(sync, sizeof(sync)), 0);
		expected.insert(expected.end(), sync, sync + sizeof(sync));
	}

	// Now 59 + 400 * 11 = 4459 bytes are waiting. The file gets them whole, including the 363
	// bytes past the sector boundary.
	notify();
	EXPECT_EQ(file_size(kPath), expected.size());
	EXPECT_EQ(writer.get_total_written(LogType::Full), expected.size());

	// These 11 bytes are far below a sector, so it is stop() that brings them to the file.
	ASSERT_EQ(write(sync, sizeof(sync)), 0);
	expected.insert(expected.end(), sync, sync + sizeof(sync));
	stop();
	EXPECT_FALSE(writer.is_started(LogType::Full));
	EXPECT_TRUE(LoggerBoard::card_file(kPath) == std::string(expected.begin(), expected.end()));
	EXPECT_TRUE(LoggerBoard::logged("closed logfile, bytes written: " + std::to_string(expected.size())));

	// Writes to a stopped log are ignored.
	EXPECT_EQ(write(sync, sizeof(sync)), 0);
	EXPECT_EQ(writer.get_buffer_fill_count(LogType::Full), 0u);
}

TEST_F(FileWriterTest, AWriterKeptFromTheCardLosesMessagesAsOneDropout)
{
	start();
	std::vector<uint8_t> start = log_start();
	ASSERT_EQ(write(start.data(), start.size()), 0);
	uint8_t sync[ulog::kSyncSize];
	ulog::sync(sync, sizeof(sync));

	// The writer is not woken for 2 s: the buffer fills and then refuses.
	int taken = 0;

	// The 59 bytes of the start leave 8133 of the 8192-byte buffer. 739 messages of 11 bytes fit,
	// 8129 bytes in total, and the 740th is refused and ends the loop.
	while (write(sync, sizeof(sync)) == 0) {
		taken++;
	}

	const hrt_abstime dropout_start = hrt_absolute_time();
	EXPECT_EQ(taken, (int)((8192 - start.size()) / sizeof(sync)));
	EXPECT_EQ(write(sync, sizeof(sync), dropout_start), -1);
	// The 2,000,000 us become the 2000 ms expected in the dropout record. Only the notify() after
	// them lets the writer make room again.
	emu::clock_advance(2000000);
	notify();

	// The first message after that carries the dropout's length in front.
	ASSERT_EQ(write(sync, sizeof(sync), dropout_start), 0);
	stop();
	const std::string file = LoggerBoard::card_file(kPath);
	// One message more than taken, plus a single dropout record: the refused writes leave no bytes
	// of their own.
	ASSERT_EQ(file.size(), start.size() + (size_t)(taken + 1) * sizeof(sync) + ulog::kDropoutSize);
	const size_t at = start.size() + (size_t)taken * sizeof(sync);
	// The record is its size 2, low byte first, the type 'O' and 2000 = 0x07d0 stored as d0 07.
	// The explicit length 5 is needed because the text contains a zero byte.
	EXPECT_EQ(file.substr(at, 5), std::string("\x02\x00O\xd0\x07", 5)); // 2000 ms

	// The same figure is read back through the separate reader, which also shows that the file
	// still parses with the dropout inside it.
	const logger_test::ReadLog r = logger_test::read_log_bytes(file);
	ASSERT_TRUE(r.opened) << r.error;
	EXPECT_EQ(r.dropouts, std::vector<int> {2000});
}

TEST_F(FileWriterTest, ReliableMessagesLargerThanTheBufferArriveWhole)
{
	start();
	// More than twice the 8192-byte buffer, so the message can only pass in parts while the writer
	// thread empties it.
	std::vector<uint8_t> big(20000);

	for (size_t i = 0; i < big.size(); i++) {
		// Cut to a byte, i * 7 runs through 256 different values before it repeats, so a shift of
		// fewer than 256 bytes shows in the comparison.
		big[i] = (uint8_t)(i * 7);
	}

	ASSERT_TRUE(task.run([&] {
		writer.lock();
		// Without this mode a message that finds no room is refused with -1; with it the call
		// waits until the whole message is in. The mode is switched on and off under the writer's
		// lock.
		writer.set_need_reliable_transfer(true);
		EXPECT_EQ(writer.write_message(LogType::Full, big.data(), big.size()), 0);
		writer.set_need_reliable_transfer(false);
		writer.unlock();
		writer.stop_log(LogType::Full);
	}, 2000000));
	const std::string file = LoggerBoard::card_file(kPath);
	EXPECT_EQ(file.size(), big.size());
	EXPECT_TRUE(file == std::string(big.begin(), big.end()));
}

TEST_F(FileWriterTest, ACardThatFailsTwiceStopsTheLog)
{
	start();
	// 5000 bytes are more than a sector, so notify() makes the writer go to the card and meet the
	// errors.
	std::vector<uint8_t> data(5000, 1);
	emu::sd::fault_eio(2);
	LoggerBoard::take_log();
	ASSERT_EQ(write(data.data(), data.size()), 0);
	notify();
	// Gives the writer thread 20 ms of simulated time to run into both errors before its state is
	// checked.
	emu::clock_advance(20000);
	emu::clock_settle();
	emu::sd::clear_faults();
	EXPECT_FALSE(writer.is_started(LogType::Full));
	// 5 is EIO, the error that fault_eio() put in.
	EXPECT_TRUE(LoggerBoard::logged("write failed (5)"));
	EXPECT_EQ(write(data.data(), data.size()), 0); // ignored from now on
}

TEST(LogWriterMavlink, ChunksCarryTheStreamInOrderWithMessageStarts)
{
	logger_test::FakeGroundStation gcs;
	LogWriterMavlink writer;
	writer.start_log();
	std::string sent;
	std::vector<size_t> starts;
	uint8_t b[600];

	// Messages of 11 and 500 bytes: some chunks hold no message start.
	for (int i = 0; i < 12; i++) {
		// Messages 2, 5, 8 and 11 have 500 bytes and the other eight have 11, which makes 2088
		// bytes in total.
		const size_t n = (i % 3 == 2) ? 500 : ulog::kSyncSize;
		memset(b, i, n);
		starts.push_back(sent.size());
		ASSERT_EQ(writer.write_message(b, n), 0);
		sent.append((const char *)b, n);
		// Lets the ground station take the published chunks before the next message can produce
		// more.
		emu::clock_settle();
	}

	const std::vector<ulog_stream_s> chunks = gcs.chunks();
	// The division drops the remainder: 2088 bytes give 8 chunks of 249, or 1992 bytes. The last
	// 96 stay in the writer, which is why the final comparison cuts sent to the chunks' length.
	ASSERT_EQ(chunks.size(), sent.size() / 249);

	for (size_t i = 0; i < chunks.size(); i++) {
		SCOPED_TRACE(i);
		EXPECT_EQ(chunks[i].msg_sequence, i);
		EXPECT_EQ(chunks[i].length, 249);
		EXPECT_EQ(chunks[i].flags, 0);
		// 255 marks a chunk in which no message starts; real offsets end at 248. The message at 22
		// runs to 522, so chunk 1 (bytes 249 to 497) keeps 255, and chunk 2, from 498, gets 522 -
		// 498 = 24.
		size_t first = 255;

		for (size_t s : starts) {
			if (s >= i * 249 && s < (i + 1) * 249) {
				first = s - i * 249;
				break;
			}
		}

		EXPECT_EQ(chunks[i].first_message_offset, first);
	}

	EXPECT_TRUE(logger_test::FakeGroundStation::reassemble(chunks) == sent.substr(0, chunks.size() * 249));
}

TEST(LogWriterMavlink, ReliableChunksWaitForTheirOwnAcknowledgement)
{
	logger_test::FakeGroundStation gcs;
	// Three acknowledgements for another sequence number come before the right one, and the writer
	// must not take them for its own.
	gcs.wrong_acks_first = 3;
	LogWriterMavlink writer;
	std::vector<uint8_t> start = log_start();
	std::vector<uint8_t> more(600, 0x42);
	int result = 0;
	logger_test::BoardTask task;
	ASSERT_TRUE(task.run([&] {
		writer.start_log();
		writer.set_need_reliable_transfer(true);
		// The results are combined with |=, so a failure of the first write is not hidden by a
		// good second one.
		result |= writer.write_message(start.data(), start.size());
		result |= writer.write_message(more.data(), more.size());
		writer.set_need_reliable_transfer(false); // sends the partial chunk, acknowledged
	}, 1000000));
	EXPECT_EQ(result, 0);
	EXPECT_TRUE(writer.is_started());
	const std::vector<ulog_stream_s> chunks = gcs.chunks();
	ASSERT_EQ(chunks.size(), 3u);

	for (const ulog_stream_s &c : chunks) {
		EXPECT_EQ(c.flags, ulog_stream_s::FLAGS_NEED_ACK);
	}

	// 59 + 600 = 659 bytes are two chunks of 249 and a last one of 161.
	EXPECT_EQ(chunks[2].length, (start.size() + more.size()) % 249);
	std::vector<uint8_t> all = start;
	all.insert(all.end(), more.begin(), more.end());
	EXPECT_TRUE(logger_test::FakeGroundStation::reassemble(chunks) == std::string(all.begin(), all.end()));
}

TEST(LogWriterMavlink, AGroundStationThatNeverAcknowledgesStopsTheStream)
{
	logger_test::FakeGroundStation gcs;
	gcs.silent = true;
	LogWriterMavlink writer;
	// 300 bytes fill one chunk of 249. The writer waits for its acknowledgement, so the other 51
	// bytes are never sent.
	std::vector<uint8_t> start(300, 1);
	int result = 0;
	hrt_abstime took = 0;
	LoggerBoard::take_log();
	logger_test::BoardTask task;
	ASSERT_TRUE(task.run([&] {
		writer.start_log();
		const hrt_abstime t0 = hrt_absolute_time();
		writer.set_need_reliable_transfer(true);
		result = writer.write_message(start.data(), start.size());
		// Measured inside the job on the simulated clock, so the time that run() goes on stepping
		// afterwards is not included.
		took = hrt_absolute_time() - t0;
	}, 4000000, 10000));
	EXPECT_EQ(result, -2);
	EXPECT_FALSE(writer.is_started());
	EXPECT_GE(took, LogWriterMavlink::ACK_TIMEOUT_US);
	// The clock moves in steps of 10000 us in this run, so the timeout may be noticed late; two
	// steps are allowed.
	EXPECT_LT(took, LogWriterMavlink::ACK_TIMEOUT_US + 20000);
	EXPECT_TRUE(LoggerBoard::logged("Ack timeout. Stopping mavlink log"));
	ASSERT_TRUE(task.run([&] { EXPECT_EQ(writer.write_message(start.data(), start.size()), 0); })); // nothing more is sent
	// Only the unacknowledged chunk arrived. The write after the timeout returned 0 without
	// publishing.
	EXPECT_EQ(gcs.chunks().size(), 1u);
}

} // namespace
