// Walks of the board's bus tables for a driver, and the running instances
// found at each position.

#include <tav_platform_common/i2c_spi_buses.h>

#include <board_config.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <thread>
#include <vector>

namespace
{

// What the iterator reports at one stop, gathered into a value so that a whole walk can be
// compared at once.
struct Position {
	board_bus_types bus_type;
	int bus;
	uint32_t devid;
	uint32_t drdy;
	bool external;
	int bus_device_index;

	bool operator==(const Position &o) const
	{
		return bus_type == o.bus_type && bus == o.bus && devid == o.devid && drdy == o.drdy
		       && external == o.external && bus_device_index == o.bus_device_index;
	}
};

// Lets a failed comparison print readable positions. The stream is set back to decimal because
// std::hex would otherwise stay in force for later numbers.
std::ostream &operator<<(std::ostream &os, const Position &p)
{
	return os << "{type " << p.bus_type << " bus " << p.bus << " devid 0x" << std::hex << p.devid << " drdy 0x"
		  << p.drdy << std::dec << " ext " << p.external << " index " << p.bus_device_index << "}";
}

// Collects the full walk. The iterator is local, so the list mutex is free again when the result
// is returned.
std::vector<Position> walk(const BusCLIArguments &cli, uint16_t devtype)
{
	std::vector<Position> out;
	BusInstanceIterator it("walker", cli, devtype);

	while (it.next()) {
		out.push_back(Position{it.busType(), it.bus(), it.devid(), it.DRDYGPIO(), it.external(), it.bus_device_index()});
	}

	return out;
}

// Sets the fields directly instead of parsing a command line; -1 for bus or chip select means no
// restriction.
BusCLIArguments cli(I2CSPIBusOption option, int bus = -1, int chipselect = -1)
{
	BusCLIArguments args(true, true);
	args.bus_option = option;
	args.requested_bus = bus;
	args.chipselect = chipselect;
	return args;
}

TEST(BusIteration, SpiSlotsOfTheDriversDeviceType)
{
	struct Case {
		const char *what;
		BusCLIArguments args;
		uint16_t devtype;
		std::vector<Position> expected;
	};
	// The lower half of each id is the device type the walk is asked for, 0x37 in 0x10000037. The
	// upper half, 0x1000, must equal the sensor marker for the slot to be found. The last number
	// is the slot on the bus.
	const Position bmi270{BOARD_SPI_BUS, 1, 0x10000037, 0, false, 0};
	const Position lps22hb{BOARD_SPI_BUS, 1, 0x10000060, 0, false, 1};
	const Position icm42688p{BOARD_SPI_BUS, 2, 0x10000026, GPIO_SPI2_DRDY_ICM42688P, false, 0};
	const Position bmp280{BOARD_SPI_BUS, 2, 0x1000003f, 0, false, 1};
	const Case cases[] = {
		{"bmi270 anywhere", cli(I2CSPIBusOption::SPIInternal), 0x37, {bmi270}},
		{"lps22hb anywhere", cli(I2CSPIBusOption::SPIInternal), 0x60, {lps22hb}},
		{"icm42688p with its data-ready line", cli(I2CSPIBusOption::SPIInternal), 0x26, {icm42688p}},
		{"bmp280 on bus 2", cli(I2CSPIBusOption::SPIInternal, 2), 0x3f, {bmp280}},
		{"bmp280 on bus 1", cli(I2CSPIBusOption::SPIInternal, 1), 0x3f, {}},
		{"bmp280 at chip select 12", cli(I2CSPIBusOption::SPIInternal, -1, 12), 0x3f, {bmp280}},
		{"bmp280 at chip select 3", cli(I2CSPIBusOption::SPIInternal, -1, 3), 0x3f, {}},
		{"a device type the board does not carry", cli(I2CSPIBusOption::SPIInternal), 0x05, {}},
		{"the card slot is no sensor", cli(I2CSPIBusOption::SPIInternal), 0, {}},
		{"no external SPI bus", cli(I2CSPIBusOption::SPIExternal), 0x37, {}},
		{"no external SPI bus 2", cli(I2CSPIBusOption::SPIExternal, 2), 0x37, {}},
	};

	for (const Case &c : cases) {
		EXPECT_EQ(walk(c.args, c.devtype), c.expected) << c.what;
	}
}

// On I2C the tables name buses, not devices, so the device type 0x43 plays no part in the match,
// and id, data-ready line and slot have their fixed values 0, 0 and -1.
TEST(BusIteration, I2cBusesAreVisitedOncePerBusNumber)
{
	const Position bus1{BOARD_I2C_BUS, 1, 0, 0, false, -1};
	const Position bus2{BOARD_I2C_BUS, 2, 0, 0, true, -1};

	EXPECT_EQ(walk(cli(I2CSPIBusOption::I2CInternal), 0x43), std::vector<Position>({bus1}));
	EXPECT_EQ(walk(cli(I2CSPIBusOption::I2CInternal, 1), 0x43), std::vector<Position>({bus1}));
	EXPECT_EQ(walk(cli(I2CSPIBusOption::I2CInternal, 2), 0x43), std::vector<Position>());
	EXPECT_EQ(walk(cli(I2CSPIBusOption::I2CExternal), 0x43), std::vector<Position>({bus2}));
	// For I2C the requested number is the bus number, also on external buses. Bus 1 is internal,
	// so nothing matches; as a position, 1 would have meant the first external bus.
	EXPECT_EQ(walk(cli(I2CSPIBusOption::I2CExternal, 1), 0x43), std::vector<Position>());

	// The plain table walk, every bus.
	I2CBusIterator all(I2CBusIterator::FilterType::All);
	std::vector<int> buses;

	while (all.next()) {
		buses.push_back(all.bus().bus);
	}

	EXPECT_EQ(buses, std::vector<int>({1, 2}));
}

// An entry for the instance list with no driver or work queue behind it, enough for the iterator's
// comparisons.
class FakeInstance : public I2CSPIInstance
{
public:
	explicit FakeInstance(const I2CSPIDriverConfig &config) : I2CSPIInstance(config) {}
};

// Fills in the fields by which the iterator recognises an instance; the others stay zero.
I2CSPIDriverConfig config(const char *name, uint16_t devtype, I2CSPIBusOption option, int bus, int index,
			  uint8_t address = 0)
{
	I2CSPIDriverConfig c{};
	c.module_name = name;
	c.devid_driver_index = devtype;
	c.bus_option = option;
	c.bus = bus;
	c.bus_device_index = index;
	c.i2c_address = address;
	return c;
}

class InstanceList : public ::testing::Test
{
protected:
	// Unlinks the instances before the vector frees them, so the global list keeps no dangling
	// pointers for the next test.
	void TearDown() override
	{
		for (auto &instance : _instances) {
			i2c_spi_module_instances.remove(instance.get());
		}
	}

