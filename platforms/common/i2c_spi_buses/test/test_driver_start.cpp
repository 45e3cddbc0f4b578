// Bus drivers started through the framework on the emulated board: a small
// test driver on an I2C bus and on an SPI bus, each with a tiny chip model.
// Commands run as the shell runs them, in emulated tasks on the simulated clock.

#include "chips.h"

#include <drivers/device/I2C.hpp>
#include <drivers/device/SPI.hpp>
#include <tav_platform_common/i2c_spi_buses.h>
#include <tav_platform_common/module_usage.h>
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
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <semaphore.h>
#include <string>
#include <vector>

namespace
{

// What the drivers did, and where.
struct Events {
	// Guards the three strings, which queue tasks and command tasks write; the atomics are read
	// without it.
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

	// A task without a name gives an empty string, since a std::string can't be built from a null
	// pointer.
	static std::string task()
	{
		const char *name = tav_get_taskname();
		return name != nullptr ? name : "";
	}
};

Events g_events;

// While set, a run blocks until the test posts g_release.
std::atomic<bool> g_hold_runs{false};
// Starts at zero, so one post lets exactly one held run continue.
sem_t g_release;

// Reads its sample register every 10 ms.
template<class Bus>
class TestSensor : public Bus, public I2CSPIDriver<TestSensor<Bus>>
{
public:
	// Records the task that constructs the instance, which lets a test check that construction
	// happens on the bus's work queue and not in the command's task.
	explicit TestSensor(const I2CSPIDriverConfig &config) : Bus(config), I2CSPIDriver<TestSensor<Bus>>(config)
	{
		std::lock_guard<std::mutex> l(g_events.lock);
		g_events.constructed_on = Events::task();
	}

	// The count covers instances deleted after a failed start as well as stopped ones, so tests
	// reset it or allow for earlier deletions.
	~TestSensor() override { g_events.destroyed++; }

	// The interval is set only once the bus has initialised, so an instance whose init fails never
	// has a run scheduled and can be deleted straight away.
	int init() override
	{
		const int ret = Bus::init();

		if (ret == 0) {
			// The interval is in microseconds: 10000 is 10 ms, so the 100 ms that run() advances
			// by default gives about 10 runs.
			this->ScheduleOnInterval(10000);
		}

		return ret;
	}

	void RunImpl()
	{
		// The flag is looked at only on entry. Clearing it later doesn't wake a run already
		// waiting below; that takes a post of g_release.
		if (g_hold_runs.load()) {
			// sem_wait also returns non-zero when a signal interrupts it, so the loop waits again
			// until it has really taken a post.
			while (sem_wait(&g_release) != 0) {}
		}

		uint8_t sample = 0;

		// A failed read keeps the previous sample, but the run is still counted below.
		if (read_register(test_chips::REG_SAMPLE, &sample)) {
			g_events.last_sample = sample;
		}

		std::lock_guard<std::mutex> l(g_events.lock);
		g_events.last_run_on = Events::task();
		g_events.runs++;
	}

protected:
	// The id is compared only if the read succeeded; a failed transfer and a wrong id both give
	// -ENODEV.
	int probe() override
	{
		uint8_t id = 0;
		return (read_register(test_chips::REG_WHO_AM_I, &id) && id == test_chips::WHO_AM_I) ? 0 : -ENODEV;
	}

