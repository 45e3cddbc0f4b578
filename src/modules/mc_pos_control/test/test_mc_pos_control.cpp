// The position controller on an in-process board on the simulated clock:
// the test publishes the control mode, the land state, the constraints, the
// position estimate and the trajectory setpoints, and reads the attitude and
// local position setpoints and the take-off state.

#include "../MulticopterPositionControl.hpp"

#include <drivers/drv_hrt.h>
#include <emulation/clock.h>
#include <matrix/math.hpp>
#include <parameters/param.h>
#include <uORB/Subscription.hpp>
#include <uORB/topics/event.h>
#include <uORB/topics/hover_thrust_estimate.h>
#include <uORB/topics/mavlink_log.h>

#include <gtest/gtest.h>
#include <tav_test/module_board.h>
#include <tav_test/module_command.h>
#include <tav_test/stdout_capture.h>
#include <tav_test/topic_bus.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

extern "C" int mc_pos_control_main(int argc, char *argv[]);

namespace
{

using matrix::Quatf;

constexpr uint64_t SAMPLE_US = 10000;
constexpr double DEG = M_PI / 180.;
const float NaN = NAN;

::testing::Environment *const g_env = ::testing::AddGlobalTestEnvironment(new tav_test::ModuleBoard("mc_pos_control"));

template<typename T>
void publish(const orb_metadata *meta, const T &record) { tav_test::publish_record(meta, record); }

float param_float(const char *name)
{
	float v = NAN;
	EXPECT_EQ(param_get(param_find(name), &v), 0) << name;
	return v;
}

void set_param(const char *name, float value)
{
	ASSERT_EQ(param_set(param_find(name), &value), 0) << name;
}

size_t count(const std::vector<std::string> &lines, const std::string &text)
{
	return static_cast<size_t>(std::count_if(lines.begin(), lines.end(), [&](const std::string & l) {
		return l.find(text) != std::string::npos;
	}));
}

// A valid estimate at rest at the origin, heading 0.
vehicle_local_position_s at_rest()
{
	vehicle_local_position_s p{};
	p.xy_valid = p.z_valid = p.v_xy_valid = p.v_z_valid = true;
	p.vxy_max = INFINITY;
	p.vz_max = INFINITY;
	return p;
}

// Holding a position (hover at the origin unless said otherwise).
trajectory_setpoint_s hold(float x = 0.f, float y = 0.f, float z = 0.f, float yaw = NaN)
{
	trajectory_setpoint_s sp = PositionControl::empty_trajectory_setpoint;
	sp.position[0] = x;
	sp.position[1] = y;
	sp.position[2] = z;
	sp.velocity[0] = sp.velocity[1] = sp.velocity[2] = 0.f;
	sp.yaw = yaw;
	return sp;
}

class PositionControlModule : public tav_test::ModuleFixture<MulticopterPositionControl>
{
protected:
	PositionControlModule() : ModuleFixture(mc_pos_control_main, "mc_pos_control", SAMPLE_US) {}

	// Starts the module on the ground, disarmed and not in control: nothing
	// a test before left on the bus is flown.
	void start(const char *arg = nullptr)
	{
		mode(false, false);
		land(true, true);
		constraints(false);
		ASSERT_EQ(arg ? command({"start", arg}) : command({"start"}), 0);
		emu::clock_advance(SAMPLE_US);
		status_sub.update(&status);
		att_sp_sub.update(&att_sp);
		local_sp_sub.update(&local_sp);
	}

	static void mode(bool armed, bool position_control, bool offboard = false)
	{
		vehicle_control_mode_s m{};
		m.timestamp = hrt_absolute_time();
		m.flag_armed = armed;
		m.flag_multicopter_position_control_enabled = position_control;
		m.flag_control_offboard_enabled = offboard;
		m.flag_control_position_enabled = position_control;
		m.flag_control_velocity_enabled = position_control;
		m.flag_control_altitude_enabled = position_control;
		m.flag_control_climb_rate_enabled = position_control;
		m.flag_control_attitude_enabled = true;
		m.flag_control_rates_enabled = true;
		publish(ORB_ID(vehicle_control_mode), m);
	}

	static void land(bool landed, bool ground_contact)
	{
		vehicle_land_detected_s l{};
		l.timestamp = hrt_absolute_time();
		l.landed = landed;
		l.maybe_landed = landed;
		l.ground_contact = ground_contact;
		publish(ORB_ID(vehicle_land_detected), l);
	}

