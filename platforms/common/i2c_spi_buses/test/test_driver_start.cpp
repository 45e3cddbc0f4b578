// Bus drivers started through the framework on the emulated board: a small
// test driver on an I2C bus and on an SPI bus, each with a tiny chip model.
// Commands run in an emulated task on the simulated clock.

#include "chips.h"

#include <drivers/device/I2C.hpp>
#include <drivers/device/SPI.hpp>
#include <tav_platform_common/i2c_spi_buses.h>
#include <tav_platform_common/tasks.h>
#include <tav_platform_common/tav_work_queue/WorkQueueManager.hpp>

#include <drivers/drv_hrt.h>
#include <emulation/chip/gpio.h>
#include <emulation/chip/i2c.h>
#include <emulation/chip/tim3.h>
#include <emulation/clock.h>
#include <emulation/sim/registry.h>
#include <emulation/task.h>
#include <gtest/gtest.h>
#include <nuttx/board.h>
#include <tav_arch/stm32_gpio.h>
#include <tav_test/stdout_capture.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <semaphore.h>
#include <string>

namespace
{

// What the drivers did, and where.
struct Events {
	std::mutex lock;
	std::string constructed_on;
	std::string last_run_on;
	std::string custom_on;
	std::atomic<int> runs{0};
	std::atomic<int> destroyed{0};
	std::atomic<uint8_t> last_sample{0};

	void reset()
	{
		std::lock_guard<std::mutex> l(lock);
		constructed_on.clear();
		last_run_on.clear();
		custom_on.clear();
		runs = 0;
		destroyed = 0;
	}

	static std::string task()
	{
		const char *name = tav_get_taskname();
		return name != nullptr ? name : "";
	}
};

Events g_events;

// While set, a run blocks until the test posts g_release.
std::atomic<bool> g_hold_runs{false};
sem_t g_release;

// Reads its sample register every 10 ms.
template<class Bus>
class TestSensor : public Bus, public I2CSPIDriver<TestSensor<Bus>>
{
public:
	explicit TestSensor(const I2CSPIDriverConfig &config) : Bus(config), I2CSPIDriver<TestSensor<Bus>>(config)
	{
		std::lock_guard<std::mutex> l(g_events.lock);
		g_events.constructed_on = Events::task();
	}

	~TestSensor() override { g_events.destroyed++; }

	int init() override
	{
		const int ret = Bus::init();

		if (ret == 0) {
			this->ScheduleOnInterval(10000);
		}

		return ret;
	}

	void RunImpl()
	{
		if (g_hold_runs.load()) {
			while (sem_wait(&g_release) != 0) {}
		}

		uint8_t sample = 0;

		if (read_register(test_chips::REG_SAMPLE, &sample)) {
			g_events.last_sample = sample;
		}

		std::lock_guard<std::mutex> l(g_events.lock);
		g_events.last_run_on = Events::task();
		g_events.runs++;
	}

protected:
	int probe() override
	{
		uint8_t id = 0;
		return (read_register(test_chips::REG_WHO_AM_I, &id) && id == test_chips::WHO_AM_I) ? 0 : -ENODEV;
	}

