// The parameter protocol of one link.

#include "mavlink_parameters.h"

#include "mavlink_main.h"

#include <systemlib/mavlink_log.h>
#include <tav_platform_common/events.h>
#include <tav_platform_common/log.h>

#include <math.h>
#include <string.h>

namespace
{
// One PARAM_VALUE frame on the wire at its largest (version 2 framing).
constexpr unsigned PARAM_VALUE_FRAME = MAVLINK_MSG_ID_PARAM_VALUE_LEN + MAVLINK_NUM_NON_PAYLOAD_BYTES;
// Upper limits on the sending steps in one call of send(). With a call at most every 10 ms and one
// frame per list step, 3 steps come to about 300 entries a second and 20 steps to about 2000.
constexpr unsigned STEPS_SERIAL = 3;
constexpr unsigned STEPS_FAST = 20;   // USB: no line speed to keep to
// A re-send waits until no further change has come for 5 ms, so that a burst of changes is scanned
// once instead of once per change.
constexpr hrt_abstime RESEND_SETTLE_US = 5000;
// The index that empties a mapping slot. An index of -1 still leaves the slot valid, with the name
// to go by.
constexpr int16_t PARAM_MAP_CLEAR = -2;
constexpr uint32_t EVENT_MAP_RC_OUT_OF_BOUNDS = 0x2d5b8a1e;

// The names that are listed even when no module reads them.
constexpr const char *ALWAYS_LISTED[] = {
	"BAT_CRIT_THR", "BAT_EMERGEN_THR", "BAT_LOW_THR", "BAT_N_CELLS", "BAT_V_CHARGED", "BAT_V_EMPTY",
	"BAT_V_LOAD_DROP", "CAL_ACC0_ID", "CAL_GYRO0_ID", "CAL_MAG0_ID", "CAL_MAG0_ROT", "CAL_MAG1_ID",
	"CAL_MAG1_ROT", "CAL_MAG2_ID", "CAL_MAG2_ROT", "CAL_MAG3_ID", "CAL_MAG3_ROT", "SENS_BOARD_ROT",
	"SENS_BOARD_X_OFF", "SENS_BOARD_Y_OFF", "SENS_BOARD_Z_OFF", "SENS_DPRES_OFF", "TRIG_MODE", "UAVCAN_ENABLE",
};

// A name into the wire's 16 characters, zero-filled; one of 16 has no terminator.
void put_name(char (&out)[MavlinkParametersManager::NAME_LEN], const char *name)
{
	// The zero fill comes first because the copy stops at the name's end: BAT_EMERGEN_THR has 15
	// characters and keeps one zero behind it, while SENS_BOARD_X_OFF fills all 16.
	memset(out, 0, sizeof(out));
	memcpy(out, name, strnlen(name, sizeof(out)));
}

uint8_t wire_type(param_type_t type)
{
	// Anything but INT32 is announced as a float, in step with the two types that
	// handle_param_set() accepts.
	return type == PARAM_TYPE_INT32 ? MAV_PARAM_TYPE_INT32 : MAV_PARAM_TYPE_REAL32;
}
} // namespace

// The handle of the hash switch is looked up once here, but its value is read at each use, so a
// changed setting takes effect without a new link.
MavlinkParametersManager::MavlinkParametersManager(Mavlink *mavlink) :
	_mavlink(mavlink),
	_param_hash_check_enabled(param_find("MAV_HASH_CHK_EN"))
{
}

void MavlinkParametersManager::copy_name(char (&out)[NAME_LEN + 1], const char *wire)
{
	// Copies all 16 bytes whatever they hold; the 17th is the terminator for a name that has none
	// of its own.
	memcpy(out, wire, NAME_LEN);
	out[NAME_LEN] = '\0';
}

bool MavlinkParametersManager::addressed_to_us(uint8_t target_system, uint8_t target_component) const
{
	// The system must match exactly; only the component may also be the id that stands for all
	// components.
	return target_system == Mavlink::get_system_id()
	       && (target_component == Mavlink::get_component_id() || target_component == MAV_COMP_ID_ALL);
}

