// The attitude controller on an in-process board on the simulated clock:
// the test publishes the attitude, the control mode, the sticks and the
// external setpoints, and reads the rates and attitude setpoints.

#include "../mc_att_control.hpp"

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

extern "C" int mc_att_control_main(int argc, char *argv[]);

namespace
{

using matrix::Eulerf;
using matrix::Quatf;

constexpr double DEG = M_PI / 180.;
constexpr uint64_t SAMPLE_US = 4000;

::testing::Environment *const g_env = ::testing::AddGlobalTestEnvironment(new tav_test::BareBoard("mc_att_control", true));

template<typename T>
void publish(const orb_metadata *meta, const T &record) { tav_test::publish_record(meta, record); }

class AttitudeControlModule : public tav_test::ModuleFixture<MulticopterAttitudeControl>
{
protected:
	AttitudeControlModule() : ModuleFixture(mc_att_control_main, "mc_att_control", SAMPLE_US) {}

	void start(const char *arg = nullptr)
	{
		ASSERT_EQ(arg ? command({"start", arg}) : command({"start"}), 0);
		emu::clock_advance(SAMPLE_US);
		rates_sub.update(&rates);
		att_sp_sub.update(&att_sp);
	}

	static void mode(bool manual, bool altitude)
	{
		vehicle_control_mode_s m{};
		m.timestamp = hrt_absolute_time();
		m.flag_armed = true;
		m.flag_control_manual_enabled = manual;
		m.flag_control_attitude_enabled = true;
		m.flag_control_rates_enabled = true;
		m.flag_control_altitude_enabled = altitude;
		publish(ORB_ID(vehicle_control_mode), m);
	}

	// One attitude estimate now; the controller runs before the clock moves on.
	bool attitude(const Quatf &q, uint8_t reset_counter = 0, const Quatf &delta = Quatf())
	{
		vehicle_attitude_s a{};
		a.timestamp = hrt_absolute_time();
		a.timestamp_sample = a.timestamp;
		q.copyTo(a.q);
		delta.copyTo(a.delta_q_reset);
		a.quat_reset_counter = reset_counter;
		publish(ORB_ID(vehicle_attitude), a);
		emu::clock_advance(SAMPLE_US);
		att_sp_sub.update(&att_sp);
		return rates_sub.update(&rates);
	}

