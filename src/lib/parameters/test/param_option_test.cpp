// Option values of commands: numbers in any base prefix, or "p:<parameter>".

#include "store_fixture.h"

#include <tav_test/stdout_capture.h>

#include <cerrno>

namespace
{

using OptionValue = StoreTest;

} // namespace

TEST_F(OptionValue, ReadsNumbersAndIntegerParameters)
{
	ASSERT_EQ(setInt(find("SER_TEL2_BAUD"), 921600), 0);

	struct Case {
		const char *option;
		int result;
		int value;
	};

	const Case cases[] = {
		{"57600", 0, 57600},
		{"-5", 0, -5},
		{"0x1F", 0, 31},
		{"017", 0, 15},
		{"0", 0, 0},
		{"12x", -EINVAL, 12},        // the number read so far stays
		{"abc", -EINVAL, 0},
		{"", -EINVAL, 0},
		{"99999999999", -ERANGE, 0},
		{"p:SER_TEL1_BAUD", 0, 57600},  // the compiled default
		{"p:SER_TEL2_BAUD", 0, 921600}, // the current value
		{"p:MPC_XY_P", -EINVAL, 0},     // a float parameter
		{"p:NO_SUCH_PARAM", -ENXIO, 0},
		{"p:", -ENXIO, 0},
	};

	for (const Case &c : cases) {
		int value = 4242;
		EXPECT_EQ(tav_get_parameter_value(c.option, value), c.result) << c.option;
		EXPECT_EQ(value, c.value) << c.option;
	}

	EXPECT_TRUE(param_used(find("SER_TEL1_BAUD")));
}

TEST_F(OptionValue, ReportsUnknownParameterNamesUnderTheCommandLineTag)
{
	tav_test::StdoutCapture out;
	int value = 1;
	EXPECT_EQ(tav_get_parameter_value("p:MAV_9_MODE", value), -ENXIO);
	EXPECT_EQ(out.text(), "ERROR [cli] param name 'MAV_9_MODE' not found\n");
}