void MavlinkParametersManager::handle_message(const mavlink_message_t *msg)
{
	switch (msg->msgid) {
	case MAVLINK_MSG_ID_PARAM_REQUEST_LIST:
		handle_param_request_list(msg);
		break;

	case MAVLINK_MSG_ID_PARAM_SET:
		handle_param_set(msg);
		break;

	case MAVLINK_MSG_ID_PARAM_REQUEST_READ:
		handle_param_request_read(msg);
		break;

	case MAVLINK_MSG_ID_PARAM_MAP_RC:
		handle_param_map_rc(msg);
		break;

	default:
		break;
	}
}

// Sends nothing itself: it only sets the list position, and send() works through the entries in
// its later passes.
void MavlinkParametersManager::handle_param_request_list(const mavlink_message_t *msg)
{
	mavlink_param_request_list_t req;
	mavlink_msg_param_request_list_decode(msg, &req);

	if (!addressed_to_us(req.target_system, req.target_component)) {
		return;
	}

	// A running transfer starts over without a second hash entry.
	_send_all_index = _send_all_index < 0 ? HASH_MARKER : 0;
}

void MavlinkParametersManager::handle_param_set(const mavlink_message_t *msg)
{
	mavlink_param_set_t set;
	mavlink_msg_param_set_decode(msg, &set);

	if (!addressed_to_us(set.target_system, set.target_component)) {
		return;
	}

	char name[NAME_LEN + 1];
	copy_name(name, set.param_id);

	// Ends only the list transfer; re-sends of changed parameters go on. With the switch at 0 or
	// unreadable the message is dropped and the list continues.
	if (strcmp(name, HASH_CHECK_NAME) == 0) {
		// The ground station's cache matches: the rest of the list is not needed.
		int32_t enabled = 1;

		if (param_get(_param_hash_check_enabled, &enabled) == 0 && enabled != 0) {
			_send_all_index = -1;
		}

		return;
	}

	const param_t param = param_find_no_notification(name);

	if (param == PARAM_INVALID) {
		TAV_ERR("unknown param: %s", name);
		return;
	}

	const param_type_t type = param_type(param);

	// The types must agree because the value is taken over as raw bytes: an integer 1 stored into
	// a float parameter would read back as about 1.4e-45.
	if (!((type == PARAM_TYPE_INT32 && set.param_type == MAV_PARAM_TYPE_INT32)
	      || (type == PARAM_TYPE_FLOAT && set.param_type == MAV_PARAM_TYPE_REAL32))) {
		TAV_ERR("param types mismatch param: %s", name);
		return;
	}

	// The value's 4 bytes as they came, an integer or a float.
	uint8_t value[4];
	static_assert(sizeof(value) == sizeof(set.param_value), "4-byte values");
	// A cast would convert the number instead: an integer 5 arrives as the bit pattern 0x00000005,
	// which as a float is nearly 0 and would be cast to 0.
	memcpy(value, &set.param_value, sizeof(value));

	// A NaN or infinite gain or limit would reach the controllers unchecked.
	if (type == PARAM_TYPE_FLOAT && !isfinite(set.param_value)) {
		TAV_ERR("param value not finite: %s", name);
		return;
	}

	// The answer is read back from the store by send_param(), so the sender sees what was really
	// kept. A failed store is not answered.
	if (param_set(param, value) == 0) {
		send_param(param);
	}
}

