#pragma once

// SPI buses 1..3 behind stm32_spibus_initialize (tav_arch/stm32_spi.h), and
// their test side: chip-select table, fault knobs, transfer and violation logs.
//
// Addressing follows the chip-select pins: a chip model attached at
// (bus, pin) in the registry (emulation/sim/registry.h) is selected while the
// microcontroller drives that pin low as an output. Its begin() runs when the
// pin goes low, end() when it goes high; each byte of an exchange goes to
// every selected model and the answer comes back in the same exchange. With
// no model selected the bus reads the absent value (0xFF by default); with
// several, their answers are ANDed and the transfer is marked as contention.
//
// The bus's select operation calls the board's stm32_spiNselect. Until a
// board provides those, the emulation's own versions (weak definitions,
// replaced by the board's) use the chip-select table below. status likewise
// calls stm32_spiNstatus.
//
// Clock, mode and word size are recorded as set; a selected model whose
// limits they break gets one violation record per kind and transaction.
// The clock is taken as requested (no prescaler rounding).
//
// The bus lock is a real lock per bus, a semaphore (in the board's link
// the emulated OS's, so waiting for it is an emulated wait). Everything else
// runs under the interrupt-mask lock.

#include <stddef.h>
#include <stdint.h>

namespace emu
{

constexpr int SPI_BUS_COUNT = 3;
constexpr size_t SPI_LOG_DEPTH = 256;       // transfers kept per bus
constexpr size_t SPI_LOG_BYTES = 64;        // bytes kept per transfer and direction
constexpr size_t SPI_VIOLATION_DEPTH = 64;  // violations kept per bus
constexpr size_t SPI_CHIP_SELECTS = 8;      // chip-select table entries per bus

enum class SpiResult : uint8_t {
	OK,
	NO_DEVICE,    // nothing selected: the absent value was read
	CONTENTION,   // more than one device selected
	CORRUPTED,    // an injected fault changed a byte
};

// One exchange call.
struct SpiTransfer {
	uint64_t at_us;
	uint8_t devices;          // devices selected
	uint32_t cs_pin;          // port and pin of the first of them (when devices > 0)
	uint32_t frequency;
	uint8_t mode;
	uint8_t bits;
	uint32_t bytes;           // bytes on the wire (words x 1 or 2)
	uint8_t mosi[SPI_LOG_BYTES];  // the first bytes of each direction
	uint8_t miso[SPI_LOG_BYTES];
	SpiResult result;
};

enum class SpiViolationKind : uint8_t {
	MODE,    // value: the bus mode, limit: the mode the chip needs
	CLOCK,   // value: the bus clock, limit: the chip's maximum (Hz)
	BITS,    // value: the word size, limit: 8
};

struct SpiViolation {
	uint64_t at_us;
	uint32_t cs_pin;
	SpiViolationKind kind;
	uint32_t value;
	uint32_t limit;
};

struct SpiSettings {
	uint32_t frequency;
	uint8_t mode;
	uint8_t bits;
	bool locked;
};

// Buses back to reset: settings (clock 0, mode 0, 8 bits), logs, faults,
// chip-select tables and initialisation failures cleared. Locks are left alone.
void spi_reset();

// Chip-select table entry for the emulation's select/status: `devid` on the
// bus uses `cs_pin`, which is set up as a push-pull output, high. False for
// a bad bus or a full table.
bool spi_map_chip_select(int bus, uint32_t devid, uint32_t cs_pin);

// Makes stm32_spibus_initialize(bus) fail (return null) while set.
void spi_fail_initialize(int bus, bool fail);

// What a transfer with no selected device reads (0xFF by default).
void spi_set_absent_value(int bus, uint8_t value);

// The next `transfers` exchanges that reach a device come back with the
// byte at `byte_index` (if the exchange is that long) XORed with `xor_mask`.
void spi_corrupt_next(int bus, unsigned transfers, size_t byte_index, uint8_t xor_mask);

SpiSettings spi_settings(int bus);

// Copies up to `max` records, oldest first; returns how many.
size_t spi_log(int bus, SpiTransfer *out, size_t max);
size_t spi_violations(int bus, SpiViolation *out, size_t max);

} // namespace emu
