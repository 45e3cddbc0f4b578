// COMMAND_LONG and COMMAND_INT as vehicle_command records, and whose commands this
// vehicle takes.
#pragma once

#include "mavlink_bridge.h"

#include <drivers/drv_hrt.h>

#include <uORB/topics/vehicle_command.h>

// False for a command whose param5 and param6 both carry the integer maximum sent as a
// float; the record is not filled then.
bool vehicle_command_from_long(const mavlink_command_long_t &in, uint8_t sender_system, uint8_t sender_component,
			       hrt_abstime now, vehicle_command_s *out);

// False for a command whose x and y both carry a NaN sent as integers. x = y = INT32_MAX
// means no position: param5 and param6 are NaN.
bool vehicle_command_from_int(const mavlink_command_int_t &in, uint8_t sender_system, uint8_t sender_component,
			      hrt_abstime now, vehicle_command_s *out);

// The version and capability requests may be sent to every system (0); every other
// command must name this system, and this component or 0.
bool command_target_ok(uint32_t command, uint8_t target_system, uint8_t target_component, uint8_t own_system,
		       uint8_t own_component);