	static void constraints(bool want_takeoff, float speed_up = NAN)
	{
		vehicle_constraints_s c{};
		c.timestamp = hrt_absolute_time();
		c.speed_up = speed_up;
		c.speed_down = NAN;
		c.want_takeoff = want_takeoff;
		publish(ORB_ID(vehicle_constraints), c);
	}

	static void setpoint(trajectory_setpoint_s sp, uint64_t age_us = 0)
	{
		sp.timestamp = hrt_absolute_time() - age_us;
		publish(ORB_ID(trajectory_setpoint), sp);
	}

	// One position estimate taken now; the controller runs before the clock
	// moves on. True when it published setpoints.
	bool position(vehicle_local_position_s p = at_rest())
	{
		p.timestamp = hrt_absolute_time();
		p.timestamp_sample = p.timestamp;
		publish(ORB_ID(vehicle_local_position), p);
		emu::clock_advance(SAMPLE_US);
		status_published = status_sub.update(&status);
		att_sp_sub.update(&att_sp);
		return local_sp_sub.update(&local_sp);
	}

	// Armed and airborne: no spool-up and no ramp to wait for.
	void fly()
	{
		set_param("COM_SPOOLUP_TIME", 0.f);
		set_param("MPC_TKO_RAMP_T", 0.f);
		start();
		land(false, false);
		mode(true, true);
		constraints(true);

		for (int i = 0; i < 3; i++) {
			setpoint(hold());
			position();
		}

		ASSERT_EQ(status.takeoff_state, takeoff_status_s::TAKEOFF_STATE_FLIGHT);
		tav_test::ModuleBoard::take_log();
	}

