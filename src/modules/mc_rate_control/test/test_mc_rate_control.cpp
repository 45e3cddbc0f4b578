// The rate controller on an in-process board on the simulated clock: the
// test publishes the angular velocity, the control mode, the setpoints and
// the allocator's feedback, and reads what the controller publishes.

#include "../MulticopterRateControl.hpp"

#include <drivers/drv_hrt.h>
#include <emulation/clock.h>
#include <parameters/param.h>
#include <uORB/Publication.hpp>
#include <uORB/Subscription.hpp>

#include <gtest/gtest.h>
#include <tav_test/bare_board.h>
#include <tav_test/module_command.h>
#include <tav_test/stdout_capture.h>

#include <cmath>
#include <string>
#include <vector>

extern "C" int mc_rate_control_main(int argc, char *argv[]);

namespace
{

using matrix::Vector3f;

constexpr double DEG = M_PI / 180.;
// Interval between gyro samples in microseconds; it makes dt 0.001 s after the first sample.
constexpr uint64_t SAMPLE_US = 1000;

::testing::Environment *const g_env = ::testing::AddGlobalTestEnvironment(new tav_test::BareBoard("mc_rate_control", true));

template<typename T>
void publish(const orb_metadata *meta, const T &record) { tav_test::publish_record(meta, record); }

// The rate-control law of one axis with the default gains, written out.
struct AxisReference {
	double p, i, d;
	// Carries over from one step to the next, so one AxisReference has to follow one axis through
	// a whole run.
	double integral{0.};

	double step(double sp, double rate, double accel, double dt, bool integrate = true)
	{
		const double e = sp - rate;
		const double torque = p * e + integral - d * accel;
		// Large errors weaken the integration, down to nothing at 400 degrees per second. An error
		// of 1 rad/s gives a ratio of 0.143 and a factor of about 0.98.
		const double ratio = e / (400. * DEG);

		if (integrate) {
			// With I = 0.2, an error of 1 rad/s and dt = 0.001 s this adds about 0.000196. The sum
			// is clamped to the default limit of 0.3 on both sides.
			integral = std::max(-0.3, std::min(0.3, integral + std::max(0., 1. - ratio * ratio) * i * e * dt));
		}

		return torque;
	}
};

class RateControlModule : public tav_test::ModuleFixture<MulticopterRateControl>
{
protected:
	RateControlModule() : ModuleFixture(mc_rate_control_main, "mc_rate_control", SAMPLE_US) {}

	// Returns void because the ASSERT macros need that. Tests publish mode and landing state
	// before calling it, so the controller finds them with its first sample.
	void start(const char *arg = nullptr)
	{
		if (arg != nullptr) {
			ASSERT_EQ(command({"start", arg}), 0);

		} else {
			ASSERT_EQ(command({"start"}), 0);
		}

		// Drop what earlier tests left on the output topics.
		emu::clock_advance(SAMPLE_US);
		torque_sub.update(&torque);
		thrust_sub.update(&thrust);
		status_sub.update(&status);
		rates_sub.update(&rates_sp);
		power_sub.update(&power);
	}

	// The arguments choose the path through Run: manual without attitude is acro, other
	// combinations read the rates setpoint topic, and rates = false silences torque and thrust.
	static void mode(bool armed, bool manual, bool attitude, bool rates = true)
	{
		vehicle_control_mode_s m{};
		m.timestamp = hrt_absolute_time();
		m.flag_armed = armed;
		m.flag_control_manual_enabled = manual;
		m.flag_control_attitude_enabled = attitude;
		m.flag_control_rates_enabled = rates;
		publish(ORB_ID(vehicle_control_mode), m);
	}

	static void land(bool landed, bool maybe_landed)
	{
		vehicle_land_detected_s l{};
		l.timestamp = hrt_absolute_time();
		l.landed = landed;
		l.maybe_landed = maybe_landed;
		publish(ORB_ID(vehicle_land_detected), l);
	}

