#pragma once

// A board booted once per test program, in the test process on the
// simulated clock, with the SD card mounted at /fs/microsd and the
// parameter layer started as the platform starts it (timer, store, message
// bus, autosave, flash sector). Each test starts with an erased parameter
// sector, an empty card, no backup file, autosave off, no flash power cut
// armed (a cut returns instead of ending the boot), no card faults and a
// store without changed values or custom defaults.

#include <parameters/flashparams/flashfs.h>
#include <parameters/param.h>
#include <parameters/param_internal.h>

#include <drivers/drv_hrt.h>
#include <emulation/board.h>
#include <emulation/chip/flash.h>
#include <emulation/clock.h>
#include <tav_platform_common/board_common.h>
#include <tav_platform_common/log.h>
#include <tav_platform_common/posix.h>
#include <uORB/uORB.h>
#include <emulation/vfs/sdcard.h>

#include <gtest/gtest.h>
#include <tav_test/board_instance.h>
#include <tav_test/param_store.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace param_board
{

inline std::string &instance_dir()
{
	static std::string dir;
	return dir;
}

inline unsigned &power_cuts()
{
	static unsigned cuts = 0;
	return cuts;
}

inline void count_power_cut()
{
	power_cuts()++;
}

// Every module line logged since the test began, as "[module] message".
struct LogLines {
	std::mutex lock;
	std::vector<std::string> lines;
};

inline LogLines &log_lines()
{
	static LogLines log;
	return log;
}

inline void record_log_line(int level, const char *text)
{
	(void)level;
	std::lock_guard<std::mutex> l(log_lines().lock);
	log_lines().lines.push_back(text);
}

class Environment : public ::testing::Environment
{
public:
	void SetUp() override
	{
		_board.reset(new tav_test::BoardInstance("param_board"));
		instance_dir() = _board->dir();
		ASSERT_TRUE(_board->write_script("mount -t vfat /dev/mmcsd0 /fs/microsd\n"));
		ASSERT_EQ(_board->boot(true), 0);
		emu::console_read();

		hrt_init();
		param_init();
		ASSERT_EQ(uorb_start(), 0);
		param_persistence_init();
		ASSERT_EQ(parameter_flashfs_init(board_flash_sector_map, nullptr, 0), 0);
		tav_log_set_publish_hook(record_log_line);
	}

	void TearDown() override
	{
		tav_log_set_publish_hook(nullptr);
		_board.reset();
	}

private:
	std::unique_ptr<tav_test::BoardInstance> _board;
};

class Test : public ::testing::Test
{
protected:
	void SetUp() override
	{
		emu::sd::clear_faults();
		emu::flash_cancel_cut();
		emu::flash_set_reset_hook(count_power_cut);
		power_cuts() = 0;
		param_set_backup_file(nullptr);
		param_control_autosave(false);
		ASSERT_EQ(parameter_flashfs_erase(), 0);

		for (const auto &entry : std::filesystem::directory_iterator(card())) {
			std::filesystem::remove_all(entry.path());
		}

		clean_store();
		std::lock_guard<std::mutex> l(log_lines().lock);
		log_lines().lines.clear();
	}

	void TearDown() override
	{
		emu::sd::clear_faults();
		emu::flash_cancel_cut();
		param_set_backup_file(nullptr);
		param_control_autosave(false);
	}

	// No changed values, nothing unsaved, no custom defaults.
	static void clean_store()
	{
		tav_test::clean_parameter_store();
	}

	// Whether this line was logged since the test began.
	static bool logged(const std::string &line)
	{
		std::lock_guard<std::mutex> l(log_lines().lock);

		for (const std::string &s : log_lines().lines) {
			if (s == line) {
				return true;
			}
		}

		return false;
	}

	// The host directory behind /fs/microsd.
	static std::string card() { return instance_dir() + "/sdcard"; }

	static std::vector<uint8_t> host_file(const std::string &path)
	{
		std::ifstream in(path, std::ios::binary);
		return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
	}

	static param_t find(const char *name)
	{
		const param_t p = param_find_no_notification(name);
		EXPECT_NE(p, PARAM_INVALID) << name;
		return p;
	}

	static int set_int(const char *name, int32_t v) { return param_set(find(name), &v); }
	static int set_float(const char *name, float v) { return param_set(find(name), &v); }

	static int32_t get_int(const char *name)
	{
		int32_t v = -12345;
		EXPECT_EQ(param_get(find(name), &v), 0);
		return v;
	}

	static float get_float(const char *name)
	{
		float v = -12345.f;
		EXPECT_EQ(param_get(find(name), &v), 0);
		return v;
	}

	// The raw value of every parameter, in handle order.
	static std::vector<int32_t> all_values()
	{
		std::vector<int32_t> values(param_count());

		for (unsigned p = 0; p < param_count(); p++) {
			param_get(static_cast<param_t>(p), &values[p]);
		}

		return values;
	}

	// The parameter sector as the firmware reads it.
	static std::vector<uint8_t> sector()
	{
		const uint8_t *s = emu::flash_window();
		return std::vector<uint8_t>(s, s + emu::FLASH_PARAM_SIZE);
	}

	// The stored flash document, empty without a valid entry.
	static std::vector<uint8_t> flash_document()
	{
		uint8_t *data = nullptr;
		size_t size = 0;

		if (parameter_flashfs_read(parameters_token, &data, &size) < 0) {
			return {};
		}

		return std::vector<uint8_t>(data, data + size);
	}
};

} // namespace param_board
