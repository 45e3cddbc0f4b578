// The weather-vane yaw rate from the roll of the attitude setpoint, and the
// modes in which the weather vane is active.

#include <WeatherVane.hpp>

#include <matrix/math.hpp>
#include <parameters/param.h>

#include <gtest/gtest.h>
#include <tav_test/module_board.h>
#include <tav_test/module_command.h>

#include <cmath>

namespace
{

::testing::Environment *const g_env = ::testing::AddGlobalTestEnvironment(new tav_test::ModuleBoard("weather_vane"));

void set_param(const char *name, float v) { ASSERT_EQ(param_set(param_find(name), &v), 0) << name; }
void set_param(const char *name, int32_t v) { ASSERT_EQ(param_set(param_find(name), &v), 0) << name; }

constexpr double DEG = M_PI / 180.0;

class WeatherVaneTest : public ::testing::Test
{
protected:
	void SetUp() override { param_reset_all(); }
};

TEST_F(WeatherVaneTest, YawRateGrowsWithTheRollBeyondTheMinimum)
{
	struct Case {
		float roll_deg, pitch_deg, heading, gain;
		double yawrate_deg;
	};
	const Case cases[] = {
		{5.f, 0.f, 0.f, 1.f, 4.0},          // towards the lower (right) wing
		{-5.f, 0.f, 0.f, 1.f, -4.0},
		{0.8f, 0.f, 0.f, 1.f, 0.0},         // inside WV_ROLL_MIN
		{5.f, 0.f, 0.f, 30.f, 90.0},        // 120 deg/s limited to WV_YRATE_MAX
		{-5.f, 0.f, 0.f, 30.f, -90.0},
		{5.f, 0.f, 2.5f, 1.f, 4.0},         // the same at another heading
		{5.f, 10.f, -1.f, 1.f, 4.0},        // and with a pitch (yaw, pitch, then roll)
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(testing::Message() << c.roll_deg << " " << c.pitch_deg << " " << c.heading << " " << c.gain);
		set_param("WV_GAIN", c.gain);
		WeatherVane vane(nullptr);
		vane.updateParams();

		const matrix::Quatf q(matrix::Eulerf(c.roll_deg * DEG, c.pitch_deg * DEG, c.heading));
		vehicle_attitude_setpoint_s setpoint{};
		q.copyTo(setpoint.q_d);
		tav_test::publish_record(ORB_ID(vehicle_attitude_setpoint), setpoint);
		vehicle_local_position_s position{};
		position.heading = c.heading;
		tav_test::publish_record(ORB_ID(vehicle_local_position), position);

		EXPECT_NEAR(vane.getWeathervaneYawrate(), c.yawrate_deg * DEG, 1e-5);
	}
}

TEST_F(WeatherVaneTest, ActiveOnlyWhenEnabledAndTheModeAllows)
{
	struct Case {
		bool enabled, manual, position, navigator_disabled;
		bool active;
	};
	const Case cases[] = {
		{false, true, true, false, false},
		{true, true, true, false, true},    // position mode
		{true, true, false, false, false},  // manual without position control
		{true, true, true, true, true},     // the navigator flag is for the automatic modes
		{true, false, true, false, true},   // automatic
		{true, false, true, true, false},   // automatic, turned off by the navigator
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(testing::Message() << c.enabled << c.manual << c.position << c.navigator_disabled);
		set_param("WV_EN", int32_t{c.enabled});
		WeatherVane vane(nullptr);
		vane.updateParams();
		vehicle_control_mode_s mode{};
		mode.flag_control_manual_enabled = c.manual;
		mode.flag_control_position_enabled = c.position;
		tav_test::publish_record(ORB_ID(vehicle_control_mode), mode);
		vane.setNavigatorForceDisabled(c.navigator_disabled);
		vane.update();
		EXPECT_EQ(vane.is_active(), c.active);
	}
}

} // namespace