	// Thrust x and y stay zero from the initialisation; a negative thrust_z is the lifting
	// direction.
	static void rates_setpoint(float roll, float pitch, float yaw, float thrust_z)
	{
		vehicle_rates_setpoint_s s{};
		s.timestamp = hrt_absolute_time();
		s.roll = roll;
		s.pitch = pitch;
		s.yaw = yaw;
		s.thrust_body[2] = thrust_z;
		publish(ORB_ID(vehicle_rates_setpoint), s);
	}

	// One gyro sample taken now; the controller runs on it before the
	// clock moves on by a sample interval. True when a torque came out.
	bool gyro(const Vector3f &rate, const Vector3f &accel = Vector3f())
	{
		vehicle_angular_velocity_s w{};
		w.timestamp = hrt_absolute_time();
		w.timestamp_sample = w.timestamp;
		rate.copyTo(w.xyz);
		accel.copyTo(w.xyz_derivative);
		// Kept so that tests can work out dt and compare the timestamp_sample of the outputs.
		last_sample = w.timestamp_sample;
		publish(ORB_ID(vehicle_angular_velocity), w);
		emu::clock_advance(SAMPLE_US);
		// Reading thrust and status here leaves the members with this cycle's values when the
		// caller checks them. If nothing was published they keep the older ones.
		thrust_sub.update(&thrust);
		status_sub.update(&status);
		return torque_sub.update(&torque);
	}

