#pragma once

// A device on an I2C bus: it holds the OS's bus handle, checks its clock
// against the bus clock and runs write/read transfers at its address.

#include "CDev.hpp"

#include <tav_arch/stm32_i2c.h>
#include <tav_platform_common/i2c_spi_buses.h>

#include <stdint.h>

namespace device
{

class I2C : public CDev
{
public:
	~I2C() override;

	// Takes the bus handle, checks the clocks, probes and registers the
	// path (if any); on any failure the handle is given back.
	int init() override;

	bool external() const override;

	// Clock of I2C buses 1..3 in Hz; every bus starts at 100 kHz.
	static constexpr unsigned BUS_COUNT = 3;
	static uint32_t bus_clock(int bus) { return (bus >= 1 && bus <= (int)BUS_COUNT) ? _bus_clocks[bus - 1] : 0; }

protected:
	// `frequency`: the fastest clock the device takes, Hz.
	I2C(uint8_t device_type, const char *name, int bus, uint16_t address, uint32_t frequency);
	explicit I2C(const I2CSPIDriverConfig &config);

	// Whether the device answers as expected; called by init().
	virtual int probe() { return 0; }

	// Sends `send_len` bytes, then (repeated start) reads `recv_len` bytes,
	// retrying after a bus reset up to `_retries` times. 0, -EINVAL when
	// there is nothing to do, -1 on failure.
	int transfer(const uint8_t *send, unsigned send_len, uint8_t *recv, unsigned recv_len);

	uint32_t get_frequency() const { return _frequency; }

	uint8_t _retries{0};

private:
	static uint32_t _bus_clocks[BUS_COUNT];

	const uint32_t _frequency;
	struct i2c_master_s *_dev{nullptr};
};

} // namespace device
