// The value store: lookups, values and flags, custom defaults, resets with
// patterns, the hash, notifications and the status lines.

#include "store_fixture.h"

#include <parameters/param_table.hpp>
#include <tav_test/stdout_capture.h>

#include <cfloat>
#include <cstring>
#include <set>

namespace
{

param_t handle(tav::params p)
{
	return static_cast<param_t>(p);
}

using Store = StoreTest;

} // namespace

TEST_F(Store, FindsNamesByBinarySearch)
{
	struct Case {
		const char *name;
		param_t expected;
	};

	const Case cases[] = {
		{"ADSB_CALLSIGN_1", 0},
		{"WV_YRATE_MAX", 978},
		{"MPC_XY_P", handle(tav::params::MPC_XY_P)},
		{"RC1_MAX", handle(tav::params::RC1_MAX)},
		{"AAAA", PARAM_INVALID},        // before the first name
		{"ZZZZ", PARAM_INVALID},        // after the last name
		{"MPC_XY", PARAM_INVALID},      // a prefix only
		{"MPC_XY_P_", PARAM_INVALID},   // longer than the name
		{"mpc_xy_p", PARAM_INVALID},    // names are case-sensitive
		{"", PARAM_INVALID},
	};

	const uint32_t finds_before = snapshot().find_count;

	for (const Case &c : cases) {
		EXPECT_EQ(param_find_no_notification(c.name), c.expected) << c.name;
	}

	EXPECT_EQ(param_find_no_notification(nullptr), PARAM_INVALID);
	EXPECT_EQ(snapshot().find_count - finds_before, std::size(cases) + 1);

	// Every name of the table is found at its own index.
	for (unsigned i = 0; i < param_count(); i++) {
		ASSERT_EQ(param_find_no_notification(tav::parameters[i].name), i);
	}
}

TEST_F(Store, FindMarksUsedOnlyWithNotification)
{
	// Parameters no other test uses.
	const param_t quiet = handle(tav::params::ADSB_EMERGC);
	const param_t loud = handle(tav::params::ADSB_IDENT);
	const unsigned used_before = param_count_used();

	EXPECT_EQ(param_find_no_notification("ADSB_EMERGC"), quiet);
	EXPECT_FALSE(param_used(quiet));
	EXPECT_EQ(param_get_used_index(quiet), -1);

	EXPECT_EQ(param_find("ADSB_IDENT"), loud);
	EXPECT_TRUE(param_used(loud));
	EXPECT_EQ(param_count_used(), used_before + 1);

	param_set_used(quiet);
	EXPECT_TRUE(param_used(quiet));
	EXPECT_EQ(param_count_used(), used_before + 2);
}

TEST_F(Store, DescribesHandles)
{
	struct Case {
		param_t param;
		int index;
		const char *name;
		param_type_t type;
		size_t size;
		bool is_volatile;
	};

	const Case cases[] = {
		{0, 0, "ADSB_CALLSIGN_1", PARAM_TYPE_INT32, 4, false},
		{978, 978, "WV_YRATE_MAX", PARAM_TYPE_FLOAT, 4, false},
		{handle(tav::params::CAL_ACC0_XOFF), handle(tav::params::CAL_ACC0_XOFF), "CAL_ACC0_XOFF", PARAM_TYPE_FLOAT, 4, true},
		{handle(tav::params::SENS_DPRES_OFF), handle(tav::params::SENS_DPRES_OFF), "SENS_DPRES_OFF", PARAM_TYPE_FLOAT, 4, true},
		{handle(tav::params::CAL_ACC0_ID), handle(tav::params::CAL_ACC0_ID), "CAL_ACC0_ID", PARAM_TYPE_INT32, 4, false},
		{979, -1, nullptr, PARAM_TYPE_UNKNOWN, 0, false},
		{PARAM_INVALID, -1, nullptr, PARAM_TYPE_UNKNOWN, 0, false},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.param);
		EXPECT_EQ(param_get_index(c.param), c.index);
		EXPECT_EQ(param_type(c.param), c.type);
		EXPECT_EQ(param_size(c.param), c.size);
		EXPECT_EQ(param_is_volatile(c.param), c.is_volatile);

		if (c.name == nullptr) {
			EXPECT_EQ(param_name(c.param), nullptr);

		} else {
			EXPECT_STREQ(param_name(c.param), c.name);
		}
	}

	EXPECT_EQ(param_count(), 979u);
	EXPECT_EQ(param_for_index(0), 0);
	EXPECT_EQ(param_for_index(978), 978);
	EXPECT_EQ(param_for_index(979), PARAM_INVALID);
}