	uORB::Subscription torque_sub{ORB_ID(vehicle_torque_setpoint)};
	uORB::Subscription thrust_sub{ORB_ID(vehicle_thrust_setpoint)};
	uORB::Subscription status_sub{ORB_ID(rate_ctrl_status)};
	uORB::Subscription rates_sub{ORB_ID(vehicle_rates_setpoint)};
	uORB::Subscription power_sub{ORB_ID(actuator_controls_status_0)};
	vehicle_torque_setpoint_s torque{};
	vehicle_thrust_setpoint_s thrust{};
	rate_ctrl_status_s status{};
	vehicle_rates_setpoint_s rates_sp{};
	actuator_controls_status_s power{};
	hrt_abstime last_sample{0};
};

// Compares 20 cycles with AxisReference, whose state advances alongside the controller's. In the
// first cycle roll has an error of 0.8 and gives 0.15 * 0.8 - 0.003 * 1 = 0.117.
TEST_F(RateControlModule, FollowsTheRatesSetpointWithTheDefaultGains)
{
	mode(true, false, true);
	land(false, false);
	start();
	// Pitch has no setpoint: it holds its measured rate.
	rates_setpoint(1.f, NAN, -0.5f, -0.6f);

	AxisReference ref[3] = {{0.15, 0.2, 0.003}, {0.15, 0.2, 0.003}, {0.2, 0.1, 0.}};
	const Vector3f rate(0.2f, 0.3f, 0.1f);
	const Vector3f accel(1.f, 2.f, 3.f);
	// The pitch entry equals the measured rate, which is what NAN has to turn into. Its error is
	// then zero and just the D term, -0.006, remains.
	const double sp[3] = {1., 0.3, -0.5};

	hrt_abstime previous = 0;  // the first sample has no predecessor

	for (int n = 0; n < 20; n++) {
		SCOPED_TRACE(n);
		ASSERT_TRUE(gyro(rate, accel));
		// Repeats the controller's limits on dt. For the first sample the difference is the time
		// since boot, cut to 20 ms when longer.
		const double dt = std::max(0.000125, std::min(0.02, double(last_sample - previous) * 1e-6));
		previous = last_sample;

		for (int a = 0; a < 3; a++) {
			EXPECT_NEAR(torque.xyz[a], ref[a].step(sp[a], rate(a), accel(a), dt), 1e-6) << "axis " << a;
		}

		EXPECT_EQ(torque.timestamp_sample, last_sample);
		EXPECT_EQ(thrust.timestamp_sample, last_sample);
		EXPECT_FLOAT_EQ(thrust.xyz[2], -0.6f);
		// The status is filled after the update, so it matches the reference integral after step
		// has run.
		EXPECT_NEAR(status.rollspeed_integ, ref[0].integral, 1e-6);
		EXPECT_NEAR(status.pitchspeed_integ, ref[1].integral, 1e-6);
		EXPECT_NEAR(status.yawspeed_integ, ref[2].integral, 1e-6);
	}
}

// Changes roll parameters while the controller runs and waits until they must have been picked up.
TEST_F(RateControlModule, ParameterChangesApplyWithinASecond)
{
	mode(true, false, true);
	land(false, false);
	start();
	rates_setpoint(1.f, 0.f, 0.f, -0.5f);
	gyro(Vector3f());

	// K scales P, I and D of its axis; feed-forward and limit stay unscaled.
	float k = 2.f, ff = 0.1f, lim = 0.05f;
	ASSERT_EQ(param_set(param_find("MC_ROLLRATE_K"), &k), 0);
	ASSERT_EQ(param_set(param_find("MC_ROLLRATE_FF"), &ff), 0);
	ASSERT_EQ(param_set(param_find("MC_RR_INT_LIM"), &lim), 0);

	// Checked at most once a second.
	for (int n = 0; n < 1100; n++) {
		// 1100 samples cover 1.1 s, longer than the one-second check interval. The steady error
		// also drives the integrator to its new limit.
		gyro(Vector3f(0.f, 0.f, 0.f), Vector3f(10.f, 0.f, 0.f));
	}

	// Saved before the next sample because the torque of a cycle contains the integral left by the
	// previous one.
	const float integral_before = status.rollspeed_integ;
	EXPECT_FLOAT_EQ(integral_before, 0.05f);
	ASSERT_TRUE(gyro(Vector3f(0.f, 0.f, 0.f), Vector3f(10.f, 0.f, 0.f)));
	// Comes to 0.3 + 0.05 - 0.06 + 0.1 = 0.39. The acceleration of 10 is there to make the doubled
	// D term visible.
	EXPECT_NEAR(torque.xyz[0], 2. * 0.15 * 1. + integral_before - 2. * 0.003 * 10. + 0.1 * 1., 1e-6);
}

// Follows stick positions through the curves to the published rates setpoint and the thrust.
TEST_F(RateControlModule, AcroMapsTheSticksAndPublishesTheRatesSetpoint)
{
	mode(true, true, false);
	land(false, false);
	start();

	// expo(x) = (1 - e) x + e x^3, superexpo(x) = expo(x) (1 - g) / (1 - |x| g)
	auto superexpo = [](double x, double e, double g) {
		return ((1. - e) * x + e * x * x * x) * (1. - g) / (1. - std::fabs(x) * g);
	};

	struct Case {
		float roll, pitch, yaw, throttle;
		double thrust_z;
	};
	const Case cases[] = {
		{1.f, -1.f, 0.5f, -1.f, 0.},
		{-0.3f, 0.6f, -1.f, 1.f, -1.},
		{2.f, 0.f, 0.f, 0.f, -0.5},  // beyond full stick: clamped
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.roll);
		tav_test::publish_sticks(c.roll, c.pitch, c.yaw, c.throttle);
		ASSERT_TRUE(gyro(Vector3f()));
		ASSERT_TRUE(rates_sub.update(&rates_sp));
		// Roll is the one axis that a case pushes past full stick, so it alone needs the clamp.
		const double roll = std::max(-1.f, std::min(1.f, c.roll));
		EXPECT_NEAR(rates_sp.roll, superexpo(roll, 0.69, 0.7) * 720. * DEG, 1e-5);
		// The sign is turned: the first case has pitch at -1 and expects a positive full rate.
		EXPECT_NEAR(rates_sp.pitch, superexpo(-c.pitch, 0.69, 0.7) * 720. * DEG, 1e-5);
		// Yaw has its own full-stick rate. A stick of 0.5 gives expo 0.24125, then 0.1113 after
		// superexpo, and so about 60 degrees per second.
		EXPECT_NEAR(rates_sp.yaw, superexpo(c.yaw, 0.69, 0.7) * 540. * DEG, 1e-5);
		EXPECT_NEAR(rates_sp.thrust_body[2], c.thrust_z, 1e-6);
		EXPECT_FALSE(rates_sp.reset_integral);
		EXPECT_NEAR(thrust.xyz[2], c.thrust_z, 1e-6);
	}

