#pragma once

// Starting bus drivers: the bus options of a driver command, the settings a
// driver instance is created with, and the list of running instances.

#include <containers/List.hpp>
#include <conversion/rotation.h>
#include <tav_arch/spi.h>
#include <tav_platform_common/atomic.h>
#include <tav_platform_common/i2c.h>
#include <tav_platform_common/log.h>
#include <tav_platform_common/spi.h>
#include <tav_platform_common/tav_work_queue/ScheduledWorkItem.hpp>

#include <new>
#include <pthread.h>
#include <stdint.h>

enum class I2CSPIBusOption : uint8_t {
	All = 0,        // no bus given: only running instances are looked at
	I2CInternal = 1,
	I2CExternal = 2,
	SPIInternal = 3,
	SPIExternal = 4,
};

enum board_bus_types {
	BOARD_INVALID_BUS = 0,
	BOARD_SPI_BUS = 1,
	BOARD_I2C_BUS = 2,
};

// Everything a driver's constructor needs to know about where it runs.
struct I2CSPIDriverConfig {
	const char *module_name{nullptr};
	uint16_t devid_driver_index{0};   // the driver's device-type number
	I2CSPIBusOption bus_option{I2CSPIBusOption::All};
	board_bus_types bus_type{BOARD_INVALID_BUS};
	int bus{-1};
	uint8_t i2c_address{0};
	int bus_frequency{0};             // Hz
	uint32_t drdy_gpio{0};            // data-ready pin code; 0: none
	enum spi_mode_e spi_mode{SPIDEV_MODE3};
	uint32_t spi_devid{0};            // the chip select's device id
	int bus_device_index{-1};         // the slot on an SPI bus
	enum Rotation rotation{ROTATION_NONE};
	bool quiet_start{false};
	bool keep_running{false};
	int custom1{0};
	int custom2{0};
	void *custom_data{nullptr};
	const tav::wq_config_t *wq_config{nullptr};
};

// The options of one driver command.
class BusCLIArguments
{
public:
	BusCLIArguments(bool i2c_support, bool spi_support) : _i2c_support(i2c_support), _spi_support(spi_support) {}

	I2CSPIBusOption bus_option{I2CSPIBusOption::All};
	int requested_bus{-1};              // -1: any
	int bus_frequency{0};               // Hz; 0 until set
	int chipselect{-1};                 // chip-select pin number; -1: any
	enum spi_mode_e spi_mode{SPIDEV_MODE3};
	uint8_t i2c_address{0};             // 0: the driver has none
	bool quiet_start{false};
	bool keep_running{false};
	enum Rotation rotation{ROTATION_NONE};
	int custom1{0};
	int custom2{0};
	void *custom_data{nullptr};

	// The driver's clocks per bus type, Hz; -1: not set.
	int default_spi_frequency{-1};
	int default_i2c_frequency{-1};

	bool support_keep_running{false};

	// The next option of the command line: a letter of `driver_options`
	// (the driver's own, with ':' after those that take a value; its value
	// is then optarg()), or -1 when the options are done or one is wrong.
	// The framework's options are handled here: -I / -X internal or external
	// I2C, -a address, -s / -S internal or external SPI, -c chip select,
	// -m SPI mode, -k keep running (if supported), -b bus, -f clock in kHz,
	// -q quiet start. Once done, optarg() is the verb (null after a wrong
	// option) and, without -f, bus_frequency is the driver's default for the
	// chosen bus type.
	int getOpt(int argc, char *argv[], const char *driver_options);

	// For a driver without options of its own: the verb, or null.
	const char *parseDefaultArguments(int argc, char *argv[]);

	const char *optarg() const { return _optarg; }

private:
	bool build_options(const char *driver_options);

	char _options[32] {};
	int _optind{1};
	const char *_optarg{nullptr};
	const bool _i2c_support;
	const bool _spi_support;
};

// A running driver instance, as the instance list knows it.
class I2CSPIInstance : public ListNode<I2CSPIInstance *>
{
public:
	virtual ~I2CSPIInstance() = default;

	I2CSPIInstance(const I2CSPIInstance &) = delete;
	I2CSPIInstance &operator=(const I2CSPIInstance &) = delete;