void MavlinkParametersManager::handle_param_request_read(const mavlink_message_t *msg)
{
	mavlink_param_request_read_t req;
	mavlink_msg_param_request_read_decode(msg, &req);

	if (!addressed_to_us(req.target_system, req.target_component)) {
		return;
	}

	// An index of 0 or more wins over the name. It counts the used parameters only, as the
	// param_index sent with each value does; a negative one means that the name decides.
	if (req.param_index >= 0) {
		const param_t param = param_for_used_index((unsigned)req.param_index);

		if (param == PARAM_INVALID) {
			TAV_ERR("unknown param ID: %i", (int)req.param_index);

		} else if (send_param(param) == SendResult::Unreadable) {
			TAV_ERR("failed loading param from storage ID: %i", (int)req.param_index);
		}

		return;
	}

	char name[NAME_LEN + 1];
	copy_name(name, req.param_id);

	// The hash is no parameter, so it has to be caught before the lookup by name.
	if (strcmp(name, HASH_CHECK_NAME) == 0) {
		send_hash();
		return;
	}

	// An unknown name gets no answer.
	const param_t param = param_find_no_notification(name);

	if (param != PARAM_INVALID) {
		send_param(param);
	}
}

void MavlinkParametersManager::handle_param_map_rc(const mavlink_message_t *msg)
{
	mavlink_param_map_rc_t map;
	mavlink_msg_param_map_rc_decode(msg, &map);

	if (!addressed_to_us(map.target_system, map.target_component)) {
		return;
	}

	const unsigned slot = map.parameter_rc_channel_index;

	// The slot comes straight from the message and indexes the arrays below, so it has to be
	// checked before the first write.
	if (slot >= rc_parameter_map_s::RC_PARAM_MAP_NCHAN) {
		mavlink_log_warning(&_mavlink_log_pub, "parameter_rc_channel_index out of bounds");
		events::send(EVENT_MAP_RC_OUT_OF_BOUNDS, events::LogLevels(events::LogLevel::Warning),
			     "parameter_rc_channel_index out of bounds");
		return;
	}

	constexpr size_t slot_len = rc_parameter_map_s::PARAM_ID_LEN + 1;
	static_assert(slot_len == NAME_LEN + 1, "a slot holds a wire name and its terminator");
	static_assert(sizeof(_rc_param_map.param_id) == slot_len * rc_parameter_map_s::RC_PARAM_MAP_NCHAN, "slots");
	char name[NAME_LEN + 1];
	copy_name(name, map.param_id);
	// The names lie end to end in one array, 17 bytes each: slot 2 starts at byte 34.
	memcpy(&_rc_param_map.param_id[slot * slot_len], name, slot_len);

	_rc_param_map.param_index[slot] = map.param_index;
	_rc_param_map.scale[slot] = map.scale;
	_rc_param_map.value0[slot] = map.param_value0;
	_rc_param_map.value_min[slot] = map.param_value_min;
	_rc_param_map.value_max[slot] = map.param_value_max;
	// The other slots keep what earlier messages set, and the whole map is published each time, so
	// a reader needs just the latest one.
	_rc_param_map.valid[slot] = map.param_index != PARAM_MAP_CLEAR;
	_rc_param_map.timestamp = hrt_absolute_time();
	_rc_param_map_pub.publish(_rc_param_map);
}

void MavlinkParametersManager::send()
{
	// Done before the first list entry goes out, because the used count and the used indexes sent
	// with the entries depend on which parameters are marked.
	if (!_first_send) {
		// Finding a name marks it used, so that it is listed.
		for (const char *name : ALWAYS_LISTED) {
			param_find(name);
		}

		_first_send = true;
	}

	const unsigned steps = _mavlink->is_usb_uart() ? STEPS_FAST : STEPS_SERIAL;

	// Room is tested again before each step, as the step before may have filled the buffer.
	for (unsigned i = 0; i < steps && room_for_param_value(); i++) {
		if (!send_params()) {
			break;
		}
	}
}

bool MavlinkParametersManager::room_for_param_value() const
{
	return _mavlink->get_free_tx_buf() >= PARAM_VALUE_FRAME && !_mavlink->radio_status_critical();
}

bool MavlinkParametersManager::send_params()
{
	// The list goes first; changed parameters get their turn when the list step has sent nothing.
	return send_one() || send_untransmitted();
}