	// Full right roll stick gives exactly the configured full-stick rate.
	tav_test::publish_sticks(1.f, 0.f, 0.f, 0.f);
	gyro(Vector3f());
	ASSERT_TRUE(rates_sub.update(&rates_sp));
	// At full stick both curves give exactly 1, whatever their parameters, which leaves 720
	// degrees converted to radians.
	EXPECT_FLOAT_EQ(rates_sp.roll, 720.f * 0.017453292f);

	// With rate control off: no torque, thrust or status, but the sticks'
	// rates setpoint still goes out.
	mode(true, true, false, false);
	tav_test::publish_sticks(0.5f, 0.f, 0.f, 0.f);
	EXPECT_FALSE(gyro(Vector3f()));
	EXPECT_FALSE(thrust_sub.updated());
	EXPECT_FALSE(status_sub.updated());
	EXPECT_TRUE(rates_sub.update(&rates_sp));
}

// For each case the integrator is first built up in flight, then the armed and landed flags change
// and ten more samples show what becomes of it.
TEST_F(RateControlModule, IntegratorIsZeroWhileDisarmedAndHeldWhileLanded)
{
	struct Case {
		const char *name;
		bool armed, landed, maybe_landed;
		// With both false the integral must keep its exact value.
		bool grows, zero;
	};
	const Case cases[] = {
		{"flying", true, false, false, true, false},
		{"landed", true, true, false, false, false},
		{"maybe landed", true, false, true, false, false},
		{"disarmed on the ground", false, true, true, false, true},
		// In the air the integrator restarts from zero every cycle: the
		// torque carries none of it.
		{"disarmed in the air", false, false, false, false, true},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		mode(true, false, true);
		land(false, false);
		start();
		rates_setpoint(1.f, 1.f, 1.f, -0.5f);

		for (int n = 0; n < 10; n++) {
			gyro(Vector3f());
		}

		// The assertion that follows makes sure there is something to hold or to clear; a zero
		// here would let those checks pass without meaning.
		const float before = status.rollspeed_integ;
		ASSERT_GT(before, 0.f);
		mode(c.armed, false, true);
		land(c.landed, c.maybe_landed);

		for (int n = 0; n < 10; n++) {
			gyro(Vector3f());
		}

		if (c.zero) {
			if (c.landed) {
				// The reset empties the integrator and the landed flag keeps the following update
				// from adding to it, so the value is exactly zero.
				EXPECT_EQ(status.rollspeed_integ, 0.f);
				EXPECT_EQ(status.yawspeed_integ, 0.f);

			} else {
				// The reset comes before the update, which then adds one step. The status
				// therefore shows at most 0.2 * 1 * 0.001, with a small margin for rounding.
				EXPECT_LT(status.rollspeed_integ, 0.2f * 1.f * 0.001f * 1.0001f);
			}

			// The P term still acts, with no integrator in it.
			EXPECT_NEAR(torque.xyz[0], 0.15, 1e-6);

		} else if (c.grows) {
			EXPECT_GT(status.rollspeed_integ, before);

		} else {
			EXPECT_EQ(status.rollspeed_integ, before);
			// Holding does not remove the integral: it stays in the torque on top of the P term.
			EXPECT_NEAR(torque.xyz[0], 0.15 + before, 1e-6);
		}

		// Stops the module so that the next case starts a new controller with an empty integrator.
		ASSERT_EQ(stop_command(), 0);
	}
}

