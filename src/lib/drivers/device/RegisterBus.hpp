#pragma once

// Register access of a chip on I2C or SPI, as several drivers' bus
// interfaces use it: read(address, buffer, count) and write(address,
// buffer, count) move at most MAX_TRANSFER data bytes in one transfer.
// I2C: the address written, then the bytes read (repeated start); a write
// is {address, data...}. SPI: the address with the chip's read bits set,
// then the bytes clocked out; a write is {address, data...}. A longer
// request fails with -EIO and moves nothing.

#include "I2C.hpp"
#include "SPI.hpp"

#include <errno.h>
#include <string.h>

namespace device
{

static constexpr unsigned REGISTER_MAX_TRANSFER = 31;

class I2CRegisters : public I2C
{
public:
	I2CRegisters(uint8_t device_type, const char *name, int bus, uint16_t address, uint32_t frequency) :
		I2C(device_type, name, bus, address, frequency) {}

	int read(unsigned address, void *data, unsigned count) override
	{
		if (count > REGISTER_MAX_TRANSFER) {
			return -EIO;
		}

		const uint8_t cmd = static_cast<uint8_t>(address);
		return transfer(&cmd, 1, static_cast<uint8_t *>(data), count);
	}

	int write(unsigned address, void *data, unsigned count) override
	{
		if (count > REGISTER_MAX_TRANSFER) {
			return -EIO;
		}

		uint8_t buf[REGISTER_MAX_TRANSFER + 1];
		buf[0] = static_cast<uint8_t>(address);
		memcpy(&buf[1], data, count);
		return transfer(buf, count + 1, nullptr, 0);
	}
};

class SPIRegisters : public SPI
{
public:
	// `read_bits`: what a read sets on the address (the read bit, and the
	// chip's address-increment bit if it has one).
	SPIRegisters(uint8_t device_type, const char *name, int bus, uint32_t device, enum spi_mode_e mode,
		     uint32_t frequency, uint8_t read_bits) :
		SPI(device_type, name, bus, device, mode, frequency), _read_bits(read_bits) {}

	int read(unsigned address, void *data, unsigned count) override
	{
		if (count > REGISTER_MAX_TRANSFER) {
			return -EIO;
		}

		uint8_t buf[REGISTER_MAX_TRANSFER + 1] {};
		buf[0] = static_cast<uint8_t>(address | _read_bits);
		const int ret = transfer(buf, buf, count + 1);
		memcpy(data, &buf[1], count);
		return ret;
	}

	int write(unsigned address, void *data, unsigned count) override
	{
		if (count > REGISTER_MAX_TRANSFER) {
			return -EIO;
		}

		uint8_t buf[REGISTER_MAX_TRANSFER + 1];
		buf[0] = static_cast<uint8_t>(address);
		memcpy(&buf[1], data, count);
		return transfer(buf, nullptr, count + 1);
	}

private:
	const uint8_t _read_bits;
};

} // namespace device
