// The store's notifications on the message bus: a module tree that follows
// parameter_update refreshes its cached values, and every publication
// carries the store's counters, the first with instance 0.
//
// This program makes no other notification: the first one seen here is the
// first of the process.
#include <parameters/module_params.h>
#include <parameters/param.h>
#include <parameters/param_bus.h>

#include <drivers/drv_hrt.h>
#include <emulation/chip/tim3.h>
#include <emulation/clock.h>
#include <uORB/Subscription.hpp>
#include <uORB/topics/parameter_update.h>
#include <uORB/uORB.h>

#include <gtest/gtest.h>

namespace
{

// The platform's start order: clock and timer, parameters, the message bus,
// then the publication of the store's notifications.
class PlatformEnvironment : public ::testing::Environment
{
public:
	void SetUp() override
	{
		ASSERT_TRUE(emu::clock_configure(true));
		emu::tim3_attach();
		hrt_init();
		param_init();
		ASSERT_EQ(uorb_start(), 0);
		param_bus_init();
	}
};

::testing::Environment *const g_platform = ::testing::AddGlobalTestEnvironment(new PlatformEnvironment());

class Takeoff : public ModuleParams
{
public:
	explicit Takeoff(ModuleParams *parent) : ModuleParams(parent) {}
	float speed() const { return _param_mpc_tko_speed.get(); }

private:
	DEFINE_PARAMETERS(
		(ParamFloat<tav::params::MPC_TKO_SPEED>) _param_mpc_tko_speed
	)
};

// A module root that refreshes its tree when parameter_update reports a change.
class PositionModule : public ModuleParams
{
public:
	PositionModule() : ModuleParams(nullptr) {}

	// True when an update arrived; the tree is then refreshed.
	bool poll()
	{
		if (!_parameter_update_sub.update(&last_update)) {
			return false;
		}

		updateParams();
		return true;
	}

	float xyP() const { return _param_mpc_xy_p.get(); }

	Takeoff takeoff{this};
	parameter_update_s last_update{};

private:
	uORB::Subscription _parameter_update_sub{ORB_ID(parameter_update)};

	DEFINE_PARAMETERS(
		(ParamFloat<tav::params::MPC_XY_P>) _param_mpc_xy_p
	)
};

const param_t kXyP = static_cast<param_t>(tav::params::MPC_XY_P);
const param_t kTakeoffSpeed = static_cast<param_t>(tav::params::MPC_TKO_SPEED);

TEST(ParamBus, ModuleTreeRefreshesOnEachParameterUpdate)
{
	float xy_p_default = 0.f;
	float speed_default = 0.f;
	ASSERT_EQ(param_get(kXyP, &xy_p_default), 0);
	ASSERT_EQ(param_get(kTakeoffSpeed, &speed_default), 0);

	PositionModule module;
	EXPECT_NE(orb_exists(ORB_ID(parameter_update), 0), 0) << "advertised before the first notification";
	EXPECT_FALSE(module.poll());

	// The first notification advertises the topic; the cache changes only on refresh.
	emu::clock_advance(4000);
	const float xy_p = 1.25f;
	ASSERT_EQ(param_set(kXyP, &xy_p), 0);
	EXPECT_FLOAT_EQ(module.xyP(), xy_p_default);
	ASSERT_TRUE(module.poll());
	EXPECT_FLOAT_EQ(module.xyP(), xy_p);
	EXPECT_EQ(module.last_update.instance, 0u);
	EXPECT_EQ(module.last_update.timestamp, hrt_absolute_time());
	EXPECT_EQ(module.last_update.set_count, 1u);
	EXPECT_EQ(module.last_update.changed, 1u);
	EXPECT_EQ(module.last_update.active, param_count_used());
	EXPECT_EQ(module.last_update.custom_default, 0u);
	EXPECT_EQ(module.last_update.export_count, 0u);

	// A child's parameter: the child is refreshed through the root.
	const float speed = 2.5f;
	ASSERT_EQ(param_set(kTakeoffSpeed, &speed), 0);
	ASSERT_TRUE(module.poll());
	EXPECT_FLOAT_EQ(module.takeoff.speed(), speed);
	EXPECT_EQ(module.last_update.instance, 1u);
	EXPECT_EQ(module.last_update.set_count, 2u);
	EXPECT_EQ(module.last_update.changed, 2u);

	// Writing the value it already has notifies nobody.
	ASSERT_EQ(param_set(kTakeoffSpeed, &speed), 0);
	EXPECT_FALSE(module.poll());

	// Resetting everything notifies again and the tree reads the defaults.
	param_reset_all();
	ASSERT_TRUE(module.poll());
	EXPECT_EQ(module.last_update.instance, 2u);
	EXPECT_EQ(module.last_update.changed, 0u);
	EXPECT_FLOAT_EQ(module.xyP(), xy_p_default);
	EXPECT_FLOAT_EQ(module.takeoff.speed(), speed_default);
}

} // namespace