	// Leaves behind the name of the task it ran in, which is how the tests tell a call made on the
	// bus queue from one made directly in the command's task.
	void custom_method(const BusCLIArguments &) override
	{
		std::lock_guard<std::mutex> l(g_events.lock);
		g_events.custom_on = Events::task();
	}

private:
	// Specialised below for each bus, because the I2C and SPI transfer() calls take different
	// arguments.
	bool read_register(uint8_t reg, uint8_t *value);
};

// One combined transfer: the register number is written, then one byte is read back into value.
template<>
bool TestSensor<device::I2C>::read_register(uint8_t reg, uint8_t *value)
{
	return transfer(&reg, 1, value, 1) == 0;
}

// SPI sends and receives at the same time, so two bytes are exchanged: the first carries the
// register number, and the chip's answer arrives during the second, in buf[1]. value is left
// untouched if the transfer fails.
template<>
bool TestSensor<device::SPI>::read_register(uint8_t reg, uint8_t *value)
{
	// The top bit is set on the register number, so register 0x0F would go out as 0x8F. The second
	// byte is filler that clocks the answer in.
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
// Serves both as the driver's default address and as the address where most tests attach their
// chip model, so the two agree unless a test uses -a.
constexpr uint8_t kI2cAddress = 0x42;
constexpr uint16_t kSpiDevtype = 0x37;   // the board's first slot on SPI bus 1
// The SPI chip model is attached under this chip select, which has to be the one the board assigns
// to kSpiDevtype.
constexpr uint32_t kSpiChipSelect = GPIO_PORTB | GPIO_PIN4;

// GoogleTest runs this once before the first test and owns the object, so the tests share one
// clock, one set of work queues and one board. Anything a test leaves running would carry over
// into the next.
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

// Passed to module_start as well as called directly. The name is the same for both commands, so
// tests look for "Usage: test_sensor" whichever one they ran.
void print_usage()
{
	PRINT_MODULE_USAGE_NAME("test_sensor", "driver");
}

// The command of a test driver, written as a driver's main function is:
// its defaults, the options, then the verb.
template<class Sensor>
int sensor_main(int argc, char *argv[], const char *name, bool i2c, uint16_t devtype)
{
	// Exactly one bus type is enabled, so the options of the other type are refused: -s fails for
	// test_i2c.
	BusCLIArguments cli{i2c, !i2c};
	cli.default_i2c_frequency = 400000;
	cli.default_spi_frequency = 10000000;
	// A zero address turns the -a option off, which is why test_spi refuses it.
	cli.i2c_address = i2c ? kI2cAddress : 0;
	int ch;

	// The framework's own options are consumed inside getOpt; only the driver's letters, here R,
	// come back to this loop. -1 ends it both at the end of the words and on an error.
	while ((ch = cli.getOpt(argc, argv, "R:")) != -1) {
		if (ch == 'R') {
			cli.rotation = static_cast<Rotation>(atoi(cli.optarg()));
		}
	}

	// After the loop optarg() holds the verb instead of an option's value. It is null both when no
	// verb was given and when an option was wrong, so both cases print the usage.
	const char *verb = cli.optarg();

	if (verb == nullptr) {
		print_usage();
		return -1;
	}

	// Takes the parsed arguments, so it has to be made after the option loop: bus type, bus number
	// and address decide which instances the verb applies to.
	BusInstanceIterator iterator(name, cli, devtype);

	if (strcmp(verb, "start") == 0) {
		// The framework gets the sensor's factory function and calls it itself, so no sensor is
		// constructed in this function.
		return I2CSPIDriverBase::module_start(cli, iterator, print_usage, &Sensor::instantiate_default);
	}

	if (strcmp(verb, "stop") == 0) {
		return I2CSPIDriverBase::module_stop(iterator);
	}

	if (strcmp(verb, "status") == 0) {
		return I2CSPIDriverBase::module_status(iterator);
	}

	// Any other verb reaches the instances, on their own queue unless it is "here".
	return I2CSPIDriverBase::module_custom_method(cli, iterator, strcmp(verb, "here") != 0);
}

struct Result {
	int status;
	std::string out;
	// Simulated time spent inside the command, not the time for which run() advanced the clock.
	uint64_t took_us;
};

// Written by the command's task and read by run() after the join. Commands run one at a time, so
// one variable is enough.
uint64_t g_command_took_us;

// The task name in argv[0] picks the driver; anything other than "test_i2c" is taken as the SPI
// one.
int command_entry(int argc, char *argv[])
{
	const uint64_t start = emu::now_us();
	const int status = strcmp(argv[0], "test_i2c") == 0
			   ? sensor_main<I2CSensor>(argc, argv, "test_i2c", true, kI2cDevtype)
			   : sensor_main<SPISensor>(argc, argv, "test_spi", false, kSpiDevtype);
	g_command_took_us = emu::now_us() - start;
	return status;
}

// Runs one driver command as the shell does, in an emulated task named after
// the command, while the simulated clock moves on by `run_for_us`.
Result run(std::vector<std::string> words, uint64_t run_for_us = 100000)
{
	// The pointers refer to the strings in words, so words must outlive the task. It does, because
	// the task is joined before this function returns.
	std::vector<char *> argv;

	for (std::string &w : words) {
		argv.push_back(&w[0]);
	}

	argv.push_back(nullptr);
	// Created before the task is spawned, so that output from its very first step is captured.
	tav_test::StdoutCapture capture;
	const int pid = emu::task_spawn(argv[0], 100, 4096, command_entry, argv.data());
	EXPECT_GT(pid, 0);
	// Sleeps and timeouts in the command, and the driver's intervals, progress only while the
	// clock is advanced. A command that waits longer than the default needs a larger run_for_us,
	// as the two-second stop timeout does.
	emu::clock_advance(run_for_us);
	const int status = emu::task_join(pid);
	return Result{status, capture.text(), g_command_took_us};
}

// Option parsing, in an emulated task named "opts" (the name in the texts).
struct Parsed {
	int status{0};
	std::string out;
	I2CSPIBusOption bus_option{I2CSPIBusOption::All};
	int requested_bus{-1};
	int bus_frequency{0};
	int chipselect{-1};
	int spi_mode{-1};
	int i2c_address{-1};
	bool quiet_start{false};
	bool keep_running{false};
	std::string letters;   // driver letters returned, each with its value
	std::string verb;      // "-" for none
};

// The defaults describe a driver that supports both buses and has an address; a test changes just
// the field it is about.
struct ParseSetup {
	bool i2c{true};
	bool spi{true};
	bool keep_running{false};
	uint8_t address{0x42};
	int i2c_default{100000};
	int spi_default{10000000};
	// getopt notation: R takes a value, v does not.
	const char *driver_options{"R:v"};
};

// Carries the input to the task and the results back, since a task entry receives only argc and
// argv.
struct ParseJob {
	ParseSetup setup;
	std::vector<std::string> words;
	Parsed result;
};

// Points to a local variable of parse(), so it is valid only until that call returns.
ParseJob *g_parse_job;

int parse_entry(int, char **)
{
	ParseJob &job = *g_parse_job;
	std::vector<char *> argv;

	for (std::string &w : job.words) {
		argv.push_back(&w[0]);
	}

	argv.push_back(nullptr);
	BusCLIArguments cli{job.setup.i2c, job.setup.spi};
	cli.default_i2c_frequency = job.setup.i2c_default;
	cli.default_spi_frequency = job.setup.spi_default;
	cli.support_keep_running = job.setup.keep_running;
	cli.i2c_address = job.setup.address;
	int ch;

	while ((ch = cli.getOpt((int)job.words.size(), argv.data(), job.setup.driver_options)) != -1) {
		// Letters are collected in the order returned, with the value added for R only: "-R 4 -v"
		// becomes "R4v".
		job.result.letters += static_cast<char>(ch);

		if (ch == 'R') {
			job.result.letters += cli.optarg();
		}
	}

	Parsed &r = job.result;
	r.bus_option = cli.bus_option;
	r.requested_bus = cli.requested_bus;
	r.bus_frequency = cli.bus_frequency;
	r.chipselect = cli.chipselect;
	r.spi_mode = cli.spi_mode;
	r.i2c_address = cli.i2c_address;
	r.quiet_start = cli.quiet_start;
	r.keep_running = cli.keep_running;
	r.verb = cli.optarg() != nullptr ? cli.optarg() : "-";
	return 0;
}

Parsed parse(std::vector<std::string> words, ParseSetup setup = {})
{
	ParseJob job{setup, std::move(words), {}};
	// The task name takes the place of argv[0], where option parsing expects the program name and
	// not an argument.
	job.words.insert(job.words.begin(), "opts");
	g_parse_job = &job;
	tav_test::StdoutCapture capture;
	// A writable array, because argv holds non-const char pointers. The words to parse travel in
	// the job, not in this argv.
	char name[] = "opts";
	char *argv[] = {name, nullptr};
	const int pid = emu::task_spawn("opts", 100, 4096, parse_entry, argv);
	EXPECT_GT(pid, 0);
	emu::clock_settle();
	job.result.status = emu::task_join(pid);
	job.result.out = capture.text();
	return job.result;
}

TEST(BusOptions, FrameworkOptionsAndTheVerb)
{
	using O = I2CSPIBusOption;
	struct Case {
		std::vector<std::string> words;
		O option;
		int bus;
		int frequency;
		int chipselect;
		int mode;
		int address;
		bool quiet;
		std::string letters;
		std::string verb;
	};
	// Choosing a bus type also fills in its default frequency; -f is given in kHz, so 400 becomes
	// 400000. An error puts back what was already parsed: "-I -b" ends with All and frequency 0,
	// whereas "-I" alone is valid and merely has no verb.
	const Case cases[] = {
		{{"start"}, O::All, -1, 0, -1, 3, 0x42, false, "", "start"},
		{{"-I", "start"}, O::I2CInternal, -1, 100000, -1, 3, 0x42, false, "", "start"},
		{{"-X", "-b", "2", "-a", "0x1c", "start"}, O::I2CExternal, 2, 100000, -1, 3, 0x1c, false, "", "start"},
		{{"-a", "30", "-I", "start"}, O::I2CInternal, -1, 100000, -1, 3, 30, false, "", "start"},
		{{"-s", "start"}, O::SPIInternal, -1, 10000000, -1, 3, 0x42, false, "", "start"},
		{{"-S", "-c", "12", "-m", "0", "-q", "stop"}, O::SPIExternal, -1, 10000000, 12, 0, 0x42, true, "", "stop"},
		{{"-I", "-f", "400", "start"}, O::I2CInternal, -1, 400000, -1, 3, 0x42, false, "", "start"},
		// Options may follow the verb; driver letters come back with their values.
		{{"start", "-s", "-R", "4", "-v"}, O::SPIInternal, -1, 10000000, -1, 3, 0x42, false, "R4v", "start"},
		{{"-I"}, O::I2CInternal, -1, 100000, -1, 3, 0x42, false, "", "-"},
		{{"-Z", "start"}, O::All, -1, 0, -1, 3, 0x42, false, "", "-"},
		{{"-k", "start"}, O::All, -1, 0, -1, 3, 0x42, false, "", "-"},
		{{"-I", "-b"}, O::All, -1, 0, -1, 3, 0x42, false, "", "-"},
		{{}, O::All, -1, 0, -1, 3, 0x42, false, "", "-"},
	};

	for (const Case &c : cases) {
		std::string line;

		for (const std::string &w : c.words) {
			line += w + " ";
		}

		SCOPED_TRACE(line);
		const Parsed p = parse(c.words);
		EXPECT_EQ(p.bus_option, c.option);
		EXPECT_EQ(p.requested_bus, c.bus);
		EXPECT_EQ(p.bus_frequency, c.frequency);
		EXPECT_EQ(p.chipselect, c.chipselect);
		EXPECT_EQ(p.spi_mode, c.mode);
		EXPECT_EQ(p.i2c_address, c.address);
		EXPECT_EQ(p.quiet_start, c.quiet);
		EXPECT_EQ(p.letters, c.letters);
		EXPECT_EQ(p.verb, c.verb);
		// Even the rejected lines print nothing; showing the usage is left to the caller.
		EXPECT_EQ(p.out, "");
	}
}

TEST(BusOptions, OptionSetDependsOnTheDriver)
{
	ParseSetup keep;
	// The same words are refused in the table above, where the driver doesn't declare support for
	// -k.
	keep.keep_running = true;
	EXPECT_TRUE(parse({"-k", "start"}, keep).keep_running);
	EXPECT_EQ(parse({"-k", "start"}, keep).verb, "start");

	// No I2C: neither -I nor -a; no address: no -a.
	ParseSetup spi_only;
	spi_only.i2c = false;
	EXPECT_EQ(parse({"-I", "start"}, spi_only).verb, "-");
	ParseSetup no_address;
	no_address.address = 0;
	EXPECT_EQ(parse({"-I", "-a", "0x10", "start"}, no_address).verb, "-");
	ParseSetup i2c_only;
	i2c_only.spi = false;
	EXPECT_EQ(parse({"-s", "start"}, i2c_only).verb, "-");
	EXPECT_EQ(parse({"-c", "1", "start"}, i2c_only).verb, "-");
}

TEST(BusOptions, DriverBugsAreReported)
{
	struct Case {
		ParseSetup setup;
		const char *out;
	};
	ParseSetup no_i2c_clock;
	no_i2c_clock.i2c_default = -1;
	ParseSetup no_spi_clock;
	no_spi_clock.spi_default = -1;
	ParseSetup taken;
	// The letter b is already the framework's bus number option, so the driver may not claim it
	// too.
	taken.driver_options = "R:b:";
	ParseSetup too_many;
	too_many.driver_options = "ABCDEFGHJKLMNOPQR";
	const Case cases[] = {
		{no_i2c_clock, "ERROR [SPI_I2C] Bug: driver opts does not set default_i2c_frequency\n"},
		{no_spi_clock, "ERROR [SPI_I2C] Bug: driver opts does not set default_spi_frequency\n"},
		{taken, "ERROR [SPI_I2C] conflicting option: b\n"},
		{too_many, "ERROR [SPI_I2C] too many options\n"},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.out);
		const Parsed p = parse({"-I", "start"}, c.setup);
		EXPECT_EQ(p.out, c.out);
		EXPECT_EQ(p.verb, "-");
		// The valid -I has no effect either: a driver bug stops parsing before any option counts.
		EXPECT_EQ(p.bus_option, I2CSPIBusOption::All);
	}

	// Exactly as many as fit: 15 characters of the framework's, 16 of the driver's.
	ParseSetup full;
	full.driver_options = "ABCDEFGHJKLMNOPQ";
	EXPECT_EQ(parse({"-I", "start"}, full).verb, "start");
}

TEST(BusOptions, DefaultArgumentsGiveTheVerb)
{
	struct Job {
		std::vector<std::string> words;
		std::string verb;
		I2CSPIBusOption option;
	};
	// Static because the task entry below is a lambda without captures, the only kind that
	// converts to a plain function pointer; it can reach a static but not a local.
	static Job job;

	for (const Job &c : {Job{{"drv", "-s", "status"}, "status", I2CSPIBusOption::SPIInternal},
			     Job{{"drv", "-R", "1", "start"}, "-", I2CSPIBusOption::All}}) {
		job = c;
		char name[] = "drv";
		char *argv[] = {name, nullptr};
		tav_test::StdoutCapture capture;
		const int pid = emu::task_spawn("drv", 100, 4096, [](int, char **) {
			std::vector<char *> words;

			for (std::string &w : job.words) {
				words.push_back(&w[0]);
			}

			words.push_back(nullptr);
			BusCLIArguments cli{false, true};
			cli.default_spi_frequency = 1000000;
			// Accepts the framework's options only, so the driver letter -R in the second case
			// yields no verb.
			const char *verb = cli.parseDefaultArguments((int)job.words.size(), words.data());
			job.verb = verb != nullptr ? verb : "-";
			job.option = cli.bus_option;
			return 0;
		}, argv);
		ASSERT_GT(pid, 0);
		emu::clock_settle();
		emu::task_join(pid);
		EXPECT_EQ(job.verb, c.verb);
		EXPECT_EQ(job.option, c.option);
	}
}

class DriverStart : public ::testing::Test
{
protected:
	void SetUp() override
	{
		// Chips and counts left by an earlier test are cleared first, so each test starts with
		// empty buses.
		emu::sim::detach_all();
		emu::i2c_reset();
		g_events.reset();
	}