	// The list stores bare pointers while the vector owns the objects. Since each object is
	// allocated on its own, its address and the returned reference stay valid as the vector grows.
	FakeInstance &add(const I2CSPIDriverConfig &c)
	{
		_instances.push_back(std::make_unique<FakeInstance>(c));
		i2c_spi_module_instances.add(_instances.back().get());
		return *_instances.back();
	}

	std::vector<std::unique_ptr<FakeInstance>> _instances;
};

TEST_F(InstanceList, EachPositionFindsItsRunningInstance)
{
	FakeInstance &bmi = add(config("bmi270", 0x37, I2CSPIBusOption::SPIInternal, 1, 0));
	FakeInstance &mag = add(config("bmm150", 0x43, I2CSPIBusOption::I2CInternal, 1, -1, 0x10));
	// Differs from the first instance only in its module name, so the lookup must compare names
	// and not just device type and position.
	add(config("other", 0x37, I2CSPIBusOption::SPIInternal, 1, 0));

	struct Case {
		const char *module;
		BusCLIArguments args;
		uint16_t devtype;
		uint8_t address;
		I2CSPIInstance *expected;
	};
	const Case cases[] = {
		{"bmi270", cli(I2CSPIBusOption::SPIInternal), 0x37, 0, &bmi},
		{"bmi270", cli(I2CSPIBusOption::SPIInternal, 1), 0x37, 0, &bmi},
		{"bmm150", cli(I2CSPIBusOption::I2CInternal), 0x43, 0x10, &mag},
		// Another address on the same bus is another position.
		{"bmm150", cli(I2CSPIBusOption::I2CInternal), 0x43, 0x12, nullptr},
		{"bmi271", cli(I2CSPIBusOption::SPIInternal), 0x37, 0, nullptr},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.module);
		// A copy, because the cases are constant and the address has to be set before the iterator
		// reads it.
		BusCLIArguments args = c.args;
		args.i2c_address = c.address;
		// Destroyed at the end of each pass, which releases the list mutex before the next pass
		// takes it.
		BusInstanceIterator it(c.module, args, c.devtype);
		ASSERT_TRUE(it.next());
		EXPECT_EQ(it.instance(), c.expected);
		EXPECT_FALSE(it.next());
	}

