// The MAVLink message library as the module uses it.
#pragma once

#include <mavlink/mavlink.h>
