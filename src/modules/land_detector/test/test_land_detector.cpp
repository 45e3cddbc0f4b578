// The land detector on an in-process board on the simulated clock. The test
// plays histories of inputs (armed state, thrust, velocities, acceleration,
// rotation, height above ground, mode) to the detector of each vehicle type,
// every 10 ms with a local position (fresh, or stale), and compares the
// decisions it publishes, with the time each was taken, against a table.

#include "../LandDetector.hpp"

#include <drivers/drv_hrt.h>
#include <emulation/clock.h>
#include <parameters/param.h>
#include <uORB/PublicationMulti.hpp>
#include <uORB/Subscription.hpp>
#include <uORB/topics/airspeed_validated.h>
#include <uORB/topics/hover_thrust_estimate.h>
#include <uORB/topics/launch_detection_status.h>
#include <uORB/topics/parameter_update.h>
#include <uORB/topics/takeoff_status.h>
#include <uORB/topics/trajectory_setpoint.h>
#include <uORB/topics/vehicle_control_mode.h>
#include <uORB/topics/vehicle_thrust_setpoint.h>

#include <gtest/gtest.h>
#include <tav_test/module_board.h>
#include <tav_test/module_command.h>
#include <tav_test/topic_bus.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

extern "C" int land_detector_main(int argc, char *argv[]);

namespace
{

using matrix::Vector3f;
using vs = vehicle_status_s;
using ts = takeoff_status_s;

constexpr uint64_t STEP_US = 10000;
constexpr float DEG = 0.017453292f;
constexpr float G = 9.81f;

::testing::Environment *const g_env = ::testing::AddGlobalTestEnvironment(new tav_test::ModuleBoard("land_detector"));

template<typename T>
void publish(const orb_metadata *meta, const T &record) { tav_test::publish_record(meta, record); }

void set_param(const char *name, float value)
{
	ASSERT_EQ(param_set(param_find(name), &value), 0) << name;
}

void set_param(const char *name, int32_t value)
{
	ASSERT_EQ(param_set(param_find(name), &value), 0) << name;
}

float param_float(const char *name)
{
	float v = NAN;
	EXPECT_EQ(param_get(param_find(name), &v), 0) << name;
	return v;
}

int32_t param_int(const char *name)
{
	int32_t v = 0;
	EXPECT_EQ(param_get(param_find(name), &v), 0) << name;
	return v;
}

// The five debounced states and the at-rest flag.
enum Flag : unsigned { FREEFALL, GROUND_CONTACT, MAYBE_LANDED, LANDED, GROUND_EFFECT, AT_REST, FLAG_COUNT };
const char *const FLAG_NAMES[FLAG_COUNT] = {"freefall", "ground_contact", "maybe_landed", "landed", "in_ground_effect", "at_rest"};
constexpr unsigned ALL_FLAGS = (1u << FLAG_COUNT) - 1;

bool flag_of(const vehicle_land_detected_s &r, Flag f)
{
	switch (f) {
	case FREEFALL: return r.freefall;
	case GROUND_CONTACT: return r.ground_contact;
	case MAYBE_LANDED: return r.maybe_landed;
	case LANDED: return r.landed;
	case GROUND_EFFECT: return r.in_ground_effect;
	default: return r.at_rest;
	}
}

// What the record says before the first publication.
vehicle_land_detected_s initial_record()
{
	vehicle_land_detected_s r{};
	r.ground_contact = r.maybe_landed = r.landed = r.in_ground_effect = r.at_rest = true;
	return r;
}

// A flag taking a value, ms after the start of its phase.
struct Change {
	Flag flag;
	bool value;
	uint32_t at_ms;

	bool operator==(const Change &o) const { return flag == o.flag && value == o.value && at_ms == o.at_ms; }
};

std::ostream &operator<<(std::ostream &os, const Change &c)
{
	return os << FLAG_NAMES[c.flag] << (c.value ? "=1" : "=0") << "@" << c.at_ms;
}

enum class Position { FRESH, STALE, NONE };

// What the detector is given at every step of a phase.
struct Inputs {
	bool armed{false};
	float thrust{0.f};                     // upward, as a fraction
	Position position{Position::FRESH};
	float vx{0.f}, vy{0.f}, vz{0.f};       // m/s, down positive
	bool range_seen{false};                // the position names a range sensor
	bool dist_valid{false};
	float dist_bottom{0.f};                // m
	Vector3f accel{0.f, 0.f, -G};          // m/s^2, body
	Vector3f rates{};                      // rad/s, body
	bool climb_rate_control{false};
	float setpoint_vz{NAN};                // trajectory setpoint, m/s down
	uint8_t takeoff_state{ts::TAKEOFF_STATE_DISARMED};
	uint8_t vehicle_type{vs::VEHICLE_TYPE_ROTARY_WING};
	uint8_t nav_state{vs::NAVIGATION_STATE_MANUAL};
	float hover_estimate{NAN};             // a valid estimate when finite
	float airspeed{NAN};                   // true airspeed, absent when NaN
	int launch_state{-1};                  // none when negative