	BusInstanceIterator counting("bmi270", cli(I2CSPIBusOption::All), 0x37);
	EXPECT_EQ(counting.runningInstancesCount(), 1);
}

// Of the four instances, three are named baro, but only two of those have the device type 0x3f.
// The count is by name and gives 3, while the walk visits 2.
TEST_F(InstanceList, WithoutBusOptionOnlyRunningInstancesAreWalked)
{
	FakeInstance &first = add(config("baro", 0x3f, I2CSPIBusOption::SPIInternal, 2, 1));
	add(config("baro", 0x60, I2CSPIBusOption::SPIInternal, 1, 1));
	FakeInstance &second = add(config("baro", 0x3f, I2CSPIBusOption::I2CExternal, 2, -1, 0x76));
	add(config("imu", 0x3f, I2CSPIBusOption::SPIInternal, 2, 0));

	{
		BusInstanceIterator it("baro", cli(I2CSPIBusOption::All), 0x3f);
		EXPECT_EQ(it.runningInstancesCount(), 3);
		EXPECT_EQ(it.busType(), BOARD_INVALID_BUS);
		ASSERT_TRUE(it.next());
		EXPECT_EQ(it.instance(), &first);
		// With no bus type selected, the bus number is read from the current instance.
		EXPECT_EQ(it.bus(), 2);
		// Taking the instance out does not lose the walk.
		it.removeInstance();
		EXPECT_EQ(it.instance(), nullptr);
		ASSERT_TRUE(it.next());
		EXPECT_EQ(it.instance(), &second);
		EXPECT_FALSE(it.next());
	}

	// The block above has ended by now and released the mutex; this walk starts at the head of the
	// list again and no longer finds the removed instance.
	BusInstanceIterator again("baro", cli(I2CSPIBusOption::All), 0x3f);
	ASSERT_TRUE(again.next());
	EXPECT_EQ(again.instance(), &second);
	EXPECT_FALSE(again.next());
}

TEST_F(InstanceList, AddedInstanceIsFoundByLaterCommands)
{
	{
		BusInstanceIterator it("bmi270", cli(I2CSPIBusOption::SPIInternal), 0x37);
		ASSERT_TRUE(it.next());
		ASSERT_EQ(it.instance(), nullptr);
		FakeInstance &created = add(config("bmi270", 0x37, I2CSPIBusOption::SPIInternal, it.bus(), it.bus_device_index()));
		// add() has already linked the instance. It is taken out again so that addInstance() is
		// what puts it in the list, and it is not linked twice.
		i2c_spi_module_instances.remove(&created);
		it.addInstance(&created);
		EXPECT_EQ(it.instance(), &created);
	}

	// A new iterator has no memory of the earlier one, so it can find the instance only through
	// the shared list.
	BusInstanceIterator later("bmi270", cli(I2CSPIBusOption::SPIInternal), 0x37);
	ASSERT_TRUE(later.next());
	EXPECT_EQ(later.instance(), _instances.back().get());
}

TEST(BusIteration, IteratorHoldsTheInstanceListMutex)
{
	// Another thread tries the mutex; it gives back what it got itself.
	auto try_lock = [] {
		int result = -1;
		std::thread other([&] {
			result = pthread_mutex_trylock(&i2c_spi_module_instances_mutex);

			if (result == 0) {
				pthread_mutex_unlock(&i2c_spi_module_instances_mutex);
			}
		});
		// Joining first makes sure that result has been written before it is read.
		other.join();
		return result;
	};

	{
		BusInstanceIterator it("any", cli(I2CSPIBusOption::All), 0);
		// The iterator was built without a bus type and next() was not called: construction alone
		// takes the mutex.
		EXPECT_EQ(try_lock(), EBUSY);
	}

	// The iterator's destructor has run at the end of the block, so the lock succeeds now.
	EXPECT_EQ(try_lock(), 0);
}

} // namespace
