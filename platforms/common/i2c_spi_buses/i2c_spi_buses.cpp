// Walking the board's bus tables and the list of running bus-driver instances.

#include <tav_platform_common/i2c_spi_buses.h>

#include <tav_platform_common/log.h>
#include <tav_platform_common/tasks.h>
#include <tav_platform_common/tav_work_queue/WorkItemSingleShot.hpp>
#include <tav_platform_common/tav_work_queue/WorkQueueManager.hpp>

#include <tav_platform_common/getopt.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

// Instances of all bus drivers share this list. BusInstanceIterator holds the mutex below from
// construction to destruction, so a walk and the changes made through it are not interleaved with
// another command's.
List<I2CSPIInstance *> i2c_spi_module_instances;
pthread_mutex_t i2c_spi_module_instances_mutex = PTHREAD_MUTEX_INITIALIZER;

namespace
{

// Builds a list iterator on the given element and steps it once. The element must still be linked,
// so next() calls this before the caller can remove it. The result is null after the last element.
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

namespace
{

const char *task_name()
{
	// The fallback text keeps a null pointer out of the %s formats in the messages.
	const char *name = tav_get_taskname();
	return name != nullptr ? name : "unknown";
}

// Appends text to a bounded option string; false when it does not fit.
bool append(char *options, size_t size, const char *text)
{
	const size_t used = strlen(options);
	const size_t add = strlen(text);

	// The extra 1 is the terminator: in a buffer of 8, 5 used and 2 added characters just fit,
	// while 3 added ones do not.
	if (used + add + 1 > size) {
		return false;
	}

	memcpy(options + used, text, add + 1);
	return true;
}

} // namespace

// Assembles the getopt string from the common letters and the driver's own. With both bus types,
// no default address and no keep-running support it starts as "XISsc:m:b:f:q". _options is written
// only after everything has fitted, so a failed build leaves it empty and getOpt() reports the
// failure.
bool BusCLIArguments::build_options(const char *driver_options)
{
	// The value -1 marks a default the driver has not set. It is refused here because getOpt()
	// would later copy it into bus_frequency.
	if (_i2c_support && default_i2c_frequency == -1) {
		TAV_ERR("Bug: driver %s does not set default_i2c_frequency", task_name());
		return false;
	}

	if (_spi_support && default_spi_frequency == -1) {
		TAV_ERR("Bug: driver %s does not set default_spi_frequency", task_name());
		return false;
	}

	char options[sizeof(_options)] {};
	bool fits = true;

	if (_i2c_support) {
		fits = fits && append(options, sizeof(options), "XI");

		// A driver gets the address option only if it set a non-zero default address before
		// parsing.
		if (i2c_address != 0) {
			fits = fits && append(options, sizeof(options), "a:");
		}
	}

	if (_spi_support) {
		fits = fits && append(options, sizeof(options), "Ssc:m:");
	}

	if (support_keep_running) {
		fits = fits && append(options, sizeof(options), "k");
	}

	fits = fits && append(options, sizeof(options), "b:f:q");

	// A null or empty string adds nothing. Since options grows as letters are appended, a letter
	// given twice by the driver is a conflict too, not just a clash with a common one. The colon
	// is exempt because it marks an argument and may occur many times.
	for (const char *p = driver_options; p != nullptr && *p != '\0' && fits; p++) {
		if (*p != ':' && strchr(options, *p) != nullptr) {
			TAV_ERR("conflicting option: %c", *p);
			return false;
		}

		const char letter[2] = {*p, '\0'};
		fits = append(options, sizeof(options), letter);
	}

	if (!fits) {
		TAV_ERR("too many options");
		return false;
	}

	memcpy(_options, options, sizeof(_options));
	return true;
}

// Consumes the common options itself and returns only the driver's own letters, so the driver
// calls it in a loop until -1. After -1, _optarg holds the verb, or null if there is none or an
// option was wrong. The option string is built once; driver_options is ignored on later calls.
int BusCLIArguments::getOpt(int argc, char *argv[], const char *driver_options)
{
	if (_options[0] == '\0' && !build_options(driver_options)) {
		_optarg = nullptr;
		return -1;
	}

	int ch;

	// _optind is a member, so parsing resumes after the last returned option on the next call.
	while ((ch = tav_getopt(argc, argv, _options, &_optind, &_optarg)) != -1) {
		switch (ch) {
		case 'X': bus_option = I2CSPIBusOption::I2CExternal; break;

		case 'I': bus_option = I2CSPIBusOption::I2CInternal; break;

		// Base 0 lets strtol accept both 0x76 and 118 for the same address.
		case 'a': i2c_address = static_cast<uint8_t>(strtol(_optarg, nullptr, 0)); break;

		case 'S': bus_option = I2CSPIBusOption::SPIExternal; break;

		case 's': bus_option = I2CSPIBusOption::SPIInternal; break;

		case 'c': chipselect = atoi(_optarg); break;

		case 'm': spi_mode = static_cast<enum spi_mode_e>(atoi(_optarg)); break;

		case 'k': keep_running = true; break;

		case 'b': requested_bus = atoi(_optarg); break;

		// The argument is in thousands: -f 400 gives 400000.
		case 'f': bus_frequency = 1000 * atoi(_optarg); break;

		case 'q': quiet_start = true; break;

		case '?':
			// A wrong option: no verb, so the driver prints its usage.
			_optarg = nullptr;
			return -1;

		default:
			// One of the driver's own letters; its argument, if it takes one, is in _optarg until
			// the next call.
			return ch;
		}
	}

	// The options are done: the verb is the first word after them.
	_optarg = (_optind < argc) ? argv[_optind] : nullptr;

	// Zero means that no frequency was given. The default is chosen only now because the bus
	// option, which decides between the I2C and SPI value, may stand anywhere among the options.
	// Without a bus option the frequency stays 0.
	if (bus_frequency == 0) {
		if (bus_option == I2CSPIBusOption::I2CInternal || bus_option == I2CSPIBusOption::I2CExternal) {
			bus_frequency = default_i2c_frequency;

		} else if (bus_option == I2CSPIBusOption::SPIInternal || bus_option == I2CSPIBusOption::SPIExternal) {
			bus_frequency = default_spi_frequency;
		}
	}

	return -1;
}

// For drivers with no letters of their own: getOpt() handles every common option internally, so
// the loop body has nothing to do. Returns the verb, or null.
const char *BusCLIArguments::parseDefaultArguments(int argc, char *argv[])
{
	while (getOpt(argc, argv, "") != -1) {
	}

	return optarg();
}

// The table may list a bus number more than once; only its first entry counts, so that a bus is
// visited once.
bool I2CBusIterator::seen_before(int index) const
{
	for (int i = 0; i < index; i++) {
		if (tav_i2c_buses[i].bus == tav_i2c_buses[index].bus) {
			return true;
		}
	}

	return false;
}

// Moves to the next table entry that passes the filter and the requested bus number. Negative bus
// numbers mark unused entries.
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