TEST_F(Store, UsedIndexCountsUsedParametersInTableOrder)
{
	param_set_used(handle(tav::params::WV_GAIN));
	param_set_used(handle(tav::params::ADSB_CALLSIGN_2));

	const unsigned used = param_count_used();
	param_t previous = 0;

	for (unsigned n = 0; n < used; n++) {
		const param_t p = param_for_used_index(n);
		ASSERT_NE(p, PARAM_INVALID) << n;
		EXPECT_TRUE(param_used(p));
		EXPECT_EQ(param_get_used_index(p), static_cast<int>(n));

		if (n > 0) {
			EXPECT_GT(p, previous);
		}

		previous = p;
	}

	EXPECT_EQ(param_for_used_index(used), PARAM_INVALID);
	EXPECT_EQ(param_for_used_index(979), PARAM_INVALID);
	EXPECT_EQ(param_get_used_index(PARAM_INVALID), -1);
}

TEST_F(Store, SetsAndGetsValues)
{
	const param_t autostart = find("SYS_AUTOSTART");
	const param_t xy_p = find("MPC_XY_P");

	EXPECT_EQ(getInt(autostart), 0);
	EXPECT_FLOAT_EQ(getFloat(xy_p), 0.95f);

	EXPECT_EQ(setInt(autostart, 4001), 0);
	EXPECT_EQ(setFloat(xy_p, 1.25f), 0);

	EXPECT_EQ(getInt(autostart), 4001);
	EXPECT_FLOAT_EQ(getFloat(xy_p), 1.25f);

	// A second initialisation leaves the store as it is.
	param_init();
	EXPECT_EQ(getInt(autostart), 4001);
	EXPECT_EQ(setInt(autostart, 4002), 0);
	EXPECT_EQ(getInt(autostart), 4002);

	// The defaults stay what they were.
	int32_t def_i = -1;
	float def_f = -1.f;
	EXPECT_EQ(param_get_default_value(autostart, &def_i), 0);
	EXPECT_EQ(param_get_system_default_value(xy_p, &def_f), 0);
	EXPECT_EQ(def_i, 0);
	EXPECT_FLOAT_EQ(def_f, 0.95f);
}

TEST_F(Store, RejectsBadHandlesAndNullValues)
{
	const param_t p = find("SYS_AUTOSTART");
	int32_t v = 7;
	tav_test::StdoutCapture out;

	EXPECT_EQ(param_get(979, &v), -1);
	EXPECT_EQ(param_get(p, nullptr), -1);
	EXPECT_EQ(param_set(PARAM_INVALID, &v), -1);
	EXPECT_EQ(param_set(p, nullptr), -1);
	EXPECT_EQ(param_set_default_value(979, &v), -1);
	EXPECT_EQ(param_set_default_value(p, nullptr), -1);
	EXPECT_EQ(param_get_default_value(979, &v), -1);
	EXPECT_EQ(param_get_system_default_value(p, nullptr), -1);

	const std::string text = out.text();
	EXPECT_NE(text.find("ERROR [parameters] get: param 979 invalid\n"), std::string::npos) << text;
	EXPECT_NE(text.find("ERROR [parameters] set invalid param 65535\n"), std::string::npos) << text;
	EXPECT_NE(text.find("ERROR [parameters] set invalid value\n"), std::string::npos) << text;
	EXPECT_NE(text.find("ERROR [parameters] set default value invalid param 979\n"), std::string::npos) << text;
	EXPECT_NE(text.find("ERROR [parameters] set default value invalid value\n"), std::string::npos) << text;

	EXPECT_EQ(v, 7);
	EXPECT_FALSE(param_value_unsaved(p));
	EXPECT_EQ(snapshot().changed, 0u);
	EXPECT_TRUE(notifications.empty());
	EXPECT_EQ(autosaves, 0);
}

