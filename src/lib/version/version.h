#pragma once

// Identity of this firmware build: its tag and source revisions, the OS and
// the toolchain it names, and the numeric encoding of version tags.

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// major << 24 | minor << 16 | patch << 8 | type, or 0 unless the tag holds
// three numbers ("v1.12.3-rc2"). The type byte is 255 for a release, 192
// for a release candidate, 128 for a beta, 64 for an alpha and 0 for a
// development build.
uint32_t version_tag_to_number(const char *tag);

// The vendor part of a tag with six numbers ("v1.12.3.0.4.1") in the same
// layout; for a tag with three numbers just its type; otherwise 0.
uint32_t version_tag_to_vendor_version_number(const char *tag);

// The build's firmware tag, encoded.
uint32_t tav_firmware_version(void);
// The vendor part of the build's firmware tag, encoded.
uint32_t tav_firmware_vendor_version(void);
// The firmware source revision: 40 hexadecimal digits.
const char *tav_firmware_version_string(void);
// Its first 16 digits as a number.
uint64_t tav_firmware_version_binary(void);
const char *tav_firmware_git_branch(void);
const char *tav_firmware_oem_version_string(void);

uint32_t tav_board_version(void);

const char *tav_os_name(void);
// The OS tag, encoded.
uint32_t tav_os_version(void);
// The OS source revision: 40 hexadecimal digits, and its first 16 as a number.
const char *tav_os_version_string(void);
uint64_t tav_os_version_binary(void);

// The MAVLink message library's revision (16 digits) as a number.
uint64_t tav_mavlink_lib_version_binary(void);

const char *tav_toolchain_name(void);
const char *tav_toolchain_version(void);
const char *tav_build_uri(void);

#ifdef __cplusplus
}
#endif
