// Board-initialisation failures injected from instance.conf: each fail.* key
// makes its call fail on the booted board, and without the key it works.
#include <emulation/board.h>
#include <emulation/chip/flash.h>
#include <emulation/clock.h>
#include <gtest/gtest.h>
#include <tav_test/board_instance.h>
#include <nuttx/board.h>
#include <nuttx/fs/fs.h>
#include <nuttx/mm/gran.h>
#include <tav_arch/progmem.h>
#include <tav_arch/stm32_spi.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <string>

namespace
{
// Boots a board from a given configuration text, probes it and compares the results with what that
// text should cause. The fixture writes the configuration and a one-line script before booting,
// and shuts the instance down after each test. One probe gathers the results of all the calls in a
// struct, so the table test also shows that a key leaves the other calls working.
class InjectedFailures : public ::testing::Test
{
protected:
	void TearDown() override
	{
		_board.shutdown();
	}

	void boot(const std::string &conf)
	{
		ASSERT_TRUE(_board.write_conf(conf));
		ASSERT_TRUE(_board.write_script("echo up\n"));
		ASSERT_EQ(_board.boot(true), 0);
		ASSERT_TRUE(emu::board_run_until_started());
	}

	tav_test::BoardInstance _board{"emu_fail"};
};

// The cases below fill this by position, so the field order matters. sd_slot and erase hold a
// negative errno on failure; on success they are 0 and 16384.
struct Outcome {
	bool spi1;
	bool spi3;
	int sd_slot;
	bool console_buf_refused;
	bool dma_pool;
	ssize_t erase;
};

Outcome observe()
{
	static const file_operations ops{};
	static uint8_t heap[1024];
	Outcome o{};
	o.spi1 = stm32_spibus_initialize(1) != nullptr;
	o.spi3 = stm32_spibus_initialize(3) != nullptr;
	o.sd_slot = mmcsd_spislotinitialize(0, 0, nullptr);
	const int reg = register_driver("/dev/console_buf", &ops, 0666, nullptr);
	o.console_buf_refused = reg == -ENOMEM;

	// Undone at once, since only the result of registering counts here.
	if (reg == 0) {
		unregister_driver("/dev/console_buf");
	}

	GRAN_HANDLE g = gran_initialize(heap, sizeof(heap), 7, 6);
	o.dma_pool = g != nullptr;
	gran_release(g);
	o.erase = up_progmem_eraseblock(1);
	return o;
}

TEST_F(InjectedFailures, EachKeyMakesItsCallFail)
{
	// The first row is the baseline. 1 and yes switch a failure on; 0 and off leave the call
	// working, as the last row shows for two keys.
	const struct {
		const char *conf;
		Outcome expect;
	} cases[] = {
		{"", {true, true, 0, false, true, 16384}},
		{"fail.spi1 = 1\n", {false, true, 0, false, true, 16384}},
		{"fail.spi3 = yes\n", {true, false, 0, false, true, 16384}},
		{"fail.sd_slot = 1\n", {true, true, -ENODEV, false, true, 16384}},
		{"fail.console_buf = 1\n", {true, true, 0, true, true, 16384}},
		{"fail.dma_pool = 1\n", {true, true, 0, false, false, 16384}},
		{"fail.flash_params = 1\n", {true, true, 0, false, true, -EIO}},
		{"fail.spi1 = 0\nfail.dma_pool = off\n", {true, true, 0, false, true, 16384}},
	};

	for (const auto &c : cases) {
		SCOPED_TRACE(c.conf);
		boot(c.conf);
		const Outcome o = observe();
		EXPECT_EQ(o.spi1, c.expect.spi1);
		EXPECT_EQ(o.spi3, c.expect.spi3);
		EXPECT_EQ(o.sd_slot, c.expect.sd_slot);
		EXPECT_EQ(o.console_buf_refused, c.expect.console_buf_refused);
		EXPECT_EQ(o.dma_pool, c.expect.dma_pool);
		EXPECT_EQ(o.erase, c.expect.erase);
		// The next row boots with its own configuration, so this board has to go down first.
		emu::board_shutdown();
	}
}

TEST_F(InjectedFailures, AWornParameterSectorHoldsNeitherDataNorBlankSpace)
{
	boot("fail.flash_params = 1\n");
	const uint8_t *sector = emu::flash_window();
	ASSERT_NE(sector, nullptr);

	for (uint32_t i = 0; i < emu::FLASH_PARAM_SIZE; i++) {
		ASSERT_EQ(sector[i], 0) << i;
	}

	EXPECT_EQ(up_progmem_eraseblock(1), -EIO);
	EXPECT_EQ(sector[0], 0);
	const uint8_t zero[4] {};
	// Zeros over zeros clear no further bit, so the write reports all 4 bytes although the sector
	// cannot be erased.
	EXPECT_EQ(up_progmem_write(emu::FLASH_PARAM_BASE, zero, sizeof(zero)), 4);
}

} // namespace
