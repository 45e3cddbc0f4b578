// The build identity accessors on a known identity (fixed_identity/): each
// gives its own field, encoded where it must be.

#include <version/version.h>

#include <gtest/gtest.h>

TEST(FixedIdentity, EachAccessorGivesItsOwnField)
{
	// "v1.14.3.2.7.1-beta": 1.14.3 and the vendor part 2.7.1, a beta.
	EXPECT_EQ(tav_firmware_version(), 0x010E0380u);
	EXPECT_EQ(tav_firmware_vendor_version(), 0x02070180u);
	EXPECT_STREQ(tav_firmware_version_string(), "0123456789abcdef0123456789abcdef01234567");
	EXPECT_EQ(tav_firmware_version_binary(), 0x0123456789abcdefull);
	EXPECT_STREQ(tav_os_version_string(), "fedcba9876543210fedcba9876543210fedcba98");
	EXPECT_EQ(tav_os_version_binary(), 0xfedcba9876543210ull);
	EXPECT_EQ(tav_mavlink_lib_version_binary(), 0x1122334455667788ull);
	// The OS tag is the board OS's own, not the firmware's.
	EXPECT_EQ(tav_os_version(), 0x0B0000FFu);
}
