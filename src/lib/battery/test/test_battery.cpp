// The battery estimate fed with voltage and current histories at 100 Hz on
// explicit time stamps; the expectations come from a double-precision model
// written out here, not from the estimate's own code.

#include "../battery.h"

#include <parameters/param.h>
#include <uORB/Publication.hpp>
#include <uORB/Subscription.hpp>

#include <gtest/gtest.h>
#include <tav_test/module_board.h>
#include <tav_test/module_command.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

namespace
{

::testing::Environment *const g_env = ::testing::AddGlobalTestEnvironment(new tav_test::ModuleBoard("battery"));

constexpr uint32_t STEP_US = 10000;
constexpr double STEP_S = STEP_US * 1e-6;
constexpr uint64_t T0 = 1000000;

void set_param(const char *name, float v) { ASSERT_EQ(param_set(param_find(name), &v), 0) << name; }
void set_param(const char *name, int32_t v) { ASSERT_EQ(param_set(param_find(name), &v), 0) << name; }

// The first-order filter and the connection / initialisation timing of the
// estimate, in double precision.
struct ReferenceFilter {
	double tau;
	double y{0.};
	double alpha() const { return STEP_S / (STEP_S + tau); }
	void step(double x, bool hold_to_input) { y = hold_to_input ? x : y + alpha() * (x - y); }
};

class BatteryTest : public ::testing::Test
{
protected:
	void SetUp() override
	{
		param_reset_all();
		set_param("BAT1_N_CELLS", int32_t{4});
		tav_test::ModuleBoard::take_log();
	}

	// One step: the voltage and current of the battery at step k.
	void step(Battery &b, uint64_t k, float volts, float amps)
	{
		b.updateVoltage(volts);
		b.setConnected(volts > 1.5f);
		b.updateCurrent(amps);
		b.updateAndPublishBatteryStatus(T0 + k * STEP_US);
	}