TEST_F(Store, SetReportsChangesThroughFlagsAutosaveAndNotification)
{
	const param_t p = find("MPC_XY_VEL_MAX");

	struct Step {
		const char *what;
		float value;
		bool mark_saved;
		bool notify;
		bool expect_unsaved;
		int expect_autosaves;
		size_t expect_notifications;
	};

	const Step steps[] = {
		{"new value", 10.f, false, true, true, 1, 1},
		{"same value", 10.f, false, true, true, 1, 1},
		{"same value marked saved", 10.f, true, true, false, 1, 1},
		{"another value without notification", 13.f, false, false, true, 2, 1},
		{"another value marked saved", 14.f, true, true, false, 2, 2},
	};

	for (const Step &s : steps) {
		SCOPED_TRACE(s.what);
		EXPECT_EQ(param_set_external(p, &s.value, s.mark_saved, s.notify), 0);
		EXPECT_FLOAT_EQ(getFloat(p), s.value);
		EXPECT_FALSE(param_value_is_default(p));
		EXPECT_EQ(param_value_unsaved(p), s.expect_unsaved);
		EXPECT_EQ(autosaves, s.expect_autosaves);
		EXPECT_EQ(notifications.size(), s.expect_notifications);
	}

	EXPECT_EQ(snapshot().changed, 1u);
}

TEST_F(Store, IntegerSetToItsCurrentValueOnlyMarksUnsaved)
{
	const param_t p = find("SYS_AUTOSTART");
	int32_t v = 4001;
	ASSERT_EQ(param_set_external(p, &v, true, true), 0);
	ASSERT_FALSE(param_value_unsaved(p));
	notifications.clear();
	autosaves = 0;

	EXPECT_EQ(param_set(p, &v), 0);
	EXPECT_TRUE(param_value_unsaved(p));
	EXPECT_EQ(autosaves, 0);
	EXPECT_TRUE(notifications.empty());
}

TEST_F(Store, FloatsCloserThanEpsilonAreNoChange)
{
	const param_t p = find("MPC_XY_P");  // default 0.95
	const float near_default = 0.95f + FLT_EPSILON / 2.f;

	// The first set creates the changed entry: a change, notified.
	EXPECT_EQ(setFloat(p, near_default), 0);
	EXPECT_EQ(notifications.size(), 1u);
	EXPECT_EQ(autosaves, 1);
	EXPECT_FLOAT_EQ(getFloat(p), near_default);

	// Within FLT_EPSILON of the stored value: nothing changes.
	EXPECT_EQ(setFloat(p, near_default + FLT_EPSILON / 2.f), 0);
	EXPECT_EQ(notifications.size(), 1u);
	EXPECT_EQ(autosaves, 1);
	EXPECT_TRUE(param_value_is_default(p));

	// Further away: a change.
	EXPECT_EQ(setFloat(p, 0.95f + 4.f * FLT_EPSILON), 0);
	EXPECT_EQ(notifications.size(), 2u);
	EXPECT_FALSE(param_value_is_default(p));
}