	Inputs &arm(bool a = true) { armed = a; return *this; }
	Inputs &thrust_of(float t) { thrust = t; return *this; }
	Inputs &velocity(float x, float y, float z) { vx = x; vy = y; vz = z; return *this; }
	Inputs &range(float dist, bool valid) { range_seen = true; dist_bottom = dist; dist_valid = valid; return *this; }
	Inputs &accel_of(float x, float y, float z) { accel = Vector3f(x, y, z); return *this; }
	Inputs &rates_of(float x, float y, float z) { rates = Vector3f(x, y, z); return *this; }
	Inputs &climb_rate(float sp_vz) { climb_rate_control = true; setpoint_vz = sp_vz; return *this; }
	Inputs &takeoff(uint8_t s) { takeoff_state = s; return *this; }
	Inputs &stale() { position = Position::STALE; return *this; }
	Inputs &no_position() { position = Position::NONE; return *this; }
	Inputs &as_plane() { vehicle_type = vs::VEHICLE_TYPE_FIXED_WING; return *this; }
	Inputs &nav(uint8_t n) { nav_state = n; return *this; }
	Inputs &hover(float h) { hover_estimate = h; return *this; }
	Inputs &air(float a) { airspeed = a; return *this; }
	Inputs &launch(int s) { launch_state = s; return *this; }
};

// A multicopter: on the ground disarmed; climbing away; sitting on the
// ground armed at minimum thrust (the position controller still in flight).
Inputs disarmed() { return Inputs(); }
Inputs climbing() { return Inputs().arm().thrust_of(0.6f).velocity(0.f, 0.f, -1.f).takeoff(ts::TAKEOFF_STATE_FLIGHT); }
Inputs on_ground() { return Inputs().arm().thrust_of(0.05f).takeoff(ts::TAKEOFF_STATE_FLIGHT); }
// A plane in the air and on the runway.
Inputs plane() { return Inputs().arm().air(0.f); }

struct Phase {
	uint32_t ms;
	Inputs in;
	std::vector<Change> expect{};
};

struct Row {
	const char *what;
	std::vector<Phase> phases;
	unsigned watch{ALL_FLAGS};
};

class LandDetectorTest : public tav_test::ModuleFixture<land_detector::LandDetector>
{
protected:
	LandDetectorTest() : ModuleFixture(land_detector_main, "land_detector", STEP_US) {}

	void SetUp() override
	{
		ModuleFixture::SetUp();
		tav_test::ModuleBoard::take_log();

		// Past the first second of the board, when nothing can have been still for a second yet.
		if (hrt_absolute_time() < 2000000) {
			emu::clock_run_until(2000000);
		}

		// Nothing of an earlier test's position stays visible.
		if (uORB::Subscription(ORB_ID(vehicle_local_position)).advertised()) {
			publish(ORB_ID(vehicle_local_position), vehicle_local_position_s{});
		}
	}

	void start(const char *type)
	{
		ASSERT_EQ(command({"start", type}), 0);
		_reader.records();
		_last = initial_record();
	}

	void stop()
	{
		ASSERT_EQ(stop_command(), 0);
	}

