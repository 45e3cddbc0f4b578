#pragma once

// A bare board for tests of modules: the bare in-process board with
// parameter-change notifications on, a console to type commands on, and the
// module log lines kept for the test to read.
//
//	::testing::AddGlobalTestEnvironment(new tav_test::ModuleBoard("rc_update"));

#include <tav_platform_common/log.h>
#include <tav_test/bare_board.h>

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

extern "C" int mmcsd_spislotinitialize(int minor, int slotno, void *spi);

namespace tav_test
{

class ModuleBoard : public BareBoard
{
public:
	explicit ModuleBoard(const std::string &name) : BareBoard(name, true) {}

	void SetUp() override
	{
		BareBoard::SetUp();
		tav_log_set_publish_hook(record);
	}

	void TearDown() override
	{
		tav_log_set_publish_hook(nullptr);
		BareBoard::TearDown();
	}

	// Types a command on the console and gives the board `run_us` of
	// simulated time; returns what the console printed meanwhile.
	static std::string run(const std::string &command, uint64_t run_us = 50000)
	{
		return console_run(command, run_us);
	}

	// Binds the SD card slot (the board's start would; the bare board does
	// not) and mounts the card at "/fs/microsd".
	static void mount_card()
	{
		ASSERT_EQ(mmcsd_spislotinitialize(0, 0, nullptr), 0);
		ASSERT_EQ(run("mount -t vfat /dev/mmcsd0 /fs/microsd"), "nsh> ") << "the card mounts";
	}

	// Module log lines ("[module] message") since the last call.
	static std::vector<std::string> take_log()
	{
		std::lock_guard<std::mutex> l(log().lock);
		std::vector<std::string> out;
		out.swap(log().lines);
		return out;
	}

private:
	struct Log {
		std::mutex lock;
		std::vector<std::string> lines;
	};

	static Log &log()
	{
		static Log l;
		return l;
	}

	static void record(int level, const char *text)
	{
		(void)level;
		std::lock_guard<std::mutex> l(log().lock);
		log().lines.push_back(text);
	}
};

} // namespace tav_test
