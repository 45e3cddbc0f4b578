// The allocation methods on ring airframes: exact allocation of feasible
// demands, the priorities of sequential desaturation with each air mode,
// re-allocation after a motor is removed, and the limits, trims and slew
// rates of the common part.

#include "../ControlAllocationPseudoInverse.hpp"
#include "../ControlAllocationSequentialDesaturation.hpp"
#include "allocation_fixture.h"

#include <parameters/param.h>

#include <gtest/gtest.h>
#include <tav_test/bare_board.h>

#include <memory>
#include <string>
#include <vector>

namespace
{

::testing::Environment *const g_env = ::testing::AddGlobalTestEnvironment(new tav_test::BareBoard("control_allocation"));

using Vector6 = matrix::Vector<float, 6>;
using ActuatorVector = ControlAllocation::ActuatorVector;

Vector6 demand(float roll, float pitch, float yaw, float thrust_z)
{
	Vector6 c;
	c(0) = roll;
	c(1) = pitch;
	c(2) = yaw;
	c(5) = thrust_z;
	return c;
}

void set_airmode(int32_t mode)
{
	ASSERT_EQ(param_set(param_find("MC_AIRMODE"), &mode), 0);
}

// An allocator over n motors in [0, 1], normalized as for a multirotor.
template<class Method>
std::unique_ptr<Method> make(int n, float first_arm_deg = 45.f)
{
	auto a = std::make_unique<Method>();
	a->setNormalizeRPY(true);
	a->updateParameters();
	a->setEffectivenessMatrix(ring_effectiveness(n, first_arm_deg), ActuatorVector(), ActuatorVector(), n, true);
	return a;
}

Vector6 allocate(ControlAllocation &a, const Vector6 &c)
{
	a.setControlSetpoint(c);
	a.allocate();
	return a.getAllocatedControl();
}

void expect_in_range(const ControlAllocation &a, int n, const std::string &what)
{
	for (int i = 0; i < n; ++i) {
		EXPECT_GE(a.getActuatorSetpoint()(i), -1e-5f) << what << " motor " << i;
		EXPECT_LE(a.getActuatorSetpoint()(i), 1.f + 1e-5f) << what << " motor " << i;
	}
}

class Allocation : public ::testing::Test
{
protected:
	void SetUp() override
	{
		param_reset_all();
		set_airmode(0);
	}
};

TEST_F(Allocation, FeasibleDemandsAreMetExactly)
{
	struct Case {
		int motors;
		float first_arm;
		Vector6 c;
	};
	const std::vector<Case> cases = {
		{4, 45.f, demand(0.f, 0.f, 0.f, -0.5f)},
		{4, 45.f, demand(0.1f, -0.05f, 0.02f, -0.5f)},
		{4, 0.f, demand(-0.1f, 0.1f, -0.03f, -0.4f)},
		{6, 0.f, demand(0.05f, 0.1f, 0.05f, -0.6f)},
		{8, 22.5f, demand(-0.1f, -0.1f, -0.05f, -0.5f)},
	};

	for (const Case &c : cases) {
		const std::string what = std::to_string(c.motors) + " motors, arm at " + std::to_string(c.first_arm);
		auto pinv = make<ControlAllocationPseudoInverse>(c.motors, c.first_arm);
		auto seq = make<ControlAllocationSequentialDesaturation>(c.motors, c.first_arm);

		for (ControlAllocation *a : {static_cast<ControlAllocation *>(pinv.get()), static_cast<ControlAllocation *>(seq.get())}) {
			const Vector6 got = allocate(*a, c.c);

			for (int axis = 0; axis < 6; ++axis) {
				EXPECT_NEAR(got(axis), c.c(axis), 1e-4) << what << " axis " << axis;
			}

			expect_in_range(*a, c.motors, what);
		}
	}
}

TEST_F(Allocation, NormalizationScalesUnitTorqueToFullAuthority)
{
	// Roll and pitch are scaled by the root of the squared shares over half
	// the motors taking part: a unit roll demand moves each motor of a
	// quad X, and each of the two side motors of a quad +, by 1/sqrt(2).
	for (float first_arm : {45.f, 0.f}) {
		auto a = make<ControlAllocationPseudoInverse>(4, first_arm);
		allocate(*a, demand(1.f, 0.f, 0.f, 0.f));
		int moved = 0;

		for (int i = 0; i < 4; ++i) {
			const float share = fabsf(a->getActuatorSetpoint()(i));

			if (share > 1e-4f) {
				EXPECT_NEAR(share, 1.f / sqrtf(2.f), 1e-4) << "arm at " << first_arm << " motor " << i;
				++moved;
			}
		}

		EXPECT_EQ(moved, first_arm == 0.f ? 2 : 4);
	}

	auto a = make<ControlAllocationPseudoInverse>(4);

	// A unit thrust demand asks full thrust of every motor.
	allocate(*a, demand(0.f, 0.f, 0.f, -1.f));

	for (int i = 0; i < 4; ++i) {
		EXPECT_NEAR(a->getActuatorSetpoint()(i), 1.f, 1e-4) << "motor " << i;
	}
}

TEST_F(Allocation, SaturatingRollByAirMode)
{
	// A roll demand too large for the low hover thrust (some motors would
	// need less than zero) that a higher thrust can give.
	const Vector6 c = demand(0.6f, 0.f, 0.f, -0.2f);

	set_airmode(0);
	auto off = make<ControlAllocationSequentialDesaturation>(4);
	const Vector6 got_off = allocate(*off, c);
	expect_in_range(*off, 4, "air mode off");
	// Thrust is never raised to make room: roll gives way.
	EXPECT_LE(-got_off(5), 0.2f + 1e-4f);
	EXPECT_LT(got_off(0), 0.6f - 0.1f);
	EXPECT_GT(got_off(0), 0.f);

	for (int mode : {1, 2}) {
		set_airmode(mode);
		auto on = make<ControlAllocationSequentialDesaturation>(4);
		const Vector6 got_on = allocate(*on, c);
		expect_in_range(*on, 4, "air mode " + std::to_string(mode));
		// Thrust rises as needed and the full roll demand is kept.
		EXPECT_NEAR(got_on(0), 0.6f, 1e-4) << "air mode " << mode;
		EXPECT_GT(-got_on(5), 0.2f + 0.1f) << "air mode " << mode;
	}
}

TEST_F(Allocation, SaturatingThrustYieldsToRollAndPitch)
{
	// Full thrust with a pitch demand: thrust comes down to keep pitch, in
	// every air mode.
	const Vector6 c = demand(0.f, 0.4f, 0.f, -1.f);

	for (int mode : {0, 1, 2}) {
		set_airmode(mode);
		auto a = make<ControlAllocationSequentialDesaturation>(4);
		const Vector6 got = allocate(*a, c);
		expect_in_range(*a, 4, "air mode " + std::to_string(mode));
		EXPECT_NEAR(got(1), 0.4f, 1e-4) << "air mode " << mode;
		EXPECT_LT(-got(5), 1.f - 0.1f) << "air mode " << mode;
	}
}

TEST_F(Allocation, YawPriorityByAirMode)
{
	// Roll plus a yaw demand at low thrust: roll alone fits, roll and yaw
	// fit only with more thrust.
	const Vector6 c = demand(0.2f, 0.f, 0.3f, -0.2f);

	for (int mode : {0, 1}) {
		set_airmode(mode);
		auto a = make<ControlAllocationSequentialDesaturation>(4);
		const Vector6 got = allocate(*a, c);
		expect_in_range(*a, 4, "air mode " + std::to_string(mode));
		// Roll is kept; yaw gives way.
		EXPECT_NEAR(got(0), 0.2f, 1e-4) << "air mode " << mode;
		EXPECT_LT(got(2), 0.2f) << "air mode " << mode;
		EXPECT_GT(got(2), 0.f) << "air mode " << mode;
	}

	set_airmode(2);
	auto rpy = make<ControlAllocationSequentialDesaturation>(4);
	const Vector6 got = allocate(*rpy, c);
	expect_in_range(*rpy, 4, "air mode 2");
	// Thrust rises for yaw too.
	EXPECT_NEAR(got(0), 0.2f, 1e-4);
	EXPECT_NEAR(got(2), 0.3f, 1e-4);
	EXPECT_GT(-got(5), 0.2f + 0.05f);
}

TEST_F(Allocation, YawHeadroomAtFullThrust)
{
	// Yaw at full thrust: the yaw step may use 15 % above the range, the
	// final thrust-only step then brings every motor back into range.
	set_airmode(0);
	auto a = make<ControlAllocationSequentialDesaturation>(4);
	const Vector6 got = allocate(*a, demand(0.f, 0.f, 0.3f, -1.f));
	expect_in_range(*a, 4, "full thrust yaw");
	EXPECT_GT(got(2), 0.1f);
	EXPECT_LT(-got(5), 1.f);
}

TEST_F(Allocation, FailedMotorIsRemovedAndTheRestReallocated)
{
	auto a = make<ControlAllocationSequentialDesaturation>(6, 0.f);
	const Vector6 c = demand(0.05f, 0.05f, 0.f, -0.5f);
	allocate(*a, c);
	const Vector6 scale_before = a->getControlAllocationScale();

	// Motor 2 fails: its column goes, the scales stay as they were.
	auto e = ring_effectiveness(6, 0.f);

	for (int row = 0; row < 6; ++row) {
		e(row, 2) = 0.f;
	}

	a->setHadActuatorFailure(true);
	a->setEffectivenessMatrix(e, ActuatorVector(), ActuatorVector(), 6, false);
	const Vector6 got = allocate(*a, c);

	EXPECT_EQ(a->getActuatorSetpoint()(2), 0.f);

	// Exact but for the mix entries below 0.001 that are dropped.
	for (int axis : {0, 1, 5}) {
		EXPECT_NEAR(got(axis), c(axis), 1e-3) << "axis " << axis;
	}

	for (int axis = 0; axis < 6; ++axis) {
		EXPECT_EQ(a->getControlAllocationScale()(axis), scale_before(axis)) << "axis " << axis;
	}

	// Even a configuration update keeps the scales while the failure holds.
	a->setEffectivenessMatrix(e, ActuatorVector(), ActuatorVector(), 6, true);
	allocate(*a, c);
	EXPECT_EQ(a->getControlAllocationScale()(0), scale_before(0));

	// Once the failure is cleared the scales follow the matrix again.
	a->setHadActuatorFailure(false);
	a->setEffectivenessMatrix(e, ActuatorVector(), ActuatorVector(), 6, true);
	allocate(*a, c);
	EXPECT_NE(a->getControlAllocationScale()(0), scale_before(0));
}

TEST_F(Allocation, SmallSharesDoNotSteerDesaturation)
{
	auto a = make<ControlAllocationSequentialDesaturation>(4);
	ActuatorVector d;
	ActuatorVector sp;
	sp(0) = 1.5f; // saturated, but with a share of 0.19 only
	sp(1) = 1.2f;
	d(0) = 0.19f;
	d(1) = 0.5f;
	EXPECT_NEAR(a->computeDesaturationGain(d, sp), (1.f - 1.2f) / 0.5f, 1e-6);
	d(1) = 0.f;
	EXPECT_EQ(a->computeDesaturationGain(d, sp), 0.f);
}

TEST_F(Allocation, ClippingTrimAndSlewRate)
{
	ControlAllocationPseudoInverse a;
	ActuatorVector trim;
	trim(1) = 0.3f;
	ActuatorVector min;
	ActuatorVector max;
	max.setAll(1.f);
	min(1) = 0.5f;
	max(1) = 0.2f; // an empty range: the actuator sits at its trim
	a.setActuatorMin(min);
	a.setActuatorMax(max);
	a.setEffectivenessMatrix(ring_effectiveness(4), trim, ActuatorVector(), 4, true);

	ActuatorVector v;
	v(0) = 1.5f;
	v(1) = 0.9f;
	v(2) = -0.5f;
	v(5) = 7.f; // beyond the configured actuators: untouched
	a.clipActuatorSetpoint(v);
	EXPECT_EQ(v(0), 1.f);
	EXPECT_EQ(v(1), 0.3f);
	EXPECT_EQ(v(2), 0.f);
	EXPECT_EQ(v(5), 7.f);

	// The trim itself produces no control.
	a.setActuatorSetpoint(a.getActuatorTrim());
	const Vector6 zero = a.getAllocatedControl();

	for (int axis = 0; axis < 6; ++axis) {
		EXPECT_EQ(zero(axis), 0.f) << "axis " << axis;
	}

	// A slew time of 0.5 s allows a tenth of the range in 50 ms.
	ActuatorVector slew;
	slew(0) = 0.5f;
	a.setSlewRateLimit(slew);
	a.setActuatorSetpoint(ActuatorVector());
	a.setControlSetpoint(demand(0.f, 0.f, 0.f, -1.f));
	a.allocate();
	EXPECT_NEAR(a.getActuatorSetpoint()(3), 1.f, 1e-4);
	a.applySlewRateLimit(0.05f);
	EXPECT_NEAR(a.getActuatorSetpoint()(0), 0.1f, 1e-5);
	EXPECT_NEAR(a.getActuatorSetpoint()(3), 1.f, 1e-4) << "no slew limit on motor 3";
}

} // namespace
