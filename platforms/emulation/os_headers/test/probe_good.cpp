// Firmware code may include the OS-facing headers and the chip's own.
#include <nuttx/arch.h>
#include <nuttx/board.h>
#include <nuttx/fs/fs.h>
#include <nuttx/irq.h>
#include <nuttx/lib/builtin.h>
#include <nuttx/sched.h>
#include <nuttx/wqueue.h>
#include <sys/boardctl.h>
#include <tav_arch/board_reset.h>
#include <tav_arch/chip.h>
#include <tav_arch/stm32_memorymap.h>

int boundary_probe_good()
{
	return static_cast<int>(getreg32(STM32_DBGMCU_IDCODE) & DBGMCU_IDCODE_DEVID_MASK);
}