	void TearDown() override
	{
		// The chips are members of the fixture, so they must be off the buses before it is
		// destroyed.
		emu::sim::detach_all();
		// The instance list is shared by the whole program: a test must stop every driver it
		// starts, or this fails.
		EXPECT_TRUE(i2c_spi_module_instances.empty());
	}

	test_chips::I2cSensorChip _i2c_chip;
	// Attached to bus 2, which the framework reports as external; -X selects it and -I doesn't.
	test_chips::I2cSensorChip _external_chip;
	test_chips::SpiSensorChip _spi_chip;
};

TEST_F(DriverStart, I2cDriverRunsOnItsBusQueueUntilStopped)
{
	ASSERT_TRUE(emu::sim::attach_i2c(1, kI2cAddress, &_i2c_chip));

	Result r = run({"test_i2c", "-I", "start"});
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.out, "test_i2c #0 on I2C bus 1 address 0x42\n");
	{
		std::lock_guard<std::mutex> l(g_events.lock);
		EXPECT_EQ(g_events.constructed_on, "wq:I2C1");
		EXPECT_EQ(g_events.last_run_on, "wq:I2C1");
	}
	// 100 ms at one run every 10 ms.
	EXPECT_GE(g_events.runs.load(), 9);
	// Ten runs are expected; one either way allows for where the start falls within the interval.
	EXPECT_LE(g_events.runs.load(), 11);
	EXPECT_GT(g_events.last_sample.load(), 0);
	EXPECT_EQ(emu::i2c_handles(1), 1);
	// The bus runs at its own clock; the driver's default only has to allow it.
	emu::I2cMessageRecord last{};
	ASSERT_GT(emu::i2c_log(1, &last, 1), 0u);
	EXPECT_EQ(last.frequency, 100000u);