	// Runs `steps` steps of a constant voltage and current from step `from`.
	uint64_t hold(Battery &b, uint64_t from, uint64_t steps, float volts, float amps)
	{
		for (uint64_t k = from; k < from + steps; k++) {
			step(b, k, volts, amps);
		}

		return from + steps;
	}
};

// The voltage-based state of charge of a settled battery: per-cell voltage,
// load compensation by resistance or by thrust, the limits, and the scale.
TEST_F(BatteryTest, StateOfChargeByVoltage)
{
	struct Case {
		const char *name;
		float cell_v;
		float current_a;
		float r_internal;
		float thrust;
		double soc;
	};
	// soc = (cell + compensation - 3.6) / (4.05 - 3.6), limited to [0, 1].
	const Case cases[] = {
		{"empty exactly", 3.6f, 0.f, 0.005f, 0.f, 0.0},
		{"below empty", 3.2f, 0.f, 0.005f, 0.f, 0.0},
		{"half", 3.825f, 0.f, 0.005f, 0.f, 0.5},
		{"full exactly", 4.05f, 0.f, 0.005f, 0.f, 1.0},
		{"above full", 4.2f, 0.f, 0.005f, 0.f, 1.0},
		{"resistance 20 A", 3.7f, 20.f, 0.005f, 0.f, (3.7 + 0.1 - 3.6) / 0.45},
		{"resistance off, thrust 0.5", 3.7f, 20.f, -1.f, 0.5f, (3.7 + 0.05 - 3.6) / 0.45},
		{"no current, thrust 0.8", 3.7f, 0.f, 0.005f, 0.8f, (3.7 + 0.08 - 3.6) / 0.45},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		set_param("BAT1_R_INTERNAL", c.r_internal);
		vehicle_thrust_setpoint_s thrust{};
		thrust.xyz[0] = 0.6f * c.thrust;
		thrust.xyz[2] = -0.8f * c.thrust;
		tav_test::publish_record(ORB_ID(vehicle_thrust_setpoint), thrust);

		Battery b(1, nullptr, STEP_US, 0);
		hold(b, 0, 300, 4.f * c.cell_v, c.current_a);
		const battery_status_s s = b.getBatteryStatus();
		EXPECT_NEAR(s.remaining, c.soc, 1e-4);
		const double scale = std::min(1.3, std::max(1.0, 4.05 / (c.soc * 0.45 + 3.6)));
		EXPECT_NEAR(s.scale, scale, 1e-4);
		EXPECT_EQ(s.cell_count, 4);
		EXPECT_TRUE(std::isnan(s.time_remaining_s));
		EXPECT_EQ(s.capacity, 0);
	}

	tav_test::publish_record(ORB_ID(vehicle_thrust_setpoint), vehicle_thrust_setpoint_s{});
}

// Without a cell count the charge is unknown: never full, never a warning
// drawn from a made-up value, no scaling, no remaining time.
TEST_F(BatteryTest, NoCellCountIsUnknownCharge)
{
	set_param("BAT1_N_CELLS", int32_t{0});
	set_param("BAT1_CAPACITY", 1000.f);

	for (float volts : {16.8f, 12.0f, 3.0f}) {
		SCOPED_TRACE(volts);
		Battery b(1, nullptr, STEP_US, 0);
		hold(b, 0, 400, volts, 5.f);
		const battery_status_s s = b.getBatteryStatus();
		EXPECT_TRUE(s.connected);
		EXPECT_LT(s.remaining, 0.f);
		EXPECT_EQ(s.warning, battery_status_s::BATTERY_WARNING_NONE);
		EXPECT_FLOAT_EQ(s.scale, 1.f);
		EXPECT_TRUE(std::isnan(s.time_remaining_s));
		EXPECT_GT(s.discharged_mah, 0.f);
	}
}

// The drawn charge integrates the current between steps; a negative
// current stops the integration until the current is non-negative again,
// and that first step only restarts it.
TEST_F(BatteryTest, ConsumedChargeIntegral)
{
	struct Segment {
		uint64_t steps;
		float amps;
	};
	const std::vector<std::vector<Segment>> histories = {
		{{100, 10.f}},
		{{50, 10.f}, {30, -2.f}, {70, 20.f}},
		{{20, 0.f}, {100, 36.f}, {1, -1.f}, {1, 5.f}, {50, 5.f}},
	};

	for (const auto &history : histories) {
		Battery b(1, nullptr, STEP_US, 0);
		double expected_mah = 0.;
		bool have_previous = false;
		double previous_t = 0.;
		uint64_t k = 0;

		for (const Segment &seg : history) {
			for (uint64_t i = 0; i < seg.steps; i++, k++) {
				step(b, k, 15.f, seg.amps);
				const double t = static_cast<double>(k) * STEP_S;

				if (seg.amps < 0.f) {
					have_previous = false;

				} else {
					if (have_previous) {
						expected_mah += (t - previous_t) * seg.amps * 1000. / 3600.;
					}

					have_previous = true;
					previous_t = t;
				}
			}
		}

		EXPECT_NEAR(b.getBatteryStatus().discharged_mah, expected_mah, 1e-3 * expected_mah + 1e-4);
	}
}

// With a known capacity the state of charge follows the drawn charge: the
// warnings come at their thresholds of drawn charge, in order, and a battery
// whose voltage recovers keeps them (the charge never rises back).
TEST_F(BatteryTest, StateOfChargeByChargeAndWarnings)
{
	set_param("BAT1_CAPACITY", 1000.f);
	Battery b(1, nullptr, STEP_US, 0);
	// 36 A draws 0.1 mAh per step; a full battery (voltage weight 0).
	const float full = 4.f * 4.1f;
	uint64_t k = hold(b, 0, 250, full, 0.f);
	ASSERT_EQ(b.getBatteryStatus().remaining, 1.f);

	struct Change {
		uint8_t warning;
		double at_mah;
	};
	const Change changes[] = {
		{battery_status_s::BATTERY_WARNING_LOW, 850.},
		{battery_status_s::BATTERY_WARNING_CRITICAL, 930.},
		{battery_status_s::BATTERY_WARNING_EMERGENCY, 950.},
	};
	std::vector<std::pair<uint8_t, float>> seen;
	uint8_t last = battery_status_s::BATTERY_WARNING_NONE;

	for (int i = 0; i < 9800; i++, k++) {
		step(b, k, full, 36.f);
		const battery_status_s s = b.getBatteryStatus();
		ASSERT_NEAR(s.remaining, 1. - s.discharged_mah / 1000., 2e-4);

		if (s.warning != last) {
			seen.emplace_back(s.warning, s.discharged_mah);
			last = s.warning;
		}
	}

	ASSERT_EQ(seen.size(), 3u);

	for (size_t i = 0; i < 3; i++) {
		EXPECT_EQ(seen[i].first, changes[i].warning);
		EXPECT_NEAR(seen[i].second, changes[i].at_mah, 0.25);
	}

	// The load goes away: the voltage stays full, the charge and warning stay.
	const float remaining = b.getBatteryStatus().remaining;
	hold(b, k, 500, full, 0.f);
	EXPECT_NEAR(b.getBatteryStatus().remaining, remaining, 1e-6);
	EXPECT_EQ(b.getBatteryStatus().warning, battery_status_s::BATTERY_WARNING_EMERGENCY);
	EXPECT_NEAR(b.getBatteryStatus().time_remaining_s, 1000. * remaining / 15000. * 3600., 1e-2);
}

// Without a capacity the warnings follow the filtered voltage: a falling
// voltage raises them at the thresholds of the model, in order; unplugging
// clears the connection and keeps the last warning.
TEST_F(BatteryTest, WarningsFollowFilteredVoltage)
{
	Battery b(1, nullptr, STEP_US, 0);
	ReferenceFilter ref{1.0};
	std::function<double(uint64_t)> cell_v = [](uint64_t k) {
		return k < 300 ? 3.9 : std::max(3.5, 3.9 - 0.0005 * static_cast<double>(k - 300));
	};
	bool initialised = false;
	uint8_t expected = battery_status_s::BATTERY_WARNING_NONE;
	std::vector<uint8_t> order;
	uint64_t k = 0;

	for (; k < 1400; k++) {
		const float volts = static_cast<float>(4. * cell_v(k));
		step(b, k, volts, 0.f);
		ref.step(volts, !initialised);
		initialised = static_cast<double>(k) * STEP_S > 2.0;

		const double soc = std::min(1., std::max(0., (ref.y / 4. - 3.6) / 0.45));

		if (initialised) {
			expected = soc < 0.05 ? 3 : soc < 0.07 ? 2 : soc < 0.15 ? 1 : 0;
		}

		const battery_status_s s = b.getBatteryStatus();
		ASSERT_NEAR(s.voltage_filtered_v, ref.y, 1e-3) << k;

		// Near a threshold the float estimate may cross one step apart.
		if (std::fabs(soc - 0.15) > 1e-3 && std::fabs(soc - 0.07) > 1e-3 && std::fabs(soc - 0.05) > 1e-3) {
			ASSERT_EQ(s.warning, expected) << "step " << k << " soc " << soc;
		}

		if (order.empty() || order.back() != s.warning) {
			order.push_back(s.warning);
		}
	}

	EXPECT_EQ(order, (std::vector<uint8_t> {0, 1, 2, 3}));

	hold(b, k, 50, 0.5f, 0.f);
	EXPECT_FALSE(b.getBatteryStatus().connected);
	EXPECT_EQ(b.getBatteryStatus().warning, battery_status_s::BATTERY_WARNING_EMERGENCY);
}

// The average current starts at BAT_AVRG_CURRENT and follows the current
// only while armed; the remaining time comes from it.
TEST_F(BatteryTest, RemainingTimeFromAverageCurrent)
{
	set_param("BAT1_CAPACITY", 2000.f);
	Battery b(1, nullptr, STEP_US, 0);
	uint64_t k = hold(b, 0, 100, 4.f * 4.1f, 0.f);
	EXPECT_NEAR(b.getBatteryStatus().current_average_a, 15.f, 1e-6);
	EXPECT_NEAR(b.getBatteryStatus().time_remaining_s, 2000. / 15000. * 3600., 1e-2);

	vehicle_status_s armed{};
	armed.arming_state = vehicle_status_s::ARMING_STATE_ARMED;
	tav_test::publish_record(ORB_ID(vehicle_status), armed);

	ReferenceFilter avg{50.0, 15.0};

	for (int i = 0; i < 500; i++, k++) {
		step(b, k, 4.f * 4.1f, 30.f);
		avg.step(30., false);
	}

	const battery_status_s s = b.getBatteryStatus();
	EXPECT_NEAR(s.current_average_a, avg.y, 1e-3);
	EXPECT_NEAR(s.time_remaining_s, 2000. * s.remaining / (avg.y * 1000.) * 3600., 0.5);

	tav_test::publish_record(ORB_ID(vehicle_status), vehicle_status_s{});
}

// Publication only while the battery's source is the configured one; an
// index outside 1..9 falls back to battery 1 with an error.
TEST_F(BatteryTest, SourceAndIndex)
{
	uORB::Subscription sub{ORB_ID(battery_status)};
	battery_status_s s{};
	sub.update(&s);

	Battery b(12, nullptr, STEP_US, 0);
	const std::vector<std::string> log = tav_test::ModuleBoard::take_log();
	ASSERT_FALSE(log.empty());
	EXPECT_NE(log.back().find("Battery index must be between 1 and 9 (inclusive). Received 12. Defaulting to 1."),
		  std::string::npos);
	EXPECT_EQ(b.index(), 1);

	step(b, 0, 15.f, 1.f);
	ASSERT_TRUE(sub.update(&s));
	EXPECT_EQ(s.id, 1);
	EXPECT_EQ(s.timestamp, T0);

	set_param("BAT1_SOURCE", int32_t{1});
	b.updateParams();
	step(b, 1, 15.f, 1.f);
	EXPECT_FALSE(sub.updated());
}

} // namespace