TEST_F(RateControlModule, AllocatorSaturationStopsTheIntegratorInThatDirection)
{
	mode(true, false, true);
	land(false, false);
	start();
	// Roll and yaw errors are positive and pitch negative, so roll and pitch push in the
	// directions that are reported as saturated below.
	rates_setpoint(1.f, -1.f, 1.f, -0.5f);
	gyro(Vector3f());

	// Roll saturated positive, pitch negative; yaw within a hair of zero.
	control_allocator_status_s s{};
	s.timestamp = hrt_absolute_time();
	s.torque_setpoint_achieved = false;
	s.unallocated_torque[0] = 0.1f;
	s.unallocated_torque[1] = -0.1f;
	// Below FLT_EPSILON, about 1.2e-7, so yaw counts as unsaturated and must go on integrating.
	s.unallocated_torque[2] = 1e-8f;
	publish(ORB_ID(control_allocator_status), s);
	gyro(Vector3f());
	// Taken after the feedback has been read, so the blocked axes have already stopped at these
	// values.
	const rate_ctrl_status_s held = status;

	// No further allocator message comes in these cycles; the flags have to last without one.
	for (int n = 0; n < 5; n++) {
		gyro(Vector3f());
	}

	EXPECT_EQ(status.rollspeed_integ, held.rollspeed_integ);
	EXPECT_EQ(status.pitchspeed_integ, held.pitchspeed_integ);
	EXPECT_GT(status.yawspeed_integ, held.yawspeed_integ);

	// The opposite errors unwind the saturated axes.
	rates_setpoint(-1.f, 1.f, 1.f, -0.5f);

	for (int n = 0; n < 2; n++) {
		gyro(Vector3f());
	}

	// A positive saturation blocks growth upwards but lets a negative error bring the integral
	// down, and the reverse holds for pitch.
	EXPECT_LT(status.rollspeed_integ, held.rollspeed_integ);
	EXPECT_GT(status.pitchspeed_integ, held.pitchspeed_integ);

	// An achieved torque clears the flags even with torque left over.
	s.torque_setpoint_achieved = true;
	publish(ORB_ID(control_allocator_status), s);
	rates_setpoint(1.f, -1.f, 1.f, -0.5f);
	gyro(Vector3f());
	const rate_ctrl_status_s free = status;
	gyro(Vector3f());
	EXPECT_GT(status.rollspeed_integ, free.rollspeed_integ);
	EXPECT_LT(status.pitchspeed_integ, free.pitchspeed_integ);
}

// Runs the steps in one controller without a restart, because later rows depend on the scale that
// earlier rows left behind.
TEST_F(RateControlModule, BatteryScaleMultipliesAndClampsAndKeepsTheLastUsableScale)
{
	float one = 1.f;
	int32_t on = 1;
	ASSERT_EQ(param_set(param_find("MC_BAT_SCALE_EN"), &on), 0);
	// A pure P controller on roll: torque = error.
	ASSERT_EQ(param_set(param_find("MC_ROLLRATE_P"), &one), 0);
	float zero = 0.f;
	ASSERT_EQ(param_set(param_find("MC_ROLLRATE_I"), &zero), 0);
	ASSERT_EQ(param_set(param_find("MC_ROLLRATE_D"), &zero), 0);
	mode(true, false, true);
	land(false, false);
	start();

	auto battery = [](bool connected, float scale) {
		battery_status_s b{};
		b.timestamp = hrt_absolute_time();
		b.connected = connected;
		b.scale = scale;
		publish(ORB_ID(battery_status), b);
	};

	struct Step {
		bool connected;
		float scale;
		float sp;
		float thrust_z;
		double torque, thrust;
	};
	const Step steps[] = {
		{true, 1.2f, 0.9f, -0.5f, 1.0, -0.6},    // 1.08 clamped to 1
		{true, 1.2f, 0.5f, -0.9f, 0.6, -1.0},
		{true, 0.f, 0.5f, -0.5f, 0.6, -0.6},     // unusable scale: the last one stays
		{false, 1.5f, 0.5f, -0.5f, 0.6, -0.6},   // disconnected: the same
		{true, 1.1f, -0.5f, -0.5f, -0.55, -0.55},
	};

	for (const Step &s : steps) {
		SCOPED_TRACE(s.scale);
		battery(s.connected, s.scale);
		// Battery and setpoint both go out before the gyro sample, so one cycle sees the two
		// together.
		rates_setpoint(s.sp, 0.f, 0.f, s.thrust_z);
		ASSERT_TRUE(gyro(Vector3f()));
		EXPECT_NEAR(torque.xyz[0], s.torque, 1e-6);
		EXPECT_NEAR(thrust.xyz[2], s.thrust, 1e-6);
	}
}