		// Counted before the bus number is compared, so the index is the position among all
		// external buses: if the requested bus is the second external one, the index is 2,
		// although the first was skipped.
		if (external) {
			_external_bus_counter++;
		}

		if (_bus == -1 || _bus == entry.bus) {
			return true;
		}
	}

	return false;
}

// Has a side effect: it counts the external buses passed. next() must therefore call it once per
// entry and in table order. Internal buses are matched by bus number, external ones by position.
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
	// Without a requested bus only the first external bus matches. With -b 2 the second external
	// bus is taken, whatever its number in the table.
	return _external_bus_counter == (_bus == -1 ? 1 : _bus);
}

// Two nested walks: first the remaining device slots of the current bus, then the next matching
// bus, whose slots are searched on the following pass of the outer loop.
bool SPIBusIterator::next()
{
	for (;;) {
		if (_index >= 0) {
			const tav_spi_bus_t &entry = tav_spi_buses[_index];

			while (++_bus_device_index < SPI_BUS_MAX_DEVICES) {
				const tav_spi_bus_device_t &device = entry.devices[_bus_device_index];

				// Skips empty slots, slots for another driver's device type, and devices whose
				// upper 16 id bits are not the sensor marker.
				if (device.cs_gpio == 0 || device.devtype_driver != _devid_driver_index
				    || (device.devid >> 16) != TAV_SPI_SENSOR_MARKER) {
					continue;
				}

				// Only the low 4 bits of the GPIO value are compared, so chip select 12 matches a
				// value ending in 0xC.
				if (_chipselect == -1 || (int)(device.cs_gpio & 0xfu) == _chipselect) {
					return true;
				}
			}
		}

		do {
			if (++_index >= SPI_BUS_MAX_BUS_ITEMS) {
				// Parks the walk at its end: _index stays on a valid table entry, and the slot
				// index is past the last slot, so a further call finds nothing and returns false
				// again.
				_index = SPI_BUS_MAX_BUS_ITEMS - 1;
				_bus_device_index = SPI_BUS_MAX_DEVICES;
				return false;
			}
		} while (!bus_matches(_index));

		// The slot loop increments first, so -1 makes it begin at slot 0.
		_bus_device_index = -1;
	}
}

