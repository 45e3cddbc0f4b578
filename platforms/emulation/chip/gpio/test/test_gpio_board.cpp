// External interrupts on the board's emulated OS and simulated clock: the
// handler runs on the interrupt thread, at the emulated time of the edge.

#include <emulation/board.h>
#include <emulation/chip/gpio.h>
#include <emulation/clock.h>
#include <emulation/irq.h>
#include <tav_arch/stm32_gpio.h>

#include <gtest/gtest.h>
#include <tav_test/board_instance.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace
{

// Boots an emulated board for each test, arms an edge on a pin, changes the pin and checks that
// the handler ran once in interrupt context. The handler runs on another thread than the test, so
// its results go through atomics, which the test reads only after the clock call has returned.
constexpr uint32_t PC4 = GPIO_PORTC | GPIO_PIN4;
constexpr uint32_t DRDY = GPIO_INPUT | GPIO_FLOAT | GPIO_EXTI | PC4;

std::atomic<int> g_calls;
std::atomic<uint64_t> g_at;
std::atomic<bool> g_in_interrupt;

int on_edge(int, void *, void *)
{
	g_calls++;
	g_at = emu::now_us();
	g_in_interrupt = up_interrupt_context();
	return 0;
}

class GpioOnBoard : public ::testing::Test
{
protected:
	void SetUp() override
	{
		ASSERT_EQ(_board.boot(true), 0);
		ASSERT_TRUE(emu::board_run_until_started());
		// Comes after the boot, so that whatever start-up did to the pins is wiped before a test
		// arms its line.
		emu::gpio_reset();
		g_calls = 0;
	}

	void TearDown() override
	{
		_board.shutdown();
	}

	tav_test::BoardInstance _board{"gpio_board"};
};

TEST_F(GpioOnBoard, ScheduledEdgeRunsTheHandlerOnTheInterruptThread)
{
	ASSERT_EQ(stm32_gpiosetevent(DRDY, false, true, false, on_edge, nullptr), 0);
	ASSERT_TRUE(emu::gpio_drive(PC4, true));
	const uint64_t edge_at = emu::now_us() + 2500;
	emu::ClockEvent ev;
	emu::clock_schedule(&ev, edge_at, [](void *) { emu::gpio_drive(PC4, false); }, nullptr);
	// Runs 1000 past the edge, so a handler stamped with the end of the run would fail the time
	// check.
	emu::clock_run_until(edge_at + 1000);

	EXPECT_EQ(g_calls.load(), 1);
	EXPECT_EQ(g_at.load(), edge_at);
	EXPECT_TRUE(g_in_interrupt.load());
}

TEST_F(GpioOnBoard, EdgeDrivenFromATestReachesTheHandler)
{
	ASSERT_EQ(stm32_gpiosetevent(DRDY, true, false, false, on_edge, nullptr), 0);
	ASSERT_TRUE(emu::gpio_drive(PC4, true));
	// No clock event is involved here. The handler gets its chance to run on the interrupt thread
	// before the count is read.
	emu::clock_settle();
	EXPECT_EQ(g_calls.load(), 1);
	EXPECT_TRUE(g_in_interrupt.load());
}

} // namespace