	static void publish_inputs(const Inputs &in)
	{
		const hrt_abstime now = hrt_absolute_time();

		actuator_armed_s armed{};
		armed.timestamp = now;
		armed.armed = in.armed;
		publish(ORB_ID(actuator_armed), armed);

		vehicle_thrust_setpoint_s thrust{};
		thrust.timestamp = thrust.timestamp_sample = now;
		thrust.xyz[2] = -in.thrust;
		publish(ORB_ID(vehicle_thrust_setpoint), thrust);

		vehicle_acceleration_s accel{};
		accel.timestamp = accel.timestamp_sample = now;
		in.accel.copyTo(accel.xyz);
		publish(ORB_ID(vehicle_acceleration), accel);

		vehicle_angular_velocity_s rates{};
		rates.timestamp = rates.timestamp_sample = now;
		in.rates.copyTo(rates.xyz);
		publish(ORB_ID(vehicle_angular_velocity), rates);

		vehicle_control_mode_s mode{};
		mode.timestamp = now;
		mode.flag_armed = in.armed;
		mode.flag_control_climb_rate_enabled = in.climb_rate_control;
		publish(ORB_ID(vehicle_control_mode), mode);

		vehicle_status_s status{};
		status.timestamp = now;
		status.nav_state = in.nav_state;
		status.vehicle_type = in.vehicle_type;
		publish(ORB_ID(vehicle_status), status);

		takeoff_status_s takeoff{};
		takeoff.timestamp = now;
		takeoff.takeoff_state = in.takeoff_state;
		publish(ORB_ID(takeoff_status), takeoff);

		trajectory_setpoint_s setpoint{};
		setpoint.timestamp = now;
		setpoint.velocity[0] = setpoint.velocity[1] = NAN;
		setpoint.velocity[2] = in.setpoint_vz;
		publish(ORB_ID(trajectory_setpoint), setpoint);

		hover_thrust_estimate_s hte{};
		hte.timestamp = hte.timestamp_sample = now;
		hte.valid = std::isfinite(in.hover_estimate);
		hte.hover_thrust = in.hover_estimate;
		publish(ORB_ID(hover_thrust_estimate), hte);

		airspeed_validated_s airspeed{};
		airspeed.timestamp = now;
		airspeed.true_airspeed_m_s = airspeed.indicated_airspeed_m_s = airspeed.calibrated_airspeed_m_s = in.airspeed;
		publish(ORB_ID(airspeed_validated), airspeed);

		launch_detection_status_s launch{};
		launch.timestamp = in.launch_state < 0 ? 1 : now;
		launch.launch_detection_state = static_cast<uint8_t>(in.launch_state < 0 ? 0 : in.launch_state);
		publish(ORB_ID(launch_detection_status), launch);

		// Last: a local position makes the detector run at once.
		if (in.position != Position::NONE) {
			vehicle_local_position_s lpos{};
			lpos.timestamp = lpos.timestamp_sample = in.position == Position::FRESH ? now : 1;
			lpos.xy_valid = lpos.z_valid = lpos.v_xy_valid = lpos.v_z_valid = true;
			lpos.vx = in.vx;
			lpos.vy = in.vy;
			lpos.vz = lpos.z_deriv = in.vz;
			lpos.dist_bottom = in.dist_bottom;
			lpos.dist_bottom_valid = in.dist_valid;
			lpos.dist_bottom_sensor_bitfield = in.range_seen ? vehicle_local_position_s::DIST_BOTTOM_SENSOR_RANGE : 0;
			publish(ORB_ID(vehicle_local_position), lpos);
		}
	}

	// Plays one phase; the watched flags' changes, ms from its start.
	std::vector<Change> play(const Phase &phase, unsigned watch = ALL_FLAGS)
	{
		const hrt_abstime start = hrt_absolute_time();
		std::vector<Change> changes;

		for (uint32_t t = 0; t < phase.ms * 1000u; t += STEP_US) {
			publish_inputs(phase.in);
			emu::clock_settle();
			take(start, watch, changes);
			emu::clock_advance(STEP_US);
			take(start, watch, changes);
		}

		return changes;
	}

	// Runs a table row on a freshly started detector, each phase against its expectation.
	void play_row(const char *type, const Row &row)
	{
		SCOPED_TRACE(row.what);
		start(type);

		for (size_t i = 0; i < row.phases.size(); i++) {
			EXPECT_EQ(play(row.phases[i], row.watch), row.phases[i].expect) << "phase " << i;
		}

		stop();
	}

	void take(hrt_abstime start, unsigned watch, std::vector<Change> &changes)
	{
		for (const vehicle_land_detected_s &r : _reader.records()) {
			for (unsigned f = 0; f < FLAG_COUNT; f++) {
				const Flag flag = static_cast<Flag>(f);

				if ((watch & (1u << f)) && flag_of(r, flag) != flag_of(_last, flag)) {
					changes.push_back({flag, flag_of(r, flag), static_cast<uint32_t>((r.timestamp - start) / 1000u)});
				}
			}

			_last = r;
		}
	}

