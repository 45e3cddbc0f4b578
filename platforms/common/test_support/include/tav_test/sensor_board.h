#pragma once

// The bare in-process board for sensor-driver tests, with its console,
// counters and a reader of topic instances.
//
// Header-only; include it in one test source of a program linked with the
// firmware (tav_add_unit_test ... FIRMWARE).

#include <emulation/clock.h>
#include <emulation/sim/registry.h>
#include <emulation/sim/world.h>
#include <tav_platform_common/log_publication.h>
#include <tav_test/bare_board.h>
#include <tav_test/perf_events.h>
#include <uORB/Subscription.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tav_test
{

// The bare board, with module lines also published on log_message, where
// sensor-driver tests read them.
class SensorBoardEnvironment : public BareBoard
{
public:
	explicit SensorBoardEnvironment(const char *name) : BareBoard(name) {}

	void SetUp() override
	{
		BareBoard::SetUp();
		tav_log_initialize();
	}
};

inline std::string run(const std::string &command, uint64_t run_us = 50000)
{
	return console_run(command, run_us);
}

// The fixture of a driver's tests whose chip model sits on an I2C bus of the
// board: each test starts with the world at rest and the chip powered on,
// and ends with the driver stopped, the chip off the bus and the world at
// rest again.
template<typename Chip, Chip &(*BoardChip)()>
class I2cChipTest : public ::testing::Test
{
protected:
	I2cChipTest(const char *driver, int bus, uint8_t address) : _driver(driver), _bus(bus), _address(address) {}

	void SetUp() override
	{
		emu::sim::world::reset();
		power_on_chip(chip(), true);
	}

	void TearDown() override
	{
		run(_driver + " stop");
		emu::sim::detach_i2c(_bus, _address);
		emu::sim::world::reset();
	}

	static Chip &chip() { return BoardChip(); }

private:
	const std::string _driver;
	const int _bus;
	const uint8_t _address;
};

// The events of a counter by its full name ("driver: what"); 0 when absent.
inline uint64_t counter(const std::string &name)
{
	return perf_events(name);
}

// Every record of one topic instance published since the last call, in
// order (the clock must move in steps shorter than the queue lasts).
template<typename T>
class TopicReader
{
public:
	explicit TopicReader(const orb_metadata *meta, uint8_t instance = 0) : _sub(meta, instance) { drain(); }

	void drain()
	{
		T r;

		while (_sub.update(&r)) {}
	}

	std::vector<T> take()
	{
		std::vector<T> out;
		T r;

		while (_sub.update(&r)) {
			out.push_back(r);
		}

		return out;
	}

	// Runs the board for `us` in steps of `step`, collecting the records.
	std::vector<T> collect(uint64_t us, uint64_t step)
	{
		std::vector<T> out;

		for (uint64_t t = 0; t < us; t += step) {
			emu::clock_advance(step);

			for (const T &r : take()) {
				out.push_back(r);
			}
		}

		return out;
	}

private:
	uORB::Subscription _sub;
};

} // namespace tav_test
