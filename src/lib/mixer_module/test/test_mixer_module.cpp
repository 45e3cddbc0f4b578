// The mixing output on an in-process board on the simulated clock. A small
// output driver records every updateOutputs() call; the tests set the
// channel parameters, publish actuator_armed, the motor and servo commands
// and actuator tests, and read back the channel values.

#include "../mixer_module.hpp"
#include "../functions/FunctionMotors.hpp"

#include <emulation/clock.h>
#include <parameters/param.h>
#include <tav_platform_common/tav_work_queue/WorkQueueConfigs.hpp>
#include <uORB/topics/actuator_armed.h>
#include <uORB/topics/actuator_motors.h>
#include <uORB/topics/actuator_servos.h>
#include <uORB/topics/actuator_servos_trim.h>
#include <uORB/topics/actuator_test.h>

#include <gtest/gtest.h>
#include <tav_test/module_board.h>
#include <tav_test/module_command.h>

#include <tav_test/stdout_capture.h>
#include <uORB/SubscriptionInterval.hpp>
#include <uORB/topics/gimbal_controls.h>
#include <uORB/topics/gripper.h>
#include <uORB/topics/landing_gear.h>
#include <uORB/topics/landing_gear_wheel.h>
#include <uORB/topics/manual_control_setpoint.h>
#include <uORB/topics/parameter_update.h>
#include <uORB/topics/vehicle_command.h>

#include <pthread.h>

#include <atomic>