	tav_test::TopicReader<vehicle_land_detected_s> _reader{ORB_ID(vehicle_land_detected)};
	vehicle_land_detected_s _last{initial_record()};
};

constexpr unsigned bit(Flag f) { return 1u << f; }

// All of them dropping, or rising, at one time.
std::vector<Change> all(bool value, uint32_t at_ms, std::vector<Flag> flags)
{
	std::vector<Change> out;

	for (Flag f : flags) {
		out.push_back({f, value, at_ms});
	}

	return out;
}

const std::vector<Flag> LANDED_SET{GROUND_CONTACT, MAYBE_LANDED, LANDED, GROUND_EFFECT, AT_REST};
const std::vector<Flag> AIRBORNE_SET{GROUND_CONTACT, MAYBE_LANDED, LANDED, AT_REST};

// A take-off from the initial state: every ground state drops at the first cycle.
const Phase TAKE_OFF{1000, climbing(), all(false, 0, LANDED_SET)};
// Landing with the defaults (LNDMC_TRIG_TIME 1 s): a third of it per stage,
// each stage rounded up to the 10-ms cycle.
const std::vector<Change> LANDING{{GROUND_CONTACT, true, 340}, {MAYBE_LANDED, true, 680}, {LANDED, true, 1020}, {AT_REST, true, 1020}};

TEST_F(LandDetectorTest, MulticopterDecisionsAndTheirTiming)
{
	const Inputs on_ground_climb_rate = on_ground().thrust_of(0.1f);
	const std::vector<Row> rows = {
		{"disarmed: landed, maybe landed and ground contact from the first cycle",
			{{500, disarmed(), {{GROUND_EFFECT, false, 0}}}}},
		{"without climb-rate control, minimum thrust and no movement: ground contact, maybe landed, landed a third of the trigger time apart; a climb clears all at once",
			{TAKE_OFF, {1500, on_ground(), LANDING}, {500, climbing(), all(false, 0, AIRBORNE_SET)}}},
		{"a range sensor seen once and now invalid: each stage takes the whole trigger time",
			{TAKE_OFF, {3500, on_ground().range(0.f, false),
				{{GROUND_CONTACT, true, 1000}, {MAYBE_LANDED, true, 2000}, {LANDED, true, 3000}, {AT_REST, true, 3000}}}}},
		{"a valid range sensor: close to the ground counts (and is ground effect in flight)",
			{TAKE_OFF, {1500, on_ground().range(0.5f, true), {{GROUND_EFFECT, true, 0}, {GROUND_CONTACT, true, 340},
					{MAYBE_LANDED, true, 680}, {LANDED, true, 1020}, {AT_REST, true, 1020}}}}},
		{"a valid range sensor 1.5 m above the ground: no ground contact",
			{TAKE_OFF, {1500, on_ground().range(1.5f, true), {{GROUND_EFFECT, true, 0}}}}},
		{"free fall after 300 ms forbids maybe landed",
			{TAKE_OFF, {1500, on_ground().accel_of(0.f, 0.f, -1.f), {{FREEFALL, true, 300}, {GROUND_CONTACT, true, 340}}}}},
		{"rotating faster than LNDMC_ROT_MAX forbids maybe landed",
			{TAKE_OFF, {1500, on_ground().rates_of(30.f * DEG, 0.f, 0.f), {{GROUND_CONTACT, true, 340}}}}},
		{"once landed the rotation limit is 2.5 times higher",
			{TAKE_OFF, {1500, on_ground(), LANDING},
				{500, on_ground().rates_of(40.f * DEG, 0.f, 0.f), {{AT_REST, false, 0}}},
				{500, on_ground().rates_of(60.f * DEG, 0.f, 0.f), {{MAYBE_LANDED, false, 0}, {LANDED, false, 0}}}}},
		{"moving horizontally faster than LNDMC_XY_VEL_MAX: no ground contact",
			{TAKE_OFF, {1500, on_ground().velocity(2.f, 0.f, 0.f), {}}}},
		{"sinking faster than LNDMC_Z_VEL_MAX: no ground contact",
			{TAKE_OFF, {1500, on_ground().velocity(0.f, 0.f, 0.3f), {}}}},
		{"once landed the vertical limit is 2.5 times higher",
			{TAKE_OFF, {1500, on_ground(), LANDING}, {500, on_ground().velocity(0.f, 0.f, 0.5f), {}},
				{500, on_ground().velocity(0.f, 0.f, 0.7f), all(false, 0, AIRBORNE_SET)}}},
		{"with climb-rate control low thrust while holding the height is no ground contact",
			{TAKE_OFF, {1500, Inputs(on_ground_climb_rate).climb_rate(0.f), {}}}},
		{"with climb-rate control a descent at low thrust lands (in ground effect)",
			{TAKE_OFF, {1500, Inputs(on_ground_climb_rate).climb_rate(0.5f), {{GROUND_EFFECT, true, 0}, {GROUND_CONTACT, true, 340},
					{MAYBE_LANDED, true, 680}, {LANDED, true, 1020}, {AT_REST, true, 1020}}}}},
		{"without a hover-thrust estimate 0.3 is no low thrust",
			{TAKE_OFF, {1500, on_ground().thrust_of(0.3f), {}}}},
		{"a valid hover-thrust estimate raises the low-thrust limit (above the minimum thrust: no maybe landed)",
			{TAKE_OFF, {1500, on_ground().thrust_of(0.3f).hover(0.5f), {{GROUND_CONTACT, true, 340}}}}},
		{"the take-off ramp is in ground effect",
			{TAKE_OFF, {300, climbing().takeoff(ts::TAKEOFF_STATE_RAMPUP), {{GROUND_EFFECT, true, 0}}},
				{300, climbing(), {{GROUND_EFFECT, false, 0}}}}},
		{"a stale position: no ground contact, maybe landed after 8 s at minimum thrust",
			{TAKE_OFF, {9000, on_ground().stale(), {{MAYBE_LANDED, true, 8340}, {LANDED, true, 8680}, {AT_REST, true, 8680}}}}},
	};

	for (const Row &row : rows) {
		play_row("multicopter", row);
	}
}

TEST_F(LandDetectorTest, FixedWingDecisionsAndTheirTiming)
{
	// Each condition alone, from filters at 0; times from the filters'
	// steps at the 10-ms cycle. Landing takes LNDFW_TRIG_TIME (2 s) after
	// the filtered values are all below their limits, take-off no time.
	const std::vector<Row> rows = {
		{"disarmed at speed: landed", {{1000, Inputs().air(20.f).velocity(20.f, 0.f, 0.f), {}}}},
		{"armed and still: landed", {{1000, plane(), {}}}},
		{"filtered airspeed over LNDFW_AIRSPD_MAX: flying; back to 0: landed 2 s after it fell below",
			{{1000, plane().air(20.f), {{LANDED, false, 60}}}, {3000, plane(), {{LANDED, true, 2230}}}}},
		{"ground speed over 0.7 x LNDFW_VEL_XY_MAX without airspeed: flying",
			{{1000, Inputs().arm().velocity(4.f, 0.f, 0.f), {{LANDED, false, 680}}}}},
		{"the same ground speed with an airspeed: landed", {{1000, plane().velocity(4.f, 0.f, 0.f), {}}}},
		{"climb rate over LNDFW_VEL_Z_MAX: flying", {{1000, plane().velocity(0.f, 0.f, -2.f), {{LANDED, false, 680}}}}},
		{"9 m/s^2 sideways settles at 8.1 of the filter: flying",
			{{1000, plane().accel_of(9.f, 0.f, -G), {{LANDED, false, 190}}}}},
		{"8.5 m/s^2 sideways settles at 7.65: landed", {{1000, plane().accel_of(8.5f, 0.f, -G), {}}}},
		{"waiting for the launch stays landed at any speed, flying once launched",
			{{1000, plane().air(20.f).launch(0), {}}, {1000, plane().air(20.f).launch(2), {{LANDED, false, 60}}}}},
		{"a stale position is landed after LNDFW_TRIG_TIME",
			{{1000, plane().air(20.f), {{LANDED, false, 60}}}, {2500, plane().air(20.f).stale(), {{LANDED, true, 2000}}}}},
	};

	for (Row row : rows) {
		row.watch = bit(LANDED);
		play_row("fixedwing", row);
	}

	// The other states are not the fixed wing's.
	start("fixedwing");
	play({200, plane().air(20.f)});
	EXPECT_FALSE(_last.ground_contact);
	EXPECT_FALSE(_last.maybe_landed);
	EXPECT_FALSE(_last.in_ground_effect);
	EXPECT_FALSE(_last.freefall);
}

TEST_F(LandDetectorTest, VtolDecidesAsAPlaneOrAsAMulticopter)
{
	const std::vector<Row> rows = {
		{"flying as a plane: not landed while armed, never in free fall; landed a third of the trigger time after disarming",
			{{1000, climbing().as_plane().velocity(20.f, 0.f, 0.f).accel_of(0.f, 0.f, 0.f), all(false, 0, LANDED_SET)},
				{1000, disarmed().as_plane(), all(true, 340, AIRBORNE_SET)}}},
		{"as a multicopter: the multicopter's decisions", {TAKE_OFF, {1500, on_ground(), LANDING}}},
	};

	for (const Row &row : rows) {
		play_row("vtol", row);
	}
}

TEST_F(LandDetectorTest, RoverAndAirshipAreLandedWhileDisarmedOrLanding)
{
	const Inputs armed = Inputs().arm();
	const Inputs landing = Inputs().arm().nav(vs::NAVIGATION_STATE_AUTO_LAND);
	const unsigned watch = bit(LANDED) | bit(MAYBE_LANDED) | bit(GROUND_CONTACT);

	play_row("rover", {"rover: always on the ground, landed at once", {
			{300, disarmed(), {{MAYBE_LANDED, false, 0}}}, {300, armed, {{LANDED, false, 0}}},
			{300, landing, {{LANDED, true, 0}}}, {300, armed, {{LANDED, false, 0}}}, {300, disarmed(), {{LANDED, true, 0}}}},
		watch});
	play_row("airship", {"airship: never on the ground, landed at once", {
			{300, disarmed(), {{GROUND_CONTACT, false, 0}, {MAYBE_LANDED, false, 0}}}, {300, armed, {{LANDED, false, 0}}},
			{300, landing, {{LANDED, true, 0}}}, {300, disarmed(), {}}},
		watch});
}

TEST_F(LandDetectorTest, WithoutAnyLocalPositionTheMulticopterLandsAfterEightSecondsAtMinimumThrust)
{
	// Only the 50-ms schedule runs the detector: the first cycle 50 ms after
	// the start, the low thrust seen 50 ms after it was published. The
	// minimum thrust holds 8 s, then maybe landed and landed take a third of
	// the trigger time each (rounded up to the cycle): 8.70 s in all.
	start("multicopter");

	// Armed at minimum thrust right after the start: still landed (with
	// nothing to show ground contact).
	EXPECT_EQ(play({300, disarmed().no_position()}), (std::vector<Change> {{GROUND_EFFECT, false, 50}}));
	EXPECT_EQ(play({1000, on_ground().no_position()}), (std::vector<Change> {{GROUND_CONTACT, false, 50}}));

	EXPECT_EQ(play({1000, climbing().no_position()}), all(false, 50, {MAYBE_LANDED, LANDED, AT_REST}));
	EXPECT_EQ(play({10000, on_ground().no_position()}),
		  (std::vector<Change> {{MAYBE_LANDED, true, 8400}, {LANDED, true, 8750}, {AT_REST, true, 8750}}));
	EXPECT_FALSE(_last.ground_contact);
	EXPECT_TRUE(_last.vertical_movement);
	EXPECT_TRUE(_last.close_to_ground_or_skipped_check);
}

TEST_F(LandDetectorTest, TheMulticopterPublishesTheConditionsBehindItsDecision)
{
	start("multicopter");
	play(TAKE_OFF);
	EXPECT_FALSE(_last.has_low_throttle);
	EXPECT_TRUE(_last.vertical_movement);
	EXPECT_FALSE(_last.horizontal_movement);
	EXPECT_TRUE(_last.close_to_ground_or_skipped_check);

	// The next record (a second after the last) shows the conditions of its cycle.
	play({1000, on_ground().velocity(2.f, 0.f, 0.f).rates_of(30.f * DEG, 0.f, 0.f).climb_rate(0.5f).range(3.f, true)});
	EXPECT_TRUE(_last.in_descend);
	EXPECT_TRUE(_last.has_low_throttle);
	EXPECT_FALSE(_last.vertical_movement);
	EXPECT_TRUE(_last.horizontal_movement);
	EXPECT_TRUE(_last.rotational_movement);
	EXPECT_FALSE(_last.close_to_ground_or_skipped_check);
}

TEST_F(LandDetectorTest, AnUnchangedStateIsPublishedOnceASecond)
{
	start("multicopter");
	play({100, disarmed()});
	const hrt_abstime first = _last.timestamp;
	std::vector<hrt_abstime> times;

	for (int i = 0; i < 300; i++) {
		publish_inputs(disarmed());
		emu::clock_settle();

		for (const vehicle_land_detected_s &r : _reader.records()) {
			times.push_back(r.timestamp - first);
		}

		emu::clock_advance(STEP_US);
	}

	EXPECT_EQ(times, (std::vector<hrt_abstime> {1000000, 2000000, 3000000}));
}

TEST_F(LandDetectorTest, FlightTimeFromTakeOffToDisarmIsAddedToTheParameters)
{
	// A total just below a carry into the high word.
	set_param("LND_FLIGHT_T_HI", int32_t{1});
	set_param("LND_FLIGHT_T_LO", int32_t{-16});
	start("multicopter");
	play({500, disarmed()});

	// 90 s from take-off to disarm, on the ground for the last 1.5 s.
	uORB::Subscription parameter_update{ORB_ID(parameter_update)};
	parameter_update_s seen;
	parameter_update.update(&seen);
	play({88500, climbing()});
	play({1500, on_ground()});
	EXPECT_EQ(param_int("LND_FLIGHT_T_HI"), 1);
	play({500, disarmed()});
	const uint64_t after_first = (uint64_t{1} << 32) + 0xfffffff0u + 90000000u;
	EXPECT_EQ(param_int("LND_FLIGHT_T_HI"), static_cast<int32_t>(after_first >> 32));
	EXPECT_EQ(static_cast<uint32_t>(param_int("LND_FLIGHT_T_LO")), static_cast<uint32_t>(after_first));
	EXPECT_FALSE(parameter_update.updated()) << "written without notification";

	// A second flight of 10 s counts from its own take-off, after a while on the ground.
	play({3000, disarmed()});
	play({10000, climbing()});
	play({500, disarmed()});
	const uint64_t after_second = after_first + 10000000u;
	EXPECT_EQ(param_int("LND_FLIGHT_T_HI"), static_cast<int32_t>(after_second >> 32));
	EXPECT_EQ(static_cast<uint32_t>(param_int("LND_FLIGHT_T_LO")), static_cast<uint32_t>(after_second));

	// A detector started again goes on from the stored total.
	stop();
	start("multicopter");
	play({500, disarmed()});
	play({5000, climbing()});
	play({500, disarmed()});
	const uint64_t after_third = after_second + 5000000u;
	EXPECT_EQ(param_int("LND_FLIGHT_T_HI"), static_cast<int32_t>(after_third >> 32));
	EXPECT_EQ(static_cast<uint32_t>(param_int("LND_FLIGHT_T_LO")), static_cast<uint32_t>(after_third));
}

TEST_F(LandDetectorTest, AClimbRateLimitAboveTheLandingSpeedsIsRewritten)
{
	struct Case {
		float z_vel_max, crawl, land_speed, expected;
		const char *message;
	};
	const Case cases[] = {
		{0.5f, 0.3f, 0.7f, 0.25f, "[land_detector] LNDMC_Z_VEL_MAX > MPC_LAND_CRWL or MPC_LAND_SPEED, updating 0.500 -> 0.250"},
		{0.5f, 0.6f, 0.36f, 0.3f, "[land_detector] LNDMC_Z_VEL_MAX > MPC_LAND_CRWL or MPC_LAND_SPEED, updating 0.500 -> 0.300"},
		// The defaults: 0.8333333 x 0.3 is exactly 0.25 in single precision.
		{0.25f, 0.3f, 0.7f, 0.25f, nullptr},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.z_vel_max);
		param_reset_all();
		set_param("LNDMC_Z_VEL_MAX", c.z_vel_max);
		set_param("MPC_LAND_CRWL", c.crawl);
		set_param("MPC_LAND_SPEED", c.land_speed);
		tav_test::ModuleBoard::take_log();
		start("multicopter");
		play({100, disarmed()});
		EXPECT_FLOAT_EQ(param_float("LNDMC_Z_VEL_MAX"), c.expected);
		const std::vector<std::string> log = tav_test::ModuleBoard::take_log();
		const bool rewritten = std::any_of(log.begin(), log.end(), [](const std::string & l) {
			return l.find("LNDMC_Z_VEL_MAX >") != std::string::npos;
		});

		if (c.message != nullptr) {
			EXPECT_NE(std::find(log.begin(), log.end(), c.message), log.end()) << ::testing::PrintToString(log);

		} else {
			EXPECT_FALSE(rewritten) << ::testing::PrintToString(log);
		}

		stop();
	}
}

