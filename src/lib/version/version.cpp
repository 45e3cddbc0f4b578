// Build identity and the numeric encoding of version tags.

#include "version.h"

#include "build_git_version.h"

#include <stddef.h>

namespace
{

constexpr uint8_t FIRMWARE_TYPE_DEV = 0;
constexpr uint8_t FIRMWARE_TYPE_ALPHA = 64;
constexpr uint8_t FIRMWARE_TYPE_BETA = 128;
constexpr uint8_t FIRMWARE_TYPE_RC = 192;
constexpr uint8_t FIRMWARE_TYPE_RELEASE = 255;

// The OS this firmware is built for, and the toolchain of the board build.
constexpr const char *OS_VERSION_TAG = "v11.0.0";

// The release type of a tag: the last letter pattern seen wins ("p" alpha,
// "rc" release candidate, "t" beta but "ty" as in "dirty" development, a "v"
// past the start development); then describe-style suffixes, recognised by
// their dashes and points, mark a development build.
uint8_t tag_type(const char *tag)
{
	uint8_t type = FIRMWARE_TYPE_RELEASE;
	unsigned dashes = 0;
	unsigned points = 0;

	for (size_t i = 0; tag[i] != '\0'; i++) {
		const char c = tag[i];
		const char next = tag[i + 1];

		if (c == '-') {
			dashes++;

		} else if (c == '.') {
			points++;
		}

		if (c == 'p') {
			type = FIRMWARE_TYPE_ALPHA;

		} else if (c == 'r' && next == 'c') {
			type = FIRMWARE_TYPE_RC;

		} else if (c == 't') {
			type = (next == 'y') ? FIRMWARE_TYPE_DEV : FIRMWARE_TYPE_BETA;

		} else if (c == 'v' && i > 0) {
			type = FIRMWARE_TYPE_DEV;
		}
	}

	if (type == FIRMWARE_TYPE_RELEASE && dashes == 1 && points == 2) {
		type = FIRMWARE_TYPE_DEV;
	}

	if (dashes == 2 && points == 2) {
		type = FIRMWARE_TYPE_DEV;
	}

	if ((dashes == 3 || dashes == 4) && points == 4) {
		type = FIRMWARE_TYPE_DEV;
	}

	return type;
}

// Reads up to `max` runs of decimal digits into numbers[] (each kept in 8
// bits) and returns how many were read. With stop_at_dash, a dash right
// after the third number ends the reading there.
unsigned read_numbers(const char *tag, uint8_t *numbers, unsigned max, bool stop_at_dash)
{
	unsigned count = 0;
	size_t i = 0;

	while (count < max && tag[i] != '\0') {
		if (tag[i] < '0' || tag[i] > '9') {
			i++;
			continue;
		}

		uint8_t value = 0;

		while (tag[i] >= '0' && tag[i] <= '9') {
			value = static_cast<uint8_t>(value * 10 + (tag[i] - '0'));
			i++;
		}

		numbers[count++] = value;

		if (stop_at_dash && count == 3 && tag[i] == '-') {
			break;
		}
	}

	return count;
}

} // namespace

extern "C" {

uint32_t version_tag_to_number(const char *tag)
{
	if (tag == nullptr) {
		return 0;
	}

	uint8_t n[3];

	if (read_numbers(tag, n, 3, false) != 3) {
		return 0;
	}

	return (uint32_t)n[0] << 24 | (uint32_t)n[1] << 16 | (uint32_t)n[2] << 8 | tag_type(tag);
}

uint32_t version_tag_to_vendor_version_number(const char *tag)
{
	if (tag == nullptr) {
		return 0;
	}

	uint8_t n[6];

	switch (read_numbers(tag, n, 6, true)) {
	case 6:
		return (uint32_t)n[3] << 24 | (uint32_t)n[4] << 16 | (uint32_t)n[5] << 8 | tag_type(tag);

	case 3:
		return tag_type(tag);

	default:
		return 0;
	}
}

uint32_t tav_firmware_version(void)
{
	return version_tag_to_number(TAV_GIT_TAG_STR);
}

uint32_t tav_firmware_vendor_version(void)
{
	return version_tag_to_vendor_version_number(TAV_GIT_TAG_STR);
}

const char *tav_firmware_version_string(void)
{
	return TAV_GIT_VERSION_STR;
}

uint64_t tav_firmware_version_binary(void)
{
	return TAV_GIT_VERSION_BINARY;
}

const char *tav_firmware_git_branch(void)
{
	return "";
}

const char *tav_firmware_oem_version_string(void)
{
	return "";
}

uint32_t tav_board_version(void)
{
	return 1;
}

const char *tav_os_name(void)
{
	return "NuttX";
}

uint32_t tav_os_version(void)
{
	return version_tag_to_number(OS_VERSION_TAG);
}

const char *tav_os_version_string(void)
{
	return TAV_OS_GIT_VERSION_STR;
}

uint64_t tav_os_version_binary(void)
{
	return TAV_OS_GIT_VERSION_BINARY;
}

uint64_t tav_mavlink_lib_version_binary(void)
{
	return MAVLINK_LIB_GIT_VERSION_BINARY;
}

const char *tav_toolchain_name(void)
{
	return "GNU GCC";
}

const char *tav_toolchain_version(void)
{
	return "10.2.1 20201103 (release)";
}

const char *tav_build_uri(void)
{
	return "localhost";
}

} // extern "C"