	r = run({"test_i2c", "status"});
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.out, "INFO  [SPI_I2C] Running on I2C Bus 1, Address 0x42\n");

	r = run({"test_i2c", "poke"});
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(g_events.custom_on, "wq:I2C1");
	r = run({"test_i2c", "here"});
	// "here" skips the queue, so the method runs in the task named after the command.
	EXPECT_EQ(g_events.custom_on, "test_i2c");

	r = run({"test_i2c", "stop"});
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.out, "");
	EXPECT_EQ(g_events.destroyed.load(), 1);
	// Deleting the instance also gave back its bus handle.
	EXPECT_EQ(emu::i2c_handles(1), 0);

	// Stopped means no more runs, and nothing left to stop or show.
	const int runs = g_events.runs.load();
	r = run({"test_i2c", "stop"});
	EXPECT_EQ(r.status, -1);
	EXPECT_EQ(r.out, "ERROR [SPI_I2C] Not running\n");
	// The second stop advanced the clock by another 100 ms, enough for about ten runs had the
	// interval still been active.
	EXPECT_EQ(g_events.runs.load(), runs);
	r = run({"test_i2c", "status"});
	EXPECT_EQ(r.status, -1);
	EXPECT_EQ(r.out, "INFO  [SPI_I2C] Not running\n");
}