#include <cmath>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace
{

::testing::Environment *const g_env = ::testing::AddGlobalTestEnvironment(new tav_test::ModuleBoard("mixer_module"));

constexpr int NUM_CHANNELS = 8;
constexpr uint64_t STEP_US = 1000;

void set_int(const std::string &name, int32_t v) { ASSERT_EQ(param_set(param_find(name.c_str()), &v), 0) << name; }
void set_float(const std::string &name, float v) { ASSERT_EQ(param_set(param_find(name.c_str()), &v), 0) << name; }

std::string channel_param(const char *what, int channel) { return std::string("PWM_MAIN_") + what + std::to_string(channel + 1); }

// One updateOutputs() call as the driver saw it.
struct OutputCall {
	uint16_t values[MixingOutput::MAX_ACTUATORS];
	unsigned num_outputs;
	bool stop_motors;
	unsigned updated;
	std::string thread;
};

// An output driver that runs the mixing output each cycle and records what
// it is asked to write. It starts on hp_default, as output drivers do.
class RecordingOutputs : public OutputModuleInterface
{
public:
	RecordingOutputs(bool ramp_up, bool esc_calibration) :
		OutputModuleInterface("recording_outputs", tav::wq_configurations::hp_default),
		mixing("PWM_MAIN", NUM_CHANNELS, *this, MixingOutput::SchedulingPolicy::Auto, esc_calibration, ramp_up)
	{}

	~RecordingOutputs() override
	{
		mixing.unregister();
		ScheduleClear();
	}

	bool updateOutputs(bool stop_motors, uint16_t outputs[MAX_ACTUATORS], unsigned num_outputs,
			   unsigned num_control_groups_updated) override
	{
		OutputCall c{};

		for (unsigned i = 0; i < num_outputs; ++i) {
			c.values[i] = outputs[i];
		}

		c.num_outputs = num_outputs;
		c.stop_motors = stop_motors;
		c.updated = num_control_groups_updated;
		char name[16] {};
		pthread_getname_np(pthread_self(), name, sizeof(name));
		c.thread = name;
		std::lock_guard<std::mutex> l(_mutex);
		_calls.push_back(c);
		return true;
	}

	void mixerChanged() override { ++mixer_changes; }

	std::vector<OutputCall> take_calls()
	{
		std::lock_guard<std::mutex> l(_mutex);
		std::vector<OutputCall> out;
		out.swap(_calls);
		return out;
	}

	std::atomic<int> runs{0};
	std::atomic<int> mixer_changes{0};
	MixingOutput mixing;

private:
	void Run() override
	{
		++runs;
		mixing.update();

		parameter_update_s p;

		if (_parameter_update_sub.update(&p)) {
			updateParams();
		}

		mixing.updateSubscriptions(true);
	}

	uORB::Subscription _parameter_update_sub{ORB_ID(parameter_update)};

	std::mutex _mutex;
	std::vector<OutputCall> _calls;
};

void publish_armed(bool armed, bool prearmed = false)
{
	actuator_armed_s a{};
	a.timestamp = hrt_absolute_time();
	a.armed = armed;
	a.prearmed = prearmed;
	tav_test::publish_record(ORB_ID(actuator_armed), a);
}

void publish_armed_record(actuator_armed_s a)
{
	a.timestamp = hrt_absolute_time();
	tav_test::publish_record(ORB_ID(actuator_armed), a);
}

// A motor or servo command record: the given controls, the rest NaN.
template<typename T>
T command_record(const std::vector<float> &controls)
{
	T r{};
	r.timestamp = hrt_absolute_time();
	r.timestamp_sample = r.timestamp;

	for (size_t i = 0; i < sizeof(r.control) / sizeof(r.control[0]); ++i) {
		r.control[i] = i < controls.size() ? controls[i] : NAN;
	}

	return r;
}

void publish_motors(const std::vector<float> &controls, uint16_t reversible = 0)
{
	actuator_motors_s m = command_record<actuator_motors_s>(controls);
	m.reversible_flags = reversible;
	tav_test::publish_record(ORB_ID(actuator_motors), m);
}

void publish_servos(const std::vector<float> &controls)
{
	tav_test::publish_record(ORB_ID(actuator_servos), command_record<actuator_servos_s>(controls));
}

void publish_test(uint16_t function, uint8_t action, float value, uint32_t timeout_ms, uint64_t age_us = 0)
{
	actuator_test_s t{};
	t.timestamp = hrt_absolute_time() - age_us;
	t.function = function;
	t.action = action;
	t.value = value;
	t.timeout_ms = timeout_ms;
	tav_test::publish_record(ORB_ID(actuator_test), t);
}

// A channel's configuration; zero limits keep the parameter defaults.
struct Channel {
	int32_t function;
	int32_t disarmed{0};
	int32_t min{0};
	int32_t max{0};
	int32_t failsafe{0};
	bool reversed{false};
};

class MixingOutputTest : public ::testing::Test
{
protected:
	void SetUp() override
	{
		param_reset_all();
		emu::clock_advance(STEP_US);
		publish_armed(false);
	}

	void TearDown() override
	{
		stop();
		publish_motors({});
		publish_servos({});
		emu::clock_advance(STEP_US);
	}

	static void configure(const std::vector<Channel> &channels)
	{
		int32_t rev = 0;

		for (size_t i = 0; i < channels.size(); ++i) {
			const Channel &c = channels[i];
			const int ch = static_cast<int>(i);
			set_int(channel_param("FUNC", ch), c.function);

			if (c.disarmed != 0) { set_int(channel_param("DIS", ch), c.disarmed); }

			if (c.min != 0) { set_int(channel_param("MIN", ch), c.min); }

			if (c.max != 0) { set_int(channel_param("MAX", ch), c.max); }

			if (c.failsafe != 0) { set_int(channel_param("FAIL", ch), c.failsafe); }

			rev |= c.reversed ? (1 << i) : 0;
		}

		set_int("PWM_MAIN_REV", rev);
	}

	// Starts the driver as output drivers start: scheduled at once.
	void start(bool ramp_up = false, bool esc_calibration = true)
	{
		driver = std::make_unique<RecordingOutputs>(ramp_up, esc_calibration);
		driver->ScheduleNow();
		emu::clock_advance(STEP_US);
		emu::clock_advance(STEP_US);
		driver->take_calls();
	}

	void stop()
	{
		if (driver) {
			emu::clock_settle();
			driver.reset();
		}
	}

	// The last values written after `us` of simulated time.
	OutputCall last_after(uint64_t us)
	{
		emu::clock_advance(us);
		std::vector<OutputCall> calls = driver->take_calls();
		EXPECT_FALSE(calls.empty());
		return calls.empty() ? OutputCall{} : calls.back();
	}

	// Arms and waits past the output limit's start-up.
	void arm()
	{
		publish_armed(true);
		for (int i = 0; i < 60; ++i) {
			publish_motors({});
			publish_servos({});
			emu::clock_advance(STEP_US);
		}

		ASSERT_EQ(driver->mixing.outputLimitState(), MixingOutput::OutputLimitState::ON);
	}

	std::unique_ptr<RecordingOutputs> driver;
};

TEST_F(MixingOutputTest, DisarmedGivesTheDisarmedValueOnEveryChannel)
{
	configure({{101, 900}, {102, 910}, {103, 920}, {104, 930}, {201, 1500}, {1, 940}, {2, 950}, {0, 960}});
	start();
	publish_motors({1.f, 1.f, 1.f, 1.f});
	publish_servos({1.f});
	const OutputCall c = last_after(STEP_US);

	EXPECT_EQ(c.num_outputs, 8u);
	EXPECT_TRUE(c.stop_motors);
	const uint16_t expected[NUM_CHANNELS] {900, 910, 920, 930, 1500, 940, 950, 960};

	for (int i = 0; i < NUM_CHANNELS; ++i) {
		EXPECT_EQ(c.values[i], expected[i]) << "channel " << i;
	}

	// Pre-armed: servos and constants may move, motors may not.
	publish_armed(false, true);
	publish_motors({1.f, 1.f, 1.f, 1.f});
	publish_servos({1.f});
	const OutputCall p = last_after(STEP_US);
	const uint16_t prearmed[NUM_CHANNELS] {900, 910, 920, 930, 2000, 1000, 2000, 960};

	for (int i = 0; i < NUM_CHANNELS; ++i) {
		EXPECT_EQ(p.values[i], prearmed[i]) << "channel " << i;
	}
}

// One channel per row: its function, limits and reversal, the command its
// function carries, and the value written while armed.
struct MappingCase {
	Channel channel;
	float command;
	uint16_t expected;
};

TEST_F(MixingOutputTest, FunctionsMapToChannelsWithTheirLimits)
{
	const std::vector<MappingCase> cases{
		{{101}, 0.5f, 1500},                       // motor [0, 1] onto [min, max]
		{{102, 900, 1100, 1900}, 0.f, 1100},       // motor at zero runs at its minimum
		{{103, 900, 1100, 1900}, 1.f, 1900},
		{{104, 950}, NAN, 950},                    // stopped motor: disarmed value
		{{105, 960}, -0.5f, 960},                  // a non-reversible motor never runs backwards
		{{106, 0, 1000, 2000, 0, true}, 0.25f, 1750}, // reversed motor
		{{201, 0, 1100, 1900}, 0.f, 1500},         // servo [-1, 1] onto [min, max]
		{{202, 0, 1100, 1900}, -1.f, 1100},
		{{203, 0, 1100, 1900}, 2.f, 1900},         // beyond the range: clamped
		{{204, 1234, 1100, 1900}, NAN, 1234},
		{{205, 0, 1000, 2000, 0, true}, 0.5f, 1250}, // reversed: 0.5 gives the output of -0.5
		{{206, 0, 1900, 1100}, 0.5f, 1700},        // maximum below minimum: the two are swapped
		{{1, 0, 1050, 1950}, 0.f, 1050},           // constant minimum
		{{2, 0, 1050, 1950}, 0.f, 1950},           // constant maximum
		{{2000, 987}, 0.f, 987},                   // a function without provider: disarmed value
		{{0, 0, 1000, 1200, 0, true}, 0.f, 1000},  // disabled channel: disarmed value
	};

	for (size_t first = 0; first < cases.size(); first += NUM_CHANNELS) {
		SCOPED_TRACE("cases from " + std::to_string(first));
		param_reset_all();
		std::vector<Channel> channels;
		std::vector<float> motors(12, NAN);
		std::vector<float> servos(8, NAN);

		for (size_t i = first; i < first + NUM_CHANNELS && i < cases.size(); ++i) {
			const MappingCase &c = cases[i];
			channels.push_back(c.channel);

			if (is_motor(static_cast<OutputFunction>(c.channel.function))) {
				motors[c.channel.function - 101] = c.command;

			} else if (is_servo(static_cast<OutputFunction>(c.channel.function))) {
				servos[c.channel.function - 201] = c.command;
			}
		}

		configure(channels);
		start();
		arm();
		publish_servos(servos);
		publish_motors(motors);
		const OutputCall out = last_after(STEP_US);
		EXPECT_FALSE(out.stop_motors);

		for (size_t i = 0; i < channels.size(); ++i) {
			EXPECT_EQ(out.values[i], cases[first + i].expected) << "case " << first + i;
		}

		publish_armed(false);
		emu::clock_advance(60000);
		stop();
	}
}

TEST(FunctionMotorsTest, ThrustCurveAndRemap)
{
	struct Case {
		float thrust_factor;
		uint32_t reversible;
		float in;
		float expected;
	};
	const Case cases[] {
		{0.f, 0, 0.f, -1.f},
		{0.f, 0, 1.f, 1.f},
		{0.f, 0, 0.75f, 0.5f},
		{0.5f, 0, 0.25f, 2.f * 0.3660254f - 1.f}, // 0.5 x^2 + 0.5 x = 0.25
		{0.5f, 0, 1.f, 1.f},
		{1.f, 0, 0.25f, 0.f},                      // x^2 = 0.25
		{0.f, 1, -0.5f, -0.5f},                    // reversible keeps [-1, 1]
		{0.5f, 1, -0.25f, -0.3660254f},            // and the curve is mirrored
		{0.f, 0, -0.5f, NAN},                      // a non-reversible motor never runs backwards
		{0.3f, 0, NAN, NAN},
	};

	for (const Case &c : cases) {
		float v = c.in;
		FunctionMotors::updateValues(c.reversible, c.thrust_factor, &v, 1);

		if (std::isnan(c.expected)) {
			EXPECT_TRUE(std::isnan(v)) << c.thrust_factor << " " << c.in;

		} else {
			EXPECT_NEAR(v, c.expected, 1e-5f) << c.thrust_factor << " " << c.in;
		}
	}
}

TEST_F(MixingOutputTest, ThrustCurveFactorShapesTheMotorOutput)
{
	set_float("THR_MDL_FAC", 0.5f);
	configure({{101, 900}, {102, 900}});
	start();
	arm();
	publish_motors({0.25f, NAN});
	const OutputCall c = last_after(STEP_US);
	EXPECT_EQ(c.values[0], 1366); // x = 0.366, remapped to -0.268
	EXPECT_EQ(c.values[1], 900);  // a stopped motor stays at its disarmed value
}

TEST_F(MixingOutputTest, ReversibleMotorsRunBothWays)
{
	configure({{101, 900}, {102, 900}});
	start();
	arm();
	publish_motors({-0.5f, -0.5f}, 0x1);
	const OutputCall c = last_after(STEP_US);
	EXPECT_EQ(c.values[0], 1250);
	EXPECT_EQ(c.values[1], 900); // not reversible: stopped
	EXPECT_EQ(driver->mixing.reversibleOutputs(), 0x1u);
}

TEST_F(MixingOutputTest, FailsafeAndLockdown)
{
	configure({{101, 900, 1000, 2000, 1234}, {102, 910}, {201, 920, 1100, 1900}, {2, 930}, {401, 940}, {203, 950, 1000, 2000, 1111}});
	start();
	arm();

	struct Case {
		const char *name;
		bool lockdown;
		bool manual_lockdown;
		bool force_failsafe;
		uint16_t expected[6];
		bool stop_motors;
	};
	const Case cases[] {
		// FAIL values where set, else the function's own failsafe value:
		// motors none (disarmed), servos centre, constants and parachute +1.
		{"failsafe", false, false, true, {1234, 910, 1500, 2000, 2000, 1111}, false},
		{"lockdown", true, false, true, {900, 910, 920, 930, 940, 950}, true},
		{"kill switch", false, true, true, {900, 910, 920, 930, 940, 950}, true},
	};

	for (const Case &c : cases) {
		actuator_armed_s a{};
		a.armed = true;
		a.lockdown = c.lockdown;
		a.manual_lockdown = c.manual_lockdown;
		a.force_failsafe = c.force_failsafe;
		publish_armed_record(a);
		publish_servos({0.7f, 0.7f, 0.7f});
		publish_motors({0.7f, 0.7f});
		const OutputCall out = last_after(STEP_US);
		EXPECT_EQ(out.stop_motors, c.stop_motors) << c.name;

		for (int i = 0; i < 6; ++i) {
			EXPECT_EQ(out.values[i], c.expected[i]) << c.name << " channel " << i;
		}
	}
}

TEST_F(MixingOutputTest, ArmingRampRaisesTheLowerEndFromDisarmedToMinimum)
{
	configure({{101, 900, 1000, 2000}, {102, 0, 1000, 2000}, {103, 900, 1000, 2000}});
	set_int("PWM_MAIN_DIS2", 0);
	start(true);
	publish_armed(true);
	const hrt_abstime armed_at = hrt_absolute_time();
	uint16_t last = 0;

	for (int ms = 0; ms <= 700; ++ms) {
		publish_motors({0.f, 0.f, NAN});
		const OutputCall c = last_after(STEP_US);
		const hrt_abstime t = hrt_absolute_time() - armed_at;
		EXPECT_FALSE(c.stop_motors);
		EXPECT_EQ(c.values[2], 900) << "stopped motor at " << t;

		if (t < 50000) {
			EXPECT_EQ(c.values[0], 900) << t;
			EXPECT_EQ(c.values[1], 0) << t;

		} else if (t > 52000 && t < 550000) {
			// The lower end climbs linearly over 500 ms; a zero disarmed
			// value starts at the minimum.
			const double expected = 900. + 100. * (t - 51000.) / 500000.;
			EXPECT_NEAR(c.values[0], expected, 2.) << t;
			EXPECT_GE(c.values[0], last) << t;
			EXPECT_EQ(c.values[1], 1000) << t;

		} else if (t > 560000) {
			EXPECT_EQ(c.values[0], 1000) << t;
		}

		last = c.values[0];
	}

	EXPECT_EQ(driver->mixing.outputLimitState(), MixingOutput::OutputLimitState::ON);

	publish_armed(false);
	publish_motors({0.f, 0.f});
	const OutputCall off = last_after(STEP_US);
	EXPECT_EQ(off.values[0], 900);
	EXPECT_TRUE(off.stop_motors);
	EXPECT_EQ(driver->mixing.outputLimitState(), MixingOutput::OutputLimitState::OFF);
}

TEST_F(MixingOutputTest, WithoutRampTheOutputsFollowAtOnceAfterStartUp)
{
	configure({{101, 900, 1000, 2000}});
	start(false);
	publish_armed(true);
	publish_motors({0.f});
	EXPECT_EQ(last_after(STEP_US).values[0], 900);
	emu::clock_advance(50000);
	publish_motors({0.f});
	emu::clock_advance(STEP_US);
	publish_motors({0.f});
	EXPECT_EQ(last_after(STEP_US).values[0], 1000);
}

TEST_F(MixingOutputTest, ActuatorTestDrivesOnlyTheTestedFunction)
{
	configure({{101, 900}, {102, 910}, {201, 920}});
	actuator_servos_trim_s trim{};
	trim.timestamp = hrt_absolute_time();
	trim.trim[0] = 0.1f;
	tav_test::publish_record(ORB_ID(actuator_servos_trim), trim);
	start(true);
	emu::clock_advance(200000);

	// A message older than 100 ms is ignored.
	publish_test(101, actuator_test_s::ACTION_DO_CONTROL, 0.5f, 2000, 150000);
	EXPECT_EQ(last_after(60000).values[0], 900);
	EXPECT_EQ(driver->mixing.outputLimitState(), MixingOutput::OutputLimitState::INIT);

	publish_test(101, actuator_test_s::ACTION_DO_CONTROL, 0.5f, 2000);
	const hrt_abstime started = hrt_absolute_time();
	emu::clock_advance(700000); // through start-up and ramp
	OutputCall c = last_after(STEP_US);
	EXPECT_EQ(c.values[0], 1500);
	EXPECT_EQ(c.values[1], 910);
	EXPECT_EQ(c.values[2], 920);
	EXPECT_FALSE(c.stop_motors);

	// A servo under test gets its trim added; the motor stays under test.
	publish_test(201, actuator_test_s::ACTION_DO_CONTROL, 0.2f, 0);
	c = last_after(60000);
	EXPECT_EQ(c.values[0], 1500);
	EXPECT_EQ(c.values[2], 1650);

	// The motor's time-out ends test mode for every channel. The driver
	// runs every 50 ms here (no motor commands), so the message is taken
	// up to 50 ms after it was sent, and the time-out seen as late.
	emu::clock_run_until(started + 1900000);
	EXPECT_EQ(last_after(STEP_US).values[0], 1500);
	c = last_after(200000);
	EXPECT_EQ(c.values[0], 900);
	EXPECT_EQ(c.values[2], 920);
	EXPECT_TRUE(c.stop_motors);

	// Releasing the only tested channel ends test mode too.
	publish_test(201, actuator_test_s::ACTION_DO_CONTROL, -1.f, 0);
	EXPECT_EQ(last_after(600000).values[2], 1050); // -1 with the trim of 0.1, after the ramp
	publish_test(201, actuator_test_s::ACTION_RELEASE_CONTROL, 0.f, 0);
	EXPECT_EQ(last_after(60000).values[2], 920);
}

TEST_F(MixingOutputTest, MotorFunctionMovesTheDriverToTheRateQueue)
{
	struct Case {
		std::vector<Channel> channels;
		const char *thread;
	};
	const Case cases[] {
		{{{201}, {101}}, "wq:rate_ctrl"},
		{{{201}, {202}}, "wq:hp_default"},
	};

	for (const Case &c : cases) {
		param_reset_all();
		configure(c.channels);
		start();
		publish_servos({0.f, 0.f});
		const OutputCall out = last_after(60000);
		EXPECT_EQ(out.thread, c.thread);
		const bool switched = std::string(c.thread) == "wq:rate_ctrl";
		EXPECT_EQ(driver->mixing.wqSwitched(), switched);
		EXPECT_EQ(driver->mixer_changes, 1);

		tav_test::StdoutCapture cap;
		driver->mixing.printStatus();
		const std::string status = cap.text();
		EXPECT_NE(status.find("Param prefix: PWM_MAIN"), std::string::npos) << status;
		EXPECT_EQ(status.find("Switched to rate_ctrl work queue") != std::string::npos, switched) << status;
		EXPECT_NE(status.find("Channel 0: func: 201, value: 1000, failsafe: 1500, disarmed: 1000, min: 1000, max: 2000"),
			  std::string::npos) << status;
		stop();
	}
}

void publish_other_functions(int8_t gear_command, float wheel, int8_t gripper_command, float throttle, float aux1,
			     float gimbal_pitch, float actuator_set2)
{
	landing_gear_s gear{};
	gear.timestamp = hrt_absolute_time();
	gear.landing_gear = gear_command;
	tav_test::publish_record(ORB_ID(landing_gear), gear);
	landing_gear_wheel_s w{};
	w.timestamp = hrt_absolute_time();
	w.normalized_wheel_setpoint = wheel;
	tav_test::publish_record(ORB_ID(landing_gear_wheel), w);
	gripper_s grip{};
	grip.timestamp = hrt_absolute_time();
	grip.command = gripper_command;
	tav_test::publish_record(ORB_ID(gripper), grip);
	manual_control_setpoint_s manual{};
	manual.timestamp = hrt_absolute_time();
	manual.throttle = throttle;
	manual.aux1 = aux1;
	tav_test::publish_record(ORB_ID(manual_control_setpoint), manual);
	gimbal_controls_s gimbal{};
	gimbal.timestamp = hrt_absolute_time();
	gimbal.control[gimbal_controls_s::INDEX_PITCH] = gimbal_pitch;
	tav_test::publish_record(ORB_ID(gimbal_controls), gimbal);
	vehicle_command_s set{};
	set.command = vehicle_command_s::VEHICLE_CMD_DO_SET_ACTUATOR;
	set.param2 = actuator_set2;
	tav_test::publish_record(ORB_ID(vehicle_command), set);

	// Later commands for other actuator sets, or whose index is no number,
	// are ignored.
	for (float index : {1.f, -1.5f, 0.5f, NAN, INFINITY, 1e10f}) {
		vehicle_command_s other{};
		other.command = vehicle_command_s::VEHICLE_CMD_DO_SET_ACTUATOR;
		other.param2 = 0.9f;
		other.param7 = index;
		tav_test::publish_record(ORB_ID(vehicle_command), other);
	}
}

// Functions without a motor or servo topic: each row's value before its
// topic is published and after.
TEST_F(MixingOutputTest, OtherFunctionsFollowTheirTopics)
{
	struct Case {
		int32_t function;
		uint16_t before;
		uint16_t after;
	};
	const Case cases[NUM_CHANNELS] {
		{400, 1000, 2000}, // landing gear: down, then up
		{440, 1500, 1750}, // wheel: 0, then 0.5
		{401, 1000, 1000}, // parachute stays closed
		{430, 1000, 2000}, // gripper: released, then grab
		{404, 900, 1750},  // RC throttle: none, then 0.5
		{407, 900, 1250},  // RC aux 1: none, then -0.5
		{421, 900, 1000},  // gimbal pitch: none, then -1
		{302, 900, 1625},  // offboard actuator set value 2: none, then 0.25
	};
	std::vector<Channel> channels;

	for (const Case &c : cases) {
		channels.push_back({c.function, 900});
	}

	// The command topic exists before the driver, as on the board, so that
	// its subscription sees every command queued after it started.
	vehicle_command_s unrelated{};
	unrelated.command = vehicle_command_s::VEHICLE_CMD_CUSTOM_0;
	tav_test::publish_record(ORB_ID(vehicle_command), unrelated);

	configure(channels);
	start();
	arm();
	OutputCall out = last_after(10000);

	for (int i = 0; i < NUM_CHANNELS; ++i) {
		EXPECT_EQ(out.values[i], cases[i].before) << "function " << cases[i].function;
	}

	publish_other_functions(landing_gear_s::GEAR_UP, 0.5f, gripper_s::COMMAND_GRAB, 0.5f, -0.5f, -1.f, 0.25f);
	out = last_after(10000);

	for (int i = 0; i < NUM_CHANNELS; ++i) {
		EXPECT_EQ(out.values[i], cases[i].after) << "function " << cases[i].function;
	}

	// GEAR_KEEP keeps the gear where it is.
	publish_other_functions(landing_gear_s::GEAR_KEEP, 0.5f, gripper_s::COMMAND_GRAB, 0.5f, -0.5f, -1.f, 0.25f);
	EXPECT_EQ(last_after(10000).values[0], 2000);

	// Back to the values they start with.
	publish_other_functions(landing_gear_s::GEAR_DOWN, 0.f, gripper_s::COMMAND_RELEASE, NAN, NAN, NAN, NAN);
	out = last_after(10000);

	for (int i = 0; i < NUM_CHANNELS; ++i) {
		EXPECT_EQ(out.values[i], cases[i].before) << "function " << cases[i].function;
	}
}

TEST_F(MixingOutputTest, FunctionsChangeOnlyWhileDisarmedLimitsAtOnce)
{
	configure({{201}, {0}});
	start();
	arm();
	set_int("PWM_MAIN_FUNC2", 202);
	set_int("PWM_MAIN_MIN1", 1200);
	publish_servos({0.f, 0.5f});
	OutputCall out = last_after(60000);
	EXPECT_EQ(out.values[0], 1600); // the new minimum applies at once
	EXPECT_EQ(out.values[1], 1000); // the new function waits for disarming
	EXPECT_EQ(driver->mixer_changes, 1);

	publish_armed(false);
	emu::clock_advance(60000);
	EXPECT_EQ(driver->mixer_changes, 2);
	arm();
	publish_servos({0.f, 0.5f});
	out = last_after(STEP_US);
	EXPECT_EQ(out.values[1], 1750);
}

TEST_F(MixingOutputTest, ADriverStartedWhileArmedStillBuildsItsFunctions)
{
	// A motor function: the driver first moves to the rate queue, then builds
	// its functions there, with the vehicle already armed.
	configure({{101}, {201}});
	publish_armed(true);
	start();

	for (int i = 0; i < 60; ++i) {
		publish_motors({0.5f});
		publish_servos({0.f});
		emu::clock_advance(STEP_US);
	}

	EXPECT_TRUE(driver->mixing.wqSwitched());
	EXPECT_EQ(driver->mixer_changes, 1);
	publish_motors({0.5f});
	publish_servos({0.f});
	const OutputCall out = last_after(STEP_US);
	EXPECT_EQ(out.thread, "wq:rate_ctrl");
	EXPECT_EQ(out.values[0], 1500);
}

TEST_F(MixingOutputTest, ValuesSetByTheDriverOverrideTheParameters)
{
	configure({{201, 900, 1100, 1900}});
	start();
	driver->mixing.setAllDisarmedValues(0);
	driver->mixing.setAllMinValues(1);
	driver->mixing.setAllMaxValues(1999);
	set_int("PWM_MAIN_DIS1", 950);
	set_int("PWM_MAIN_MAX1", 2000);
	publish_servos({1.f});
	EXPECT_EQ(last_after(60000).values[0], 0);
	arm();
	publish_servos({1.f});
	EXPECT_EQ(last_after(STEP_US).values[0], 1999);
	publish_servos({-1.f});
	EXPECT_EQ(last_after(STEP_US).values[0], 1);
}

TEST_F(MixingOutputTest, WithoutFunctionsTheDriverRunsSlowlyAndWritesNothing)
{
	start();
	const int runs = driver->runs;
	emu::clock_advance(1200000);
	EXPECT_EQ(driver->runs - runs, 4);
	EXPECT_TRUE(driver->take_calls().empty());
}

TEST_F(MixingOutputTest, EscCalibrationWritesTheFullRangeWhereSupported)
{
	struct Case {
		bool supported;
		uint16_t expected[3];
	};
	const Case cases[] {
		{true, {1000, 2000, 1500}},
		{false, {1100, 1900, 1500}},
	};

	for (const Case &c : cases) {
		param_reset_all();
		configure({{101, 900, 1100, 1900}, {102, 900, 1100, 1900}, {201, 900, 1100, 1900}});
		start(false, c.supported);
		actuator_armed_s a{};
		a.armed = true;
		a.in_esc_calibration_mode = true;
		publish_armed_record(a);

		for (int i = 0; i < 60; ++i) {
			publish_servos({0.f});
			publish_motors({0.f, 1.f});
			emu::clock_advance(STEP_US);
		}

		publish_servos({0.f});
		publish_motors({0.f, 1.f});
		const OutputCall out = last_after(STEP_US);

		for (int i = 0; i < 3; ++i) {
			EXPECT_EQ(out.values[i], c.expected[i]) << "supported " << c.supported << " channel " << i;
		}

		publish_armed(false);
		emu::clock_advance(STEP_US);
		stop();
	}
}

TEST_F(MixingOutputTest, TopicCallbacksAreSpacedByTheDriversInterval)
{
	configure({{101}});
	start();
	driver->mixing.setMaxTopicUpdateRate(20000);
	driver->take_calls();

	for (int i = 0; i < 100; ++i) {
		publish_motors({0.f});
		emu::clock_advance(STEP_US);
	}

	const size_t calls = driver->take_calls().size();
	EXPECT_GE(calls, 4u);
	EXPECT_LE(calls, 6u);
}

} // namespace