	uORB::Subscription status_sub{ORB_ID(takeoff_status)};
	uORB::Subscription att_sp_sub{ORB_ID(vehicle_attitude_setpoint)};
	uORB::Subscription local_sp_sub{ORB_ID(vehicle_local_position_setpoint)};
	takeoff_status_s status{};
	bool status_published{false};
	vehicle_attitude_setpoint_s att_sp{};
	vehicle_local_position_setpoint_s local_sp{};
};

TEST_F(PositionControlModule, TakeoffFromDisarmedThroughSpoolUpAndRampToFlight)
{
	start();
	land(true, true);
	mode(false, true);

	auto cycle = [&](const trajectory_setpoint_s & sp) {
		setpoint(sp);
		return position();
	};

	trajectory_setpoint_s climb = PositionControl::empty_trajectory_setpoint;
	climb.velocity[0] = climb.velocity[1] = 0.f;
	climb.velocity[2] = -1.5f;
	// A feed-forward that alone would ask for full thrust.
	climb.acceleration[2] = -30.f;

	ASSERT_TRUE(cycle(hold()));
	EXPECT_EQ(status.takeoff_state, takeoff_status_s::TAKEOFF_STATE_DISARMED);

	// Armed with the sticks centred: the motors spool up for 1 s, the
	// thrust stays minimal, level.
	mode(true, true);
	const hrt_abstime armed_at = hrt_absolute_time();

	while (hrt_absolute_time() < armed_at + 1000000) {
		ASSERT_TRUE(cycle(hold()));
		ASSERT_EQ(status.takeoff_state, takeoff_status_s::TAKEOFF_STATE_SPOOLUP) << hrt_absolute_time() - armed_at;
		ASSERT_FLOAT_EQ(local_sp.acceleration[2], 100.f);
		ASSERT_NEAR(att_sp.thrust_body[2], -0.001f, 1e-6);
		ASSERT_NEAR(att_sp.roll_body, 0.f, 1e-6);
		ASSERT_NEAR(att_sp.pitch_body, 0.f, 1e-6);
	}

	// Ready at 1 s, still minimal until a take-off is wanted.
	for (int i = 0; i < 20; i++) {
		ASSERT_TRUE(cycle(climb));
		ASSERT_EQ(status.takeoff_state, takeoff_status_s::TAKEOFF_STATE_READY_FOR_TAKEOFF);
		ASSERT_NEAR(att_sp.thrust_body[2], -0.001f, 1e-6);
	}

	// Wanted: the upward speed limit ramps linearly from -9.80665 / 4 to the
	// requested 1.5 m/s over 3 s, without the acceleration feed-forward.
	constraints(true, 1.5f);
	const double vz_init = -9.80665 / 4.;

	for (int i = 1; i < 300; i++) {
		ASSERT_TRUE(cycle(climb));
		ASSERT_EQ(status.takeoff_state, takeoff_status_s::TAKEOFF_STATE_RAMPUP) << i;
		ASSERT_NEAR(-local_sp.vz, vz_init + i / 300. * (1.5 - vz_init), 1e-3) << i;

		// The first third asks for descent or a slow climb: little thrust.
		if (i < 100) {
			ASSERT_GT(att_sp.thrust_body[2], -0.5f) << i;
		}

		if (i == 100) {
			land(false, false);
		}
	}

	for (int i = 0; i < 3; i++) {
		cycle(climb);
	}

	EXPECT_EQ(status.takeoff_state, takeoff_status_s::TAKEOFF_STATE_FLIGHT);
	EXPECT_NEAR(local_sp.vz, -1.5, 1e-5);

	// Landing returns to ready; the thrust goes back to minimal.
	constraints(false);
	land(true, true);
	cycle(hold());
	cycle(hold());
	EXPECT_EQ(status.takeoff_state, takeoff_status_s::TAKEOFF_STATE_READY_FOR_TAKEOFF);
	EXPECT_NEAR(att_sp.thrust_body[2], -0.001f, 1e-6);

	// Disarmed.
	mode(false, true);
	cycle(hold());
	EXPECT_EQ(status.takeoff_state, takeoff_status_s::TAKEOFF_STATE_DISARMED);
}

TEST_F(PositionControlModule, TiltLimitSlewsAndTheStatusIsPublishedOnChange)
{
	set_param("MPC_TILTMAX_LND", 6.f);
	set_param("MPC_TKO_RAMP_T", 0.f);
	start();
	mode(true, true);
	position();
	std::vector<float> published;

	auto cycles = [&](int n) {
		published.clear();

		for (int i = 0; i < n; i++) {
			setpoint(hold());
			position();

			if (status_published) {
				published.push_back(status.tilt_limit);
			}
		}
	};

	// On the ground the limit opens at 0.2 rad/s to 6 deg, in 0.52 s:
	// one status a step while it moves.
	cycles(60);
	ASSERT_EQ(published.size(), 53u);
	EXPECT_NEAR(published[0], 0.2 * 0.01, 1e-6);
	EXPECT_NEAR(published[10], 0.2 * 0.11, 1e-6);
	EXPECT_NEAR(published.back(), 6. * DEG, 1e-6);

	// Nothing changes: nothing is published.
	cycles(20);
	EXPECT_TRUE(published.empty());

	// In flight toward the air limit, 45 deg, at the same rate: 3.4 s more.
	constraints(true);
	land(false, false);
	cycles(300);
	EXPECT_EQ(status.takeoff_state, takeoff_status_s::TAKEOFF_STATE_FLIGHT);
	EXPECT_GT(published.size(), 250u);
	EXPECT_LT(published.back(), 45. * DEG);
	cycles(100);
	EXPECT_NEAR(published.back(), 45. * DEG, 1e-6);
}

TEST_F(PositionControlModule, FailsafeSetpointForWhatTheEstimateLacks)
{
	struct Case {
		const char *name;
		bool xy_valid, v_xy_valid, v_z_valid;
		float vx, vy, vz;         // expected velocity setpoints (NaN: none)
		float ax, ay, az;         // expected acceleration setpoints (NaN: not checked)
		std::vector<const char *> texts;
	};
	const Case cases[] = {
		{"no horizontal position: stop and wait", false, true, true, 0.f, 0.f, 0.f, NaN, NaN, NaN,
			{"Failsafe: stop and wait"}},
		{"no horizontal velocity: blind land", true, false, true, NaN, NaN, 0.7f, 0.f, 0.f, NaN,
			{"Failsafe: blind land"}},
		{"no vertical velocity: stop, blind descent", true, true, false, 0.f, 0.f, NaN, NaN, NaN, 0.3f,
			{"Failsafe: stop and wait", "Failsafe: blind descent"}},
		{"no velocity at all", true, false, false, NaN, NaN, NaN, 0.f, 0.f, 0.3f,
			{"Failsafe: blind land", "Failsafe: blind descent"}},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		fly();
		vehicle_local_position_s p = at_rest();
		p.xy_valid = c.xy_valid;
		p.v_xy_valid = c.v_xy_valid;
		p.v_z_valid = c.v_z_valid;
		// A position setpoint needs the position; a velocity setpoint the velocity.
		trajectory_setpoint_s sp = hold(1.f, 1.f, -1.f);

		// 2.5 s: the warnings come twice, 2 s apart.
		for (int i = 0; i < 250; i++) {
			setpoint(sp);
			ASSERT_TRUE(position(p));
		}

		const float v[3] = {local_sp.vx, local_sp.vy, local_sp.vz};
		const float expected_v[3] = {c.vx, c.vy, c.vz};

		for (int i = 0; i < 3; i++) {
			if (std::isnan(expected_v[i])) {
				EXPECT_TRUE(std::isnan(v[i])) << i;

			} else {
				EXPECT_NEAR(v[i], expected_v[i], 1e-6) << i;
			}
		}

		const float expected_a[3] = {c.ax, c.ay, c.az};

		for (int i = 0; i < 3; i++) {
			if (!std::isnan(expected_a[i])) {
				EXPECT_NEAR(local_sp.acceleration[i], expected_a[i], 1e-5) << i;
			}
		}

		// Still a usable attitude: finite thrust upward, tilt within the limit.
		EXPECT_LT(att_sp.thrust_body[2], 0.f);
		EXPECT_LE(std::acos(Quatf(att_sp.q_d).dcm_z()(2)), 45. * DEG + 1e-4);

		const std::vector<std::string> log = tav_test::ModuleBoard::take_log();
		EXPECT_EQ(count(log, "invalid setpoints"), 2u);

		for (const char *text : c.texts) {
			EXPECT_EQ(count(log, text), 2u) << text;
		}

		ASSERT_EQ(stop_command(), 0);
	}
}

TEST_F(PositionControlModule, SetpointOlderThanPositionControlIsReplacedUntilANewOne)
{
	fly();
	// Position control off, a setpoint comes, then position control on again.
	mode(true, false);
	position();
	setpoint(hold(5.f, 0.f, 0.f));
	EXPECT_FALSE(position());
	mode(true, true);
	position();

	for (int i = 0; i < 20; i++) {
		ASSERT_TRUE(position());
		// Stop and wait, not the old position.
		ASSERT_TRUE(std::isnan(local_sp.x));
		ASSERT_FLOAT_EQ(local_sp.vx, 0.f);
		ASSERT_FLOAT_EQ(local_sp.vz, 0.f);
	}

	// That failsafe is expected, not a fault: no warning.
	EXPECT_EQ(count(tav_test::ModuleBoard::take_log(), "invalid setpoints"), 0u);

	setpoint(hold(5.f, 0.f, 0.f));
	ASSERT_TRUE(position());
	EXPECT_FLOAT_EQ(local_sp.x, 5.f);
	EXPECT_NEAR(local_sp.vx, 0.95 * 5., 1e-5);

	// The same mode published again (as at any change of another flag) is
	// no new start: the setpoint stays in use.
	emu::clock_advance(SAMPLE_US);
	mode(true, true);
	ASSERT_TRUE(position());
	ASSERT_TRUE(position());
	EXPECT_FLOAT_EQ(local_sp.x, 5.f);
}

TEST_F(PositionControlModule, EstimatorResetsMoveTheSetpointInUse)
{
	fly();
	setpoint(hold(1.f, 2.f, -3.f, 3.f), SAMPLE_US);
	vehicle_local_position_s p = at_rest();
	ASSERT_TRUE(position(p));
	EXPECT_FLOAT_EQ(local_sp.x, 1.f);
	EXPECT_FLOAT_EQ(local_sp.yaw, 3.f);

	// Heading reset 0.3 rad, horizontal position reset; z unchanged.
	p.heading_reset_counter = 1;
	p.delta_heading = 0.3f;
	p.xy_reset_counter = 1;
	p.delta_xy[0] = 2.f;
	p.delta_xy[1] = -1.f;
	p.delta_z = 7.f;  // its counter did not move: not applied
	ASSERT_TRUE(position(p));
	EXPECT_FLOAT_EQ(local_sp.x, 3.f);
	EXPECT_FLOAT_EQ(local_sp.y, 1.f);
	EXPECT_FLOAT_EQ(local_sp.z, -3.f);
	// 3.3 rad wraps to 3.3 - 2 pi.
	EXPECT_NEAR(local_sp.yaw, 3.3 - 2. * M_PI, 1e-5);

	// Applied once per reset.
	ASSERT_TRUE(position(p));
	EXPECT_FLOAT_EQ(local_sp.x, 3.f);

	// A velocity reset moves a velocity setpoint.
	trajectory_setpoint_s v = PositionControl::empty_trajectory_setpoint;
	v.velocity[0] = 1.f;
	v.velocity[1] = 0.f;
	v.velocity[2] = 0.f;
	setpoint(v, SAMPLE_US);
	ASSERT_TRUE(position(p));
	p.vxy_reset_counter = 4;
	p.delta_vxy[0] = 0.5f;
	p.delta_vxy[1] = 0.25f;
	ASSERT_TRUE(position(p));
	EXPECT_FLOAT_EQ(local_sp.vx, 1.5f);
	EXPECT_FLOAT_EQ(local_sp.vy, 0.25f);
}

TEST_F(PositionControlModule, SlowVerticalSpeedsFollowTheHeightDerivative)
{
	struct Case {
		const char *name;
		float z_sp, vz_sp, z_deriv;
		float vz_state;  // the vertical velocity the control law sees
	};
	// The estimate says vz 0, the height derivative 1 m/s; the landing speed is 0.7.
	const Case cases[] = {
		{"half the landing speed: half of each", NaN, 0.35f, 1.f, 0.5f},
		{"the landing speed or more: the derivative", NaN, 1.4f, 1.f, 1.f},
		{"with a height setpoint: the estimate", 0.f, 0.35f, 1.f, 0.f},
		{"no derivative: the estimate", NaN, 0.35f, NaN, 0.f},
	};

	fly();

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		trajectory_setpoint_s sp = hold();
		sp.position[2] = c.z_sp;
		sp.velocity[2] = c.vz_sp;
		setpoint(sp);
		vehicle_local_position_s p = at_rest();
		p.z_deriv = c.z_deriv;
		const float integral_before = local_sp.acceleration[2];
		ASSERT_TRUE(position(p));
		const float vz_sp = std::isnan(c.z_sp) ? c.vz_sp : c.vz_sp + 1.f * (c.z_sp - 0.f);
		EXPECT_NEAR(local_sp.acceleration[2] - integral_before, 4.f * (vz_sp - c.vz_state), 0.05f);

		// Back to a hold at rest, the integrator where it was.
		for (int i = 0; i < 2; i++) {
			setpoint(hold());
			ASSERT_TRUE(position());
		}
	}
}

