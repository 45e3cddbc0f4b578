/*
 * Turns the two MAVLink command messages into vehicle_command records and decides whether a
 * command is addressed to this vehicle. Both converters first refuse an unusable position, then
 * share common_fields and add the position in their own format; the output is written only on
 * success. The address check is separate, and the converters do not call it.
 */
#include "mavlink_command_conversion.h"

#include <math.h>

namespace
{
// The three float values around 2^31: an integer maximum sent as a float.
bool is_int_max_as_float(float v)
{
	// Floats are 128 apart just below 2^31 and 256 apart above it, so the bounds are the direct
	// neighbours of 2147483648. A NaN fails both comparisons and passes as a normal value.
	return v >= 2147483520.0f && v <= 2147483904.0f;
}

constexpr int32_t INT_NAN = 0x7FF80000;
constexpr int32_t NO_POSITION = 2147483647;

// The fields both command messages carry alike.
template<typename In>
vehicle_command_s common_fields(const In &in, uint8_t sender_system, uint8_t sender_component, hrt_abstime now)
{
	vehicle_command_s c{};
	c.timestamp = now;
	c.param1 = in.param1;
	c.param2 = in.param2;
	c.param3 = in.param3;
	c.param4 = in.param4;
	c.command = in.command;
	c.target_system = in.target_system;
	c.target_component = in.target_component;
	c.source_system = sender_system;
	c.source_component = sender_component;
	c.from_external = true;
	return c;
}
} // namespace

bool vehicle_command_from_long(const mavlink_command_long_t &in, uint8_t sender_system, uint8_t sender_component,
			       hrt_abstime now, vehicle_command_s *out)
{
	if (is_int_max_as_float(in.param5) && is_int_max_as_float(in.param6)) {
		return false;
	}

	vehicle_command_s c = common_fields(in, sender_system, sender_component, now);
	c.param5 = (double)in.param5;
	c.param6 = (double)in.param6;
	c.param7 = in.param7;
	c.confirmation = in.confirmation;
	*out = c;
	return true;
}

bool vehicle_command_from_int(const mavlink_command_int_t &in, uint8_t sender_system, uint8_t sender_component,
			      hrt_abstime now, vehicle_command_s *out)
{
	// Scaled like a coordinate, this pattern would give about 214.7 in both fields.
	if (in.x == INT_NAN && in.y == INT_NAN) {
		return false;
	}

	vehicle_command_s c = common_fields(in, sender_system, sender_component, now);

	if (in.x == NO_POSITION && in.y == NO_POSITION) {
		c.param5 = (double)NAN;
		c.param6 = (double)NAN;

	} else {
		// The scaling is done in double to keep all digits: 473977418 becomes 47.3977418.
		c.param5 = (double)in.x * 1e-7;
		c.param6 = (double)in.y * 1e-7;
	}

	c.param7 = in.z;
	c.confirmation = 0;
	*out = c;
	return true;
}

bool command_target_ok(uint32_t command, uint8_t target_system, uint8_t target_component, uint8_t own_system,
		       uint8_t own_component)
{
	// The target component plays no part for these two requests.
	if (command == MAV_CMD_REQUEST_PROTOCOL_VERSION || command == MAV_CMD_REQUEST_AUTOPILOT_CAPABILITIES) {
		return target_system == 0 || target_system == own_system;
	}

	return target_system == own_system && (target_component == own_component || target_component == 0);
}
