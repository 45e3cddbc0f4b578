#pragma once

// Fixed addresses of the STM32F4 that firmware reads through getreg32.

#define STM32_FLASH_BASE            0x08000000u

// 96-bit unique device id: three words, the lowest address first.
#define STM32_SYSMEM_UID            0x1FFF7A10u

// Debug unit: IDCODE holds the device id (bits 0-11) and revision (bits 16-31).
#define STM32_DEBUGMCU_BASE         0xE0042000u
#define STM32_DBGMCU_IDCODE         (STM32_DEBUGMCU_BASE + 0x00u)
#define DBGMCU_IDCODE_DEVID_MASK    0x00000FFFu
#define DBGMCU_IDCODE_REVID_SHIFT   16
