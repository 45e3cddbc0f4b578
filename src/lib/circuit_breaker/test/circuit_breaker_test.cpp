// A circuit breaker is engaged only by its own number.

#include <circuit_breaker/circuit_breaker.h>
#include <parameters/param.h>

#include <tav_test/hrt_fixture.h>

#include <set>

namespace
{

class CircuitBreaker : public HrtTest
{
protected:
	static void SetUpTestSuite() { param_init(); }
	void SetUp() override
	{
		HrtTest::SetUp();
		param_reset_all();
	}

	static void set(const char *name, int32_t value)
	{
		ASSERT_EQ(param_set(param_find(name), &value), 0) << name;
	}
};

struct Breaker {
	const char *name;
	int32_t key;
};

const Breaker breakers[] = {
	{"CBRK_AIRSPD_CHK", CBRK_AIRSPD_CHK_KEY},
	{"CBRK_BUZZER", CBRK_BUZZER_KEY},
	{"CBRK_FLIGHTTERM", CBRK_FLIGHTTERM_KEY},
	{"CBRK_IO_SAFETY", CBRK_IO_SAFETY_KEY},
	{"CBRK_SUPPLY_CHK", CBRK_SUPPLY_CHK_KEY},
	{"CBRK_USB_CHK", CBRK_USB_CHK_KEY},
	{"CBRK_VTOLARMING", CBRK_VTOLARMING_KEY},
};

} // namespace

TEST_F(CircuitBreaker, EngagedOnlyByItsOwnNumber)
{
	std::set<int32_t> keys;

	for (const Breaker &b : breakers) {
		SCOPED_TRACE(b.name);
		keys.insert(b.key);

		EXPECT_FALSE(circuit_breaker_enabled(b.name, b.key));  // default 0
		EXPECT_TRUE(param_used(param_find_no_notification(b.name)));

		for (int32_t other : {0, 1, -1, b.key - 1, b.key + 1, -b.key}) {
			set(b.name, other);
			EXPECT_FALSE(circuit_breaker_enabled(b.name, b.key)) << other;
		}

		set(b.name, b.key);
		EXPECT_TRUE(circuit_breaker_enabled(b.name, b.key));
	}

	// Each check has a number of its own, none of them an ordinary value.
	EXPECT_EQ(keys.size(), std::size(breakers));
	EXPECT_EQ(keys.count(0) + keys.count(1), 0u);

	// Another breaker's number does not engage this one.
	set("CBRK_USB_CHK", CBRK_SUPPLY_CHK_KEY);
	EXPECT_FALSE(circuit_breaker_enabled("CBRK_USB_CHK", CBRK_USB_CHK_KEY));
}

TEST_F(CircuitBreaker, MissingOrNonIntegerParameterIsNotEngaged)
{
	EXPECT_FALSE(circuit_breaker_enabled("CBRK_NO_SUCH", 0));
	EXPECT_FALSE(circuit_breaker_enabled("", 0));

	// A float parameter whose value is the number is no breaker.
	const float value = 318205.f;
	ASSERT_EQ(param_set(param_find("MPC_XY_VEL_MAX"), &value), 0);
	EXPECT_FALSE(circuit_breaker_enabled("MPC_XY_VEL_MAX", 318205));
}