	virtual int8_t get_i2c_address() { return _i2c_address; }

protected:
	explicit I2CSPIInstance(const I2CSPIDriverConfig &config) :
		_module_name(config.module_name), _bus_option(config.bus_option), _bus(config.bus),
		_devid_driver_index(config.devid_driver_index),
		_bus_device_index(static_cast<int8_t>(config.bus_device_index)),
		_i2c_address(static_cast<int8_t>(config.i2c_address)) {}

	friend class BusInstanceIterator;
	friend class I2CSPIDriverBase;

	const char *const _module_name;
	const I2CSPIBusOption _bus_option;
	const int _bus;
	const uint16_t _devid_driver_index;
	const int8_t _bus_device_index;
	const int8_t _i2c_address;
};

// Walks the board's I2C table. A bus listed more than once (bus 1: on the
// board and on a connector) is visited once, so that one chip is never
// started twice.
class I2CBusIterator
{
public:
	enum class FilterType : uint8_t {
		All,
		InternalBus,   // the board's answer for the bus number
		ExternalBus,
	};

	// `bus`: a bus number, or -1 for any.
	I2CBusIterator(FilterType filter, int bus = -1) : _filter(filter), _bus(bus) {}

	bool next();

	// The table entry of the current position.
	const tav_i2c_bus_t &bus() const { return tav_i2c_buses[_index]; }
	int externalBusIndex() const { return _external_bus_counter; }

private:
	bool seen_before(int index) const;

	const FilterType _filter;
	const int _bus;
	int _index{-1};
	int _external_bus_counter{0};
};

// Walks the sensor slots of one driver on the board's SPI table.
class SPIBusIterator
{
public:
	enum class FilterType : uint8_t {
		InternalBus,
		ExternalBus,
	};

	// Internal buses: `bus` is a bus number or -1 for any. External buses:
	// `bus` is the 1-based index among the external buses (-1: the first).
	// `chipselect`: a chip-select pin number, or -1 for any.
	SPIBusIterator(FilterType filter, uint16_t devid_driver_index, int chipselect = -1, int bus = -1) :
		_filter(filter), _devid_driver_index(devid_driver_index), _chipselect(chipselect), _bus(bus) {}

	bool next();

	const tav_spi_bus_t &bus() const { return tav_spi_buses[_index]; }
	const tav_spi_bus_device_t &busDevice() const { return tav_spi_buses[_index].devices[_bus_device_index]; }
	uint32_t devid() const { return busDevice().devid; }
	uint32_t DRDYGPIO() const { return busDevice().drdy_gpio; }
	int externalBusIndex() const { return _external_bus_counter; }
	int busDeviceIndex() const { return _bus_device_index; }

private:
	bool bus_matches(int index);

	const FilterType _filter;
	const uint16_t _devid_driver_index;
	const int _chipselect;
	const int _bus;
	int _index{-1};
	int _bus_device_index{-1};
	int _external_bus_counter{0};
};

// The running instances of every bus driver, guarded by their mutex.
extern List<I2CSPIInstance *> i2c_spi_module_instances;
extern pthread_mutex_t i2c_spi_module_instances_mutex;

// Walks the positions a driver command addresses: the matching device slots
// of the board's bus tables (I2C or SPI options) or, with no bus option,
// only the running instances of the driver. At each position it finds the
// running instance there, if any. Holds the instance-list mutex for its
// whole life.
class BusInstanceIterator
{
public:
	// `module_name` names the instances started (not copied: a string that
	// lives as long as the program, such as the driver's module name).
	BusInstanceIterator(const char *module_name, const BusCLIArguments &cli_arguments, uint16_t devid_driver_index);
	~BusInstanceIterator();

	BusInstanceIterator(const BusInstanceIterator &) = delete;
	BusInstanceIterator &operator=(const BusInstanceIterator &) = delete;

	I2CSPIBusOption configuredBusOption() const { return _bus_option; }
	const char *moduleName() const { return _module_name; }
	uint16_t devidDriverIndex() const { return _devid_driver_index; }

	// Running instances of the driver (any bus).
	int runningInstancesCount() const;

	// Moves to the next position; false at the end.
	bool next();

	// The running instance at the position, or null.
	I2CSPIInstance *instance() const { return _current_instance; }

