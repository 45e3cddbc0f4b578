#pragma once

// A device on an SPI bus: it selects its chip through the board's chip-select
// table and runs full-duplex transfers, locking the bus as the board says.

#include "CDev.hpp"

#include <tav_arch/stm32_spi.h>
#include <tav_platform_common/i2c_spi_buses.h>

#include <stdint.h>

namespace device
{

class SPI : public CDev
{
public:
	enum LockMode {
		LOCK_PREEMPTION = 0,   // interrupts masked around a transfer
		LOCK_THREADS = 1,      // the OS's bus lock held around a transfer
		LOCK_NONE = 2,         // the bus has one user thread
	};

	~SPI() override = default;

	// Takes the bus handle, deselects the chip, probes and registers the path (if any).
	int init() override;

	bool external() const override;

protected:
	// `device`: the chip-select device id of the board's table.
	SPI(uint8_t device_type, const char *name, int bus, uint32_t device, enum spi_mode_e mode, uint32_t frequency);
	explicit SPI(const I2CSPIDriverConfig &config);

	// Whether the device answers as expected; called by init().
	virtual int probe() { return 0; }

	// Exchanges `len` bytes full duplex with the chip selected. Either
	// buffer may be null (ones are sent, or the answer dropped), not both:
	// -EINVAL. -ENODEV before init() took the bus.
	int transfer(uint8_t *send, uint8_t *recv, unsigned len);

	void set_frequency(uint32_t frequency) { _frequency = frequency; }
	uint32_t get_frequency() const { return _frequency; }
	LockMode get_lockmode() const { return _locking_mode; }

private:
	void exchange(uint8_t *send, uint8_t *recv, unsigned len);

	uint32_t _device;
	enum spi_mode_e _mode;
	uint32_t _frequency;
	struct spi_dev_s *_dev{nullptr};
	LockMode _locking_mode;
};

} // namespace device