// Several initialisers read _bus_option, so the class must declare it before the members they
// initialise. An option that is neither I2C nor SPI gives BOARD_INVALID_BUS, which makes next()
// walk the running instances instead of the hardware tables.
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
	// Held until the destructor runs. Code that runs while an iterator exists must not create a
	// second one in the same thread, nor wait for a thread that does.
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

// Options other than external SPI all map to the internal filter; for I2C and for no bus type the
// SPI walk is not used, so its filter has no effect there.
SPIBusIterator::FilterType BusInstanceIterator::spiFilter(I2CSPIBusOption bus_option)
{
	return bus_option == I2CSPIBusOption::SPIExternal ? SPIBusIterator::FilterType::ExternalBus
	       : SPIBusIterator::FilterType::InternalBus;
}

// The name alone is not enough, since one module can run instances for several device types.
bool BusInstanceIterator::is_ours(const I2CSPIInstance *instance) const
{
	return instance->_devid_driver_index == _devid_driver_index && instance->_module_name != nullptr
	       && strcmp(instance->_module_name, _module_name) == 0;
}

// Counts by module name alone, across device types and buses. module_start() takes the count as
// the number of its next instance, so the first one is #0.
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

// Looks for this module's instance at the current table position. Bus option, bus and device index
// must equal the values stored when it was created. Null means that the position is free.
I2CSPIInstance *BusInstanceIterator::find_instance() const
{
	for (I2CSPIInstance *instance : i2c_spi_module_instances) {
		if (!is_ours(instance) || instance->_bus_option != _bus_option || instance->_bus != bus()
		    || instance->_bus_device_index != bus_device_index()) {
			continue;
		}

		// On I2C the bus alone does not identify a device, so the address decides. The cast makes
		// it a signed byte: 0x90 is compared as -112.
		if (_bus_type == BOARD_I2C_BUS && instance->get_i2c_address() != (int8_t)_i2c_address) {
			continue;
		}

		return instance;
	}

	return nullptr;
}

// With a bus type it walks the hardware positions and returns true even where no instance runs;
// instance() is then null. Without one it visits only running instances of this module and device
// type.
bool BusInstanceIterator::next()
{
	if (_bus_type == BOARD_INVALID_BUS) {
		I2CSPIInstance *candidate = _started ? _following_instance : i2c_spi_module_instances.head();
		_started = true;

		while (candidate != nullptr && !is_ours(candidate)) {
			candidate = following(candidate);
		}

		_current_instance = candidate;
		// The successor is fetched before the caller sees the current instance, so the caller may
		// remove and delete that instance without breaking the walk.
		_following_instance = candidate != nullptr ? following(candidate) : nullptr;
		return candidate != nullptr;
	}

	const bool found = (_bus_type == BOARD_SPI_BUS) ? _spi_bus_iterator.next() : _i2c_bus_iterator.next();
	_current_instance = found ? find_instance() : nullptr;
	return found;
}

