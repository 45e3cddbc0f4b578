/*
 * Converts mission items both ways between the two MAVLink item messages and the stored
 * mission_item_s. Either message first becomes a MissionWireItem; parse_mavlink_mission_item then
 * picks the position or the command parser by frame, and format_mavlink_mission_item takes the way
 * back. The code keeps no state, so the integer-mode flag comes with each parse or format call and
 * must match the message in use. Position items hold named fields in degrees and radians, while
 * mission-frame items mostly keep their raw parameters.
 */
#include "mavlink_mission_item.h"

#include <math.h>
#include <stdint.h>
#include <string.h>

#include <limits>

namespace
{
constexpr float DEG_TO_RAD = 0.017453292519943295f;
constexpr float RAD_TO_DEG = 57.29577951308232f;
constexpr float TWO_PI = 6.283185307179586f;

// An angle in [0, 2π); NaN (no heading) stays NaN.
float wrap_2pi(float a)
{
	// An infinite angle is also returned as it is, since fmodf would turn it into NaN.
	if (!isfinite(a)) {
		return a;
	}

	// fmodf keeps the sign of its argument, so negative angles need one more turn: -1.571 (-90
	// degrees) becomes 4.712.
	a = fmodf(a, TWO_PI);
	return a < 0.0f ? a + TWO_PI : a;
}

// A number from the wire as an integer of type T: rounded, NaN as 0 and values beyond
// the type's range as its nearest end (a plain cast of those is undefined).
template<typename T, typename V>
T to_int(V value)
{
	double v = (double)value;

	// NaN has to go first: it fails both range comparisons below and would reach the cast.
	if (isnan(v)) {
		return 0;
	}

	// Halves round away from zero, so 2.5 gives 3. As uint16_t, 70000 then ends at 65535 and -3 at
	// 0.
	v = round(v);

	if (v <= (double)std::numeric_limits<T>::min()) {
		return std::numeric_limits<T>::min();
	}

	if (v >= (double)std::numeric_limits<T>::max()) {
		return std::numeric_limits<T>::max();
	}

	return (T)v;
}

// The _INT frames count only in integer mode, while the plain global frames count in both. A float
// message with an _INT frame is therefore refused as an unsupported frame.
bool is_position_frame(uint8_t frame, bool int_mode)
{
	switch (frame) {
	case NAV_FRAME_GLOBAL:
	case NAV_FRAME_GLOBAL_RELATIVE_ALT:
		return true;

	case NAV_FRAME_GLOBAL_INT:
	case NAV_FRAME_GLOBAL_RELATIVE_ALT_INT:
		return int_mode;

	default:
		return false;
	}
}

// Commands of the mission frame stored with their seven parameters as they are.
bool is_plain_command(uint16_t cmd)
{
	switch (cmd) {
	case NAV_CMD_RETURN_TO_LAUNCH:
	case NAV_CMD_DELAY:
	case 112:   // condition delay
	case 114:   // condition distance
	case NAV_CMD_DO_CHANGE_SPEED:
	case NAV_CMD_DO_SET_HOME:
	case NAV_CMD_DO_SET_ACTUATOR:
	case NAV_CMD_DO_LAND_START:
	case NAV_CMD_DO_SET_ROI_WPNEXT_OFFSET:
	case NAV_CMD_DO_SET_ROI_NONE:
	case NAV_CMD_DO_CONTROL_VIDEO:
	case NAV_CMD_DO_DIGICAM_CONTROL:
	case NAV_CMD_DO_MOUNT_CONFIGURE:
	case NAV_CMD_DO_MOUNT_CONTROL:
	case NAV_CMD_DO_SET_CAM_TRIGG_DIST:
	case NAV_CMD_DO_GRIPPER:
	case NAV_CMD_DO_SET_CAM_TRIGG_INTERVAL:
	case NAV_CMD_OBLIQUE_SURVEY:
	case NAV_CMD_SET_CAMERA_MODE:
	case NAV_CMD_SET_CAMERA_FOCUS:
	case NAV_CMD_DO_GIMBAL_MANAGER_PITCHYAW:
	case NAV_CMD_DO_GIMBAL_MANAGER_CONFIGURE:
	case NAV_CMD_IMAGE_START_CAPTURE:
	case NAV_CMD_IMAGE_STOP_CAPTURE:
	case NAV_CMD_DO_TRIGGER_CONTROL:
	case NAV_CMD_VIDEO_START_CAPTURE:
	case NAV_CMD_VIDEO_STOP_CAPTURE:
	case NAV_CMD_DO_VTOL_TRANSITION:
	case NAV_CMD_DO_WINCH:
		return true;

	default:
		return false;
	}
}

// Both region-of-interest commands are stored as NAV_CMD_DO_SET_ROI, so an item sent with this
// number is read back with the other one.
constexpr uint16_t NAV_CMD_ROI_LEGACY = 80;   // the old region-of-interest command

// Expects out zeroed by the caller and fills only what the command uses. On a refusal the position
// is already written, so the result decides whether out may be used.
uint8_t parse_position_item(const MissionWireItem &in, bool int_mode, mission_item_s &out)
{
	// The mode sets the scale, not the frame: in integer mode 473977420 becomes 47.397742 degrees,
	// even with a plain global frame.
	out.lat = int_mode ? in.x * 1e-7 : in.x;
	out.lon = int_mode ? in.y * 1e-7 : in.y;
	out.altitude = in.z;
	out.altitude_is_relative = in.frame == NAV_FRAME_GLOBAL_RELATIVE_ALT
				   || in.frame == NAV_FRAME_GLOBAL_RELATIVE_ALT_INT;
	out.nav_cmd = in.command;
	// Worked out ahead of the switch for the cases that store a heading; the others leave out.yaw
	// at zero.
	const float yaw = wrap_2pi(in.param4 * DEG_TO_RAD);

	switch (in.command) {
	case NAV_CMD_WAYPOINT:
		out.time_inside = in.param1;
		out.acceptance_radius = in.param2;
		out.yaw = yaw;
		break;

	case NAV_CMD_LOITER_UNLIMITED:
		out.loiter_radius = in.param3;
		out.yaw = yaw;
		break;

	case NAV_CMD_LOITER_TIME_LIMIT:
		out.time_inside = in.param1;
		out.force_heading = in.param2 > 0.0f;
		out.loiter_radius = in.param3;
		out.loiter_exit_xtrack = in.param4 > 0.0f;
		out.yaw = yaw;
		break;

	case NAV_CMD_LAND:
		out.yaw = yaw;
		out.land_precision = to_int<uint16_t>(in.param2);
		break;

	case NAV_CMD_TAKEOFF:
	case NAV_CMD_VTOL_TAKEOFF:
	case NAV_CMD_VTOL_LAND:
		out.yaw = yaw;
		break;

	case NAV_CMD_LOITER_TO_ALT:
		out.force_heading = in.param1 > 0.0f;
		out.loiter_radius = in.param2;
		out.loiter_exit_xtrack = in.param4 > 0.0f;
		break;

	case NAV_CMD_ROI_LEGACY:
	case NAV_CMD_DO_SET_ROI:
		// Only "location" (3) and "none" (0) have a meaning at a position.
		if (in.param1 != 3.0f && in.param1 != 0.0f) {
			// A NaN mode ends here too, because it is unequal to both numbers.
			return MAV_MISSION_INVALID_PARAM1;
		}

		out.nav_cmd = NAV_CMD_DO_SET_ROI;
		out.params[0] = in.param1;
		break;

	// These need nothing beyond the position and altitude set above. Their parameters are dropped
	// and go back as zeros on a download.
	case NAV_CMD_DO_SET_ROI_LOCATION:
	case NAV_CMD_CONDITION_GATE:
	case NAV_CMD_FENCE_RETURN_POINT:
	case 5100:   // rally point
		break;

	case NAV_CMD_FENCE_POLYGON_VERTEX_INCLUSION:
	case NAV_CMD_FENCE_POLYGON_VERTEX_EXCLUSION:
		// A NaN or negative count is stored as 0 and not refused here.
		out.vertex_count = to_int<uint16_t>(in.param1);
		break;

	case NAV_CMD_FENCE_CIRCLE_INCLUSION:
	case NAV_CMD_FENCE_CIRCLE_EXCLUSION:
		out.circle_radius = in.param1;
		break;

	default:
		out.nav_cmd = NAV_CMD_INVALID;
		return MAV_MISSION_UNSUPPORTED;
	}

	return MAV_MISSION_ACCEPTED;
}

// Copies all seven parameters first, then lets the command decide whether they stand, need more
// fields or are refused.
uint8_t parse_command_item(const MissionWireItem &in, mission_item_s &out)
{
	out.params[0] = in.param1;
	out.params[1] = in.param2;
	out.params[2] = in.param3;
	out.params[3] = in.param4;
	// Here x and y are parameters, so they are not scaled in integer mode. A float holds whole
	// numbers exactly only up to 16777216; larger ones may be rounded.
	out.params[4] = (float)in.x;
	out.params[5] = (float)in.y;
	out.params[6] = in.z;
	out.nav_cmd = in.command;

	if (is_plain_command(in.command)) {
		return MAV_MISSION_ACCEPTED;
	}

	switch (in.command) {
	case NAV_CMD_ROI_LEGACY:
	case NAV_CMD_DO_SET_ROI:
		// Mode 3 (location) is refused because this frame carries no position.
		if (!(in.param1 <= 2.0f)) {   // a NaN mode too
			return MAV_MISSION_INVALID_PARAM1;
		}

		out.nav_cmd = NAV_CMD_DO_SET_ROI;
		return MAV_MISSION_ACCEPTED;

	case NAV_CMD_DO_JUMP:
		// A jump gets typed fields besides the raw parameters: an index of 2.6 is stored as 3, and
		// a repeat count of -1 as 0.
		out.do_jump_mission_index = to_int<int16_t>(in.param1);
		out.do_jump_current_count = 0;
		out.do_jump_repeat_count = to_int<uint16_t>(in.param2);
		return MAV_MISSION_ACCEPTED;

	default:
		out.nav_cmd = NAV_CMD_INVALID;
		return MAV_MISSION_UNSUPPORTED;
	}
}

bool is_position_item(const mission_item_s &item)
{
	return item.frame != NAV_FRAME_MISSION;
}

} // namespace

