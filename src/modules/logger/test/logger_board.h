#pragma once

// The module board of the logger's tests with the SD card mounted at
// /fs/microsd and the battery-backed files under /fs/bbr.

#include <tav_test/module_board.h>

#include <tav_platform_common/tav_work_queue/WorkItem.hpp>
#include <uORB/Publication.hpp>
#include <uORB/SubscriptionCallbackWorkItem.hpp>
#include <uORB/topics/ulog_stream.h>
#include <uORB/topics/ulog_stream_ack.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace logger_test
{

class LoggerBoard : public tav_test::ModuleBoard
{
public:
	explicit LoggerBoard(const std::string &name) : ModuleBoard(name) {}

	void SetUp() override;

	// Removes everything on the card and gives it `free_bytes` of room.
	static void clear_card(uint64_t free_bytes);

	// Makes a directory on the card (its parents too) and a file of `bytes` in it.
	static void put_dir(const std::string &card_dir, size_t bytes = 0);

	// The names in a card directory, sorted; empty when it does not exist.
	static std::vector<std::string> card_list(const std::string &card_dir);

	// A file of the card ("/fs/microsd/..."), whole.
	static std::string card_file(const std::string &path);

	// Runs `job` on a board work queue (where the board's clocks hold) and waits for it.
	static void on_board(std::function<void()> job);

	// True when a module line since the last take_log() contains `text`.
	static bool logged(const std::string &text);
};

// A board task that runs a test's jobs one after the other, so that what
// they open (files, topic handles, threads) belongs to one task, as it does
// in the logger. One at a time.
class BoardTask
{
public:
	BoardTask();
	~BoardTask();

	// Runs `job` in the task while the simulated clock moves on in steps of
	// `step_us`; false when it has not ended within `max_us`.
	bool run(std::function<void()> job, uint64_t max_us = 100000, uint64_t step_us = 1000);

private:
	static int main(int argc, char *argv[]);
};

// A ground station behind the link: it keeps every chunk of the log
// stream and acknowledges the chunks that ask for it, unless told to stay
// silent.
class FakeGroundStation : public tav::WorkItem
{
public:
	FakeGroundStation();
	~FakeGroundStation() override;

	std::atomic<bool> silent{false};
	std::atomic<int> wrong_acks_first{0};   // acknowledgements of other chunks sent first

	std::vector<ulog_stream_s> chunks();

	// The bytes of the chunks in order.
	static std::string reassemble(const std::vector<ulog_stream_s> &chunks);

private:
	void Run() override;

	uORB::SubscriptionCallbackWorkItem _sub{this, ORB_ID(ulog_stream)};
	uORB::Publication<ulog_stream_ack_s> _ack_pub{ORB_ID(ulog_stream_ack)};
	std::mutex _lock;
	std::vector<ulog_stream_s> _chunks;
};

} // namespace logger_test
