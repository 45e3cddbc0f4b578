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

// Power control: PWR_CR's DBP bit opens the backup domain (RTC backup
// registers) to writes.
#define STM32_PWR_BASE              0x40007000u
#define STM32_PWR_CR                (STM32_PWR_BASE + 0x00u)
#define PWR_CR_DBP                  (1u << 8)

// RTC backup registers: 20 words from RTC_BKP0R, kept while the backup
// domain has power.
#define STM32_RTC_BKP0R             0x40002850u
#define STM32_RTC_BKP_COUNT         20