// Only unlinks the instance. Deleting it is left to the caller or, after a stop that timed out, to
// the instance itself.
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

// Without a bus type the number comes from the instance, so it is -1 before the first next() and
// after removeInstance().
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

// I2C positions have no slot and report -1. module_start() stores this value in the configuration,
// and find_instance() compares against it.
int BusInstanceIterator::bus_device_index() const
{
	return _bus_type == BOARD_SPI_BUS ? _spi_bus_iterator.busDeviceIndex() : -1;
}

namespace
{

// How long a stop command waits for an instance: 100 sleeps of 20 ms.
constexpr useconds_t kStopPollUs = 20 * 1000;
constexpr unsigned kStopPolls = 100;

// The device identity of a bus, as far as the choice of its queue goes:
// bus type (1 I2C, 2 SPI) in bits 0-2, the bus number in bits 3-7.
uint32_t bus_device_id(board_bus_types bus_type, int bus)
{
	// I2C bus 2 gives 1 + (2 << 3) = 17, SPI bus 1 gives 2 + (1 << 3) = 10. Types other than I2C
	// count as SPI, so the caller must have ruled out a missing bus type.
	const uint32_t type = (bus_type == BOARD_I2C_BUS) ? 1u : 2u;
	return type | ((static_cast<uint32_t>(bus) & 0x1fu) << 3);
}

// Carries the call to the queue's thread and the new instance back. It lives on the stack of
// module_start(), which must wait for the work item before leaving the scope.
struct InstantiateArgs {
	const I2CSPIDriverConfig *config;
	I2CSPIDriverBase::instantiate_method instantiate;
	int runtime_instance;
	I2CSPIDriverBase *instance;
};

void instantiate_on_queue(void *arg)
{
	InstantiateArgs *args = static_cast<InstantiateArgs *>(arg);
	args->instance = args->instantiate(*args->config, args->runtime_instance);
}

} // namespace

