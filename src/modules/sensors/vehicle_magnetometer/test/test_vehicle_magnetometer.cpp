// The magnetometer work item on an in-process board on the simulated clock:
// the test publishes sensor_mag as the drivers would, plays the estimator
// (bias estimates), the vehicle's arming state, thrust and battery current,
// and reads vehicle_magnetometer and the calibration parameters.

#include <vehicle_magnetometer/VehicleMagnetometer.hpp>

#include <emulation/clock.h>
#include <parameters/param.h>
#include <uORB/Publication.hpp>
#include <uORB/PublicationMulti.hpp>

#include <gtest/gtest.h>
#include <tav_test/module_board.h>
#include <tav_test/topic_bus.h>

#include <cmath>
#include <memory>
#include <vector>

namespace
{

using matrix::Vector3f;

::testing::Environment *const g_env = ::testing::AddGlobalTestEnvironment(new tav_test::ModuleBoard("vehicle_magnetometer"));

constexpr uint32_t INTERNAL_ID = 0x00430004;   // simulated bus: internal
constexpr uint32_t EXTERNAL_ID = 0x00051e11;   // I2C bus 2: external on this board
constexpr uint32_t SECOND_ID = 0x0005000c;
constexpr uint64_t PERIOD_US = 20000;
const Vector3f RAW{0.3f, 0.1f, 0.4f};

void set_float(const char *name, float v) { ASSERT_EQ(param_set_no_notification(param_find(name), &v), 0) << name; }
void set_int(const char *name, int32_t v) { ASSERT_EQ(param_set_no_notification(param_find(name), &v), 0) << name; }

float get_float(const char *name)
{
	float v = NAN;
	param_get(param_find(name), &v);
	return v;
}

int32_t get_int(const char *name)
{
	int32_t v = -1;
	param_get(param_find(name), &v);
	return v;
}

Vector3f field(const vehicle_magnetometer_s &m) { return Vector3f{m.magnetometer_ga}; }

class VehicleMagnetometerTest : public ::testing::Test
{
protected:
	static void SetUpTestSuite()
	{
		for (auto &pub : _mag) {
			ASSERT_TRUE(pub.advertise());
		}

		for (auto &pub : _bias) {
			ASSERT_TRUE(pub.advertise());
		}
	}

	void TearDown() override { end_case(); }

	void end_case()
	{
		_item.reset();
		param_reset_all();
		emu::clock_settle();
	}

	void start()
	{
		emu::clock_run_until(hrt_absolute_time() + 2000000);
		set_armed(false);
		_item = std::make_unique<sensors::VehicleMagnetometer>();
		ASSERT_TRUE(_item->Start());
		emu::clock_settle();
		_out.records();
	}

	void set_armed(bool armed)
	{
		vehicle_control_mode_s mode{};
		mode.flag_armed = armed;
		mode.timestamp = hrt_absolute_time();
		_control_mode.publish(mode);
	}

	// `n` sample periods of magnetometer 0 (and 1 with `second`); the
	// outputs of vehicle_magnetometer instance 0.
	std::vector<vehicle_magnetometer_s> run(int n, uint32_t device_id, bool second = false,
						uint32_t second_errors = 0)
	{
		std::vector<vehicle_magnetometer_s> out;

		for (int k = 0; k < n; k++) {
			// A little noise so that the values are never stale.
			const float noise = 1e-4f * static_cast<float>(k % 3);
			publish(0, device_id, RAW + Vector3f{noise, 0.f, 0.f}, 0);

			if (second) {
				publish(1, SECOND_ID, RAW, second_errors);
			}

			emu::clock_run_until(hrt_absolute_time() + PERIOD_US);

			for (const auto &r : _out.records()) {
				out.push_back(r);
			}
		}

		return out;
	}

	void publish(int sensor, uint32_t device_id, const Vector3f &m, uint32_t errors)
	{
		sensor_mag_s s{};
		s.device_id = device_id;
		s.x = m(0);
		s.y = m(1);
		s.z = m(2);
		s.error_count = errors;
		s.timestamp_sample = s.timestamp = hrt_absolute_time();
		_mag[sensor].publish(s);
	}

	static inline uORB::PublicationMulti<sensor_mag_s> _mag[2] {
		uORB::PublicationMulti<sensor_mag_s>{ORB_ID(sensor_mag)},
		uORB::PublicationMulti<sensor_mag_s>{ORB_ID(sensor_mag)}};
	static inline uORB::PublicationMulti<estimator_sensor_bias_s> _bias[2] {
		uORB::PublicationMulti<estimator_sensor_bias_s>{ORB_ID(estimator_sensor_bias)},
		uORB::PublicationMulti<estimator_sensor_bias_s>{ORB_ID(estimator_sensor_bias)}};

