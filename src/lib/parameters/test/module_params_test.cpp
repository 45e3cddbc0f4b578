// The cached accessors and the tree of their owners.

#include "store_fixture.h"

#include <parameters/module_params.h>

#include <cfloat>
#include <memory>
#include <string>
#include <vector>

namespace
{

using ModuleParamsTest = StoreTest;

// An owner that logs when its own values are refreshed.
class Logged : public ModuleParams
{
public:
	Logged(ModuleParams *parent, std::string name, std::vector<std::string> *log) :
		ModuleParams(parent), _name(std::move(name)), _log(log) {}

protected:
	// Records only the visit: this class has no accessors to refresh, so the log shows nothing but
	// the order of the calls.
	void updateParamsImpl() override { _log->push_back(_name); }

private:
	std::string _name;
	// Borrowed and shared by the owners of one test, so it must outlive them; one common log is
	// what makes their relative order visible.
	std::vector<std::string> *_log;
};

class Controller : public ModuleParams
{
public:
	explicit Controller(ModuleParams *parent) : ModuleParams(parent) {}

	float xyP() const { return _param_mpc_xy_p.get(); }
	int32_t autostart() const { return _param_sys_autostart.get(); }
	bool hte() const { return _param_mpc_use_hte.get(); }

private:
	DEFINE_PARAMETERS(
		(ParamFloat<tav::params::MPC_XY_P>) _param_mpc_xy_p,
		(ParamInt<tav::params::SYS_AUTOSTART>) _param_sys_autostart,
		(ParamBool<tav::params::MPC_USE_HTE>) _param_mpc_use_hte
	)
};

class Base : public ModuleParams
{
public:
	explicit Base(ModuleParams *parent) : ModuleParams(parent) {}
	float zP() const { return _param_mpc_z_p.get(); }

protected:
	DEFINE_PARAMETERS(
		(ParamFloat<tav::params::MPC_Z_P>) _param_mpc_z_p
	)
};

class Derived : public Base
{
public:
	explicit Derived(ModuleParams *parent) : Base(parent) {}
	float zVelP() const { return _param_mpc_z_vel_p_acc.get(); }

private:
	// Naming Base chains its refresh into this one; zP() and zVelP() then both follow a single
	// updateParams().
	DEFINE_PARAMETERS_CUSTOM_PARENT(Base,
		(ParamFloat<tav::params::MPC_Z_VEL_P_ACC>) _param_mpc_z_vel_p_acc
	)
};

} // namespace

TEST_F(ModuleParamsTest, ChildrenRefreshInOrderBeforeTheirParent)
{
	std::vector<std::string> log;
	Logged root(nullptr, "root", &log);
	Logged first(&root, "first", &log);
	Logged second(&root, "second", &log);
	// Built after second but hung under first, so its place in the log shows that the walk follows
	// the tree and not the order of construction.
	Logged grandchild(&first, "grandchild", &log);
	Logged third(&root, "third", &log);

	root.updateParams();
	EXPECT_EQ(log, (std::vector<std::string> {"grandchild", "first", "second", "third", "root"}));

	// A subtree refreshes on its own.
	log.clear();
	// The walk goes down only: neither root nor the sibling second appears in the log.
	first.updateParams();
	EXPECT_EQ(log, (std::vector<std::string> {"grandchild", "first"}));
}

TEST_F(ModuleParamsTest, DestroyedChildLeavesItsSiblingsLinked)
{
	std::vector<std::string> log;
	Logged root(nullptr, "root", &log);
	Logged first(&root, "first", &log);
	// Held by pointer so the test can destroy it while the siblings on both sides are still alive.
	auto middle = std::make_unique<Logged>(&root, "middle", &log);
	Logged last(&root, "last", &log);
	// Despite its name this is the newest child, so it refreshes after last.
	auto head = std::make_unique<Logged>(&root, "head", &log);

	// Removes a child between two others; first must now lead on to last, or the rest of the chain
	// would be lost.
	middle.reset();
	root.updateParams();
	EXPECT_EQ(log, (std::vector<std::string> {"first", "last", "head", "root"}));

	// The last one, then the first one.
	log.clear();
	head.reset();
	root.updateParams();
	EXPECT_EQ(log, (std::vector<std::string> {"first", "last", "root"}));
}

