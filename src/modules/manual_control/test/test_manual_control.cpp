// manual_control on an in-process board on the simulated clock: the test
// publishes the pilot inputs (manual_control_input instance 0 from the RC,
// instance 1 from MAVLink) and the switch records, and reads the chosen
// setpoint and the requests back.

#include <tav_test/module_board.h>
#include <tav_test/topic_bus.h>
#include <uORB/Publication.hpp>
#include <uORB/PublicationMulti.hpp>
#include <uORB/topics/action_request.h>
#include <uORB/topics/input_rc.h>
#include <uORB/topics/landing_gear.h>
#include <uORB/topics/manual_control_setpoint.h>
#include <uORB/topics/manual_control_switches.h>
#include <uORB/topics/vehicle_command.h>
#include <uORB/topics/vehicle_status.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace
{

using tav_test::ModuleBoard;
using A = action_request_s;
using M = manual_control_setpoint_s;
using S = manual_control_switches_s;

::testing::Environment *const g_env = ::testing::AddGlobalTestEnvironment(new ModuleBoard("manual_control"));

constexpr uint8_t ON = S::SWITCH_POS_ON;
constexpr uint8_t OFF = S::SWITCH_POS_OFF;
constexpr uint8_t NONE = S::SWITCH_POS_NONE;

template<typename T>
using Reader = tav_test::TopicReader<T>;

// The two input publishers hold instances 0 (RC) and 1 (MAVLink) for the
// whole program.
uORB::PublicationMulti<M> &input_pub(int instance)
{
	// Both are advertised, RC first, before either is returned, so even a first call for instance
	// 1 leaves instance 0 to the RC.
	static uORB::PublicationMulti<M> rc{ORB_ID(manual_control_input)};
	static uORB::PublicationMulti<M> mavlink{ORB_ID(manual_control_input)};
	rc.advertise();
	mavlink.advertise();
	return (instance == 0) ? rc : mavlink;
}

struct Sticks {
	float roll, pitch, yaw, throttle;
};

constexpr Sticks CENTRED{0.f, 0.f, 0.f, 0.f};
constexpr Sticks ARM_GESTURE{0.f, 0.f, 0.95f, -0.9f};
// Roll and pitch 0.05 off centre must still pass as centred, whereas a roll of 0.2 in the gesture
// test must not.
constexpr Sticks DISARM_GESTURE{0.05f, -0.05f, -0.95f, -0.9f};

struct Action {
	uint8_t action, source, mode;
	bool operator==(const Action &o) const { return action == o.action && source == o.source && mode == o.mode; }
};

// GoogleTest finds this by argument-dependent lookup and uses it to print the actions when a
// comparison fails; without it the report would show raw bytes.
std::ostream &operator<<(std::ostream &os, const Action &a)
{
	return os << "{action " << int(a.action) << ", source " << int(a.source) << ", mode " << int(a.mode) << "}";
}

// A failed ASSERT_EQ marks the test as failed but returns from this helper only, so the calling
// test goes on.
void set_int(const char *name, int32_t v) { ASSERT_EQ(param_set(param_find(name), &v), 0) << name; }

int32_t get_int(const char *name)
{
	int32_t v = 0;
	param_get(param_find(name), &v);
	return v;
}

// A new fixture object is made for each test, so the vectors and readers start afresh. The board,
// its parameters and the two input publishers outlive it, which is why TearDown() has to put the
// shared state back.
class ManualControlTest : public ::testing::Test
{
protected:
	void SetUp() override
	{
		ASSERT_EQ(input_pub(0).get_instance(), 0);
		ASSERT_EQ(input_pub(1).get_instance(), 1);
		// Drops log lines left from before, so a warning found later belongs to this test.
		ModuleBoard::take_log();
	}

	void TearDown() override
	{
		// The module stops before the parameters are reset; otherwise it could react to the reset
		// as to a user's change.
		ModuleBoard::run("manual_control stop", 200000);
		param_reset_all();
		// One second is more than the 0.5 s input timeout, so the last sample of this test is
		// stale when the next test starts the module.
		emu::clock_advance(1000000);
	}

	// Parameters set before this call are in force at once; those set afterwards wait for the
	// module's 1 s parameter interval.
	static void start() { ASSERT_EQ(ModuleBoard::run("manual_control start", 1000).find("ERROR"), std::string::npos); }

	// One input sample from `instance` (sampled now), then the module runs.
	void sample(const Sticks &s, int instance = 0)
	{
		M m{};
		// The selector judges freshness by timestamp_sample, so both stamps are needed for the
		// sample to count as new.
		m.timestamp = m.timestamp_sample = hrt_absolute_time();
		// The source follows from the instance: 0 is the RC, and 1 gives SOURCE_MAVLINK_0 + 0.
		m.data_source = (instance == 0) ? M::SOURCE_RC : static_cast<uint8_t>(M::SOURCE_MAVLINK_0 + instance - 1);
		m.roll = s.roll;
		m.pitch = s.pitch;
		m.yaw = s.yaw;
		m.throttle = s.throttle;
		input_pub(instance).publish(m);
		emu::clock_settle();
		collect();
	}

	// Samples every `step` for `us`.
	void hold(const Sticks &s, uint64_t us, int instance = 0, uint64_t step = 20000)
	{
		// The clock moves after each sample, so 900000 us in steps of 20000 gives 45 samples, the
		// last one 20 ms before the end. A duration that is no multiple of the step is rounded up
		// to one.
		for (uint64_t t = 0; t < us; t += step) {
			sample(s, instance);
			advance(step);
		}
	}

	void advance(uint64_t us)
	{
		// The topics are read once, after the whole step. Two action requests within one long step
		// would leave only the later one, so keep the steps short where requests are expected.
		emu::clock_advance(us);
		collect();
	}

	// RC sticks until the RC input is chosen.
	void rc_chosen()
	{
		// Longer than the 200 ms between the module's own cycles: before an input is chosen, a
		// sample need not wake the module, so the choice may wait for the next cycle.
		hold(CENTRED, 240000);
		ASSERT_FALSE(setpoints.empty());
		ASSERT_TRUE(setpoints.back().valid);
		// Only the setpoints are cleared; an action requested while the input was being chosen
		// would still show up in the test.
		setpoints.clear();
	}

	// A switch record, after an input sample from `instance` that keeps the
	// input valid.
	void switches(S s, int instance = 0)
	{
		// The sample carries the same clock time as the switch record and is centred, so it also
		// ends any stick gesture in progress.
		sample(CENTRED, instance);
		// `s` is a copy, so the caller can keep changing one record from step to step without
		// carrying old stamps along.
		s.timestamp = s.timestamp_sample = hrt_absolute_time();
		_switches_pub.publish(s);
		emu::clock_settle();
		collect();
	}

	// Requests and records since the last look; action_request and
	// landing_gear keep one record, so they are read after every step.
	void collect()
	{
		// Only the three fields that the tests compare are kept, which leaves the time stamps out
		// of the equality.
		for (const auto &r : _actions.records()) {
			actions.push_back({r.action, r.source, r.mode});
		}

		for (const auto &r : _gear.records()) {
			gear.push_back(r.landing_gear);
		}

		for (const auto &r : _setpoints.records()) {
			setpoints.push_back(r);
		}

		for (const auto &r : _commands.records()) {
			commands.push_back(r);
		}
	}

	// These grow until a test clears them, so a count such as the 2 in the gesture test includes
	// earlier requests.
	std::vector<Action> actions;
	std::vector<int8_t> gear;
	std::vector<M> setpoints;
	std::vector<vehicle_command_s> commands;

private:
	uORB::Publication<S> _switches_pub{ORB_ID(manual_control_switches)};
	Reader<action_request_s> _actions{ORB_ID(action_request)};
	Reader<landing_gear_s> _gear{ORB_ID(landing_gear)};
	Reader<M> _setpoints{ORB_ID(manual_control_setpoint)};
	Reader<vehicle_command_s> _commands{ORB_ID(vehicle_command)};
};

TEST_F(ManualControlTest, StickGesturesArmAndDisarmOncePerHold)
{
	start();
	rc_chosen();

	// 0.9 s stays just under the 1 s hold time. The 2 s that follow complete the hold and run on
	// for 1.9 s, which must not bring a second request.
	hold(ARM_GESTURE, 900000);
	EXPECT_TRUE(actions.empty());
	hold(ARM_GESTURE, 2000000);
	EXPECT_EQ(actions, (std::vector<Action> {{A::ACTION_ARM, A::SOURCE_RC_STICK_GESTURE, 0}}));

	// Released and held again: another request.
	hold(CENTRED, 100000);
	hold(ARM_GESTURE, 1100000);
	EXPECT_EQ(actions.size(), 2u);

	actions.clear();
	// Goes from the arm gesture straight to the disarm gesture, with no centred sticks between
	// them.
	hold(DISARM_GESTURE, 1100000);
	EXPECT_EQ(actions, (std::vector<Action> {{A::ACTION_DISARM, A::SOURCE_RC_STICK_GESTURE, 0}}));

	// Throttle not low enough, or the roll stick off centre: no gesture.
	actions.clear();
	hold({0.f, 0.f, 0.95f, -0.7f}, 1500000);
	hold({0.2f, 0.f, 0.95f, -0.9f}, 1500000);
	EXPECT_TRUE(actions.empty());
}

TEST_F(ManualControlTest, GestureDisabledRequestsNothing)
{
	set_int("MAN_ARM_GESTURE", 0);
	start();
	rc_chosen();
	// Both holds exceed the 1 s hold time, so the parameter alone accounts for the missing
	// requests.
	hold(ARM_GESTURE, 1500000);
	hold(DISARM_GESTURE, 1500000);
	EXPECT_TRUE(actions.empty());
}

TEST_F(ManualControlTest, ArmSwitchDisablesTheGesture)
{
	// Mapping a channel to the arm switch is enough; no switch record is needed. The module itself
	// writes MAN_ARM_GESTURE back as 0 during start, before any input arrives.
	set_int("RC_MAP_ARM_SW", 5);
	start();
	EXPECT_EQ(get_int("MAN_ARM_GESTURE"), 0);
	bool warned = false;

	for (const std::string &line : ModuleBoard::take_log()) {
		warned = warned || line.find("Arm stick gesture disabled if arm switch in use") != std::string::npos;
	}

	EXPECT_TRUE(warned);
	rc_chosen();
	hold(ARM_GESTURE, 1500000);
	EXPECT_TRUE(actions.empty());
}

// Each row changes one switch of the record before it.
TEST_F(ManualControlTest, SwitchActions)
{
	// The values are parameter values, not navigation states: 2 happens to give mode 2, but 10
	// gives mode 17 in the slot 4 row. Slots 2, 5 and 6 keep their defaults.
	set_int("COM_FLTMODE1", 2);   // POSCTL
	set_int("COM_FLTMODE3", 9);   // no mode
	set_int("COM_FLTMODE4", 10);  // AUTO_TAKEOFF
	start();
	rc_chosen();

	struct Row {
		const char *name;
		// A plain function pointer is enough because the lambdas capture nothing; they get the
		// shared record as their argument.
		void (*change)(S &s);
		std::vector<Action> actions;
		std::vector<int8_t> gear;
	};
	constexpr uint8_t SW = A::SOURCE_RC_SWITCH;
	// The rows build on each other, so moving or removing one changes what later rows mean.
	// Turning the return switch off requests mode 2 while slot 1 is selected, but nothing once the
	// slot is 0. The loiter and offboard switches stay on after their rows, so the later slot and
	// return changes are requested in spite of them.
	const std::vector<Row> rows = {
		{"first record: its mode slot only", [](S & s) { s.mode_slot = 1; s.arm_switch = ON; s.kill_switch = ON; s.gear_switch = ON; },
		 {{A::ACTION_SWITCH_MODE, A::SOURCE_RC_MODE_SLOT, 2}}, {}},
		{"arm off", [](S & s) { s.arm_switch = OFF; }, {{A::ACTION_DISARM, SW, 0}}, {}},
		{"arm on", [](S & s) { s.arm_switch = ON; }, {{A::ACTION_ARM, SW, 0}}, {}},
		{"arm to the middle", [](S & s) { s.arm_switch = S::SWITCH_POS_MIDDLE; }, {}, {}},
		{"kill off", [](S & s) { s.kill_switch = OFF; }, {{A::ACTION_UNKILL, SW, 0}}, {}},
		{"kill on", [](S & s) { s.kill_switch = ON; }, {{A::ACTION_KILL, SW, 0}}, {}},
		{"gear down", [](S & s) { s.gear_switch = OFF; }, {}, {landing_gear_s::GEAR_DOWN}},
		{"gear up", [](S & s) { s.gear_switch = ON; }, {}, {landing_gear_s::GEAR_UP}},
		{"gear unmapped", [](S & s) { s.gear_switch = NONE; }, {}, {}},
		{"gear from unmapped to on", [](S & s) { s.gear_switch = ON; }, {}, {}},
		{"return on", [](S & s) { s.return_switch = ON; }, {{A::ACTION_SWITCH_MODE, SW, 5}}, {}},
		{"return off: the slot's mode", [](S & s) { s.return_switch = OFF; }, {{A::ACTION_SWITCH_MODE, A::SOURCE_RC_MODE_SLOT, 2}}, {}},
		{"loiter on", [](S & s) { s.loiter_switch = ON; }, {{A::ACTION_SWITCH_MODE, SW, 4}}, {}},
		{"offboard on", [](S & s) { s.offboard_switch = ON; }, {{A::ACTION_SWITCH_MODE, SW, 14}}, {}},
		{"transition on", [](S & s) { s.transition_switch = ON; }, {{A::ACTION_VTOL_TRANSITION_TO_FIXEDWING, SW, 0}}, {}},
		{"transition off", [](S & s) { s.transition_switch = OFF; }, {{A::ACTION_VTOL_TRANSITION_TO_MULTICOPTER, SW, 0}}, {}},
		{"slot 4", [](S & s) { s.mode_slot = 4; }, {{A::ACTION_SWITCH_MODE, A::SOURCE_RC_MODE_SLOT, 17}}, {}},
		{"slot 3 has no mode", [](S & s) { s.mode_slot = 3; }, {}, {}},
		{"slot 2 is unset", [](S & s) { s.mode_slot = 2; }, {}, {}},
		{"no slot", [](S & s) { s.mode_slot = 0; }, {}, {}},
		{"return on with no slot", [](S & s) { s.return_switch = ON; }, {{A::ACTION_SWITCH_MODE, SW, 5}}, {}},
		{"return off again", [](S & s) { s.return_switch = OFF; }, {}, {}},
	};

	// Lives outside the loop so that each row inherits the positions left by the rows before it.
	S s{};

	for (const Row &r : rows) {
		actions.clear();
		gear.clear();
		r.change(s);
		switches(s);
		// Moves the clock on so that the next row's records carry a later stamp than this row's.
		advance(20000);
		EXPECT_EQ(actions, r.actions) << r.name;
		EXPECT_EQ(gear, r.gear) << r.name;
	}
}

TEST_F(ManualControlTest, ArmButtonTogglesAfterTheHoldTime)
{
	set_int("COM_ARM_SWISBTN", 1);
	start();
	rc_chosen();
	S s{};
	s.arm_switch = OFF;
	// The released position has to come first: the module acts on changes, and its first record
	// serves only as the base for them.
	switches(s);

	// Pressed: the record repeats while held.
	s.arm_switch = ON;

	// Twelve records 100 ms apart hold the button for about 1.2 s, past the 1 s hold time, and the
	// input sample sent with each stays well within the 0.5 s timeout. The further records after
	// the toggle must not toggle again.
	for (int i = 0; i < 12; i++) {
		switches(s);
		advance(100000);
	}

	EXPECT_EQ(actions, (std::vector<Action> {{A::ACTION_TOGGLE_ARMING, A::SOURCE_RC_BUTTON, 0}}));
}

TEST_F(ManualControlTest, CameraSwitches)
{
	start();
	rc_chosen();
	S s{};
	// An empty first record gives the camera switches a position to change from.
	switches(s);

	// The first press starts the recording and the second stops it. Each press sends the camera
	// mode before the capture command, which makes four commands; releasing the switch sends none.
	for (int press = 0; press < 2; press++) {
		s.video_switch = ON;
		switches(s);
		s.video_switch = OFF;
		switches(s);
	}

	s.photo_switch = ON;
	switches(s);
	// Without the release the second press would be no change, and no second photo would be taken.
	s.photo_switch = OFF;
	switches(s);
	s.photo_switch = ON;
	switches(s);

	struct Expected {
		uint32_t command;
		// For a photo, param4 carries the image sequence: 0 for the first and 1 for the second.
		float param2, param3, param4;
	};
	const std::vector<Expected> expected = {
		{vehicle_command_s::VEHICLE_CMD_SET_CAMERA_MODE, 1.f, 0.f, 0.f},
		{vehicle_command_s::VEHICLE_CMD_VIDEO_START_CAPTURE, 0.f, 0.f, 0.f},
		{vehicle_command_s::VEHICLE_CMD_SET_CAMERA_MODE, 1.f, 0.f, 0.f},
		{vehicle_command_s::VEHICLE_CMD_VIDEO_STOP_CAPTURE, 1.f, 0.f, 0.f},
		{vehicle_command_s::VEHICLE_CMD_SET_CAMERA_MODE, 0.f, 0.f, 0.f},
		{vehicle_command_s::VEHICLE_CMD_IMAGE_START_CAPTURE, 0.f, 1.f, 0.f},
		{vehicle_command_s::VEHICLE_CMD_SET_CAMERA_MODE, 0.f, 0.f, 0.f},
		{vehicle_command_s::VEHICLE_CMD_IMAGE_START_CAPTURE, 0.f, 1.f, 1.f},
	};
	// Has to be fatal, since the loop below indexes `commands` by the expected size.
	ASSERT_EQ(commands.size(), expected.size());

	for (size_t i = 0; i < expected.size(); i++) {
		EXPECT_EQ(commands[i].command, expected[i].command) << i;
		EXPECT_EQ(commands[i].param2, expected[i].param2) << i;
		EXPECT_EQ(commands[i].param3, expected[i].param3) << i;
		EXPECT_EQ(commands[i].param4, expected[i].param4) << i;
		EXPECT_EQ(commands[i].target_system, 1);
		EXPECT_EQ(commands[i].target_component, 100);
	}
}

TEST_F(ManualControlTest, FallsOverFromRcToMavlinkWhenAnySourceIsAllowed)
{
	set_int("COM_RC_IN_MODE", 2);
	start();
	rc_chosen();

	// Both send: the RC keeps the choice.
	for (int i = 0; i < 10; i++) {
		// The two sources send opposite rolls at the same clock time, so neither is favoured by a
		// fresher sample and a mix-up would show in the roll.
		sample({0.5f, 0.f, 0.f, 0.f}, 0);
		sample({-0.5f, 0.f, 0.f, 0.f}, 1);
		advance(20000);
	}

	ASSERT_FALSE(setpoints.empty());

	for (const M &m : setpoints) {
		EXPECT_EQ(m.data_source, M::SOURCE_RC);
	}

	// The RC goes quiet: once it is 0.5 s old, the next cycle (at most
	// 200 ms later: nothing wakes the module for MAVLink yet) takes MAVLink.
	const hrt_abstime rc_last = hrt_absolute_time() - 20000;
	setpoints.clear();
	hold({-0.5f, 0.f, 0.f, 0.f}, 800000, 1);
	ASSERT_FALSE(setpoints.empty());
	const M &first_mavlink = *std::find_if(setpoints.begin(), setpoints.end(),
					       [](const M & m) { return m.data_source == M::SOURCE_MAVLINK_0; });
	EXPECT_TRUE(first_mavlink.valid);
	EXPECT_EQ(first_mavlink.roll, -0.5f);
	// The RC sample stays valid for 500 ms. The upper limit adds the 200 ms cycle and one 20 ms
	// sample step, hence 720 ms.
	EXPECT_GE(first_mavlink.timestamp, rc_last + 500000);
	EXPECT_LE(first_mavlink.timestamp, rc_last + 720000);

	for (const M &m : setpoints) {
		EXPECT_TRUE(m.data_source == M::SOURCE_RC || m.data_source == M::SOURCE_MAVLINK_0);
	}

	EXPECT_EQ(setpoints.back().data_source, M::SOURCE_MAVLINK_0);
}

TEST_F(ManualControlTest, FirstSourceOnlyPublishesOneInvalidSetpointOnLoss)
{
	start();  // COM_RC_IN_MODE 3
	rc_chosen();
	// MAVLink keeps sending for three times the RC timeout, so it has every chance to take over.
	// The selector has latched the RC as its first valid source and refuses it.
	hold({-0.5f, 0.f, 0.f, 0.f}, 1500000, 1);

	std::vector<M> invalid;

	for (const M &m : setpoints) {
		EXPECT_NE(m.data_source, M::SOURCE_MAVLINK_0);

		if (!m.valid) {
			invalid.push_back(m);
		}
	}

	ASSERT_EQ(invalid.size(), 1u);
	// On a loss the selector clears the valid flag but keeps the sample, so the source is still
	// the RC.
	EXPECT_EQ(invalid[0].data_source, M::SOURCE_RC);
}

TEST_F(ManualControlTest, SwitchesFromAnotherSourceAreNotActedOn)
{
	set_int("COM_RC_IN_MODE", 1);
	start();
	// Under mode 1 the MAVLink samples are the ones accepted, so the chosen input isn't the RC
	// that the switches belong to.
	hold(CENTRED, 240000, 1);
	ASSERT_FALSE(setpoints.empty());
	EXPECT_EQ(setpoints.back().data_source, M::SOURCE_MAVLINK_0);

	S s{};
	// Off and then on is the change that requests a kill in the switch table, so an empty result
	// here is due to the chosen source.
	s.kill_switch = OFF;
	switches(s, 1);
	s.kill_switch = ON;
	switches(s, 1);
	advance(20000);
	EXPECT_TRUE(actions.empty());
}

TEST_F(ManualControlTest, SticksMoving)
{
	start();
	rc_chosen();
	hold({0.f, 0.f, 0.f, 0.f}, 200000);
	ASSERT_FALSE(setpoints.empty());
	EXPECT_FALSE(setpoints.back().sticks_moving);

	// A full pitch deflection within 0.1 s.
	for (int i = 1; i <= 5; i++) {
		// Each step of 0.2 in 20 ms is a rate of 10 per second, and five steps end at full
		// deflection.
		sample({0.f, 0.2f * i, 0.f, 0.f});
		advance(20000);
	}

	EXPECT_TRUE(setpoints.back().sticks_moving);
	// The stick stays at full deflection: what counts is its rate, not its position. One second is
	// ten time constants of the 0.1 s filter, enough for the rate to die away.
	hold({0.f, 1.f, 0.f, 0.f}, 1000000);
	EXPECT_FALSE(setpoints.back().sticks_moving);
}

// The whole RC path: receiver channels through rc_update (its
// manual_control_input instance comes after the test's two) to the requests.
class ReceiverToRequestsTest : public ManualControlTest
{
protected:
	void TearDown() override
	{
		// The source of the inputs stops first, then the base class stops manual_control and
		// resets the parameters, including the channel mappings set here.
		ModuleBoard::run("rc_update stop", 200000);
		ManualControlTest::TearDown();
	}

	void start_both()
	{
		set_int("RC_MAP_ROLL", 1);
		set_int("RC_MAP_PITCH", 2);
		set_int("RC_MAP_THROTTLE", 3);
		set_int("RC_MAP_YAW", 4);
		// The base SetUp() has already claimed instances 0 and 1, so rc_update gets instance 2,
		// the last one manual_control subscribes to. A further publisher before it would push it
		// out of reach.
		ASSERT_EQ(ModuleBoard::run("rc_update start").find("ERROR"), std::string::npos);
		start();
	}

	// Receiver channels every 20 ms for `us`: sticks on 1..4, switches on 5, 6.
	void receive(uint16_t yaw, uint16_t throttle, uint16_t ch5, uint16_t ch6, uint64_t us)
	{
		for (uint64_t t = 0; t < us; t += 20000) {
			input_rc_s r{};
			r.timestamp = r.timestamp_last_signal = hrt_absolute_time();
			r.channel_count = 8;
			r.input_source = input_rc_s::RC_INPUT_SOURCE_TAVFMU_SBUS;
			// The order follows the mappings in start_both(): throttle is channel 3 and yaw
			// channel 4, the reverse of the parameter order. Roll and pitch rest at 1500, the
			// middle of the 1000 to 2000 range.
			const uint16_t values[8] = {1500, 1500, throttle, yaw, ch5, ch6, 1500, 1500};

			for (int i = 0; i < 8; i++) {
				r.values[i] = values[i];
			}

			_input_rc_pub.publish(r);
			emu::clock_settle();
			collect();
			advance(20000);
		}
	}

	uORB::Publication<input_rc_s> _input_rc_pub{ORB_ID(input_rc)};
};

TEST_F(ReceiverToRequestsTest, StickGesture)
{
	start_both();
	// Low throttle with centred yaw is no gesture; this half second only lets the input be chosen.
	receive(1500, 1000, 1500, 1500, 500000);
	EXPECT_TRUE(actions.empty());
	// Steady channels reach manual_control every 300 ms: a hold of 1.5 s
	// spans the 1 s hold time.
	receive(2000, 1000, 1500, 1500, 1500000);   // yaw right, throttle low
	// Yaw returns to the centre between the two gestures, with the throttle still low.
	receive(1500, 1000, 1500, 1500, 200000);
	receive(1000, 1000, 1500, 1500, 1500000);   // yaw left
	EXPECT_EQ(actions, (std::vector<Action> {{A::ACTION_ARM, A::SOURCE_RC_STICK_GESTURE, 0},
		{A::ACTION_DISARM, A::SOURCE_RC_STICK_GESTURE, 0}}));
	ASSERT_FALSE(setpoints.empty());
	EXPECT_EQ(setpoints.back().data_source, M::SOURCE_RC);
}

TEST_F(ReceiverToRequestsTest, ArmAndKillSwitches)
{
	set_int("RC_MAP_ARM_SW", 5);
	set_int("RC_MAP_KILL_SW", 6);
	start_both();
	// Both switches start in the off position, which gives the base for the changes below and must
	// request nothing by itself.
	receive(1500, 1000, 1000, 1000, 500000);
	EXPECT_TRUE(actions.empty());
	// Each call from here on moves one switch, so the four requests have to come in this order:
	// arm, kill, unkill, disarm.
	receive(1500, 1000, 2000, 1000, 200000);
	receive(1500, 1000, 2000, 2000, 200000);
	receive(1500, 1000, 2000, 1000, 200000);
	receive(1500, 1000, 1000, 1000, 200000);
	EXPECT_EQ(actions, (std::vector<Action> {{A::ACTION_ARM, A::SOURCE_RC_SWITCH, 0},
		{A::ACTION_KILL, A::SOURCE_RC_SWITCH, 0}, {A::ACTION_UNKILL, A::SOURCE_RC_SWITCH, 0},
		{A::ACTION_DISARM, A::SOURCE_RC_SWITCH, 0}}));
}

// A rotary-wing vehicle with yaw air mode and the gesture: air mode is
// reduced; the vehicle's system id addresses the camera commands.
TEST_F(ManualControlTest, VehicleStatusAndYawAirmode)
{
	start();
	vehicle_status_s status{};
	status.timestamp = hrt_absolute_time();
	status.vehicle_type = vehicle_status_s::VEHICLE_TYPE_ROTARY_WING;
	status.system_id = 7;
	uORB::Publication<vehicle_status_s> status_pub{ORB_ID(vehicle_status)};
	status_pub.publish(status);
	rc_chosen();
	// Clears the start-up messages, so that the warning found below comes from the change of
	// MC_AIRMODE.
	ModuleBoard::take_log();

	set_int("MC_AIRMODE", 2);
	// The parameter was changed while the module runs, so the hold outlasts its 1 s parameter
	// interval.
	hold(CENTRED, 1200000);
	EXPECT_EQ(get_int("MC_AIRMODE"), 1);
	// Of the two conflicting settings the gesture is the one that stays on.
	EXPECT_EQ(get_int("MAN_ARM_GESTURE"), 1);
	bool warned = false;

	for (const std::string &line : ModuleBoard::take_log()) {
		warned = warned || line.find("Yaw Airmode requires disabling the stick arm gesture") != std::string::npos;
	}

	EXPECT_TRUE(warned);

	S s{};
	switches(s);
	s.photo_switch = ON;
	switches(s);
	// One press gives the camera mode and then the image capture; the empty record before it gives
	// none.
	ASSERT_EQ(commands.size(), 2u);
	EXPECT_EQ(commands[1].target_system, 7);
}

TEST_F(ManualControlTest, StatusPrintsTheCounters)
{
	start();
	const std::string out = ModuleBoard::run("manual_control status");
	// The texts are the names given to perf_alloc() in the class, so renaming a counter there
	// breaks this test.
	EXPECT_NE(out.find("manual_control: cycle"), std::string::npos) << out;
	EXPECT_NE(out.find("manual_control: interval"), std::string::npos) << out;
}

} // namespace