TEST_F(Store, CustomDefaultsStandBetweenChangedAndCompiledValues)
{
	const param_t p = find("MPC_Z_P");
	param_set_used(p);
	float compiled = 0.f;
	ASSERT_EQ(param_get_system_default_value(p, &compiled), 0);
	const float custom = compiled + 0.5f;

	EXPECT_EQ(param_set_default_value(p, &custom), 0);
	EXPECT_EQ(notifications.size(), 1u);  // the parameter is used
	EXPECT_FLOAT_EQ(getFloat(p), custom);
	EXPECT_TRUE(param_value_is_default(p));
	EXPECT_FALSE(param_value_unsaved(p));
	EXPECT_EQ(snapshot().custom_default, 1u);
	EXPECT_EQ(snapshot().changed, 0u);

	float def = 0.f;
	EXPECT_EQ(param_get_default_value(p, &def), 0);
	EXPECT_FLOAT_EQ(def, custom);
	EXPECT_EQ(param_get_system_default_value(p, &def), 0);
	EXPECT_FLOAT_EQ(def, compiled);

	// A changed value wins over the custom default.
	EXPECT_EQ(setFloat(p, compiled), 0);
	EXPECT_FLOAT_EQ(getFloat(p), compiled);
	EXPECT_FALSE(param_value_is_default(p));
	EXPECT_EQ(param_reset(p), 0);
	EXPECT_FLOAT_EQ(getFloat(p), custom);

	// The compiled default as custom default removes the entry.
	notifications.clear();
	EXPECT_EQ(param_set_default_value(p, &compiled), 0);
	EXPECT_EQ(notifications.size(), 1u);
	EXPECT_EQ(snapshot().custom_default, 0u);
	EXPECT_FLOAT_EQ(getFloat(p), compiled);
	EXPECT_EQ(param_get_default_value(p, &def), 0);
	EXPECT_FLOAT_EQ(def, compiled);
}

TEST_F(Store, CustomDefaultOfUnusedParameterDoesNotNotify)
{
	const param_t p = find("ADSB_LIST_MAX");  // no other test uses it
	ASSERT_FALSE(param_used(p));
	const int32_t custom = 3;

	EXPECT_EQ(param_set_default_value(p, &custom), 0);
	EXPECT_TRUE(notifications.empty());
	EXPECT_EQ(getInt(p), 3);
}

TEST_F(Store, CustomDefaultsKeepTheirOrderWhenRemovedInTheMiddle)
{
	const param_t a = find("MC_PITCH_P");
	const param_t b = find("MC_ROLL_P");
	const param_t c = find("MC_YAW_P");
	const float va = 1.f, vb = 2.f, vc = 3.f;
	ASSERT_EQ(param_set_default_value(c, &vc), 0);
	ASSERT_EQ(param_set_default_value(a, &va), 0);
	ASSERT_EQ(param_set_default_value(b, &vb), 0);

	float compiled = 0.f;
	ASSERT_EQ(param_get_system_default_value(b, &compiled), 0);
	ASSERT_EQ(param_set_default_value(b, &compiled), 0);

	EXPECT_FLOAT_EQ(getFloat(a), va);
	EXPECT_FLOAT_EQ(getFloat(b), compiled);
	EXPECT_FLOAT_EQ(getFloat(c), vc);
	EXPECT_EQ(snapshot().custom_default, 2u);
}

TEST_F(Store, ResetDropsTheChangedValue)
{
	const param_t p = find("MPC_XY_CRUISE");
	const float compiled = getFloat(p);
	ASSERT_EQ(setFloat(p, compiled + 1.f), 0);
	notifications.clear();
	autosaves = 0;

	EXPECT_EQ(param_reset(p), 0);
	EXPECT_FLOAT_EQ(getFloat(p), compiled);
	EXPECT_TRUE(param_value_is_default(p));
	EXPECT_TRUE(param_value_unsaved(p));
	EXPECT_EQ(snapshot().changed, 0u);
	EXPECT_EQ(notifications.size(), 1u);
	EXPECT_EQ(autosaves, 1);

	// Nothing left to drop: an autosave all the same, no notification.
	EXPECT_EQ(param_reset(p), 0);
	EXPECT_EQ(notifications.size(), 1u);
	EXPECT_EQ(autosaves, 2);

	// Without notification.
	ASSERT_EQ(setFloat(p, compiled + 2.f), 0);
	notifications.clear();
	EXPECT_EQ(param_reset_no_notification(p), 0);
	EXPECT_FLOAT_EQ(getFloat(p), compiled);
	EXPECT_TRUE(notifications.empty());

	// A bad handle.
	EXPECT_EQ(param_reset(979), 1);
}

