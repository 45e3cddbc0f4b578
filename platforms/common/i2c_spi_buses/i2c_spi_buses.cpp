// Walking the board's bus tables and the list of running bus-driver instances.

#include <tav_platform_common/i2c_spi_buses.h>

#include <string.h>

List<I2CSPIInstance *> i2c_spi_module_instances;
pthread_mutex_t i2c_spi_module_instances_mutex = PTHREAD_MUTEX_INITIALIZER;

namespace
{

I2CSPIInstance *following(I2CSPIInstance *instance)
{
	List<I2CSPIInstance *>::Iterator it(instance);
	++it;
	return *it;
}

bool is_i2c(I2CSPIBusOption option)
{
	return option == I2CSPIBusOption::I2CInternal || option == I2CSPIBusOption::I2CExternal;
}

bool is_spi(I2CSPIBusOption option)
{
	return option == I2CSPIBusOption::SPIInternal || option == I2CSPIBusOption::SPIExternal;
}

} // namespace

bool I2CBusIterator::seen_before(int index) const
{
	for (int i = 0; i < index; i++) {
		if (tav_i2c_buses[i].bus == tav_i2c_buses[index].bus) {
			return true;
		}
	}

	return false;
}

bool I2CBusIterator::next()
{
	while (++_index < I2C_BUS_MAX_BUS_ITEMS) {
		const tav_i2c_bus_t &entry = tav_i2c_buses[_index];

		if (entry.bus < 0 || seen_before(_index)) {
			continue;
		}

		const bool external = tav_i2c_bus_external(entry.bus);

		if ((_filter == FilterType::InternalBus && external) || (_filter == FilterType::ExternalBus && !external)) {
			continue;
		}

		if (external) {
			_external_bus_counter++;
		}

		if (_bus == -1 || _bus == entry.bus) {
			return true;
		}
	}

	return false;
}

bool SPIBusIterator::bus_matches(int index)
{
	const tav_spi_bus_t &entry = tav_spi_buses[index];

	if (entry.bus < 0) {
		return false;
	}

	if (_filter == FilterType::InternalBus) {
		return !entry.is_external && (_bus == -1 || _bus == entry.bus);
	}

	if (!entry.is_external) {
		return false;
	}

	// External buses are named by their position among the external ones.
	_external_bus_counter++;
	return _external_bus_counter == (_bus == -1 ? 1 : _bus);
}

bool SPIBusIterator::next()
{
	for (;;) {
		if (_index >= 0) {
			const tav_spi_bus_t &entry = tav_spi_buses[_index];

			while (++_bus_device_index < SPI_BUS_MAX_DEVICES) {
				const tav_spi_bus_device_t &device = entry.devices[_bus_device_index];

				if (device.cs_gpio == 0 || device.devtype_driver != _devid_driver_index
				    || (device.devid >> 16) != TAV_SPI_SENSOR_MARKER) {
					continue;
				}

				if (_chipselect == -1 || (int)(device.cs_gpio & 0xfu) == _chipselect) {
					return true;
				}
			}
		}

		do {
			if (++_index >= SPI_BUS_MAX_BUS_ITEMS) {
				_index = SPI_BUS_MAX_BUS_ITEMS - 1;
				_bus_device_index = SPI_BUS_MAX_DEVICES;
				return false;
			}
		} while (!bus_matches(_index));

		_bus_device_index = -1;
	}
}

BusInstanceIterator::BusInstanceIterator(const char *module_name, const BusCLIArguments &cli_arguments,
		uint16_t devid_driver_index) :
	_module_name(module_name),
	_bus_option(cli_arguments.bus_option),
	_devid_driver_index(devid_driver_index),
	_i2c_address(cli_arguments.i2c_address),
	_bus_type(is_spi(_bus_option) ? BOARD_SPI_BUS : (is_i2c(_bus_option) ? BOARD_I2C_BUS : BOARD_INVALID_BUS)),
	_spi_bus_iterator(spiFilter(_bus_option), devid_driver_index, cli_arguments.chipselect, cli_arguments.requested_bus),
	_i2c_bus_iterator(i2cFilter(_bus_option), cli_arguments.requested_bus)
{
	pthread_mutex_lock(&i2c_spi_module_instances_mutex);
}

BusInstanceIterator::~BusInstanceIterator()
{
	pthread_mutex_unlock(&i2c_spi_module_instances_mutex);
}

