// Header-only firmware libraries compiled for the board's processor: the
// generated MAVLink message library is included by no firmware source yet.

#include <mavlink/mavlink.h>
#include <mavlink/mavlink_msg_info.h>