TEST_F(DriverStart, ChipAbsentStartsNothing)
{
	struct Case {
		std::vector<std::string> command;
		const char *out;
	};
	// Finding nothing is an error on an internal bus but only a warning on an external one, and -q
	// silences the message. The status is -1 in every case.
	const Case cases[] = {
		{{"test_i2c", "-I", "start"}, "ERROR [SPI_I2C] test_i2c: no instance started (no device on bus?)\n"},
		{{"test_i2c", "-X", "start"}, "WARN  [SPI_I2C] test_i2c: no instance started (no device on bus?)\n"},
		{{"test_i2c", "-I", "-a", "0", "start"},
			"ERROR [SPI_I2C] test_i2c: no instance started (no device on bus?)\n"
			"ERROR [SPI_I2C] test_i2c: driver does not set i2c address\n"},
		{{"test_spi", "-s", "start"}, "ERROR [SPI_I2C] test_spi: no instance started (no device on bus?)\n"},
		{{"test_i2c", "-I", "-q", "start"}, ""},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.out);
		Result r = run(c.command);
		EXPECT_EQ(r.status, -1);
		EXPECT_EQ(r.out, c.out);
		// The probe found no chip: the instance was made and deleted again.
		EXPECT_EQ(g_events.destroyed.load(), 1);
		// Needed within the loop, because each case expects exactly one deletion.
		g_events.reset();
	}

	// A chip on another bus, or at another address, is not looked for.
	ASSERT_TRUE(emu::sim::attach_i2c(2, kI2cAddress, &_external_chip));
	ASSERT_TRUE(emu::sim::attach_i2c(1, 0x10, &_i2c_chip));
	// Bus 2 has a chip at the default address and bus 1 has one at 0x10, so neither matches -I
	// with address 0x42.
	Result r = run({"test_i2c", "-I", "-q", "start"});
	EXPECT_EQ(r.status, -1);
	r = run({"test_i2c", "-I", "-a", "0x10", "start"});
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.out, "test_i2c #0 on I2C bus 1 address 0x10\n");
	r = run({"test_i2c", "-I", "-a", "0x10", "stop"});
	EXPECT_EQ(r.status, 0);
}

