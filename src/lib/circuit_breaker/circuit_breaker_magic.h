#pragma once

// The values that engage the circuit breakers. A circuit-breaker parameter
// disables its safety check only while it holds exactly its own number, so
// that no ordinary setting switches a check off by accident.
//
// The start-up scripts write the same numbers (board and vehicle defaults);
// the ROM file system tests check that they agree with this table.

#include <stdint.h>

static constexpr int32_t CBRK_AIRSPD_CHK_MAGIC = 318462;
static constexpr int32_t CBRK_BUZZER_MAGIC = 782519;
static constexpr int32_t CBRK_FLIGHTTERM_MAGIC = 129604;
static constexpr int32_t CBRK_IO_SAFETY_MAGIC = 417735;
static constexpr int32_t CBRK_SUPPLY_CHK_MAGIC = 603410;
static constexpr int32_t CBRK_USB_CHK_MAGIC = 560271;
static constexpr int32_t CBRK_VTOLARMING_MAGIC = 845107;