TEST_F(PositionControlModule, HoverThrustEstimateIsTakenInFlightWithoutAThrustStep)
{
	struct Case {
		const char *name;
		int32_t use_hte;
		bool valid;
		bool taken;
	};
	const Case cases[] = {
		{"valid estimate", 1, true, true},
		{"estimate not valid", 1, false, false},
		{"estimator not used", 0, true, false},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		ASSERT_EQ(param_set(param_find("MPC_USE_HTE"), &c.use_hte), 0);
		hover_thrust_estimate_s hte{};
		hte.timestamp = hrt_absolute_time();
		publish(ORB_ID(hover_thrust_estimate), hte);  // none valid yet
		fly();

		for (int i = 0; i < 5; i++) {
			setpoint(hold());
			ASSERT_TRUE(position());
		}

		ASSERT_NEAR(local_sp.thrust[2], -0.5f, 1e-5);
		hte.timestamp = hrt_absolute_time();
		hte.hover_thrust = 0.6f;
		hte.valid = c.valid;
		publish(ORB_ID(hover_thrust_estimate), hte);
		setpoint(hold());
		ASSERT_TRUE(position());

		// The thrust stays; the integrator holds what the old hover thrust
		// gave beyond the new one: g (1 - 0.5 / 0.6).
		EXPECT_NEAR(local_sp.thrust[2], -0.5f, 1e-5);
		EXPECT_NEAR(local_sp.acceleration[2], c.taken ? 9.80665 * (1. - 0.5 / 0.6) : 0., 1e-4);
		ASSERT_EQ(stop_command(), 0);
	}
}