I2CBusIterator::FilterType BusInstanceIterator::i2cFilter(I2CSPIBusOption bus_option)
{
	switch (bus_option) {
	case I2CSPIBusOption::I2CInternal: return I2CBusIterator::FilterType::InternalBus;

	case I2CSPIBusOption::I2CExternal: return I2CBusIterator::FilterType::ExternalBus;

	default: return I2CBusIterator::FilterType::All;
	}
}

SPIBusIterator::FilterType BusInstanceIterator::spiFilter(I2CSPIBusOption bus_option)
{
	return bus_option == I2CSPIBusOption::SPIExternal ? SPIBusIterator::FilterType::ExternalBus
	       : SPIBusIterator::FilterType::InternalBus;
}

bool BusInstanceIterator::is_ours(const I2CSPIInstance *instance) const
{
	return instance->_devid_driver_index == _devid_driver_index && instance->_module_name != nullptr
	       && strcmp(instance->_module_name, _module_name) == 0;
}

int BusInstanceIterator::runningInstancesCount() const
{
	int count = 0;

	for (I2CSPIInstance *instance : i2c_spi_module_instances) {
		if (instance->_module_name != nullptr && strcmp(instance->_module_name, _module_name) == 0) {
			count++;
		}
	}

	return count;
}

I2CSPIInstance *BusInstanceIterator::find_instance() const
{
	for (I2CSPIInstance *instance : i2c_spi_module_instances) {
		if (!is_ours(instance) || instance->_bus_option != _bus_option || instance->_bus != bus()
		    || instance->_bus_device_index != bus_device_index()) {
			continue;
		}

		if (_bus_type == BOARD_I2C_BUS && instance->get_i2c_address() != (int8_t)_i2c_address) {
			continue;
		}

		return instance;
	}

	return nullptr;
}

bool BusInstanceIterator::next()
{
	if (_bus_type == BOARD_INVALID_BUS) {
		I2CSPIInstance *candidate = _started ? _following_instance : i2c_spi_module_instances.head();
		_started = true;

		while (candidate != nullptr && !is_ours(candidate)) {
			candidate = following(candidate);
		}

		_current_instance = candidate;
		_following_instance = candidate != nullptr ? following(candidate) : nullptr;
		return candidate != nullptr;
	}

	const bool found = (_bus_type == BOARD_SPI_BUS) ? _spi_bus_iterator.next() : _i2c_bus_iterator.next();
	_current_instance = found ? find_instance() : nullptr;
	return found;
}

void BusInstanceIterator::removeInstance()
{
	if (_current_instance != nullptr) {
		i2c_spi_module_instances.remove(_current_instance);
		_current_instance = nullptr;
	}
}

void BusInstanceIterator::addInstance(I2CSPIInstance *instance)
{
	i2c_spi_module_instances.add(instance);
	_current_instance = instance;
}

board_bus_types BusInstanceIterator::busType() const
{
	return _bus_type;
}

int BusInstanceIterator::bus() const
{
	switch (_bus_type) {
	case BOARD_SPI_BUS: return _spi_bus_iterator.bus().bus;

	case BOARD_I2C_BUS: return _i2c_bus_iterator.bus().bus;

	default: return _current_instance != nullptr ? _current_instance->_bus : -1;
	}
}

uint32_t BusInstanceIterator::devid() const
{
	return _bus_type == BOARD_SPI_BUS ? _spi_bus_iterator.devid() : 0;
}

uint32_t BusInstanceIterator::DRDYGPIO() const
{
	return _bus_type == BOARD_SPI_BUS ? _spi_bus_iterator.DRDYGPIO() : 0;
}

bool BusInstanceIterator::external() const
{
	switch (_bus_type) {
	case BOARD_SPI_BUS: return _spi_bus_iterator.bus().is_external;

	case BOARD_I2C_BUS: return tav_i2c_bus_external(_i2c_bus_iterator.bus().bus);

	default: return false;
	}
}

int BusInstanceIterator::externalBusIndex() const
{
	switch (_bus_type) {
	case BOARD_SPI_BUS: return _spi_bus_iterator.externalBusIndex();

	case BOARD_I2C_BUS: return _i2c_bus_iterator.externalBusIndex();

	default: return 0;
	}
}

int BusInstanceIterator::bus_device_index() const
{
	return _bus_type == BOARD_SPI_BUS ? _spi_bus_iterator.busDeviceIndex() : -1;
}
