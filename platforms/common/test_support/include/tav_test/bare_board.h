#pragma once

// A board for in-process tests of drivers and modules: booted once per test
// program on the simulated clock as a bare OS (a start-up script that only
// echoes), with the services such code needs started by hand: the timer,
// the parameters, the message bus and the work queues, and on request the
// publication of parameter changes. Tests type commands on its console
// (console_run). `name` names the temporary directory of the instance.
//	::testing::AddGlobalTestEnvironment(new tav_test::BareBoard("rc_input"));

#include <drivers/drv_hrt.h>
#include <emulation/board.h>
#include <emulation/chip/i2c.h>
#include <emulation/clock.h>
#include <tav_test/board_instance.h>
#include <parameters/param.h>
#include <parameters/param_bus.h>
#include <tav_platform_common/tav_work_queue/WorkQueueManager.hpp>
#include <uORB/uORB.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace tav_test
{

class BareBoard : public ::testing::Environment
{
public:
	explicit BareBoard(const std::string &name, bool publish_parameter_changes = false) :
		_publish_parameter_changes(publish_parameter_changes), _name(name) {}

	void SetUp() override
	{
		_board.reset(new BoardInstance(_name + "_board"));
		ASSERT_TRUE(write_bare_romfs(_board->romfs()));
		ASSERT_EQ(_board->boot(false), 0);
		hrt_init();
		param_init();
		ASSERT_EQ(uorb_start(), 0);

		if (_publish_parameter_changes) {
			param_bus_init();
		}

		ASSERT_EQ(tav::WorkQueueManagerStart(), 0);
		emu::clock_advance(1000);
		emu::console_read();
	}

	void TearDown() override
	{
		_board.reset();
	}

private:
	const bool _publish_parameter_changes;
	const std::string _name;
	std::unique_ptr<BoardInstance> _board;
};

// Types `command` on the board's console and gives the board `run_us` of
// simulated time; returns what the console printed meanwhile.
inline std::string console_run(const std::string &command, uint64_t run_us)
{
	emu::console_read();
	emu::console_write(command + "\n");
	emu::clock_advance(run_us);
	return emu::console_read();
}

// A driver test's chip powered on now (the I2C buses reset first for a chip
// on one), given a millisecond, and the console's text so far dropped.
template<typename Chip>
inline void power_on_chip(Chip &chip, bool on_i2c)
{
	chip.power_on(emu::now_us());

	if (on_i2c) {
		emu::i2c_reset();
	}

	emu::clock_advance(1000);
	emu::console_read();
}

} // namespace tav_test