	uORB::Publication<vehicle_control_mode_s> _control_mode{ORB_ID(vehicle_control_mode)};
	uORB::Publication<magnetometer_bias_estimate_s> _bias_estimate{ORB_ID(magnetometer_bias_estimate)};
	uORB::Publication<vehicle_thrust_setpoint_s> _thrust{ORB_ID(vehicle_thrust_setpoint)};
	uORB::Publication<battery_status_s> _battery{ORB_ID(battery_status)};
	std::unique_ptr<sensors::VehicleMagnetometer> _item;
	tav_test::TopicReader<vehicle_magnetometer_s> _out{ORB_ID(vehicle_magnetometer)};
};

// m = R * S * (raw - offset), R the board rotation for internal sensors and
// the slot's rotation for external ones.
TEST_F(VehicleMagnetometerTest, CalibrationFromTheSlotIsApplied)
{
	struct Case {
		const char *name;
		uint32_t device_id;
		Vector3f offset, scale, offdiagonal;
		int32_t rot;         // CAL_MAG0_ROT
		int32_t board_rot;   // SENS_BOARD_ROT
		Vector3f expected;
	} const cases[] = {
		{"no slot", INTERNAL_ID, {}, {1, 1, 1}, {}, -1, 0, RAW},
		{"offset and scale", INTERNAL_ID, {0.1f, 0.f, -0.1f}, {2, 1, 1}, {}, -1, 0, {0.4f, 0.1f, 0.5f}},
		{"off-diagonal", INTERNAL_ID, {}, {1, 1, 1}, {0.5f, 0.f, 0.f}, -1, 0, {0.35f, 0.25f, 0.4f}},
		{"external: its rotation", EXTERNAL_ID, {}, {1, 1, 1}, {}, 2, 0, {-0.1f, 0.3f, 0.4f}},
		{"internal: the board's rotation", INTERNAL_ID, {}, {1, 1, 1}, {}, 4, 2, {-0.1f, 0.3f, 0.4f}},
		{"all of it", EXTERNAL_ID, {0.1f, 0.f, 0.f}, {1, 2, 1}, {}, 2, 0, {-0.2f, 0.2f, 0.4f}},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		set_int("SENS_BOARD_ROT", c.board_rot);

		if (std::strcmp(c.name, "no slot") != 0) {
			set_int("CAL_MAG0_ID", static_cast<int32_t>(c.device_id));
			set_int("CAL_MAG0_ROT", c.rot);
			const char axes[] = "XYZ";

			for (int a = 0; a < 3; a++) {
				char name[20];
				snprintf(name, sizeof(name), "CAL_MAG0_%cOFF", axes[a]);
				set_float(name, c.offset(a));
				snprintf(name, sizeof(name), "CAL_MAG0_%cSCALE", axes[a]);
				set_float(name, c.scale(a));
				snprintf(name, sizeof(name), "CAL_MAG0_%cODIAG", axes[a]);
				set_float(name, c.offdiagonal(a));
			}
		}

		start();
		const auto out = run(20, c.device_id);
		ASSERT_FALSE(out.empty());
		EXPECT_EQ(out.back().device_id, c.device_id);

		for (int a = 0; a < 3; a++) {
			// The test's noise adds up to 2e-4 (scaled) on x.
			EXPECT_NEAR(field(out.back())(a), c.expected(a), 5e-4f) << a;
		}

		end_case();
	}
}

// An in-flight bias estimate is subtracted at once; while disarmed a stable
// one becomes the offset of a magnetometer that has no calibration yet.
TEST_F(VehicleMagnetometerTest, BiasEstimateIsAppliedAndSavedForAnUncalibratedMagnetometer)
{
	struct Case {
		const char *name;
		bool autocal, valid, stable, has_slot;
		bool saved;
		float x;   // the output's x axis
	} const cases[] = {
		// First: the estimate topic keeps an earlier case's last estimate.
		{"not valid", true, false, true, false, false, 0.3f},
		{"saved", true, true, true, false, true, 0.25f},
		{"autocal off", false, true, true, false, false, 0.25f},
		{"not stable", true, true, false, false, false, 0.25f},
		{"already calibrated", true, true, true, true, false, 0.25f},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		set_int("SENS_MAG_AUTOCAL", c.autocal);

		if (c.has_slot) {
			set_int("CAL_MAG0_ID", static_cast<int32_t>(INTERNAL_ID));
		}

		start();
		run(10, INTERNAL_ID);

		magnetometer_bias_estimate_s estimate{};
		estimate.bias_x[0] = 0.05f;
		estimate.valid[0] = c.valid;
		estimate.stable[0] = c.stable;
		estimate.timestamp = hrt_absolute_time();
		_bias_estimate.publish(estimate);

		const auto out = run(20, INTERNAL_ID);
		ASSERT_FALSE(out.empty());
		EXPECT_NEAR(field(out.back())(0), c.x, 2e-4f);
		EXPECT_NEAR(field(out.back())(1), 0.1f, 1e-5f);

		EXPECT_EQ(get_int("CAL_MAG0_ID"), (c.saved || c.has_slot) ? static_cast<int32_t>(INTERNAL_ID) : 0);
		EXPECT_NEAR(get_float("CAL_MAG0_XOFF"), c.saved ? 0.05f : 0.f, 1e-6f);

		end_case();
	}
}

// Offsets learned in flight by two estimators are fused in order into the
// stored offset on disarming, sharing one state variance (2.5e-7 at first);
// estimates outside the accepted variance range are ignored.
TEST_F(VehicleMagnetometerTest, LearnedOffsetsAreFusedOnDisarming)
{
	struct Case {
		float variance[2];
		float offset;   // stored X offset afterwards
	} const cases[] = {
		// gain 1/2 to 0.045, then gain 1/3 towards 0: 0.03 (0.0225 if the
		// second started from the initial variance again).
		{{2.5e-7f, 2.5e-7f}, 0.03f},
		{{1e-3f, 2.5e-7f}, 0.f},       // the first too uncertain; the second agrees with 0
		{{2.5e-7f, 1e-10f}, 0.045f},   // the second suspiciously certain
	};
	const float learned[2] {0.09f, 0.f};

	for (const Case &c : cases) {
		SCOPED_TRACE(testing::Message() << "variances " << c.variance[0] << ", " << c.variance[1]);
		set_int("CAL_MAG0_ID", static_cast<int32_t>(INTERNAL_ID));
		start();
		run(10, INTERNAL_ID);

		set_armed(true);
		run(5, INTERNAL_ID);

		for (int e = 0; e < 2; e++) {
			estimator_sensor_bias_s bias{};
			bias.mag_device_id = INTERNAL_ID;
			bias.mag_bias[0] = learned[e];
			bias.mag_bias_variance[0] = bias.mag_bias_variance[1] = bias.mag_bias_variance[2] = c.variance[e];
			bias.mag_bias_valid = bias.mag_bias_stable = true;
			bias.timestamp = hrt_absolute_time();
			_bias[e].publish(bias);
		}

		run(5, INTERNAL_ID);
		EXPECT_FLOAT_EQ(get_float("CAL_MAG0_XOFF"), 0.f) << "nothing is saved while armed";

		set_armed(false);
		run(5, INTERNAL_ID);
		EXPECT_NEAR(get_float("CAL_MAG0_XOFF"), c.offset, 1e-5f);

		end_case();
	}
}

// The motor interference: the slot's COMP per unit of power is added; the
// power is the thrust (armed only) or the battery current in kA.
TEST_F(VehicleMagnetometerTest, PowerCompensationFollowsThrustOrCurrent)
{
	struct Case {
		const char *name;
		int32_t type;
		bool armed;
		float x;
	} const cases[] = {
		{"disabled", 0, true, 0.3f},
		{"thrust while disarmed", 1, false, 0.3f},
		{"thrust while armed", 1, true, 0.8f},
		{"current", 2, false, 0.32f},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		set_int("CAL_MAG_COMP_TYP", c.type);
		set_int("CAL_MAG0_ID", static_cast<int32_t>(INTERNAL_ID));
		set_float("CAL_MAG0_XCOMP", 1.f);
		start();
		set_armed(c.armed);

		std::vector<vehicle_magnetometer_s> out;

		for (int k = 0; k < 20; k++) {
			vehicle_thrust_setpoint_s thrust{};
			thrust.xyz[2] = -0.5f;
			thrust.timestamp = hrt_absolute_time();
			_thrust.publish(thrust);

			battery_status_s battery{};
			battery.current_a = 20.f;
			battery.timestamp = hrt_absolute_time();
			_battery.publish(battery);

			for (const auto &r : run(1, INTERNAL_ID)) {
				out.push_back(r);
			}
		}

		ASSERT_FALSE(out.empty());
		EXPECT_NEAR(field(out.back())(0), c.x, 2e-4f);
		end_case();
	}
}

// With SENS_MAG_MODE 0 every magnetometer publishes on its own instance, also
// one that the vote rejects.
TEST_F(VehicleMagnetometerTest, EveryMagnetometerPublishesOnItsOwnInstance)
{
	set_int("SENS_MAG_MODE", 0);
	set_int("CAL_MAG1_ID", static_cast<int32_t>(SECOND_ID));
	start();
	uORB::Subscription second{ORB_ID(vehicle_magnetometer), 1};

	const auto first = run(30, INTERNAL_ID, true, 20000);
	ASSERT_FALSE(first.empty());

	for (const auto &r : first) {
		EXPECT_EQ(r.device_id, INTERNAL_ID);
	}

	vehicle_magnetometer_s r{};
	ASSERT_TRUE(second.copy(&r));
	EXPECT_EQ(r.device_id, SECOND_ID);
	EXPECT_GT(r.timestamp, hrt_absolute_time() - 200000);
}

} // namespace
