#pragma once

// The store on the fake clock, with its hooks recording what they are given:
// every notification, every autosave request, the state the status reads.
// Each test starts with no changed values, no custom defaults and nothing unsaved. The used
// bits cannot be cleared: a test that checks them uses parameters no other
// test of the program touches.

#include <parameters/param.h>
#include <parameters/param_internal.h>
#include <parameters/param_table.hpp>

#include <tav_test/hrt_fixture.h>
#include <tav_test/param_store.h>

#include <functional>
#include <string>
#include <vector>

class StoreTest : public HrtTest
{
protected:
	static void SetUpTestSuite() { param_init(); }

	void SetUp() override
	{
		HrtTest::SetUp();
		on_notify = nullptr;
		param_set_notify_hook(onNotify);
		param_set_autosave_hooks(&hooks);
		tav_test::clean_parameter_store();

		notifications.clear();
		autosaves = 0;
		autosave_on = true;
		last_autosave = 0;
	}

	void TearDown() override
	{
		param_set_notify_hook(nullptr);
		param_set_autosave_hooks(nullptr);
		on_notify = nullptr;
		HrtTest::TearDown();
	}

	static param_t handle_of(tav::params p) { return static_cast<param_t>(p); }

	static param_t find(const char *name)
	{
		const param_t p = param_find_no_notification(name);
		EXPECT_NE(p, PARAM_INVALID) << name;
		return p;
	}

	static int32_t getInt(param_t p)
	{
		int32_t v = -12345;
		EXPECT_EQ(param_get(p, &v), 0);
		return v;
	}

	static float getFloat(param_t p)
	{
		float v = -12345.f;
		EXPECT_EQ(param_get(p, &v), 0);
		return v;
	}

	static int setInt(param_t p, int32_t v) { return param_set(p, &v); }
	static int setFloat(param_t p, float v) { return param_set(p, &v); }

	// The store's counters and flags as a notification reports them now.
	static param_notification_s snapshot()
	{
		const size_t before = notifications.size();
		param_notify_changes();
		const param_notification_s n = notifications.back();
		notifications.resize(before);
		return n;
	}

	static void onNotify(const param_notification_s *n)
	{
		notifications.push_back(*n);

		if (on_notify) {
			on_notify(*n);
		}
	}

	static void onSchedule() { autosaves++; }
	static bool onEnabled() { return autosave_on; }
	static hrt_abstime onLastSave() { return last_autosave; }

	static inline std::vector<param_notification_s> notifications;
	static inline std::function<void(const param_notification_s &)> on_notify;
	static inline int autosaves = 0;
	static inline bool autosave_on = true;
	static inline hrt_abstime last_autosave = 0;
	static inline const param_autosave_hooks_s hooks{onSchedule, onEnabled, onLastSave};
};
