// Version tag encoding and the build identity.

#include <version/version.h>

#include "build_git_version.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

TEST(VersionTag, EncodesNumbersAndReleaseType)
{
	struct Case {
		const char *tag;
		uint32_t number;
	} cases[] = {
		{"v11.0.0", 0x0B0000FF},
		{"v2.5.1-10-g1a2b3c4-dirty", 0x02050100},       // "ty" marks a development build
		{"v1.2.3-rc1", 0x010203C0},
		{"v1.2.3-beta2", 0x01020380},
		{"v1.2.3-alpha", 0x01020340},
		{"v1.2.3-5-g0a1b2c3", 0x01020300},              // two dashes and two points
		{"v1.2.3-local", 0x01020300},                   // one dash, no type word
		{"v1.12.3.0.4-3-gabc-x", 0x010C0300},           // three dashes, four points
		{"v1.2.3v", 0x01020300},                        // a "v" past the start
		{"1.2.3", 0x010203FF},
		{"v300.1.2", 0x2C0102FF},                       // numbers keep 8 bits
		{"v1.2.3.4", 0x010203FF},                       // reading stops after three
		{"v1.2", 0},
		{"", 0},
		{"release", 0},
	};

	for (const Case &c : cases) {
		EXPECT_EQ(version_tag_to_number(c.tag), c.number) << c.tag;
	}

	EXPECT_EQ(version_tag_to_number(nullptr), 0u);
}

TEST(VersionTag, EncodesTheVendorPart)
{
	struct Case {
		const char *tag;
		uint32_t number;
	} cases[] = {
		{"v1.12.3.0.4.1", 0x000401FF},
		{"v1.12.3.2.4.1-beta", 0x02040180},
		{"v1.2.3", 0xFF},                    // three numbers: the type only
		{"v1.2.3-rc1", 0xC0},                // a dash after the third number ends the reading
		{"v1.2.3-4.5.6", 0xFF},              // ...even when more numbers follow
		{"v1.2.3.4", 0},
		{"v1.2", 0},
		{"", 0},
	};

	for (const Case &c : cases) {
		EXPECT_EQ(version_tag_to_vendor_version_number(c.tag), c.number) << c.tag;
	}

	EXPECT_EQ(version_tag_to_vendor_version_number(nullptr), 0u);
}

TEST(BuildIdentity, FixedValues)
{
	EXPECT_STREQ(tav_firmware_git_branch(), "");
	EXPECT_STREQ(tav_firmware_oem_version_string(), "");
	EXPECT_EQ(tav_board_version(), 1u);
	EXPECT_STREQ(tav_os_name(), "NuttX");
	EXPECT_EQ(tav_os_version(), 0x0B0000FFu);
	EXPECT_STREQ(tav_toolchain_name(), "GNU GCC");
	EXPECT_STREQ(tav_toolchain_version(), "10.2.1 20201103 (release)");
	EXPECT_STREQ(tav_build_uri(), "localhost");
}

TEST(BuildIdentity, RevisionsAreFortyHexDigitsAndTheirBinaryForm)
{
	struct Case {
		const char *what;
		const char *text;
		uint64_t binary;
	} cases[] = {
		{"firmware", tav_firmware_version_string(), tav_firmware_version_binary()},
		{"os", tav_os_version_string(), tav_os_version_binary()},
	};

	for (const Case &c : cases) {
		ASSERT_EQ(strlen(c.text), 40u) << c.what;
		EXPECT_EQ(strspn(c.text, "0123456789abcdef"), 40u) << c.what;
		EXPECT_EQ(c.binary, strtoull(std::string(c.text, 16).c_str(), nullptr, 16)) << c.what;
	}
}

// Which field each accessor gives is checked on a fixed identity
// (test_fixed_identity.cpp); this build's own tag must encode.
TEST(BuildIdentity, TheBuildTagEncodes)
{
	EXPECT_EQ(TAV_GIT_TAG_STR[0], 'v');
	EXPECT_NE(tav_firmware_version(), 0u);
}