	void custom_method(const BusCLIArguments &) override
	{
		std::lock_guard<std::mutex> l(g_events.lock);
		g_events.custom_on = Events::task();
	}

private:
	bool read_register(uint8_t reg, uint8_t *value);
};

template<>
bool TestSensor<device::I2C>::read_register(uint8_t reg, uint8_t *value)
{
	return transfer(&reg, 1, value, 1) == 0;
}

template<>
bool TestSensor<device::SPI>::read_register(uint8_t reg, uint8_t *value)
{
	uint8_t buf[2] = {static_cast<uint8_t>(reg | 0x80), 0};

	if (transfer(buf, buf, 2) != 0) {
		return false;
	}

	*value = buf[1];
	return true;
}

using I2CSensor = TestSensor<device::I2C>;
using SPISensor = TestSensor<device::SPI>;

constexpr uint16_t kI2cDevtype = 0xE1;
constexpr uint8_t kI2cAddress = 0x42;
constexpr uint16_t kSpiDevtype = 0x37;   // the board's first slot on SPI bus 1
constexpr uint32_t kSpiChipSelect = GPIO_PORTB | GPIO_PIN4;

class BoardEnvironment : public ::testing::Environment
{
public:
	void SetUp() override
	{
		ASSERT_TRUE(emu::clock_configure(true));
		emu::tim3_attach();
		hrt_init();
		ASSERT_EQ(tav::WorkQueueManagerStart(), 0);
		stm32_boardinitialize();
		sem_init(&g_release, 0, 0);
	}
};

::testing::Environment *const g_environment = ::testing::AddGlobalTestEnvironment(new BoardEnvironment());

// Runs one driver command in an emulated task named "drv_cmd" while the
// simulated clock moves on by `run_for_us`.
struct Result {
	int status;
	std::string out;
	uint64_t took_us;
};

std::function<int()> *g_command;
uint64_t g_command_took_us;

int command_entry(int, char **)
{
	const uint64_t start = emu::now_us();
	const int status = (*g_command)();
	g_command_took_us = emu::now_us() - start;
	return status;
}

Result run(std::function<int()> command, uint64_t run_for_us = 100000)
{
	g_command = &command;
	tav_test::StdoutCapture capture;
	char name[] = "drv_cmd";
	char *argv[] = {name, nullptr};
	const int pid = emu::task_spawn("drv_cmd", 100, 4096, command_entry, argv);
	EXPECT_GT(pid, 0);
	emu::clock_advance(run_for_us);
	const int status = emu::task_join(pid);
	return Result{status, capture.text(), g_command_took_us};
}

void no_usage() {}

int g_usage_calls;
void count_usage() { g_usage_calls++; }

BusCLIArguments i2c_cli(I2CSPIBusOption option, uint8_t address = kI2cAddress)
{
	BusCLIArguments cli(true, false);
	cli.bus_option = option;
	cli.i2c_address = address;
	cli.bus_frequency = 400000;
	return cli;
}

BusCLIArguments spi_cli(I2CSPIBusOption option = I2CSPIBusOption::SPIInternal)
{
	BusCLIArguments cli(false, true);
	cli.bus_option = option;
	cli.bus_frequency = 10000000;
	return cli;
}

template<class Sensor>
std::function<int()> start(const char *name, uint16_t devtype, BusCLIArguments cli, void (*usage)() = no_usage)
{
	return [ = ] {
		BusInstanceIterator it(name, cli, devtype);
		return I2CSPIDriverBase::module_start(cli, it, usage, &Sensor::instantiate_default);
	};
}

// As a driver command sets it up: its own I2C address is always known.
std::function<int()> stop(const char *name, uint16_t devtype, I2CSPIBusOption option = I2CSPIBusOption::All)
{
	return [ = ] {
		BusCLIArguments cli(true, true);
		cli.bus_option = option;
		cli.i2c_address = kI2cAddress;
		BusInstanceIterator it(name, cli, devtype);
		return I2CSPIDriverBase::module_stop(it);
	};
}

std::function<int()> status(const char *name, uint16_t devtype)
{
	return [ = ] {
		BusCLIArguments cli(true, true);
		BusInstanceIterator it(name, cli, devtype);
		return I2CSPIDriverBase::module_status(it);
	};
}

std::function<int()> custom(const char *name, uint16_t devtype, bool on_queue)
{
	return [ = ] {
		BusCLIArguments cli(true, true);
		BusInstanceIterator it(name, cli, devtype);
		return I2CSPIDriverBase::module_custom_method(cli, it, on_queue);
	};
}

class DriverStart : public ::testing::Test
{
protected:
	void SetUp() override
	{
		emu::sim::detach_all();
		emu::i2c_reset();
		g_events.reset();
		g_usage_calls = 0;
	}

	void TearDown() override
	{
		emu::sim::detach_all();
		EXPECT_TRUE(i2c_spi_module_instances.empty());
	}

	test_chips::I2cSensorChip _i2c_chip;
	test_chips::I2cSensorChip _external_chip;
	test_chips::SpiSensorChip _spi_chip;
};

TEST_F(DriverStart, I2cDriverRunsOnItsBusQueueUntilStopped)
{
	ASSERT_TRUE(emu::sim::attach_i2c(1, kI2cAddress, &_i2c_chip));

	Result r = run(start<I2CSensor>("test_i2c", kI2cDevtype, i2c_cli(I2CSPIBusOption::I2CInternal)));
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.out, "test_i2c #0 on I2C bus 1 address 0x42\n");
	{
		std::lock_guard<std::mutex> l(g_events.lock);
		EXPECT_EQ(g_events.constructed_on, "wq:I2C1");
		EXPECT_EQ(g_events.last_run_on, "wq:I2C1");
	}
	// 100 ms at one run every 10 ms.
	EXPECT_GE(g_events.runs.load(), 9);
	EXPECT_LE(g_events.runs.load(), 11);
	EXPECT_GT(g_events.last_sample.load(), 0);
	EXPECT_EQ(emu::i2c_handles(1), 1);