namespace
{
// The two messages have the same fields; only the types of x and y differ.
template<typename M>
MissionWireItem wire_from(const M &m)
{
	MissionWireItem w;
	w.param1 = m.param1;
	w.param2 = m.param2;
	w.param3 = m.param3;
	w.param4 = m.param4;
	w.x = m.x;
	w.y = m.y;
	w.z = m.z;
	w.seq = m.seq;
	w.command = m.command;
	w.frame = m.frame;
	w.current = m.current;
	w.autocontinue = m.autocontinue;
	w.mission_type = m.mission_type;
	return w;
}

// The caller names M and passes x and y already converted, since only that step differs between
// the messages. Fields without a wire counterpart, such as the target ids, stay zero for the
// caller to fill.
template<typename M>
M message_from(const MissionWireItem &w, decltype(M::x) x, decltype(M::y) y)
{
	M m{};
	m.param1 = w.param1;
	m.param2 = w.param2;
	m.param3 = w.param3;
	m.param4 = w.param4;
	m.x = x;
	m.y = y;
	m.z = w.z;
	m.seq = w.seq;
	m.command = w.command;
	m.frame = w.frame;
	m.current = w.current;
	m.autocontinue = w.autocontinue;
	m.mission_type = w.mission_type;
	return m;
}
} // namespace