// Tries to start an instance at each matching position that is still free, and returns 0 if at
// least one started. Positions already in use are skipped with a warning, so a repeated start that
// finds nothing free returns -1.
int I2CSPIDriverBase::module_start(const BusCLIArguments &cli, BusInstanceIterator &iterator,
				   void (*print_usage)(), instantiate_method instantiate)
{
	if (iterator.configuredBusOption() == I2CSPIBusOption::All) {
		TAV_ERR("need to specify a bus type");

		if (print_usage != nullptr) {
			print_usage();
		}

		return -1;
	}

	bool started = false;

	while (iterator.next()) {
		if (iterator.instance() != nullptr) {
			TAV_WARN("Already running on bus %i", iterator.bus());
			continue;
		}

		const tav::wq_config_t &wq = tav::device_bus_to_wq(bus_device_id(iterator.busType(), iterator.bus()));

		// Without its queue the instance could never be created there.
		if (tav::WorkQueueFindOrCreate(wq) == nullptr) {
			continue;
		}

		I2CSPIDriverConfig config{};
		config.module_name = iterator.moduleName();
		config.devid_driver_index = iterator.devidDriverIndex();
		config.bus_option = iterator.configuredBusOption();
		config.bus_type = iterator.busType();
		config.bus = iterator.bus();
		config.i2c_address = cli.i2c_address;
		config.bus_frequency = cli.bus_frequency;
		config.drdy_gpio = iterator.DRDYGPIO();
		config.spi_mode = cli.spi_mode;
		config.spi_devid = iterator.devid();
		config.bus_device_index = iterator.bus_device_index();
		config.rotation = cli.rotation;
		config.quiet_start = cli.quiet_start;
		config.keep_running = cli.keep_running;
		config.custom1 = cli.custom1;
		config.custom2 = cli.custom2;
		config.custom_data = cli.custom_data;
		config.wq_config = &wq;

		// Taken before the new instance is added, so the numbers start from 0.
		const int runtime_instance = iterator.runningInstancesCount();

		// The driver is made, and initialised, on its own queue's thread.
		InstantiateArgs args{&config, instantiate, runtime_instance, nullptr};
		tav::WorkItemSingleShot initializer(wq, instantiate_on_queue, &args);
		initializer.ScheduleNow();
		// Blocks until the driver's instantiate function has run, which keeps args and config
		// valid for it. The iterator holds the list mutex meanwhile, so that function must not
		// create a BusInstanceIterator.
		initializer.wait();

		I2CSPIDriverBase *instance = args.instance;

		// Null means that no instance was made here; the walk goes on to the next position.
		if (instance == nullptr) {
			continue;
		}

		if (cli.i2c_address != 0 && instance->get_i2c_address() == 0) {
			TAV_ERR("Bug: driver %s does not pass the I2C address to I2CSPIDriverBase", instance->ItemName());
		}

		iterator.addInstance(instance);
		started = true;

		char line[128];
		int n;

		if (iterator.busType() == BOARD_I2C_BUS) {
			n = snprintf(line, sizeof(line), "%s #%i on I2C bus %d", instance->ItemName(), runtime_instance,
				     iterator.bus());

			if (iterator.external()) {
				n += snprintf(line + n, sizeof(line) - n, " (external)");
			}

			// Going through uint8_t keeps a negative signed byte from being widened: 0x90 is
			// printed as 0x90, not as 0xFFFFFF90.
			n += snprintf(line + n, sizeof(line) - n, " address 0x%X", (unsigned)(uint8_t)instance->get_i2c_address());

		} else {
			n = snprintf(line, sizeof(line), "%s #%i on SPI bus %d", instance->ItemName(), runtime_instance,
				     iterator.bus());

			if (iterator.external()) {
				// Shows the position that bus_matches() compares with the requested bus, which can
				// differ from the bus number printed before it.
				n += snprintf(line + n, sizeof(line) - n, " (external, equal to '-b %i')", iterator.externalBusIndex());
			}
		}

		if (cli.rotation != ROTATION_NONE) {
			snprintf(line + n, sizeof(line) - n, " rotation %d", (int)cli.rotation);
		}

		TAV_INFO_RAW("%s\n", line);
	}

	if (started) {
		return 0;
	}

	// A quiet start suppresses only these messages; the result is -1 either way.
	if (!cli.quiet_start) {
		const bool external = iterator.configuredBusOption() == I2CSPIBusOption::I2CExternal
				      || iterator.configuredBusOption() == I2CSPIBusOption::SPIExternal;
		const int level = external ? TAV_LOG_LEVEL_WARN : TAV_LOG_LEVEL_ERROR;
		const char *task = task_name();
		tav_log_modulename(level, TAV_LOG_MODULE, "%s: %s", task, "no instance started (no device on bus?)");

		if (iterator.busType() == BOARD_I2C_BUS && cli.i2c_address == 0) {
			tav_log_modulename(level, TAV_LOG_MODULE, "%s: driver does not set i2c address", task);
		}
	}

	return -1;
}

// Stops the matching instances one after another, waiting for each with the list mutex held. An
// instance that times out is unlinked as well, so its position counts as free afterwards.
int I2CSPIDriverBase::module_stop(BusInstanceIterator &iterator)
{
	bool running = false;

	while (iterator.next()) {
		// The downcast relies on the listed instances of this module being I2CSPIDriverBase
		// objects, as those added by module_start() are.
		I2CSPIDriverBase *instance = static_cast<I2CSPIDriverBase *>(iterator.instance());

		if (instance == nullptr) {
			continue;
		}

		running = true;
		const bool stopped = instance->request_stop_and_wait();
		iterator.removeInstance();

		// One that did not answer may still be running on its queue: it
		// deletes itself when it ends.
		if (stopped) {
			delete instance;
		}
	}

	if (!running) {
		TAV_ERR("Not running");
		return -1;
	}

	return 0;
}