TEST_F(LandDetectorTest, AtRestFollowsTheVibrationOfTheSelectedGyro)
{
	static uORB::PublicationMulti<vehicle_imu_status_s> imu0{ORB_ID(vehicle_imu_status)};
	static uORB::PublicationMulti<vehicle_imu_status_s> imu1{ORB_ID(vehicle_imu_status)};
	auto imu = [](uORB::PublicationMulti<vehicle_imu_status_s> &pub, uint32_t id, float gyro_vibration) {
		vehicle_imu_status_s s{};
		s.timestamp = hrt_absolute_time();
		s.gyro_device_id = id;
		s.gyro_vibration_metric = gyro_vibration;
		pub.publish(s);
	};
	auto select = [](uint32_t id) {
		sensor_selection_s s{};
		s.timestamp = hrt_absolute_time();
		s.gyro_device_id = id;
		publish(ORB_ID(sensor_selection), s);
	};

	imu(imu0, 1000, 0.f);
	imu(imu1, 2000, 0.f);
	start("multicopter");
	select(2000);
	play({100, disarmed()});
	EXPECT_TRUE(_last.at_rest);

	// The other IMU shakes: no matter.
	imu(imu0, 1000, 0.5f);
	EXPECT_EQ(play({1500, disarmed()}), std::vector<Change> {});

	// The selected one shakes once: not at rest for more than 1 s after it.
	imu(imu1, 2000, 0.05f);
	EXPECT_EQ(play({1500, disarmed()}), (std::vector<Change> {{AT_REST, false, 0}, {AT_REST, true, 1010}}));

	// A turn faster than 3 deg/s, for 200 ms.
	EXPECT_EQ(play({200, disarmed().rates_of(0.f, 0.f, 4.f * DEG)}), (std::vector<Change> {{AT_REST, false, 0}}));
	EXPECT_EQ(play({1500, disarmed()}), (std::vector<Change> {{AT_REST, true, 1000}}));

	// A gyro whose IMU status comes after the selection is followed once it is there.
	static uORB::PublicationMulti<vehicle_imu_status_s> imu2{ORB_ID(vehicle_imu_status)};
	tav_test::ModuleBoard::take_log();
	select(4000);
	play({300, disarmed()});
	imu(imu2, 4000, 0.f);
	play({100, disarmed()});
	imu(imu2, 4000, 0.05f);
	EXPECT_EQ(play({100, disarmed()}), (std::vector<Change> {{AT_REST, false, 0}}));
	EXPECT_EQ(play({1000, disarmed()}), (std::vector<Change> {{AT_REST, true, 910}}));
	imu(imu1, 2000, 0.05f);
	EXPECT_EQ(play({100, disarmed()}), std::vector<Change> {}) << "no longer followed";

	// One that never comes is reported once the others have been there for
	// a second without it; the one followed stays.
	const std::string missing = "[land_detector] IMU status not found for gyro 3000";
	select(3000);
	play({900, disarmed()});
	std::vector<std::string> log = tav_test::ModuleBoard::take_log();
	EXPECT_EQ(std::count(log.begin(), log.end(), missing), 0) << ::testing::PrintToString(log);
	play({2000, disarmed()});
	log = tav_test::ModuleBoard::take_log();
	EXPECT_EQ(std::count(log.begin(), log.end(), missing), 1) << ::testing::PrintToString(log);
	imu(imu2, 4000, 0.05f);
	EXPECT_EQ(play({100, disarmed()}), (std::vector<Change> {{AT_REST, false, 0}}));
}

TEST_F(LandDetectorTest, StartNeedsAKnownVehicleTypeAndStatusNamesIt)
{
	EXPECT_NE(command({"start"}), 0);
	EXPECT_FALSE(land_detector::LandDetector::is_running());
	tav_test::ModuleBoard::take_log();
	EXPECT_NE(command({"start", "helicopter"}), 0);
	const std::vector<std::string> log = tav_test::ModuleBoard::take_log();
	EXPECT_NE(std::find(log.begin(), log.end(), "[land_detector] unknown mode"), log.end()) << ::testing::PrintToString(log);
	EXPECT_FALSE(land_detector::LandDetector::is_running());

	for (const char *type : {"fixedwing", "multicopter", "vtol", "rover", "airship"}) {
		SCOPED_TRACE(type);
		start(type);
		tav_test::ModuleBoard::take_log();
		EXPECT_EQ(command({"status"}), 0);
		const std::vector<std::string> status = tav_test::ModuleBoard::take_log();
		EXPECT_NE(std::find(status.begin(), status.end(), std::string("[land_detector] running (") + type + ")"),
			  status.end()) << ::testing::PrintToString(status);
		EXPECT_NE(command({"start", "rover"}), 0) << "already running";
		stop();
	}
}

} // namespace
