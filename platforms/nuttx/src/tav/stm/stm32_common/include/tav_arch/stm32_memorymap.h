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

// Power control (backup-domain write access) and the RTC backup registers.
#define PWR_BASE 0x40007000u
#define PWR_CR_DBP (1u << 8)     // backup-domain write access
#define RTC_BKP_BASE 0x40002850u // RTC_BKP0R