	// Takes the position's instance out of the list (not deleted).
	void removeInstance();

	// Adds a new instance for the position.
	void addInstance(I2CSPIInstance *instance);

	board_bus_types busType() const;
	int bus() const;
	uint32_t devid() const;
	uint32_t DRDYGPIO() const;
	bool external() const;
	int externalBusIndex() const;
	int bus_device_index() const;

	static I2CBusIterator::FilterType i2cFilter(I2CSPIBusOption bus_option);
	static SPIBusIterator::FilterType spiFilter(I2CSPIBusOption bus_option);

private:
	bool is_ours(const I2CSPIInstance *instance) const;
	I2CSPIInstance *find_instance() const;

	const char *const _module_name;
	const I2CSPIBusOption _bus_option;
	const uint16_t _devid_driver_index;
	const uint8_t _i2c_address;
	const board_bus_types _bus_type;
	SPIBusIterator _spi_bus_iterator;
	I2CBusIterator _i2c_bus_iterator;
	I2CSPIInstance *_current_instance{nullptr};
	I2CSPIInstance *_following_instance{nullptr};   // bus type none: where next() goes on
	bool _started{false};
};

// A running bus driver: a scheduled work item on its bus's queue, in the
// instance list. The static module_* functions carry out a driver command's
// verbs over the positions of a BusInstanceIterator.
class I2CSPIDriverBase : public tav::ScheduledWorkItem, public I2CSPIInstance
{
public:
	using instantiate_method = I2CSPIDriverBase *(*)(const I2CSPIDriverConfig &config, int runtime_instance);

	// Creates one instance per free position, each by `instantiate` on the
	// thread of its bus's queue. 0 when at least one started, else -1.
	static int module_start(const BusCLIArguments &cli, BusInstanceIterator &iterator, void (*print_usage)(),
				instantiate_method instantiate);

	// Stops and removes every instance found. -1 when none is running.
	static int module_stop(BusInstanceIterator &iterator);

	// Prints the status of every instance found. -1 when none is running.
	static int module_status(BusInstanceIterator &iterator);

	// Calls custom_method() of every instance found, by default on the
	// instance's own queue. 0.
	static int module_custom_method(const BusCLIArguments &cli, BusInstanceIterator &iterator,
					bool run_on_work_queue = true);

protected:
	explicit I2CSPIDriverBase(const I2CSPIDriverConfig &config) :
		ScheduledWorkItem(config.module_name, *config.wq_config), I2CSPIInstance(config) {}

	~I2CSPIDriverBase() override = default;

	virtual void print_status();

	virtual void custom_method(const BusCLIArguments &cli) { (void)cli; }

	// Ends the instance's scheduling and tells the stop command it is done.
	// An instance whose stop command gave up waiting deletes itself here,
	// so overrides call it last.
	virtual void exit_and_cleanup();

	bool should_exit() const { return _task_should_exit.load(); }

private:
	// Asks the instance to stop and waits up to 2 s. True when it stopped;
	// false when it did not answer: it then deletes itself if it ever ends.
	bool request_stop_and_wait();

	tav::atomic_bool _task_should_exit{false};
	tav::atomic_bool _task_exited{false};
};

// The base of a driver class T: each run calls T::RunImpl() and then, once
// a stop was requested, exit_and_cleanup().
template<class T>
class I2CSPIDriver : public I2CSPIDriverBase
{
public:
	// Creates T from the config and initialises it; null on failure.
	static I2CSPIDriverBase *instantiate_default(const I2CSPIDriverConfig &config, int runtime_instance)
	{
		(void)runtime_instance;
		T *instance = new (std::nothrow) T(config);

		if (instance == nullptr) {
			tav_log_modulename(TAV_LOG_LEVEL_ERROR, "SPI_I2C", "alloc failed");
			return nullptr;
		}

		if (instance->init() != 0) {
			delete instance;
			return nullptr;
		}

		return instance;
	}

protected:
	explicit I2CSPIDriver(const I2CSPIDriverConfig &config) : I2CSPIDriverBase(config) {}
	~I2CSPIDriver() override = default;

	void Run() final
	{
		static_cast<T *>(this)->RunImpl();

		if (should_exit()) {
			exit_and_cleanup();
		}
	}
};
