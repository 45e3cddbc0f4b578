#pragma once

// The processor's analog-to-digital converter, one channel per conversion,
// driven by polling (no DMA, no interrupts). One converter is served.

#include <stdint.h>

// Entries of a board ADC report.
#define TAV_MAX_ADC_CHANNELS 12

// One channel of a sampling table: the converter's channel number and its
// last raw count.
typedef struct __attribute__((packed)) {
	uint8_t am_channel;
	int32_t am_data;
} tav_adc_msg_t;
static_assert(sizeof(tav_adc_msg_t) == 5, "a table entry is 5 bytes");

// Sets the converter at `base` up (a second call for the same base does
// nothing) and runs one conversion: 0, or -1 when it does not finish.
int tav_arch_adc_init(uint32_t base);

// Nothing to undo: the converter stays set up.
void tav_arch_adc_uninit(uint32_t base);

// One conversion of `channel`: the 12-bit count, or 0xFFFFFFFF when it
// does not finish in time.
uint32_t tav_arch_adc_sample(uint32_t base, unsigned channel);

// Reference voltage (V), full-scale count, and the channel bit of the
// internal temperature sensor, which every sampling table includes.
float tav_arch_adc_reference_v();
uint32_t tav_arch_adc_dn_fullcount();
uint32_t tav_arch_adc_temp_sensor_mask();