bool MavlinkParametersManager::send_one()
{
	if (_send_all_index < 0) {
		return false;
	}

	// The hash takes a step of its own, ahead of index 0, so that a ground station can stop the
	// list before its values go out.
	if (_send_all_index == HASH_MARKER) {
		send_hash();
		_send_all_index = 0;
		return true;
	}

	const unsigned count = param_count();

	// This index runs over all parameters, used or not. Unused and unreadable ones are passed over
	// within the same step, so a step that returns true has sent one frame.
	while ((unsigned)_send_all_index < count) {
		const param_t param = param_for_index((unsigned)_send_all_index);

		if (!param_used(param)) {
			_send_all_index++;
			continue;
		}

		const SendResult r = send_param(param);

		if (r == SendResult::NoSpace) {
			return false;   // the same entry at the next pass: a skipped one would be lost
		}

		_send_all_index++;

		if (r == SendResult::Sent) {
			return true;
		}
	}

	_send_all_index = -1;
	return false;
}

bool MavlinkParametersManager::send_untransmitted()
{
	parameter_update_s update;

	if (_parameter_update_sub.update(&update)) {
		// A change that comes while a re-send is under way restarts it, so that a
		// parameter the scan has passed is not missed.
		_param_update_time = update.timestamp != 0 ? update.timestamp : 1;
		_param_update_index = 0;
	}

	// The wait counts from the latest change: with changes at 0 and 3 ms the scan starts at 8 ms.
	// A time of 0 means nothing is pending, which is why a stamp of 0 is stored as 1 above.
	if (_param_update_time == 0 || hrt_elapsed_time(&_param_update_time) < RESEND_SETTLE_US) {
		return false;
	}

	bool sent = false;
	const unsigned count = param_count();

	// Unlike a list step, one call may send several parameters, so room is tested here for each of
	// them too.
	while ((unsigned)_param_update_index < count) {
		const param_t param = param_for_index((unsigned)_param_update_index);

		if (param_used(param) && param_value_unsaved(param)) {
			if (!room_for_param_value() || send_param(param) != SendResult::Sent) {
				return sent;   // on from here at the next pass
			}

			sent = true;
		}

		_param_update_index++;
	}

	// Reached only when the scan got to the end; until then the time stays set and the next pass
	// goes on from the kept index.
	_param_update_time = 0;
	return sent;
}

MavlinkParametersManager::SendResult MavlinkParametersManager::send_param(param_t param)
{
	const char *name = param_name(param);

	// Checked here as well because the answers to reads and writes come directly from the
	// handlers, without the room test in send().
	if (name == nullptr || _mavlink->get_free_tx_buf() < PARAM_VALUE_FRAME) {
		return SendResult::NoSpace;
	}

	uint8_t raw[4];

	if (param_get(param, raw) != 0) {
		return SendResult::Unreadable;
	}

	mavlink_param_value_t pv{};
	static_assert(sizeof(raw) == sizeof(pv.param_value), "4-byte values");
	memcpy(&pv.param_value, raw, sizeof(raw));
	// Count and index both cover the used parameters only, so a receiver can find gaps: with a
	// count of 800 the indexes run from 0 to 799.
	pv.param_count = (uint16_t)param_count_used();
	pv.param_index = (uint16_t)param_get_used_index(param);   // an unused one: 65535
	put_name(pv.param_id, name);
	pv.param_type = wire_type(param_type(param));
	mavlink_msg_param_value_send_struct(_mavlink->get_channel(), &pv);
	return SendResult::Sent;
}

void MavlinkParametersManager::send_hash()
{
	mavlink_param_value_t pv{};
	const uint32_t hash = param_hash_check();
	// The 32 hash bits travel unconverted in the float field, and the type below tells the
	// receiver to read them as an unsigned integer.
	memcpy(&pv.param_value, &hash, sizeof(hash));
	pv.param_count = (uint16_t)param_count_used();
	pv.param_index = UINT16_MAX;   // -1 on the wire
	put_name(pv.param_id, HASH_CHECK_NAME);
	pv.param_type = MAV_PARAM_TYPE_UINT32;
	mavlink_msg_param_value_send_struct(_mavlink->get_channel(), &pv);
}