TEST_F(Store, ResetAllAlwaysNotifiesAndKeepsCustomDefaults)
{
	const param_t changed = find("MPC_XY_VEL_MAX");
	const param_t custom = find("MPC_Z_VEL_MAX_UP");
	const float custom_value = 2.5f;
	ASSERT_EQ(setFloat(changed, 3.f), 0);
	ASSERT_EQ(param_set_default_value(custom, &custom_value), 0);
	notifications.clear();
	autosaves = 0;

	param_reset_all();
	EXPECT_EQ(notifications.size(), 1u);
	EXPECT_EQ(autosaves, 1);
	EXPECT_TRUE(param_value_is_default(changed));
	EXPECT_TRUE(param_value_unsaved(changed));  // unsaved bits are left as they were
	EXPECT_FLOAT_EQ(getFloat(custom), custom_value);
	EXPECT_EQ(snapshot().changed, 0u);

	// With nothing changed; and the form used by loading, without autosave.
	param_reset_all();
	EXPECT_EQ(notifications.size(), 2u);
	param_reset_all_internal(false);
	EXPECT_EQ(notifications.size(), 3u);
	EXPECT_EQ(autosaves, 2);
}

TEST_F(Store, ResetListsMatchNamesAndPrefixes)
{
	const char *const names[] = {"MPC_XY_P", "MPC_XY_TRAJ_P", "RC1_MAX", "RC1_MIN", "RC10_MAX", "SYS_AUTOSTART"};

	struct Case {
		const char *what;
		std::vector<const char *> patterns;
		bool excludes;
		std::set<std::string> kept;
	};

	const Case cases[] = {
		{"exact names and a prefix", {"MPC_XY_P", "RC1_*"}, false, {"MPC_XY_TRAJ_P", "RC10_MAX", "SYS_AUTOSTART"}},
		{"a name that is only a prefix", {"MPC_XY"}, false, {"MPC_XY_P", "MPC_XY_TRAJ_P", "RC1_MAX", "RC1_MIN", "RC10_MAX", "SYS_AUTOSTART"}},
		{"everything", {"*"}, false, {}},
		{"excluding a name and a prefix", {"SYS_AUTOSTART", "RC*"}, true, {"RC1_MAX", "RC1_MIN", "RC10_MAX", "SYS_AUTOSTART"}},
		{"excluding nothing", {}, true, {}},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);

		for (const char *name : names) {
			const param_t p = find(name);
			int32_t bits = 0;
			param_get_system_default_value(p, &bits);
			bits ^= 0x40000000;  // another value of either type
			ASSERT_EQ(param_set(p, &bits), 0);
		}

		if (c.excludes) {
			param_reset_excludes(c.patterns.data(), static_cast<int>(c.patterns.size()));

		} else {
			param_reset_specific(c.patterns.data(), static_cast<int>(c.patterns.size()));
		}

		for (const char *name : names) {
			EXPECT_EQ(!param_value_is_default(find(name)), c.kept.count(name) == 1) << name;
		}

		EXPECT_EQ(snapshot().changed, c.kept.size());
		param_reset_all();
	}
}

TEST_F(Store, ForeachVisitsInOrderWithFilters)
{
	const param_t used_changed = find("MPC_TKO_SPEED");
	const param_t unused_changed = find("ADSB_SQUAWK");  // no other test uses it
	param_set_used(used_changed);
	ASSERT_EQ(setFloat(used_changed, 2.f), 0);
	ASSERT_EQ(setInt(unused_changed, 7000), 0);

	auto visit = [](bool only_changed, bool only_used) {
		std::vector<param_t> seen;
		param_foreach([](void *arg, param_t p) { static_cast<std::vector<param_t> *>(arg)->push_back(p); },
			      &seen, only_changed, only_used);
		return seen;
	};

	EXPECT_EQ(visit(false, false).size(), 979u);
	EXPECT_EQ(visit(true, false), (std::vector<param_t> {unused_changed, used_changed}));
	EXPECT_EQ(visit(true, true), (std::vector<param_t> {used_changed}));
	EXPECT_EQ(visit(false, true).size(), param_count_used());
}

