#pragma once

// The timer started on the fake clock: the TIM3 model fresh from reset and
// hrt_init at time 0.

#include <tav_test/fake_os.h>

#include <drivers/drv_hrt.h>
#include <emulation/chip/tim3.h>

inline void start_timer_on_fake_clock()
{
	fake_os::reset(0);
	emu::tim3_reset();
	emu::tim3_attach();
	hrt_init();
}