	r = run(status("test_i2c", kI2cDevtype));
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.out, "INFO  [SPI_I2C] Running on I2C Bus 1, Address 0x42\n");

	r = run(custom("test_i2c", kI2cDevtype, true));
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(g_events.custom_on, "wq:I2C1");
	r = run(custom("test_i2c", kI2cDevtype, false));
	EXPECT_EQ(g_events.custom_on, "drv_cmd");

	r = run(stop("test_i2c", kI2cDevtype));
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.out, "");
	EXPECT_EQ(g_events.destroyed.load(), 1);
	EXPECT_EQ(emu::i2c_handles(1), 0);

	// Stopped means no more runs, and nothing left to stop or show.
	const int runs = g_events.runs.load();
	r = run(stop("test_i2c", kI2cDevtype));
	EXPECT_EQ(r.status, -1);
	EXPECT_EQ(r.out, "ERROR [SPI_I2C] Not running\n");
	EXPECT_EQ(g_events.runs.load(), runs);
	r = run(status("test_i2c", kI2cDevtype));
	EXPECT_EQ(r.status, -1);
	EXPECT_EQ(r.out, "INFO  [SPI_I2C] Not running\n");
}

TEST_F(DriverStart, ChipAbsentStartsNothing)
{
	struct Case {
		I2CSPIBusOption option;
		uint8_t address;
		const char *out;
	};
	const Case cases[] = {
		{I2CSPIBusOption::I2CInternal, kI2cAddress,
		 "ERROR [SPI_I2C] drv_cmd: no instance started (no device on bus?)\n"},
		{I2CSPIBusOption::I2CExternal, kI2cAddress,
		 "WARN  [SPI_I2C] drv_cmd: no instance started (no device on bus?)\n"},
		{I2CSPIBusOption::I2CInternal, 0,
		 "ERROR [SPI_I2C] drv_cmd: no instance started (no device on bus?)\n"
		 "ERROR [SPI_I2C] drv_cmd: driver does not set i2c address\n"},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.out);
		Result r = run(start<I2CSensor>("test_i2c", kI2cDevtype, i2c_cli(c.option, c.address)));
		EXPECT_EQ(r.status, -1);
		EXPECT_EQ(r.out, c.out);
		EXPECT_EQ(g_events.destroyed.load(), 1) << "the instance that found no chip is deleted";
		g_events.reset();
	}

	BusCLIArguments quiet = i2c_cli(I2CSPIBusOption::I2CInternal);
	quiet.quiet_start = true;
	Result r = run(start<I2CSensor>("test_i2c", kI2cDevtype, quiet));
	EXPECT_EQ(r.status, -1);
	EXPECT_EQ(r.out, "");

	r = run(start<SPISensor>("test_spi", kSpiDevtype, spi_cli()));
	EXPECT_EQ(r.status, -1);
	EXPECT_EQ(r.out, "ERROR [SPI_I2C] drv_cmd: no instance started (no device on bus?)\n");
}

TEST_F(DriverStart, StartNeedsABusType)
{
	Result r = run(start<I2CSensor>("test_i2c", kI2cDevtype, i2c_cli(I2CSPIBusOption::All), count_usage));
	EXPECT_EQ(r.status, -1);
	EXPECT_EQ(r.out, "ERROR [SPI_I2C] need to specify a bus type\n");
	EXPECT_EQ(g_usage_calls, 1);
}

