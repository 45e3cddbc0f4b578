#pragma once

// Peripheral register access by address, as the chip's headers give it. Here
// each access goes to the emulated peripheral that covers the address.

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

uint32_t getreg32(uint32_t addr);
void putreg32(uint32_t value, uint32_t addr);
void modifyreg32(uint32_t addr, uint32_t clearbits, uint32_t setbits);
uint16_t getreg16(uint32_t addr);
void putreg16(uint16_t value, uint32_t addr);
uint8_t getreg8(uint32_t addr);
void putreg8(uint8_t value, uint32_t addr);

#ifdef __cplusplus
}
#endif