TEST_F(DriverStart, StartNeedsABusType)
{
	Result r = run({"test_i2c", "start"});
	EXPECT_EQ(r.status, -1);
	// 61 is the length of the expected text: 42 characters, the newline, and 18 of "Usage:
	// test_sensor". The rest of the usage isn't compared.
	EXPECT_EQ(r.out.substr(0, 61), "ERROR [SPI_I2C] need to specify a bus type\nUsage: test_sensor");
}

TEST_F(DriverStart, WrongOptionsGiveTheUsage)
{
	const std::vector<std::vector<std::string>> commands = {
		{"test_i2c", "-Z", "start"},
		{"test_i2c", "-s", "start"},          // an SPI option for an I2C driver
		{"test_spi", "-a", "0x10", "start"},  // an address for an SPI driver
		{"test_i2c", "-I"},                   // no verb
		{"test_i2c", "-I", "-b"},             // no value
	};

	for (const std::vector<std::string> &command : commands) {
		SCOPED_TRACE(command[1]);
		Result r = run(command);
		EXPECT_EQ(r.status, -1);
		EXPECT_EQ(r.out.substr(0, 18), "Usage: test_sensor");
	}
}

TEST_F(DriverStart, SecondStartOnTheSameBusIsRefused)
{
	ASSERT_TRUE(emu::sim::attach_spi(1, kSpiChipSelect, &_spi_chip));

	Result r = run({"test_spi", "-s", "-R", "2", "start"});
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.out, "test_spi #0 on SPI bus 1 rotation 2\n");
	EXPECT_EQ(g_events.last_run_on, "wq:SPI1");
	EXPECT_GT(g_events.last_sample.load(), 0);

	r = run({"test_spi", "-s", "start"});
	EXPECT_EQ(r.status, -1);
	// The running instance is skipped with a warning, and with no other bus to try the start as a
	// whole then fails.
	EXPECT_EQ(r.out, "WARN  [SPI_I2C] Already running on bus 1\n"
		  "ERROR [SPI_I2C] test_spi: no instance started (no device on bus?)\n");

	r = run({"test_spi", "status"});
	EXPECT_EQ(r.out, "INFO  [SPI_I2C] Running on SPI Bus 1\n");

	r = run({"test_spi", "-s", "stop"});
	EXPECT_EQ(r.status, 0);
	// Only the stop deleted anything: the refused start made no instance, unlike a start whose
	// probe fails.
	EXPECT_EQ(g_events.destroyed.load(), 1);
}