MissionWireItem mission_wire_item(const mavlink_mission_item_t &m) { return wire_from(m); }
MissionWireItem mission_wire_item(const mavlink_mission_item_int_t &m) { return wire_from(m); }

mavlink_mission_item_t mission_item_message(const MissionWireItem &w)
{
	return message_from<mavlink_mission_item_t>(w, (float)w.x, (float)w.y);
}

mavlink_mission_item_int_t mission_item_int_message(const MissionWireItem &w)
{
	// to_int rounds and limits the coordinates, so even an out-of-range double gives a defined
	// integer.
	return message_from<mavlink_mission_item_int_t>(w, to_int<int32_t>(w.x), to_int<int32_t>(w.y));
}

uint8_t parse_mavlink_mission_item(const MissionWireItem &in, bool int_mode, mission_item_s &out)
{
	// Clears fields that the chosen command does not set, so nothing from an earlier item in the
	// same buffer remains. After an unsupported frame, out is all zeros.
	memset(&out, 0, sizeof(out));
	uint8_t result;

	if (is_position_frame(in.frame, int_mode)) {
		result = parse_position_item(in, int_mode, out);

	} else if (in.frame == NAV_FRAME_MISSION) {
		result = parse_command_item(in, out);

	} else {
		return MAV_MISSION_UNSUPPORTED_FRAME;
	}

	// The stored frame is what later tells format_mavlink_mission_item a position from a command.
	// These fields are set even when the command was refused.
	out.frame = in.frame & 0x0f;
	out.origin = ORIGIN_MAVLINK;
	out.autocontinue = in.autocontinue != 0;
	return result;
}

