// The main road on an in-process board: the rate controller, the control
// allocator and pwm_out on a quad X. The test publishes arming, the control
// mode, the rate setpoint and the angular velocity (as the sensors module
// would) and reads the motors' pulses back from the output timer model.

#include <emulation/chip/output_timers.h>
#include <emulation/clock.h>
#include <parameters/param.h>
#include <uORB/topics/actuator_armed.h>
#include <uORB/topics/vehicle_angular_velocity.h>
#include <uORB/topics/vehicle_control_mode.h>
#include <uORB/topics/vehicle_rates_setpoint.h>
#include <uORB/topics/vehicle_status.h>

#include "quad_x.h"

#include <gtest/gtest.h>
#include <tav_test/module_board.h>
#include <tav_test/module_command.h>

#include <string>

extern "C" int pwm_out_main(int argc, char *argv[]);
extern "C" int control_allocator_main(int argc, char *argv[]);
extern "C" int mc_rate_control_main(int argc, char *argv[]);

namespace
{

::testing::Environment *const g_env = ::testing::AddGlobalTestEnvironment(new tav_test::ModuleBoard("main_road"));

constexpr uint64_t STEP_US = 1000;

void set_int(const std::string &name, int32_t v) { ASSERT_EQ(param_set(param_find(name.c_str()), &v), 0) << name; }

void publish_armed(bool armed)
{
	actuator_armed_s a{};
	a.timestamp = hrt_absolute_time();
	a.armed = armed;
	tav_test::publish_record(ORB_ID(actuator_armed), a);

	vehicle_control_mode_s m{};
	m.timestamp = hrt_absolute_time();
	m.flag_armed = armed;
	m.flag_control_rates_enabled = true;
	m.flag_control_attitude_enabled = true;
	tav_test::publish_record(ORB_ID(vehicle_control_mode), m);

	vehicle_status_s s{};
	s.timestamp = hrt_absolute_time();
	s.arming_state = armed ? vehicle_status_s::ARMING_STATE_ARMED : vehicle_status_s::ARMING_STATE_STANDBY;
	s.vehicle_type = vehicle_status_s::VEHICLE_TYPE_ROTARY_WING;
	tav_test::publish_record(ORB_ID(vehicle_status), s);
}

// A gyro sample at rest every millisecond with the rate setpoint, for `us`.
void fly(uint64_t us, float roll_rate, float pitch_rate)
{
	for (uint64_t t = 0; t < us; t += STEP_US) {
		vehicle_rates_setpoint_s sp{};
		sp.timestamp = hrt_absolute_time();
		sp.roll = roll_rate;
		sp.pitch = pitch_rate;
		sp.yaw = 0.f;
		sp.thrust_body[2] = -0.5f;
		tav_test::publish_record(ORB_ID(vehicle_rates_setpoint), sp);

		vehicle_angular_velocity_s w{};
		w.timestamp_sample = hrt_absolute_time();
		w.timestamp = w.timestamp_sample;
		tav_test::publish_record(ORB_ID(vehicle_angular_velocity), w);
		emu::clock_advance(STEP_US);
	}
}

double width_us(unsigned output)
{
	emu::PulseRun run{};
	EXPECT_TRUE(emu::pulse_last(output, &run)) << "output " << output;
	EXPECT_GE(run.last_start_ns() + 5000000, emu::now_us() * 1000) << "output " << output << " stopped";
	return static_cast<double>(run.high_ns) / 1000.0;
}

class MainRoadTest : public ::testing::Test
{
protected:
	void SetUp() override
	{
		param_reset_all();
		ASSERT_TRUE(set_quad_x_params());

		for (int i = 0; i < 4; i++) {
			set_int("PWM_MAIN_DIS" + std::to_string(i + 1), 900);
		}

		publish_armed(false);
		ASSERT_EQ(tav_test::module_command(control_allocator_main, "control_allocator", {"start"}), 0);
		ASSERT_EQ(tav_test::module_command(mc_rate_control_main, "mc_rate_control", {"start"}), 0);
		ASSERT_EQ(tav_test::module_command(pwm_out_main, "pwm_out", {"start"}), 0);
		fly(100000, 0.f, 0.f);
	}

	void TearDown() override
	{
		tav_test::module_stop(pwm_out_main, "pwm_out");
		tav_test::module_stop(mc_rate_control_main, "mc_rate_control");
		tav_test::module_stop(control_allocator_main, "control_allocator");
	}
};

// A positive roll rate step (right side down) raises the left motors and
// lowers the right ones; a pitch step (nose up) raises the front motors.
// Disarmed, every channel is back at its disarmed value.
TEST_F(MainRoadTest, RateStepMovesTheMotorsOnThatSide)
{
	publish_armed(true);
	fly(800000, 0.f, 0.f);
	double level[4];

	for (unsigned m = 0; m < 4; m++) {
		level[m] = width_us(m);
		EXPECT_GT(level[m], 1000.0) << "motor " << m;
		EXPECT_LT(level[m], 2000.0) << "motor " << m;
	}

	// Hover: all four equal.
	for (unsigned m = 1; m < 4; m++) {
		EXPECT_NEAR(level[m], level[0], 1.0) << "motor " << m;
	}

	struct Case {
		const char *name;
		float roll, pitch;
		int sign[4];   // +1 up, -1 down
	};
	const Case cases[] = {
		{"roll right", 1.f, 0.f, {-1, -1, +1, +1}},
		{"roll left", -1.f, 0.f, {+1, +1, -1, -1}},
		{"pitch up", 0.f, 1.f, {+1, -1, -1, +1}},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		fly(20000, c.roll, c.pitch);

		for (unsigned m = 0; m < 4; m++) {
			const double delta = width_us(m) - level[m];
			EXPECT_GT(delta * c.sign[m], 5.0) << "motor " << m << " moved by " << delta;
		}

		// Equal and opposite on the two sides.
		EXPECT_NEAR((width_us(0) - level[0]) + (width_us(2) - level[2]), 0.0, 2.0);
		fly(300000, 0.f, 0.f);
	}

	publish_armed(false);
	fly(100000, 1.f, 0.f);

	for (unsigned out = 0; out < 4; out++) {
		EXPECT_DOUBLE_EQ(width_us(out), 900.0) << "output " << out;
	}

	// Channels without a function send no pulses.
	for (unsigned out = 4; out < 8; out++) {
		emu::PulseRun run{};
		EXPECT_FALSE(emu::pulse_last(out, &run)) << "output " << out;
	}
}

} // namespace