TEST_F(RateControlModule, ControlPowerIsTheMeanSquaredTorqueOverHalfASecond)
{
	float one = 1.f, zero = 0.f;
	ASSERT_EQ(param_set(param_find("MC_ROLLRATE_P"), &one), 0);
	ASSERT_EQ(param_set(param_find("MC_ROLLRATE_I"), &zero), 0);
	ASSERT_EQ(param_set(param_find("MC_ROLLRATE_D"), &zero), 0);
	mode(true, false, true);
	land(false, false);
	start();
	rates_setpoint(0.5f, 0.f, 0.f, -0.5f);
	// The first cycle counts the time since boot, up to 20 ms.
	const double first = std::min(0.02, double(hrt_absolute_time()) * 1e-6);
	gyro(Vector3f());

	int cycles = 1;

	while (!power_sub.update(&power)) {
		// Ends the loop if no window closes; at 1 ms per sample one should close after about 500
		// cycles.
		ASSERT_LT(cycles, 600);
		gyro(Vector3f());
		cycles++;
	}

	// The first window beyond 0.5 s.
	EXPECT_EQ(cycles, 1 + int(std::floor((0.5 - first) / 0.001 + 1e-9)) + 1);
	// The constant torque of 0.5 squared is 0.25, and the longer first step does not shift it
	// because the mean is weighted by time.
	EXPECT_NEAR(power.control_power[0], 0.25, 1e-5);
	EXPECT_EQ(power.control_power[1], 0.f);
	// The window's message copies the timestamp of the torque that closed it.
	EXPECT_EQ(power.timestamp, torque.timestamp);
}

TEST_F(RateControlModule, VtolPublishesToTheVirtualTopics)
{
	uORB::Subscription torque_mc{ORB_ID(vehicle_torque_setpoint_virtual_mc)};
	uORB::Subscription thrust_mc{ORB_ID(vehicle_thrust_setpoint_virtual_mc)};
	mode(true, false, true);
	land(false, false);
	start("vtol");
	rates_setpoint(0.5f, 0.f, 0.f, -0.7f);
	// gyro watches the normal torque topic, which has to stay silent in this mode.
	EXPECT_FALSE(gyro(Vector3f()));
	EXPECT_FALSE(thrust_sub.updated());
	vehicle_torque_setpoint_s t{};
	vehicle_thrust_setpoint_s f{};
	ASSERT_TRUE(torque_mc.update(&t));
	ASSERT_TRUE(thrust_mc.update(&f));
	EXPECT_GT(t.xyz[0], 0.f);
	EXPECT_FLOAT_EQ(f.xyz[2], -0.7f);
}

// The module prints from the commands are captured and compared as one text, so their order counts
// as well.
TEST_F(RateControlModule, ShellVerbs)
{
	tav_test::StdoutCapture cap;
	EXPECT_EQ(command({"status"}), -1);
	start();
	EXPECT_EQ(command({"status"}), 0);
	// A second start is refused while the first instance runs on.
	EXPECT_EQ(command({"start"}), -1);
	EXPECT_EQ(stop_command(), 0);
	EXPECT_FALSE(MulticopterRateControl::is_running());
	EXPECT_EQ(cap.text(), "INFO  [mc_rate_control] not running\n"
		  "INFO  [mc_rate_control] running\n"
		  "ERROR [mc_rate_control] Task already running\n");
}

} // namespace
