// The LPS22HB on SPI: a read sets bit 7 on the address.

#include "lps22hb.h"

#include <drivers/device/RegisterBus.hpp>

#include <new>

namespace lps22hb
{
namespace
{

constexpr uint8_t DIR_READ = 0x80;

class LPS22HB_SPI : public device::SPIRegisters
{
public:
	LPS22HB_SPI(int bus, uint32_t devid, int bus_frequency, spi_mode_e mode) :
		SPIRegisters(DEVTYPE, "lps22hb", bus, devid, mode, static_cast<uint32_t>(bus_frequency), DIR_READ) {}

protected:
	int probe() override { return probe_identity(*this, get_name(), _debug_enabled); }
};

} // namespace

device::Device *make_spi_interface(int bus, uint32_t devid, int bus_frequency, int spi_mode)
{
	return new (std::nothrow) LPS22HB_SPI(bus, devid, bus_frequency, static_cast<spi_mode_e>(spi_mode));
}

} // namespace lps22hb
