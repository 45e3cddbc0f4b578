// A device on an SPI bus.

#include "SPI.hpp"

#include <inttypes.h>
#include <tav_arch/chip.h>
#include <tav_platform_common/log.h>
#include <tav_platform_common/spi.h>

namespace device
{

SPI::SPI(uint8_t device_type, const char *name, int bus, uint32_t device, enum spi_mode_e mode, uint32_t frequency) :
	CDev(name, nullptr),
	_device(device),
	_mode(mode),
	_frequency(frequency),
	_locking_mode(tav_spi_bus_requires_locking(bus) ? LOCK_THREADS : LOCK_NONE)
{
	// The identity keeps only bits 8-15 of the chip-select id, so 0x1234 is stored as 0x12. The
	// full id stays in _device for selecting the chip.
	_device_id = DeviceId(DeviceBusType_SPI, static_cast<uint8_t>(bus), static_cast<uint8_t>(device >> 8),
			      device_type);
}

SPI::SPI(const I2CSPIDriverConfig &config) :
	SPI(static_cast<uint8_t>(config.devid_driver_index), config.module_name, config.bus, config.spi_devid,
	    config.spi_mode, static_cast<uint32_t>(config.bus_frequency))
{
}

int SPI::init()
{
	const int bus = get_device_bus();

	// A repeated init() reuses the handle, which also stays held when the probe fails.
	if (_dev == nullptr) {
		_dev = stm32_spibus_initialize(bus);
	}

	if (_dev == nullptr) {
		DEVICE_DEBUG("%s failed to init SPI\n", _name);
		return -ENOENT;
	}

	// Released before probe(), so that the first transfer begins with a fresh select.
	SPI_SELECT(_dev, _device, false);

	int ret = probe();

	if (ret != 0) {
		DEVICE_DEBUG("%s probe failed\n", _name);
		return ret;
	}

	ret = CDev::init();

	if (ret != 0) {
		DEVICE_DEBUG("%s cdev init failed\n", _name);
		return ret;
	}

	DEVICE_DEBUG("%s on SPI bus %d at %" PRId32 " (%" PRId32 " KHz)\n", _name, bus, (int32_t)_device,
		     (int32_t)(_frequency / 1000));
	return 0;
}

bool SPI::external() const
{
	return tav_spi_bus_external(get_device_bus());
}

int SPI::transfer(uint8_t *send, uint8_t *recv, unsigned len)
{
	if (send == nullptr && recv == nullptr) {
		return -EINVAL;
	}

	if (_dev == nullptr) {
		return -ENODEV;
	}

	// An interrupt handler cannot wait for the bus lock, so it goes without one.
	const LockMode mode = up_interrupt_context() ? LOCK_NONE : _locking_mode;

	switch (mode) {
	case LOCK_NONE:
		exchange(send, recv, len);
		break;

	case LOCK_THREADS:
		SPI_LOCK(_dev, true);
		exchange(send, recv, len);
		SPI_LOCK(_dev, false);
		break;

	// The constructor picks one of the two modes above; this branch masks interrupts and then
	// restores their previous state.
	case LOCK_PREEMPTION:
	default: {
			const irqstate_t flags = up_irq_save();
			exchange(send, recv, len);
			up_irq_restore(flags);
			break;
		}
	}

	return 0;
}

void SPI::exchange(uint8_t *send, uint8_t *recv, unsigned len)
{
	// Set for each exchange, since other devices on the bus may use different settings. This
	// belongs inside the lock taken by transfer().
	SPI_SETFREQUENCY(_dev, _frequency);

	if (_dev->ops->setmode != nullptr) {
		SPI_SETMODE(_dev, _mode);
	}

	// With 8-bit words, len counts bytes.
	SPI_SETBITS(_dev, 8);
	SPI_SELECT(_dev, _device, true);
	SPI_EXCHANGE(_dev, send, recv, len);
	SPI_SELECT(_dev, _device, false);
}

} // namespace device