TEST_F(DriverStart, InstancesOnTwoBusesAreNumberedInTurn)
{
	ASSERT_TRUE(emu::sim::attach_i2c(1, kI2cAddress, &_i2c_chip));
	ASSERT_TRUE(emu::sim::attach_i2c(2, kI2cAddress, &_external_chip));

	Result r = run({"test_i2c", "-I", "start"});
	EXPECT_EQ(r.out, "test_i2c #0 on I2C bus 1 address 0x42\n");
	r = run({"test_i2c", "-X", "start"});
	EXPECT_EQ(r.out, "test_i2c #1 on I2C bus 2 (external) address 0x42\n");

	r = run({"test_i2c", "status"});
	EXPECT_EQ(r.out, "INFO  [SPI_I2C] Running on I2C Bus 1, Address 0x42\n"
		  "INFO  [SPI_I2C] Running on I2C Bus 2, Address 0x42\n");

	// A stop with a bus option reaches only that bus.
	r = run({"test_i2c", "-X", "stop"});
	EXPECT_EQ(g_events.destroyed.load(), 1);
	r = run({"test_i2c", "status"});
	EXPECT_EQ(r.out, "INFO  [SPI_I2C] Running on I2C Bus 1, Address 0x42\n");
	r = run({"test_i2c", "stop"});
	EXPECT_EQ(g_events.destroyed.load(), 2);
}