TEST_F(DriverStart, SecondStartOnTheSameBusIsRefused)
{
	ASSERT_TRUE(emu::sim::attach_spi(1, kSpiChipSelect, &_spi_chip));

	BusCLIArguments cli = spi_cli();
	cli.rotation = ROTATION_YAW_90;
	Result r = run(start<SPISensor>("test_spi", kSpiDevtype, cli));
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.out, "test_spi #0 on SPI bus 1 rotation 2\n");
	EXPECT_EQ(g_events.last_run_on, "wq:SPI1");
	EXPECT_GT(g_events.last_sample.load(), 0);

	r = run(start<SPISensor>("test_spi", kSpiDevtype, cli));
	EXPECT_EQ(r.status, -1);
	EXPECT_EQ(r.out, "WARN  [SPI_I2C] Already running on bus 1\n"
		  "ERROR [SPI_I2C] drv_cmd: no instance started (no device on bus?)\n");

	r = run(status("test_spi", kSpiDevtype));
	EXPECT_EQ(r.out, "INFO  [SPI_I2C] Running on SPI Bus 1\n");

	r = run(stop("test_spi", kSpiDevtype, I2CSPIBusOption::SPIInternal));
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(g_events.destroyed.load(), 1);
}

TEST_F(DriverStart, InstancesOnTwoBusesAreNumberedInTurn)
{
	ASSERT_TRUE(emu::sim::attach_i2c(1, kI2cAddress, &_i2c_chip));
	ASSERT_TRUE(emu::sim::attach_i2c(2, kI2cAddress, &_external_chip));

	Result r = run(start<I2CSensor>("test_i2c", kI2cDevtype, i2c_cli(I2CSPIBusOption::I2CInternal)));
	EXPECT_EQ(r.out, "test_i2c #0 on I2C bus 1 address 0x42\n");
	r = run(start<I2CSensor>("test_i2c", kI2cDevtype, i2c_cli(I2CSPIBusOption::I2CExternal)));
	EXPECT_EQ(r.out, "test_i2c #1 on I2C bus 2 (external) address 0x42\n");

	r = run(status("test_i2c", kI2cDevtype));
	EXPECT_EQ(r.out, "INFO  [SPI_I2C] Running on I2C Bus 1, Address 0x42\n"
		  "INFO  [SPI_I2C] Running on I2C Bus 2, Address 0x42\n");

	// A stop with a bus option reaches only that bus.
	r = run(stop("test_i2c", kI2cDevtype, I2CSPIBusOption::I2CExternal));
	EXPECT_EQ(g_events.destroyed.load(), 1);
	r = run(status("test_i2c", kI2cDevtype));
	EXPECT_EQ(r.out, "INFO  [SPI_I2C] Running on I2C Bus 1, Address 0x42\n");
	r = run(stop("test_i2c", kI2cDevtype));
	EXPECT_EQ(g_events.destroyed.load(), 2);
}

TEST_F(DriverStart, StopOfADriverThatDoesNotAnswerGivesUpAfterTwoSeconds)
{
	ASSERT_TRUE(emu::sim::attach_i2c(1, kI2cAddress, &_i2c_chip));
	Result r = run(start<I2CSensor>("test_i2c", kI2cDevtype, i2c_cli(I2CSPIBusOption::I2CInternal)));
	ASSERT_EQ(r.status, 0);

	// The next run blocks on its queue and does not come back.
	g_hold_runs = true;
	emu::clock_advance(20000);

	r = run(stop("test_i2c", kI2cDevtype), 3000000);
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.took_us, 2000000u);
	EXPECT_EQ(r.out, "ERROR [SPI_I2C] Module did not respond to stop request\n");
	// Out of the list, but not deleted under its running item.
	EXPECT_EQ(g_events.destroyed.load(), 0);
	r = run(status("test_i2c", kI2cDevtype));
	EXPECT_EQ(r.out, "INFO  [SPI_I2C] Not running\n");

	// The driver can be started afresh meanwhile.
	ASSERT_TRUE(emu::sim::attach_i2c(2, kI2cAddress, &_external_chip));
	g_hold_runs = false;
	r = run(start<I2CSensor>("test_i2c", kI2cDevtype, i2c_cli(I2CSPIBusOption::I2CExternal)));
	EXPECT_EQ(r.status, 0);

	// When the stuck run ends, the orphan ends itself; the new one runs on.
	sem_post(&g_release);
	emu::clock_advance(50000);
	EXPECT_EQ(g_events.destroyed.load(), 1);
	r = run(status("test_i2c", kI2cDevtype));
	EXPECT_EQ(r.out, "INFO  [SPI_I2C] Running on I2C Bus 2, Address 0x42\n");
	r = run(stop("test_i2c", kI2cDevtype));
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(g_events.destroyed.load(), 2);
}

} // namespace
