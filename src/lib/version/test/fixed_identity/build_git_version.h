// A build identity with a value of its own in every field, so that each
// accessor can be checked against the number it must give.
#pragma once

#define TAV_GIT_VERSION_STR "0123456789abcdef0123456789abcdef01234567"
#define TAV_GIT_VERSION_BINARY 0x0123456789abcdefULL
#define TAV_GIT_TAG_STR "v1.14.3.2.7.1-beta"
#define TAV_OS_GIT_VERSION_STR "fedcba9876543210fedcba9876543210fedcba98"
#define TAV_OS_GIT_VERSION_BINARY 0xfedcba9876543210ULL
#define MAVLINK_LIB_GIT_VERSION_BINARY 0x1122334455667788ULL
