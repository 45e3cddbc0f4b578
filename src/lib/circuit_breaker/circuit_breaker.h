#pragma once

// Circuit breakers. Each breaker parameter switches off one safety check, but
// only while it holds that check's own number below: no ordinary value (0, 1,
// a count) can switch a check off by accident. The numbers are part of the
// firmware, not of the parameter table.

#include <stdint.h>

constexpr int32_t CBRK_AIRSPD_CHK_KEY = 318205;   // airspeed sensor check
constexpr int32_t CBRK_BUZZER_KEY = 703126;       // tunes on the buzzer
constexpr int32_t CBRK_FLIGHTTERM_KEY = 547193;   // flight termination
constexpr int32_t CBRK_IO_SAFETY_KEY = 265811;    // safety switch
constexpr int32_t CBRK_SUPPLY_CHK_KEY = 839402;   // power supply check
constexpr int32_t CBRK_USB_CHK_KEY = 190574;      // USB link check
constexpr int32_t CBRK_VTOLARMING_KEY = 462087;   // arming in fixed-wing mode

// True only when the integer parameter named `breaker` exists, is read
// successfully and holds `magic`. Marks the parameter used.
bool circuit_breaker_enabled(const char *breaker, int32_t magic);