TEST_F(PositionControlModule, ParametersAreKeptConsistentAndCorrectionsReported)
{
	struct Expect {
		const char *name;
		float value;
	};
	struct Case {
		const char *name;
		const char *param;
		float value;
		std::vector<Expect> expected;
		const char *text;  // operator message, or null
		uint32_t event_id;
	};
	const Case cases[] = {
		{"cruise above the maximum", "MPC_XY_CRUISE", 15.f, {{"MPC_XY_CRUISE", 12.f}},
			"Cruise speed has been constrained by max speed\t", 32686809},
		{"tilt beyond safe", "MPC_TILTMAX_AIR", 95.f, {{"MPC_TILTMAX_AIR", 89.f}}, "Tilt constrained to safe value\t", 31358541},
		{"land tilt above air tilt", "MPC_TILTMAX_LND", 50.f, {{"MPC_TILTMAX_LND", 45.f}},
			"Land tilt has been constrained by max tilt\t", 20716921},
		{"manual speed above the maximum", "MPC_VEL_MANUAL", 13.f, {{"MPC_VEL_MANUAL", 12.f}},
			"Manual speed has been constrained by max speed\t", 30930440},
		{"backward above forward", "MPC_VEL_MAN_BACK", 11.f, {{"MPC_VEL_MAN_BACK", 10.f}},
			"Manual backward speed has been constrained by forward speed\t", 25483276},
		{"sideways above forward", "MPC_VEL_MAN_SIDE", 11.f, {{"MPC_VEL_MAN_SIDE", 10.f}},
			"Manual sideways speed has been constrained by forward speed\t", 21843004},
		{"auto ascent above the maximum", "MPC_Z_V_AUTO_UP", 4.f, {{"MPC_Z_V_AUTO_UP", 3.f}},
			"Ascent speed has been constrained by max speed\t", 22592207},
		{"auto descent above the maximum", "MPC_Z_V_AUTO_DN", 2.f, {{"MPC_Z_V_AUTO_DN", 1.5f}},
			"Descent speed has been constrained by max speed\t", 30857910},
		{"hover thrust below the minimum", "MPC_THR_HOVER", 0.1f, {{"MPC_THR_HOVER", 0.12f}},
			"Hover thrust has been constrained by min/max\t", 20557127},
		{"responsiveness 1", "SYS_VEHICLE_RESP", 1.f,
			{{"MPC_TILTMAX_AIR", 70.f}, {"MPC_JERK_MAX", 50.f}, {"MPC_ACC_HOR", 15.f}, {"MPC_MAN_Y_TAU", 0.f}}, nullptr, 0},
		{"responsiveness 0", "SYS_VEHICLE_RESP", 0.f,
			{{"MPC_TILTMAX_AIR", 45.f}, {"MPC_MAN_Y_TAU", 0.5f}, {"MPC_ACC_HOR", 1.f}, {"MPC_JERK_AUTO", 1.f}}, nullptr, 0},
		{"responsiveness 0.5", "SYS_VEHICLE_RESP", 0.5f,
			{{"MPC_TILTMAX_AIR", 45.f}, {"MPC_MAN_Y_TAU", 0.5f - 0.5f * 0.25f / 0.6f}, {"MPC_ACC_DOWN_MAX", 0.8f + 14.2f * 0.25f}},
			nullptr, 0},
		{"one horizontal speed", "MPC_XY_VEL_ALL", 8.f,
			{{"MPC_VEL_MANUAL", 8.f}, {"MPC_XY_CRUISE", 8.f}, {"MPC_XY_VEL_MAX", 8.f}, {"MPC_VEL_MAN_BACK", -1.f}}, nullptr, 0},
		{"one vertical speed", "MPC_Z_VEL_ALL", 2.f,
			{{"MPC_Z_V_AUTO_UP", 2.f}, {"MPC_Z_VEL_MAX_UP", 2.f}, {"MPC_Z_V_AUTO_DN", 1.5f}, {"MPC_Z_VEL_MAX_DN", 1.5f},
				{"MPC_TKO_SPEED", 1.2f}, {"MPC_LAND_SPEED", 1.f}}, nullptr, 0},
	};

	start();
	tav_test::TopicReader<mavlink_log_s> texts{ORB_ID(mavlink_log)};
	tav_test::TopicReader<event_s> events{ORB_ID(event)};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		param_reset_all();
		emu::clock_advance(1100000);
		texts.records();
		events.records();

		set_param(c.param, c.value);
		// The change is seen within a second, the correction's own
		// notification a second later changes nothing more.
		emu::clock_advance(2200000);

		for (const Expect &e : c.expected) {
			EXPECT_NEAR(param_float(e.name), e.value, 1e-5) << e.name;
		}

		const std::vector<mavlink_log_s> t = texts.records();
		const std::vector<event_s> ev = events.records();

		if (c.text == nullptr) {
			EXPECT_TRUE(t.empty());
			EXPECT_TRUE(ev.empty());
			continue;
		}

		ASSERT_EQ(t.size(), 1u);
		EXPECT_STREQ(t[0].text, c.text);
		EXPECT_EQ(t[0].severity, 2);  // critical
		ASSERT_EQ(ev.size(), 1u);
		EXPECT_EQ(ev[0].id, c.event_id);
		EXPECT_EQ(ev[0].log_levels, 4 + 16 * 4);  // warning
		float limit = 0.f;
		memcpy(&limit, ev[0].arguments, sizeof(limit));
		EXPECT_FLOAT_EQ(limit, c.expected[0].value);
	}
}

