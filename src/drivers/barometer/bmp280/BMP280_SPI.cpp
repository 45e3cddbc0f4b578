// The BMP280 on SPI: a read sends the address with bit 7 set and clocks the
// bytes out, a write sends the address with bit 7 clear and the value. The
// measurement block comes in one 7-byte transfer.

#include "bmp280.h"

#include <drivers/device/SPI.hpp>

#include <new>
#include <string.h>

namespace bmp280
{
namespace
{

constexpr uint8_t DIR_READ = 0x80;
constexpr uint8_t DIR_WRITE_MASK = 0x7F;

class BMP280_SPI : public device::SPI, public IBMP280
{
public:
	BMP280_SPI(uint8_t bus, uint32_t device, int bus_frequency, spi_mode_e mode) :
		SPI(DEVTYPE, "bmp280", bus, device, mode, static_cast<uint32_t>(bus_frequency)) {}

	int init() override { return SPI::init(); }

	uint8_t get_reg(uint8_t addr) override
	{
		uint8_t cmd[2] = {static_cast<uint8_t>(addr | DIR_READ), 0};
		return transfer(cmd, cmd, sizeof(cmd)) == 0 ? cmd[1] : 0;
	}

	int set_reg(uint8_t value, uint8_t addr) override
	{
		uint8_t cmd[2] = {static_cast<uint8_t>(addr & DIR_WRITE_MASK), value};
		return transfer(cmd, nullptr, sizeof(cmd));
	}

	Measurement *get_data(uint8_t addr) override
	{
		return read_block(addr, &_data, sizeof(_data)) ? &_data : nullptr;
	}

	Calibration *get_calibration(uint8_t addr) override
	{
		return read_block(addr, &_cal, sizeof(_cal)) ? &_cal : nullptr;
	}

	uint32_t get_device_id() const override { return device::SPI::get_device_id(); }
	uint8_t get_device_address() const override { return device::SPI::get_device_address(); }

private:
	// One transfer: the read command, then `len` bytes into `out`.
	bool read_block(uint8_t addr, void *out, size_t len)
	{
		uint8_t buf[1 + sizeof(Calibration)] {};
		buf[0] = static_cast<uint8_t>(addr | DIR_READ);

		if (transfer(buf, buf, static_cast<unsigned>(len + 1)) != 0) {
			return false;
		}

		memcpy(out, &buf[1], len);
		return true;
	}

	Measurement _data{};
	Calibration _cal{};
};

} // namespace

IBMP280 *make_spi_interface(uint8_t bus, uint32_t device, int bus_frequency, int spi_mode)
{
	return new (std::nothrow) BMP280_SPI(bus, device, bus_frequency, static_cast<spi_mode_e>(spi_mode));
}

} // namespace bmp280
