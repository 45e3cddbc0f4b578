#pragma once

// PPM decoding from the timer's input captures (internal to the timer driver).

#include <stdint.h>

// Resets the decoder and its outputs.
void hrt_ppm_init();

// Decodes one captured edge. `count` is the captured 16-bit counter value;
// `overflow` reports that an edge was lost before it.
void hrt_ppm_decode(uint16_t count, bool overflow);