TEST_F(PositionControlModule, WithoutPositionControlTheStateFollowsArmingAndNothingIsFlown)
{
	start();
	land(true, true);
	mode(true, false);
	setpoint(hold());
	EXPECT_FALSE(position());
	EXPECT_EQ(status.takeoff_state, takeoff_status_s::TAKEOFF_STATE_FLIGHT);
	EXPECT_FALSE(att_sp_sub.updated());
	mode(false, false);
	EXPECT_FALSE(position());
	EXPECT_EQ(status.takeoff_state, takeoff_status_s::TAKEOFF_STATE_DISARMED);
}

TEST_F(PositionControlModule, OffboardClimbIsATakeoffRequestWhileFresh)
{
	set_param("COM_SPOOLUP_TIME", 0.f);
	start();
	mode(true, true, true);
	const hrt_abstime enabled = hrt_absolute_time();
	trajectory_setpoint_s climb = PositionControl::empty_trajectory_setpoint;
	climb.velocity[0] = climb.velocity[1] = 0.f;
	climb.velocity[2] = -1.f;

	// No setpoint for 1.2 s: the failsafe holds, which is no take-off.
	while (hrt_absolute_time() < enabled + 1200000) {
		position();
	}

	EXPECT_EQ(status.takeoff_state, takeoff_status_s::TAKEOFF_STATE_READY_FOR_TAKEOFF);

	// A climb from after the switch, but older than a second: no take-off.
	climb.timestamp = enabled + 100000;
	publish(ORB_ID(trajectory_setpoint), climb);
	position();
	EXPECT_EQ(status.takeoff_state, takeoff_status_s::TAKEOFF_STATE_READY_FOR_TAKEOFF);

	// A fresh position above the vehicle: take-off.
	setpoint(hold(0.f, 0.f, -2.f));
	position();
	EXPECT_EQ(status.takeoff_state, takeoff_status_s::TAKEOFF_STATE_RAMPUP);
}

TEST_F(PositionControlModule, VtolAttitudeSetpointsGoToTheVirtualTopicAndShellVerbs)
{
	tav_test::StdoutCapture cap;
	EXPECT_EQ(command({"status"}), -1);
	uORB::Subscription virtual_sp{ORB_ID(mc_virtual_attitude_setpoint)};
	start("vtol");
	land(false, false);
	mode(true, true);
	setpoint(hold());
	ASSERT_TRUE(position());
	EXPECT_FALSE(att_sp_sub.updated());
	EXPECT_TRUE(virtual_sp.updated());
	EXPECT_EQ(command({"status"}), 0);
	EXPECT_EQ(stop_command(), 0);
	EXPECT_FALSE(MulticopterPositionControl::is_running());
	const std::string text = cap.text();
	EXPECT_NE(text.find("INFO  [mc_pos_control] not running\n"), std::string::npos);
	EXPECT_NE(text.find("INFO  [mc_pos_control] running\n"), std::string::npos);
	EXPECT_NE(text.find("mc_pos_control: cycle time"), std::string::npos);
}

} // namespace