TEST_F(Store, HashCoversValuesOfUsedNonVolatileParameters)
{
	const param_t used = find("MPC_LAND_SPEED");
	const param_t unused = find("ADSB_MAX_SPEED");        // no other test uses it
	const param_t volatile_used = find("CAL_GYRO0_XOFF");
	param_set_used(used);
	param_set_used(volatile_used);
	ASSERT_FALSE(param_used(unused));

	const uint32_t base = param_hash_check();
	EXPECT_EQ(param_hash_check(), base);

	ASSERT_EQ(setFloat(used, 0.9f), 0);
	const uint32_t changed = param_hash_check();
	EXPECT_NE(changed, base);

	ASSERT_EQ(setInt(unused, 100), 0);
	EXPECT_EQ(param_hash_check(), changed);
	ASSERT_EQ(setFloat(volatile_used, 0.01f), 0);
	EXPECT_EQ(param_hash_check(), changed);

	ASSERT_EQ(param_reset(used), 0);
	EXPECT_EQ(param_hash_check(), base);

	// A custom default is the current value too.
	const float custom = 0.8f;
	ASSERT_EQ(param_set_default_value(used, &custom), 0);
	EXPECT_NE(param_hash_check(), base);
}

TEST_F(Store, NotificationsCountAndDescribeTheStore)
{
	const param_t a = find("MPC_XY_VEL_P_ACC");
	const param_t b = find("MPC_Z_VEL_P_ACC");
	param_set_used(a);
	fake_os::advance(1500);

	const uint32_t first = snapshot().instance + 1;
	ASSERT_EQ(setFloat(a, 2.f), 0);
	ASSERT_EQ(setFloat(b, 5.f), 0);
	const float custom = 3.f;
	ASSERT_EQ(param_set_default_value(a, &custom), 0);

	ASSERT_EQ(notifications.size(), 3u);

	for (size_t i = 0; i < notifications.size(); i++) {
		EXPECT_EQ(notifications[i].instance, first + i);
		EXPECT_EQ(notifications[i].timestamp, fake_os::now());
		EXPECT_EQ(notifications[i].active, param_count_used());
	}

	EXPECT_EQ(notifications[0].changed, 1u);
	EXPECT_EQ(notifications[1].changed, 2u);
	EXPECT_EQ(notifications[2].custom_default, 1u);
	EXPECT_GT(notifications[1].set_count, notifications[0].set_count);
}

TEST_F(Store, NotifiesAfterReleasingTheLock)
{
	const param_t p = find("MPC_ACC_HOR");
	const param_t other = find("MPC_ACC_UP_MAX");
	float seen = 0.f;
	param_set_used(p);   // the hash covers the parameters in use

	// A module woken by the publication reads and writes parameters at once;
	// with the writer lock still held this would never return.
	on_notify = [&](const param_notification_s &) {
		seen = getFloat(p);
		const float v = 7.f;
		EXPECT_EQ(param_set_no_notification(other, &v), 0);
		EXPECT_NE(param_hash_check(), 0u);
	};

	ASSERT_EQ(setFloat(p, 4.f), 0);
	EXPECT_FLOAT_EQ(seen, 4.f);
	EXPECT_FLOAT_EQ(getFloat(other), 7.f);

	const float custom = 5.f;
	param_set_used(other);
	ASSERT_EQ(param_set_default_value(other, &custom), 0);
	EXPECT_EQ(param_reset(p), 0);
	param_reset_all();
	EXPECT_EQ(notifications.size(), 4u);
}