void format_mavlink_mission_item(const mission_item_s &in, bool int_mode, MissionWireItem &out)
{
	out.command = in.nav_cmd;
	out.autocontinue = in.autocontinue;
	// Cleared first, so a command without a case below sends zeros and not the caller's old
	// values.
	out.param1 = out.param2 = out.param3 = out.param4 = 0.0f;

	if (!is_position_item(in)) {
		out.frame = NAV_FRAME_MISSION;
		out.param1 = in.params[0];
		out.param2 = in.params[1];
		out.param3 = in.params[2];
		out.param4 = in.params[3];
		// In integer mode the double must already hold a whole number within int32_t, so 12.6
		// becomes 13.
		out.x = int_mode ? (double)to_int<int32_t>(in.params[4]) : (double)in.params[4];
		out.y = int_mode ? (double)to_int<int32_t>(in.params[5]) : (double)in.params[5];
		out.z = in.altitude;

		// The typed jump fields replace the raw parameters, so the partner sees the rounded and
		// limited values.
		if (in.nav_cmd == NAV_CMD_DO_JUMP) {
			out.param1 = in.do_jump_mission_index;
			out.param2 = in.do_jump_repeat_count;
		}

		return;
	}

	// Rounding matters: the product can fall just below the whole number, and cutting it off would
	// shift the coordinate by one unit at each such conversion.
	out.x = int_mode ? (double)to_int<int32_t>(in.lat * 1e7) : in.lat;
	out.y = int_mode ? (double)to_int<int32_t>(in.lon * 1e7) : in.lon;
	out.z = in.altitude;

	// The frame is rebuilt from the altitude flag and the mode, so an item uploaded with one
	// message can be downloaded with the other.
	if (in.altitude_is_relative) {
		out.frame = int_mode ? NAV_FRAME_GLOBAL_RELATIVE_ALT_INT : NAV_FRAME_GLOBAL_RELATIVE_ALT;

	} else {
		out.frame = int_mode ? NAV_FRAME_GLOBAL_INT : NAV_FRAME_GLOBAL;
	}

	// Headings come back in the wrapped range: -90 uploaded returns as 270, and NaN stays NaN.
	const float yaw_deg = in.yaw * RAD_TO_DEG;

	switch (in.nav_cmd) {
	case NAV_CMD_WAYPOINT:
		out.param1 = in.time_inside;
		out.param2 = in.acceptance_radius;
		out.param4 = yaw_deg;
		break;

	case NAV_CMD_LOITER_UNLIMITED:
		out.param3 = in.loiter_radius;
		out.param4 = yaw_deg;
		break;

	case NAV_CMD_LOITER_TIME_LIMIT:
		out.param1 = in.time_inside;
		// Flags go back as 1 or 0, whatever positive number was uploaded.
		out.param2 = in.force_heading;
		out.param3 = in.loiter_radius;
		out.param4 = in.loiter_exit_xtrack;
		break;

	case NAV_CMD_LOITER_TO_ALT:
		out.param1 = in.force_heading;
		out.param2 = in.loiter_radius;
		out.param4 = in.loiter_exit_xtrack;
		break;

	case NAV_CMD_LAND:
		out.param2 = in.land_precision;
		out.param4 = yaw_deg;
		break;

	case NAV_CMD_TAKEOFF:
	case NAV_CMD_VTOL_TAKEOFF:
	case NAV_CMD_VTOL_LAND:
		out.param4 = yaw_deg;
		break;

	case NAV_CMD_DO_SET_ROI:
		// The region-of-interest mode goes back with it (3: location, 0: none).
		out.param1 = in.params[0];
		break;

	case NAV_CMD_FENCE_POLYGON_VERTEX_INCLUSION:
	case NAV_CMD_FENCE_POLYGON_VERTEX_EXCLUSION:
		out.param1 = in.vertex_count;
		break;

	case NAV_CMD_FENCE_CIRCLE_INCLUSION:
	case NAV_CMD_FENCE_CIRCLE_EXCLUSION:
		out.param1 = in.circle_radius;
		break;

	default:
		break;
	}
}