int I2CSPIDriverBase::module_status(BusInstanceIterator &iterator)
{
	bool running = false;

	while (iterator.next()) {
		I2CSPIDriverBase *instance = static_cast<I2CSPIDriverBase *>(iterator.instance());

		if (instance != nullptr) {
			running = true;
			instance->print_status();
		}
	}

	if (!running) {
		TAV_INFO("Not running");
		return -1;
	}

	return 0;
}

namespace
{

// Like InstantiateArgs, this stays on the caller's stack and is valid only until the wait for the
// work item ends.
struct CustomMethodArgs {
	void (*call)(I2CSPIDriverBase *instance, const BusCLIArguments &cli);
	I2CSPIDriverBase *instance;
	const BusCLIArguments *cli;
};

void custom_method_on_queue(void *arg)
{
	CustomMethodArgs *args = static_cast<CustomMethodArgs *>(arg);
	args->call(args->instance, *args->cli);
}

} // namespace

// Calls custom_method() on each matching instance, either directly in the caller's thread or on
// the instance's queue. It returns 0 even if none is running.
int I2CSPIDriverBase::module_custom_method(const BusCLIArguments &cli, BusInstanceIterator &iterator,
		bool run_on_work_queue)
{
	// The lambda captures nothing, so it converts to the plain function pointer in
	// CustomMethodArgs.
	auto call = [](I2CSPIDriverBase *instance, const BusCLIArguments &arguments) { instance->custom_method(arguments); };

	while (iterator.next()) {
		I2CSPIDriverBase *instance = static_cast<I2CSPIDriverBase *>(iterator.instance());

		if (instance == nullptr) {
			continue;
		}

		if (run_on_work_queue) {
			CustomMethodArgs args{call, instance, &cli};
			tav::WorkItemSingleShot runner(*instance, custom_method_on_queue, &args);
			runner.ScheduleNow();
			runner.wait();

		} else {
			call(instance, cli);
		}
	}

	return 0;
}

void I2CSPIDriverBase::print_status()
{
	const bool i2c = _bus_option == I2CSPIBusOption::I2CInternal || _bus_option == I2CSPIBusOption::I2CExternal;

	if (i2c) {
		TAV_INFO("Running on I2C Bus %i, Address 0x%02X", _bus, (unsigned)(uint8_t)get_i2c_address());

	} else {
		TAV_INFO("Running on SPI Bus %i", _bus);
	}
}

// Called when the instance ends. Whichever side sets _task_exited first leaves the deletion to the
// other: normally that is this side, and module_stop() deletes. After a call the object may be
// gone, so its members must not be touched.
void I2CSPIDriverBase::exit_and_cleanup()
{
	ScheduleClear();

	// Already set: the stop command gave up on this instance and left it to
	// end itself.
	bool exited = false;

	if (!_task_exited.compare_exchange(&exited, true)) {
		delete this;
	}
}

bool I2CSPIDriverBase::request_stop_and_wait()
{
	// The flag is set before scheduling, so the run triggered here already sees the request, even
	// if the instance was otherwise idle.
	_task_should_exit.store(true);
	ScheduleNow();

	// Counting from 1 gives 99 polls; the hundredth sleep follows the loop, 2 s in all. After that
	// last sleep the flag is tested and claimed in one atomic step, so the two sides cannot both
	// leave the deletion to the other.
	for (unsigned i = 1; i < kStopPolls; i++) {
		usleep(kStopPollUs);

		if (_task_exited.load()) {
			return true;
		}
	}

	usleep(kStopPollUs);
	TAV_ERR("Module did not respond to stop request");

	// Claim the exit: if the instance ends after all, it deletes itself.
	// If it ended just now, it is stopped after all.
	bool exited = false;
	return !_task_exited.compare_exchange(&exited, true);
}
