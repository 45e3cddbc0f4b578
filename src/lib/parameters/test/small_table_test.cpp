// The store on a four-entry table holding a parameter of an unknown type:
// a refused set leaves everything as it was; the hash's exact bytes.

#include "store_fixture.h"

#include <tav_test/stdout_capture.h>

namespace
{

using SmallTable = StoreTest;

constexpr param_t A_FLOAT = 0;  // float, 1.5
constexpr param_t B_INT = 1;    // int32, 7
constexpr param_t C_ODD = 2;    // unknown type 7, 0x11223344
constexpr param_t D_VOL = 3;    // float, volatile

} // namespace

TEST_F(SmallTable, SetOfAnUnknownTypeChangesNothing)
{
	const int32_t v = 5;
	std::string text;
	{
		tav_test::StdoutCapture out;
		EXPECT_EQ(param_set(C_ODD, &v), -1);
		text = out.text();
	}
	EXPECT_EQ(text, "ERROR [parameters] param_set invalid param type for C_ODD\n");

	// Not even the changed-value array was created.
	EXPECT_EQ(param_changed_values(), nullptr);
	EXPECT_TRUE(param_value_is_default(C_ODD));
	EXPECT_FALSE(param_value_unsaved(C_ODD));
	EXPECT_EQ(getInt(C_ODD), 0x11223344);
	EXPECT_EQ(param_size(C_ODD), 0u);

	// With other changed values present.
	ASSERT_EQ(setFloat(A_FLOAT, 2.f), 0);
	notifications.clear();
	autosaves = 0;
	{
		tav_test::StdoutCapture out;
		EXPECT_EQ(param_set(C_ODD, &v), -1);
	}
	EXPECT_EQ(snapshot().changed, 1u);
	EXPECT_FALSE(param_value_unsaved(C_ODD));
	EXPECT_TRUE(notifications.empty());
	EXPECT_EQ(autosaves, 0);
	EXPECT_FLOAT_EQ(getFloat(A_FLOAT), 2.f);

	// The lock was released: writers go on.
	EXPECT_EQ(setInt(B_INT, 8), 0);
}

TEST_F(SmallTable, HashFeedsNameThenLittleEndianValueBytes)
{
	param_set_used(A_FLOAT);
	param_set_used(B_INT);
	param_set_used(D_VOL);

	// Values of an independent CRC-32 (crcmod) over the same bytes.
	EXPECT_EQ(param_hash_check(), 0x2C605B05u);

	ASSERT_EQ(setInt(B_INT, -3), 0);
	ASSERT_EQ(setFloat(D_VOL, 9.f), 0);
	param_set_used(C_ODD);
	EXPECT_EQ(param_hash_check(), 0x4B1EB6A3u);
}

TEST_F(SmallTable, FindsEveryNameAndNothingBetween)
{
	const char *const names[] = {"A_FLOAT", "B_INT", "C_ODD", "D_VOL"};

	for (param_t p = 0; p < 4; p++) {
		EXPECT_EQ(param_find_no_notification(names[p]), p);
	}

	for (const char *missing : {"A", "B", "C_ODDS", "D_VOLUME", "E", "0"}) {
		EXPECT_EQ(param_find_no_notification(missing), PARAM_INVALID) << missing;
	}
}