TEST_F(Store, PrintsStatus)
{
	const param_t p = find("MPC_ACC_DOWN_MAX");
	ASSERT_EQ(setFloat(p, 2.f), 0);
	fake_os::advance(2500000);
	last_autosave = fake_os::now() - 1500000;

	std::string text;
	{
		tav_test::StdoutCapture out;
		param_print_status();
		text = out.text();
	}

	const std::string summary = "INFO  [parameters] summary: " + std::to_string(param_count_used()) + "/979 (used/total)\n";
	const std::string array = "INFO  [parameters] storage array: 1/8 elements (64 bytes total)\n";
	const char *lines[] = {
		summary.c_str(),
		array.c_str(),
		"INFO  [parameters] storage array (custom defaults): 0/",
		"INFO  [parameters] auto save: on\n",
		"INFO  [parameters] last auto save: 1.500 seconds ago\n",
		"param: export: ",
		"param: find: ",
		"param: get: ",
		"param: set: ",
	};

	size_t pos = 0;

	for (const char *line : lines) {
		const size_t at = text.find(line, pos);
		EXPECT_NE(at, std::string::npos) << line << "\nin:\n" << text;
		pos = (at == std::string::npos) ? pos : at;
	}

	// Autosave off: no time of the last save.
	autosave_on = false;
	{
		tav_test::StdoutCapture out;
		param_print_status();
		text = out.text();
	}
	EXPECT_NE(text.find("auto save: off\n"), std::string::npos) << text;
	EXPECT_EQ(text.find("last auto save"), std::string::npos) << text;
}

TEST_F(Store, SaveLockTakesTheShutdownLockFirstAndReleasesItLast)
{
	static std::vector<std::string> events;
	events.clear();
	const param_t changed = find("MPC_XY_P");
	ASSERT_EQ(setFloat(changed, 1.f), 0);
	param_set_shutdown_lock_hooks([] { events.push_back("lock"); return 0; },
				      [] { events.push_back("unlock"); });
	{
		ParamSaveLock lock;
		events.push_back("saving");
		// Readers go on while a save holds the reader lock.
		EXPECT_FALSE(param_value_is_default(changed));
		EXPECT_FLOAT_EQ(getFloat(changed), 1.f);
	}
	EXPECT_EQ(events, (std::vector<std::string> {"lock", "saving", "unlock"}));

	// A refused shutdown lock is reported; the save goes on and unlocks nothing.
	events.clear();
	param_set_shutdown_lock_hooks([] { events.push_back("lock"); return -16; },
				      [] { events.push_back("unlock"); });
	{
		tav_test::StdoutCapture out;
		{
			ParamSaveLock lock;
			events.push_back("saving");
		}
		EXPECT_NE(out.text().find("ERROR [parameters] tav_shutdown_lock() failed (-16)\n"), std::string::npos);
	}
	EXPECT_EQ(events, (std::vector<std::string> {"lock", "saving"}));
	param_set_shutdown_lock_hooks(nullptr, nullptr);

	// After both, sets take the writer lock as before.
	EXPECT_EQ(setFloat(changed, 2.f), 0);
}

TEST_F(Store, ChangedValuesStayInHandleOrder)
{
	const char *const names[] = {"SYS_AUTOSTART", "ATT_W_ACC", "MPC_XY_P", "ADSB_ICAO_ID", "WV_GAIN",
				     "CAL_ACC0_ID", "RC5_TRIM", "MC_ROLL_P", "SER_TEL1_BAUD", "BAT1_V_DIV"};

	for (const char *name : names) {
		int32_t bits = 0;
		param_get_system_default_value(find(name), &bits);
		bits ^= 0x40000000;
		ASSERT_EQ(param_set(find(name), &bits), 0);
	}

	param_lock_reader();
	const UT_array *values = param_changed_values();
	ASSERT_NE(values, nullptr);
	ASSERT_EQ(utarray_len(values), std::size(names));
	EXPECT_EQ(values->n, 16u);  // grown from 8 by doubling

	for (unsigned i = 1; i < utarray_len(values); i++) {
		const auto *prev = static_cast<const param_wbuf_s *>(_utarray_eltptr(values, i - 1));
		const auto *cur = static_cast<const param_wbuf_s *>(_utarray_eltptr(values, i));
		EXPECT_LT(prev->param, cur->param);
	}

	param_unlock_reader();

	param_reset_all();
	EXPECT_EQ(param_changed_values(), nullptr);
}