TEST_F(ModuleParamsTest, AccessorsCacheUntilTheTreeIsRefreshed)
{
	Controller root(nullptr);
	Controller child(&root);

	// Constructing the owners is enough to mark their parameters used; no refresh has run yet.
	EXPECT_TRUE(param_used(handle_of(tav::params::MPC_XY_P)));
	EXPECT_TRUE(param_used(handle_of(tav::params::MPC_USE_HTE)));
	EXPECT_FLOAT_EQ(root.xyP(), 0.95f);
	EXPECT_EQ(root.autostart(), 0);

	ASSERT_EQ(setFloat(find("MPC_XY_P"), 1.5f), 0);
	ASSERT_EQ(setInt(find("SYS_AUTOSTART"), 4001), 0);
	ASSERT_EQ(setInt(find("MPC_USE_HTE"), 0), 0);
	// The store already holds 1.5, but both owners still return the value they read when they were
	// built.
	EXPECT_FLOAT_EQ(root.xyP(), 0.95f);
	EXPECT_FLOAT_EQ(child.xyP(), 0.95f);

	// Only the root is asked to refresh, so the child's new values prove that the call reaches it.
	root.updateParams();
	EXPECT_FLOAT_EQ(root.xyP(), 1.5f);
	EXPECT_FLOAT_EQ(child.xyP(), 1.5f);
	EXPECT_EQ(child.autostart(), 4001);
	EXPECT_FALSE(child.hte());
}

TEST_F(ModuleParamsTest, CustomParentRefreshesTheBaseAccessorsToo)
{
	Derived d(nullptr);
	// Both values change after construction, so the caches are stale and only the refresh can
	// bring in 2 and 6.
	ASSERT_EQ(setFloat(find("MPC_Z_P"), 2.f), 0);
	ASSERT_EQ(setFloat(find("MPC_Z_VEL_P_ACC"), 6.f), 0);

	d.updateParams();
	EXPECT_FLOAT_EQ(d.zP(), 2.f);
	EXPECT_FLOAT_EQ(d.zVelP(), 6.f);
}

TEST_F(ModuleParamsTest, BoolReadsAnyNonZeroAsTrueAndWritesOneOrZero)
{
	const param_t p = find("COM_ARM_SDCARD");
	ASSERT_EQ(setInt(p, 2), 0);

	ParamBool<tav::params::COM_ARM_SDCARD> flag;
	// The accessor loads its value when constructed, so the stored 2 is seen without an update()
	// call.
	EXPECT_TRUE(flag.get());

	ASSERT_EQ(setInt(p, 0), 0);
	// A standalone accessor has no owner to refresh it; update() re-reads this one parameter.
	EXPECT_TRUE(flag.update());
	EXPECT_FALSE(flag.get());

	flag.set(true);
	EXPECT_TRUE(flag.commit());
	EXPECT_EQ(getInt(p), 1);
	flag.set(false);
	EXPECT_TRUE(flag.commit_no_notification());
	EXPECT_EQ(getInt(p), 0);
}

TEST_F(ModuleParamsTest, CommitWritesWithOrWithoutNotification)
{
	ParamInt<tav::params::SYS_HITL> hitl;
	ParamFloat<tav::params::MPC_THR_HOVER> hover;
	EXPECT_EQ(hitl.handle(), handle_of(tav::params::SYS_HITL));
	// Refers to the cached value itself, so a later set() shows through it without another call.
	const int32_t &cached = hitl.reference();

	hitl.set(1);
	EXPECT_EQ(cached, 1);
	EXPECT_EQ(getInt(hitl.handle()), 0);  // set touches the cache only
	EXPECT_TRUE(hitl.commit());
	EXPECT_EQ(getInt(hitl.handle()), 1);
	EXPECT_EQ(notifications.size(), 1u);

	// A learned value: within FLT_EPSILON of the cache nothing is written.
	const float hover_default = hover.get();
	// Cleared so that the counts below belong to hover alone, whatever the commit of hitl
	// requested.
	autosaves = 0;
	// False means the write was skipped: the parameter stays saved and no autosave is requested.
	EXPECT_FALSE(hover.commit_no_notification(hover_default + FLT_EPSILON / 2.f));
	EXPECT_FALSE(param_value_unsaved(hover.handle()));
	EXPECT_EQ(autosaves, 0);

	// A step of 0.1 is far beyond the threshold, so cache and store both change and one autosave
	// is requested, while the notification count stays at the 1 left by hitl.
	EXPECT_TRUE(hover.commit_no_notification(hover_default + 0.1f));
	EXPECT_FLOAT_EQ(hover.get(), hover_default + 0.1f);
	EXPECT_FLOAT_EQ(getFloat(hover.handle()), hover_default + 0.1f);
	EXPECT_TRUE(param_value_unsaved(hover.handle()));
	EXPECT_EQ(autosaves, 1);
	EXPECT_EQ(notifications.size(), 1u);

	// Reset drops the change without notification and re-reads.
	hover.reset();
	EXPECT_FLOAT_EQ(hover.get(), hover_default);
	EXPECT_TRUE(param_value_is_default(hover.handle()));
	EXPECT_EQ(notifications.size(), 1u);
}