	uORB::Subscription rates_sub{ORB_ID(vehicle_rates_setpoint)};
	uORB::Subscription att_sp_sub{ORB_ID(vehicle_attitude_setpoint)};
	vehicle_rates_setpoint_s rates{};
	vehicle_attitude_setpoint_s att_sp{};
};

TEST_F(AttitudeControlModule, ExternalSetpointGivesRatesAndCarriesTheThrust)
{
	mode(false, true);
	start();
	// A 1 rad yaw error with the default yaw weight: (2.8 / 0.4) 2 sin(0.2).
	vehicle_attitude_setpoint_s sp{};
	sp.timestamp = hrt_absolute_time();
	Quatf(Eulerf(0.f, 0.f, 1.f)).copyTo(sp.q_d);
	sp.yaw_sp_move_rate = NAN;
	sp.thrust_body[2] = -0.55f;
	publish(ORB_ID(vehicle_attitude_setpoint), sp);
	ASSERT_TRUE(attitude(Quatf()));
	EXPECT_NEAR(rates.roll, 0., 1e-6);
	EXPECT_NEAR(rates.pitch, 0., 1e-6);
	EXPECT_NEAR(rates.yaw, 2.8 / 0.4 * 2. * std::sin(0.2), 1e-4);
	EXPECT_FLOAT_EQ(rates.thrust_body[2], -0.55f);
	EXPECT_FALSE(rates.reset_integral);
	// Nothing generated from the sticks in this mode.
	EXPECT_FALSE(att_sp_sub.updated());

	// An estimator heading reset by 0.1 rad moves the setpoint along: the
	// yaw error, and so the rate, stays.
	emu::clock_advance(SAMPLE_US);
	ASSERT_TRUE(attitude(Quatf(Eulerf(0.f, 0.f, 0.1f)), 1, Quatf(Eulerf(0.f, 0.f, 0.1f))));
	EXPECT_NEAR(rates.yaw, 2.8 / 0.4 * 2. * std::sin(0.2), 1e-4);

	// A setpoint no newer than the one in use is ignored.
	sp.timestamp = 1;
	Quatf().copyTo(sp.q_d);
	publish(ORB_ID(vehicle_attitude_setpoint), sp);
	ASSERT_TRUE(attitude(Quatf(Eulerf(0.f, 0.f, 0.1f)), 1));
	EXPECT_NEAR(rates.yaw, 2.8 / 0.4 * 2. * std::sin(0.2), 1e-4);
}

TEST_F(AttitudeControlModule, AutotuneExcitationIsAddedWhileFreshAndExciting)
{
	mode(false, true);
	start();
	vehicle_attitude_setpoint_s sp{};
	sp.timestamp = hrt_absolute_time();
	Quatf().copyTo(sp.q_d);
	sp.yaw_sp_move_rate = NAN;
	publish(ORB_ID(vehicle_attitude_setpoint), sp);

	struct Case {
		const char *name;
		uint8_t state;
		uint64_t age_us;
		bool added;
	};
	const Case cases[] = {
		{"roll step", autotune_attitude_control_status_s::STATE_ROLL, 0, true},
		{"pitch step, nearly a second old", autotune_attitude_control_status_s::STATE_PITCH, 996000, true},
		{"yaw step, a second old", autotune_attitude_control_status_s::STATE_YAW, 1000000, false},
		{"test", autotune_attitude_control_status_s::STATE_TEST, 0, true},
		{"pause", autotune_attitude_control_status_s::STATE_ROLL_PAUSE, 0, false},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		autotune_attitude_control_status_s a{};
		a.state = c.state;
		a.rate_sp[0] = 0.1f;
		a.rate_sp[1] = -0.2f;
		a.rate_sp[2] = 0.3f;
		// The attitude below is published (and run) SAMPLE_US later.
		a.timestamp = hrt_absolute_time() + SAMPLE_US - c.age_us;
		publish(ORB_ID(autotune_attitude_control_status), a);
		emu::clock_advance(SAMPLE_US);
		ASSERT_TRUE(attitude(Quatf()));
		EXPECT_FLOAT_EQ(rates.roll, c.added ? 0.1f : 0.f);
		EXPECT_FLOAT_EQ(rates.pitch, c.added ? -0.2f : 0.f);
		EXPECT_FLOAT_EQ(rates.yaw, c.added ? 0.3f : 0.f);
	}
}

TEST_F(AttitudeControlModule, StickSetpointTiltYawAndThrust)
{
	mode(true, false);
	start();
	const Quatf heading(Eulerf(0.f, 0.f, 0.7f));

	struct Case {
		const char *name;
		float roll, pitch, throttle;
		double tilt_deg, thrust;
	};
	const Case cases[] = {
		{"full roll and pitch together: the tilt limit, not 1.41 times it", 1.f, 1.f, 0.f, 35., 0.5},
		{"half roll, throttle low", 0.5f, 0.f, -1.f, 17.5, 0.08},
		{"throttle full", 0.f, 0.f, 1.f, 0., 1.0},
		{"throttle three quarters", 0.f, -0.2f, 0.5f, 7., 0.75},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		tav_test::publish_sticks(c.roll, c.pitch, 0.f, c.throttle);
		ASSERT_TRUE(attitude(heading));
		ASSERT_TRUE(att_sp.timestamp > 0);
		const Quatf q_d(att_sp.q_d);
		// Tilt: the angle between the thrust axis and the vertical.
		EXPECT_NEAR(std::acos(std::min(1.f, q_d.dcm_z()(2))), c.tilt_deg * DEG, 1e-4);
		// The yaw setpoint starts at the vehicle's heading: without that
		// heading, what remains is a pure tilt.
		EXPECT_NEAR((heading.inversed() * q_d)(3), 0., 1e-6);
		EXPECT_NEAR(att_sp.thrust_body[2], -c.thrust, 1e-5);
		EXPECT_NEAR(rates.thrust_body[2], -c.thrust, 1e-5);
	}
}

TEST_F(AttitudeControlModule, YawStickMovesTheSetpointUnlessThrottleIsLow)
{
	struct Case {
		const char *name;
		int32_t airmode;
		float throttle;
		bool moves;
	};
	const Case cases[] = {
		{"flying", 0, 0.f, true},
		{"throttle low: follows the vehicle", 0, -0.95f, false},
		{"throttle low with yaw airmode", 2, -0.95f, true},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		ASSERT_EQ(param_set(param_find("MC_AIRMODE"), &c.airmode), 0);
		mode(true, false);
		start();
		tav_test::publish_sticks(0.f, 0.f, 1.f, c.throttle);
		ASSERT_TRUE(attitude(Quatf()));
		EXPECT_NEAR(att_sp.yaw_body, 0., 1e-6);  // first setpoint: the heading

		for (int n = 0; n < 10; n++) {
			attitude(Quatf());
		}

		// 150 deg/s for 10 steps of 4 ms.
		EXPECT_NEAR(att_sp.yaw_body, c.moves ? 150. * DEG * 0.04 : 0., 1e-4);
		EXPECT_NEAR(att_sp.yaw_sp_move_rate, 150. * DEG, 1e-4);
		ASSERT_EQ(stop_command(), 0);
	}
}

TEST_F(AttitudeControlModule, FullYawStickThroughTheHeadingWrapKeepsTheYawRate)
{
	// The vehicle follows the stick setpoint one step behind, so the setpoint
	// always leads by the same 0.6 deg (150 deg/s for 4 ms) while both pass
	// from +180 to -180 deg: the demanded rates must not change there.
	mode(true, false);
	start();
	tav_test::publish_sticks(0.f, 0.f, 1.f, 0.f);
	ASSERT_TRUE(attitude(Quatf(Eulerf(0.f, 0.f, float(170. * DEG)))));
	EXPECT_NEAR(att_sp.yaw_body, 170. * DEG, 1e-5);  // first setpoint: the heading

	ASSERT_TRUE(attitude(Quatf(att_sp.q_d)));
	const float yaw_rate = rates.yaw;
	// Feed-forward and the error of the lead, not the rate limit.
	EXPECT_GT(yaw_rate, 150. * DEG);
	EXPECT_LT(yaw_rate, 160. * DEG);
	bool wrapped = false;

	for (int n = 0; n < 40; n++) {
		SCOPED_TRACE(n);
		const float before = att_sp.yaw_body;
		ASSERT_TRUE(attitude(Quatf(att_sp.q_d)));
		wrapped = wrapped || (before > 0.f && att_sp.yaw_body < 0.f);
		EXPECT_GE(att_sp.yaw_body, -M_PI);
		EXPECT_LE(att_sp.yaw_body, M_PI);
		EXPECT_NEAR(rates.yaw, yaw_rate, 1e-3);
		EXPECT_NEAR(rates.roll, 0.f, 1e-3);
		EXPECT_NEAR(rates.pitch, 0.f, 1e-3);
	}

	EXPECT_TRUE(wrapped);
}

TEST_F(AttitudeControlModule, VtolStickSetpointsGoToTheVirtualTopic)
{
	uORB::Subscription virtual_sp{ORB_ID(mc_virtual_attitude_setpoint)};
	mode(true, false);
	start("vtol");
	tav_test::publish_sticks(0.2f, 0.f, 0.f, 0.f);
	ASSERT_TRUE(attitude(Quatf()));
	EXPECT_FALSE(att_sp_sub.updated());
	vehicle_attitude_setpoint_s sp{};
	ASSERT_TRUE(virtual_sp.update(&sp));
	EXPECT_NEAR(sp.roll_body, 0.2 * 35. * DEG, 1e-4);
}

TEST_F(AttitudeControlModule, ShellVerbs)
{
	tav_test::StdoutCapture cap;
	EXPECT_EQ(command({"status"}), -1);
	start();
	EXPECT_EQ(command({"status"}), 0);
	EXPECT_EQ(stop_command(), 0);
	EXPECT_FALSE(MulticopterAttitudeControl::is_running());
	EXPECT_EQ(cap.text(), "INFO  [mc_att_control] not running\n"
		  "INFO  [mc_att_control] running\n");
}

} // namespace