TEST_F(DriverStart, StopOfADriverThatDoesNotAnswerGivesUpAfterTwoSeconds)
{
	ASSERT_TRUE(emu::sim::attach_i2c(1, kI2cAddress, &_i2c_chip));
	Result r = run({"test_i2c", "-I", "start"});
	ASSERT_EQ(r.status, 0);

	// The next run blocks on its queue and does not come back.
	g_hold_runs = true;
	// Two intervals of 10 ms, so a run is sure to begin and block on g_release before the stop is
	// sent.
	emu::clock_advance(20000);

	// Three simulated seconds leave room for the two-second timeout to pass and the command to
	// finish.
	r = run({"test_i2c", "stop"}, 3000000);
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.took_us, 2000000u);
	EXPECT_EQ(r.out, "ERROR [SPI_I2C] Module did not respond to stop request\n");
	// Out of the list, but not deleted under its running item.
	EXPECT_EQ(g_events.destroyed.load(), 0);
	r = run({"test_i2c", "status"});
	EXPECT_EQ(r.out, "INFO  [SPI_I2C] Not running\n");

	// The driver can be started afresh meanwhile.
	ASSERT_TRUE(emu::sim::attach_i2c(2, kI2cAddress, &_external_chip));
	// Cleared first so that the new instance's runs don't block. It uses bus 2 because the stuck
	// run still occupies the queue of bus 1.
	g_hold_runs = false;
	r = run({"test_i2c", "-X", "start"});
	EXPECT_EQ(r.status, 0);

	// When the stuck run ends, the orphan ends itself; the new one runs on.
	sem_post(&g_release);
	// Gives the released run time to finish and the orphan to delete itself on its own queue,
	// while the instance on bus 2 keeps its schedule.
	emu::clock_advance(50000);
	EXPECT_EQ(g_events.destroyed.load(), 1);
	r = run({"test_i2c", "status"});
	EXPECT_EQ(r.out, "INFO  [SPI_I2C] Running on I2C Bus 2, Address 0x42\n");
	r = run({"test_i2c", "stop"});
	EXPECT_EQ(r.status, 0);
	// One deletion is the orphan's, the other that of the instance just stopped.
	EXPECT_EQ(g_events.destroyed.load(), 2);
}

} // namespace
