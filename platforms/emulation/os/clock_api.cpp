// The clock-control calls of tests and the control interface.
#include <emulation/os/kernel.h>

#include <emulation/clock.h>

namespace emu
{
bool clock_configure(bool simulated)
{
	return kernel::configure_clock(simulated ? kernel::ClockMode::Simulated : kernel::ClockMode::Real);
}

bool clock_simulated()
{
	return kernel::mode() == kernel::ClockMode::Simulated;
}

// The argument is a span from the current time, while clock_run_until takes a point on the
// emulated clock.
uint64_t clock_advance(uint64_t us)
{
	return kernel::advance(us);
}

uint64_t clock_run_until(uint64_t t_us)
{
	return kernel::run_until(t_us);
}

void clock_settle()
{
	kernel::wait_idle();
}

// Counts nanoseconds from the epoch, unlike the microsecond clock above, which starts with the
// board.
uint64_t rtc_now_ns()
{
	return kernel::rtc_now_ns();
}

void rtc_set_ns(uint64_t epoch_ns)
{
	kernel::rtc_set_ns(epoch_ns);
}
} // namespace emu
