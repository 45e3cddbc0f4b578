#pragma once

// Model of the processor's analog-to-digital converter 1 as software drives
// it by polling, reached through getreg32/putreg32:
// - ADC1 at 0x40012000: SR (+0x00, EOC bit 1, write 0 to clear), CR1
//   (+0x04), CR2 (+0x08, ADON bit 0, SWSTART bit 30), SMPR1/SMPR2 (+0x0C,
//   +0x10), SQR1..SQR3 (+0x2C..+0x34; SQR3 bits 4..0 the channel of the
//   single conversion), DR (+0x4C); the other offsets up to +0x50 read and
//   write plainly.
// - The common registers at 0x40012300: CSR, CCR (+0x04) and CDR.
// Setting SWSTART while ADON is set starts a conversion of the SQR3
// channel; EOC sets once the conversion time has passed, DR then holds the
// result and reading DR clears EOC. Each SR read is a busy wait of 1 us, so
// that a polling loop bounded by the clock ends.
// Results: counts = volts / 3.3 * 4096, clamped to 0..4095, per channel
// 0..18. At reset the board is at rest: channel 10 carries a 16.0 V
// battery behind the board's 11.12 divider, channel 18 (the temperature
// sensor) 0.76 V, the others 0 V. The control interface sets them too:
// "adc volts <channel> <V>", "adc stuck 0|1".

#include <stdint.h>

namespace emu
{

constexpr uint32_t ADC1_BASE = 0x40012000;
constexpr uint32_t ADC_COMMON_BASE = 0x40012300;
constexpr int ADC_CHANNELS = 19;
constexpr float ADC_VREF = 3.3f;
constexpr float BATTERY_DIVIDER = 11.12f;

// Registers both windows with the register dispatch (once per process).
void adc_attach();

// Registers, results and knobs to their reset state; the counters start again.
void adc_reset();

// The voltage at a channel's pin (0..18; others are ignored).
void adc_set_volts(int channel, float volts);
float adc_volts(int channel);

// While set, no conversion ever finishes: EOC stays clear.
void adc_set_stuck(bool stuck);

// Time from SWSTART to EOC (default 3 us).
void adc_set_conversion_time(uint32_t us);

// Register contents as last written (offset from ADC1_BASE), the common
// control register, and how many conversions were started since reset.
uint32_t adc_register(uint32_t offset);
uint32_t adc_common_ccr();
uint32_t adc_conversions();

} // namespace emu
