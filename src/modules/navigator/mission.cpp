/*
 * Flies the stored mission item by item and keeps the current index in the store, so that the
 * mission can resume. While active, each cycle takes in a mission update, tests whether the item
 * is reached, advances the index and calls set_mission_items, which writes the setpoint triplet.
 * One item can need several such rounds: _work_item_type remembers the preparatory step set last,
 * and advance_mission keeps the index until that is back to default. When no item can be read,
 * set_no_mission_item ends the mission in a hold, or idle on the ground.
 */
#include "mission.h"

#include "mission_feasibility_checker.h"
#include "navigator.h"

#include <float.h>
#include <math.h>

#include <dataman/dataman.h>
#include <geo/geo.h>
#include <matrix/math.hpp>
#include <systemlib/mavlink_log.h>
#include <tav_platform_common/events.h>
#include <tav_platform_common/log.h>
#include <uORB/topics/vehicle_command.h>

namespace
{
// Jumps followed while looking for one item; more means a loop of jumps.
constexpr int MAX_JUMP_PASSES = 10;

constexpr uint8_t VTOL_MODE_MULTICOPTER = 3;
constexpr uint8_t VTOL_MODE_FIXED_WING = 4;

const events::LogLevels kInfo{events::LogLevel::Info, events::LogLevelInternal::Info};
const events::LogLevels kError{events::LogLevel::Error, events::LogLevelInternal::Error};

// Only these two store items hold waypoints. An id is tested here before it is cast to dm_item_t,
// because other ids name other records, such as the mission state itself.
bool valid_bank(uint8_t dataman_id)
{
	return dataman_id == DM_KEY_WAYPOINTS_OFFBOARD_0 || dataman_id == DM_KEY_WAYPOINTS_OFFBOARD_1;
}

} // namespace

Mission::Mission(Navigator *navigator, ModuleParams *parent) :
	MissionBlock(navigator),
	ModuleParams(parent)
{
	mission_init();
}

bool Mission::landed() const
{
	return _navigator->get_land_detected()->landed;
}

bool Mission::rotary_wing() const
{
	return _navigator->get_vstatus()->vehicle_type == vehicle_status_s::VEHICLE_TYPE_ROTARY_WING;
}

void Mission::send_text(bool critical, const char *text, uint32_t event_id, const char *event_text)
{
	if (critical) {
		// The text is passed through "%s", so a percent sign in it is not read as a format.
		mavlink_log_critical(_navigator->get_mavlink_log_pub(), "%s\t", text);
		events::send(event_id, kError, event_text);

	} else {
		mavlink_log_info(_navigator->get_mavlink_log_pub(), "%s\t", text);
		events::send(event_id, kInfo, event_text);
	}
}

// Only a read of the full size counts. After false, the content of state is not to be used except
// to be overwritten.
bool Mission::read_mission_state(mission_s &state)
{
	return dm_read(DM_KEY_MISSION_STATE, 0, &state, sizeof(state)) == (ssize_t)sizeof(state);
}

// Runs once, from the constructor, and only looks after the stored record; _mission is filled
// later by load_stored_mission. A record that reads but has no timestamp or an unknown bank is
// given the first bank and the present time, so that later reads find a valid bank.
void Mission::mission_init()
{
	mission_s state{};

	if (!read_mission_state(state)) {
		return;   // no store yet
	}

	if (state.timestamp != 0 && valid_bank(state.dataman_id)) {
		if (state.count > 0) {
			TAV_INFO("Mission #%u loaded, %u WPs", static_cast<unsigned>(state.dataman_id),
				 static_cast<unsigned>(state.count));
		}

	} else {
		TAV_ERR("reading mission state failed");
		state.dataman_id = DM_KEY_WAYPOINTS_OFFBOARD_0;
		state.timestamp = hrt_absolute_time();
		dm_write(DM_KEY_MISSION_STATE, 0, &state, sizeof(state));
	}
}

void Mission::on_inactive()
{
	const home_position_s &home = *_navigator->get_home_position();

	// Until home has a valid position and altitude the whole cycle is skipped, including the first
	// load, updates and the reset. An activation that comes before that loads the mission itself.
	if (!home.valid_alt || !home.valid_hpos) {
		return;
	}

	if (_inited) {
		if (_mission_sub.updated()) {
			update_mission();

			if (_mission_type == MISSION_TYPE_NONE && _mission.count > 0) {
				_mission_type = MISSION_TYPE_MISSION;
			}
		}

		if (need_to_reset_mission()) {
			reset_mission();
			_navigator->reset_cruising_speed();
			// reset_mission rewinds the stored record only, so the index held here is rewound
			// separately, and before set_current_mission_item, which reports and saves it.
			_current_mission_index = 0;
			set_current_mission_item();
		}

	} else {
		load_stored_mission();
	}

	// The next activation may begin with a climb unless the vehicle is in the air at a setpoint
	// where it can loiter. do_need_vertical_takeoff still drops the climb if the vehicle is
	// already high enough.
	if (!_navigator->get_can_loiter_at_sp() || landed()) {
		_need_takeoff = true;
	}

	_work_item_type = WORK_ITEM_TYPE_DEFAULT;
	_navigator->get_mission_result()->seq_reached = -1;
}

// The stored mission of the last run: it resumes at its current item.
void Mission::load_stored_mission()
{
	mission_s state{};
	// A failed lock does not stop the read; it only means that there is nothing to release
	// afterwards.
	const bool locked = dm_lock(DM_KEY_MISSION_STATE) == 0;
	const bool read = read_mission_state(state);

	if (locked) {
		dm_unlock(DM_KEY_MISSION_STATE);
	}

	// If the record cannot be used, _mission and the index keep their values. _inited is set all
	// the same, so the load is not tried again and later missions arrive through _mission_sub.
	if (read && valid_bank(state.dataman_id)) {
		_mission = state;
		_current_mission_index = state.current_seq;
	}

	find_mission_land_start();
	check_mission_valid(true);
	_inited = true;
}

void Mission::on_activation()
{
	// Active before it was ever inactive (started in flight): the stored
	// mission is read now, not later over the index flown meanwhile.
	if (!_inited) {
		load_stored_mission();
	}

	if (_mission_waypoints_changed) {
		// In normal execution the index that came with the changed mission stands. In the other
		// modes the item nearest to the vehicle replaces it.
		if (_mission_execution_mode != mission_result_s::MISSION_EXECUTION_MODE_NORMAL) {
			set_closest_item_as_current();
		}

		_mission_waypoints_changed = false;
	}

	set_mission_items();

	// Camera triggering goes on.
	vehicle_command_s cmd{};
	cmd.command = vehicle_command_s::VEHICLE_CMD_DO_TRIGGER_CONTROL;
	// In this command -1 leaves the trigger's on or off state as it is, and param3 is the pause
	// flag: 0 here, 1 in on_inactivation.
	cmd.param1 = -1.f;
	cmd.param3 = 0.f;
	_navigator->publish_vehicle_cmd(&cmd);

	_navigator->reset_cruising_speed();
}

void Mission::on_inactivation()
{
	// Camera triggering pauses.
	vehicle_command_s cmd{};
	cmd.command = vehicle_command_s::VEHICLE_CMD_DO_TRIGGER_CONTROL;
	cmd.param1 = -1.f;
	cmd.param3 = 1.f;
	_navigator->publish_vehicle_cmd(&cmd);

	_navigator->stop_capturing_images();
	_navigator->release_gimbal_control();
	// A preparatory step that was cut short is not resumed: the next activation works out the item
	// from its beginning.
	_work_item_type = WORK_ITEM_TYPE_DEFAULT;
}

void Mission::on_active()
{
	check_mission_valid(false);

	bool mission_sub_updated = false;

	if (_mission_sub.updated()) {
		mission_sub_updated = true;
		// The old setpoints go before the update is read, so nothing of the previous mission is
		// carried over as the start of a leg.
		_navigator->reset_triplets();
		update_mission();
	}

	// A mission that was flown is reset once the vehicle is disarmed.
	_need_mission_reset = true;
	_mission_changed = false;

	// update_mission sets _mission_waypoints_changed only in the air and only when the bank or the
	// count differs. Any other update has its items set here at once. A changed mission takes the
	// branch below, where modes other than normal first pick the closest item. If the execution
	// mode changed in the same cycle, this branch runs first and the flag waits for the next
	// cycle.
	if ((mission_sub_updated && !_mission_waypoints_changed) || _execution_mode_changed) {
		_execution_mode_changed = false;
		set_mission_items();

	} else if (_mission_waypoints_changed) {
		if (_mission_execution_mode != mission_result_s::MISSION_EXECUTION_MODE_NORMAL) {
			set_closest_item_as_current();
		}

		_mission_waypoints_changed = false;
		set_mission_items();
	}

	if (_mission_type != MISSION_TYPE_NONE && is_mission_item_reached_or_completed()) {
		// The climb is a step on the way to the item, so its end is not reported as the item
		// reached.
		if (_work_item_type != WORK_ITEM_TYPE_TAKEOFF) {
			set_mission_item_reached();
		}

		// set_mission_items is called even when advance_mission kept the index: that is how the
		// following step of the same item gets set. Without autocontinue the vehicle stays with
		// the present item.
		if (_mission_item.autocontinue) {
			advance_mission();
			set_mission_items();
		}

	} else if (_mission_type != MISSION_TYPE_NONE && _waypoint_position_reached && _mission_item.nav_cmd != NAV_CMD_IDLE) {
		_navigator->set_can_loiter_at_sp(true);
	}

	if (_mission_type != MISSION_TYPE_NONE) {
		cruising_speed_sp_update();
	}

	if (_mission_item.nav_cmd == NAV_CMD_LAND && _navigator->abort_landing()) {
		do_abort_landing();
	}
}

// Asking for the index already current succeeds at once, without a check or a new setpoint.
// Otherwise the mission must be valid and the index below its count. While the mode is inactive
// only the index changes; the items are set on activation.
bool Mission::set_current_mission_index(uint16_t index)
{
	if (static_cast<int32_t>(index) == _current_mission_index) {
		return true;
	}

	if (!_navigator->get_mission_result()->valid || index >= _mission.count) {
		return false;
	}

	_current_mission_index = index;
	// The index was chosen for the present mission, so a pending search for the closest item must
	// not replace it.
	_mission_waypoints_changed = false;

	if (isActive()) {
		position_setpoint_triplet_s *triplet = _navigator->get_position_setpoint_triplet();
		triplet->previous.valid = false;
		triplet->current.valid = false;
		triplet->next.valid = false;
		set_mission_items();
	}

	return true;
}

void Mission::set_closest_item_as_current()
{
	_current_mission_index = index_closest_mission_item();
}

bool Mission::land_start()
{
	if (!_land_start_available) {
		return false;
	}

	if (landing() && isActive()) {
		return true;
	}

	// The result tells whether a landing is under way, not whether the jump worked. Right after
	// the jump the index equals the land start, and landing() is then true only for a
	// LOITER_TO_ALT item whose circle the vehicle has already entered.
	set_current_mission_index(_land_start_index);
	return landing();
}

bool Mission::landing()
{
	if (!_navigator->get_mission_result()->valid || !_land_start_available) {
		return false;
	}

	if (_current_mission_index > _land_start_index) {
		return true;
	}

	// At the land start itself the landing counts as begun once the vehicle is at the loiter
	// circle. The radius can be negative, hence fabsf: with a loiter radius of -80 m and an
	// acceptance radius of 10 m, anything up to 90 m from the centre counts.
	if (_current_mission_index == _land_start_index && _mission_item.nav_cmd == NAV_CMD_LOITER_TO_ALT) {
		const vehicle_global_position_s &pos = *_navigator->get_global_position();
		const float distance = get_distance_to_next_waypoint(pos.lat, pos.lon, _mission_item.lat, _mission_item.lon);
		return distance <= _navigator->get_acceptance_radius() + fabsf(_mission_item.loiter_radius);
	}

	return false;
}

void Mission::update_mission()
{
	// Kept to compare bank and count after the subscription has overwritten _mission.
	const mission_s old = _mission;

	if (!_mission_sub.update(&_mission)) {
		TAV_ERR("mission update failed");
		return;
	}

	// The index sent with the mission wins if it is in range, then the present index if it still
	// fits, then 0. With a new count of 5 and a current_seq of -1, an index of 3 stays 3 and an
	// index of 7 becomes 0.
	if (_mission.current_seq >= 0 && _mission.current_seq < _mission.count) {
		_current_mission_index = _mission.current_seq;

	} else if (_current_mission_index < 0 || _current_mission_index >= _mission.count) {
		_current_mission_index = 0;
	}

	mission_result_s *result = _navigator->get_mission_result();

	if (valid_bank(_mission.dataman_id) && check_mission_valid(true)) {
		result->failure = false;
		result->seq_reached = -1;
		result->seq_total = _mission.count;
		_mission_changed = true;
		_work_item_type = WORK_ITEM_TYPE_DEFAULT;

		if ((old.dataman_id != _mission.dataman_id || old.count != _mission.count) && !landed()) {
			_mission_waypoints_changed = true;
		}

	} else {
		if (_mission.count > 0) {
			TAV_WARN("mission check failed");
		}

		// A rejected mission is emptied in the local copy, so read_mission_item finds nothing and
		// the mode ends in set_no_mission_item. The stored items are not touched, and
		// save_mission_state leaves a stored record with another count alone.
		result->valid = false;
		_mission.count = 0;
		_mission.current_seq = 0;
		_current_mission_index = 0;
	}

	find_mission_land_start();
	set_current_mission_item();
}

bool Mission::check_mission_valid(bool force)
{
	const home_position_s &home = *_navigator->get_home_position();
	const bool home_valid = home.valid_alt && home.valid_hpos;
	mission_result_s *result = _navigator->get_mission_result();

	// The full check runs when forced, and again once home becomes valid; in other cycles the last
	// result is returned, so on_active can call this each time. A forced check without home leaves
	// _home_inited false, which makes the check repeat when home arrives.
	if (force || (home_valid && !_home_inited)) {
		result->valid = valid_bank(_mission.dataman_id) && MissionFeasibilityChecker(_navigator).checkMissionFeasible(_mission);
		result->seq_total = _mission.count;
		result->instance_count++;
		_navigator->set_mission_result_updated();
		_home_inited = home_valid;
		// Searched again because the landing altitudes are kept as absolute values, which for
		// relative items change with home.
		find_mission_land_start();
	}

	return result->valid;
}

bool Mission::need_to_reset_mission()
{
	// This test has a side effect: it clears the request as it grants it. A flown mission is
	// therefore reset once after disarming, not in each inactive cycle.
	if (_navigator->get_vstatus()->arming_state != vehicle_status_s::ARMING_STATE_ARMED && _need_mission_reset) {
		_need_mission_reset = false;
		return true;
	}

	return false;
}

// Back to the first item, every DO_JUMP with its repeats again.
void Mission::reset_mission()
{
	if (dm_lock(DM_KEY_MISSION_STATE) != 0) {
		TAV_ERR("DM_KEY_MISSION_STATE lock failed");
	}

	mission_s state{};

	if (read_mission_state(state) && valid_bank(state.dataman_id)) {
		state.current_seq = 0;

		for (unsigned i = 0; i < state.count; i++) {
			mission_item_s item{};
			const dm_item_t bank = static_cast<dm_item_t>(state.dataman_id);

			if (dm_read(bank, i, &item, sizeof(item)) != (ssize_t)sizeof(item)) {
				TAV_WARN("could not read mission item during reset");
				break;
			}

			// Only jumps that have been taken are written back, which keeps the number of store
			// writes small.
			if (item.nav_cmd == NAV_CMD_DO_JUMP && item.do_jump_current_count != 0) {
				item.do_jump_current_count = 0;

				if (dm_write(bank, i, &item, sizeof(item)) != (ssize_t)sizeof(item)) {
					TAV_WARN("could not save mission item during reset");
					break;
				}
			}
		}

	} else {
		// With no usable record, both the store and the local copy become an empty mission in the
		// first bank.
		send_text(true, "Could not read mission.", 24940383, "Could not read mission");
		state = mission_s{};
		state.timestamp = hrt_absolute_time();
		state.dataman_id = DM_KEY_WAYPOINTS_OFFBOARD_0;
		_mission = state;
	}

	dm_write(DM_KEY_MISSION_STATE, 0, &state, sizeof(state));
	dm_unlock(DM_KEY_MISSION_STATE);
}

// Finds the item offset places from the current one and follows DO_JUMP items, so callers receive
// only items to fly. Offset 0 is the real step: the index moves to the item found, and a jump
// taken is counted in the store. Any other offset only looks ahead and changes neither. False
// means an end of the mission, a store error or too many jumps; item is then left as it was.
bool Mission::read_mission_item(int offset, mission_item_s *item)
{
	if (_mission.count == 0 || !valid_bank(_mission.dataman_id)) {
		return false;
	}

	const dm_item_t bank = static_cast<dm_item_t>(_mission.dataman_id);
	const int step = reverse() ? -1 : 1;
	int index = _current_mission_index + offset;

	for (int pass = 0; pass < MAX_JUMP_PASSES; pass++) {
		// These two are the regular ends, before the first item in reverse and after the last one
		// forward, so they give no message. Values beyond them can come from a bad jump target and
		// are reported.
		if (index == -1 || index == _mission.count) {
			return false;
		}

		if (index < 0 || index > _mission.count) {
			mavlink_log_critical(_navigator->get_mavlink_log_pub(), "Mission item index out of bound, index: %d, max: %u.\t",
					     index, static_cast<unsigned>(_mission.count));
			events::send(18740064, kError, "Mission item index out of bound, index: {1}, max: {2}",
				     static_cast<int32_t>(index), _mission.count);
			return false;
		}

		mission_item_s read{};

		if (dm_read(bank, static_cast<unsigned>(index), &read, sizeof(read)) != (ssize_t)sizeof(read)) {
			mavlink_log_critical(_navigator->get_mavlink_log_pub(), "Waypoint could not be read.\t");
			events::send(28501972, kError, "Waypoint {1} could not be read", static_cast<uint16_t>(index));
			return false;
		}

		if (read.nav_cmd != NAV_CMD_DO_JUMP) {
			if (offset == 0) {
				_current_mission_index = index;
			}

			*item = read;
			return true;
		}

		// With a repeat count of 2 the jump is taken at counts 0 and 1; at 2 it is passed over and
		// the search goes on with the neighbouring item.
		if (read.do_jump_current_count >= read.do_jump_repeat_count) {
			if (offset == 0 && _mission_execution_mode == mission_result_s::MISSION_EXECUTION_MODE_NORMAL) {
				send_text(false, "DO JUMP repetitions completed.", 26093318, "DO JUMP repetitions completed");
			}

			index += step;

		} else if (_mission_execution_mode != mission_result_s::MISSION_EXECUTION_MODE_NORMAL) {
			index += step;   // jumps are taken only in normal order

		} else {
			if (offset == 0) {
				// The raised count is stored before the jump is followed. If the write fails the
				// lookup gives up, because a count that does not rise would let the mission repeat
				// the loop without end.
				read.do_jump_current_count++;

				if (dm_write(bank, static_cast<unsigned>(index), &read, sizeof(read)) != (ssize_t)sizeof(read)) {
					send_text(true, "DO JUMP waypoint could not be written.", 23699228, "DO JUMP waypoint could not be written");
					return false;
				}

				mission_result_s *result = _navigator->get_mission_result();
				result->item_do_jump_changed = true;
				result->item_changed_index = static_cast<uint16_t>(index);
				// For a repeat count of 3 and a first jump this reports 2 remaining.
				result->item_do_jump_remaining = static_cast<uint16_t>(read.do_jump_repeat_count - read.do_jump_current_count);
				_navigator->set_mission_result_updated();
			}

			index = read.do_jump_mission_index;
		}
	}

	send_text(true, "DO JUMP is cycling, giving up.", 21265333, "DO JUMP is cycling, giving up");
	return false;
}

// Reads the current item and then looks ahead for up to two further items with a position. The
// current item must come first, because reading it can move the index from which the offsets
// count. Items without a position are only passed over in the search; going forward, they are
// carried out when the index reaches them. The two flags must be tested before the look-ahead
// items are used, since a failed search can leave an item without a position in them.
bool Mission::prepare_mission_items(mission_item_s *item, mission_item_s *next_position_item, bool *has_next,
				    mission_item_s *after_next_position_item, bool *has_after_next)
{
	*has_next = false;
	*has_after_next = false;

	if (!read_mission_item(0, item)) {
		return false;
	}

	const int step = reverse() ? -1 : 1;
	int offset = step;

	// The count bounds the search, so jumps back to earlier items cannot keep it going forever.
	for (int n = 0; n < _mission.count && read_mission_item(offset, next_position_item); n++) {
		offset += step;

		if (item_contains_position(*next_position_item)) {
			*has_next = true;
			break;
		}
	}

	if (*has_next && !reverse()) {
		for (int n = 0; n < _mission.count && read_mission_item(offset, after_next_position_item); n++) {
			offset += step;

			if (item_contains_position(*after_next_position_item)) {
				*has_after_next = true;
				break;
			}
		}
	}

	return true;
}

void Mission::advance_mission()
{
	// While a step such as a climb or an alignment was the last thing set, the item itself is
	// still to be flown, so the index stays.
	if (_work_item_type != WORK_ITEM_TYPE_DEFAULT || _mission_type != MISSION_TYPE_MISSION) {
		return;
	}

	if (!reverse()) {
		// The index may now equal the count. With 5 items it goes from 4 to 5, which
		// read_mission_item reports as the end.
		_current_mission_index++;
		return;
	}

	// Back to the previous item with a position, or before the first one.
	const dm_item_t bank = static_cast<dm_item_t>(_mission.dataman_id);
	// The index stays -1 when no earlier item has a position, and also when the store cannot be
	// read; both end the reverse flight. Commands without a position are not repeated on the way
	// back.
	int32_t index = -1;

	for (int32_t i = _current_mission_index - 1; i >= 0; i--) {
		mission_item_s item{};

		if (dm_read(bank, static_cast<unsigned>(i), &item, sizeof(item)) != (ssize_t)sizeof(item)) {
			TAV_ERR("dataman read failure");
			break;
		}

		if (item_contains_position(item)) {
			index = i;
			break;
		}
	}

	_current_mission_index = index;
}

// No item to fly: the end of the mission, or none. The vehicle holds
// (idle on the ground).
void Mission::set_no_mission_item()
{
	// The mission type tells the two cases apart: after a running mission its end is reported
	// here, otherwise the lack of a valid mission is reported further down.
	bool feedback_done = false;

	if (_mission_type == MISSION_TYPE_MISSION) {
		if (landed()) {
			if (reverse()) {
				send_text(false, "Reverse Mission finished, landed", 19584182, "Reverse mission finished, landed");

			} else {
				send_text(false, "Mission finished, landed", 24580612, "Mission finished, landed");
			}

		} else {
			if (reverse()) {
				send_text(false, "Reverse Mission finished, loitering", 17842192, "Reverse mission finished, loitering");

			} else {
				send_text(false, "Mission finished, loitering", 21455606, "Mission finished, loitering");
			}

			_navigator->set_can_loiter_at_sp(true);
		}

		feedback_done = true;
	}

	// Without a mission type, on_active stops testing and advancing items until a mission is set
	// again.
	_mission_type = MISSION_TYPE_NONE;
	position_setpoint_triplet_s *triplet = _navigator->get_position_setpoint_triplet();

	if (landed()) {
		set_idle_item(&_mission_item);

	} else if (triplet->current.valid && triplet->current.type == position_setpoint_s::SETPOINT_TYPE_LOITER) {
		setLoiterItemFromCurrentPositionSetpoint(&_mission_item);

	} else {
		setLoiterItemFromCurrentPosition(&_mission_item);
	}

	triplet->previous.valid = false;
	mission_apply_limitation(_mission_item);
	mission_item_to_position_setpoint(_mission_item, &triplet->current);
	triplet->next.valid = false;
	_navigator->set_can_loiter_at_sp(triplet->current.type == position_setpoint_s::SETPOINT_TYPE_LOITER);

	mission_result_s *result = _navigator->get_mission_result();

	// The flag stays set until set_current_mission_item or another user of the result clears it,
	// so the finish is published once.
	if (!result->finished) {
		result->finished = true;
		_navigator->set_mission_result_updated();
	}

	_navigator->mode_completed(vehicle_status_s::NAVIGATION_STATE_AUTO_MISSION);

	if (!feedback_done) {
		if (landed()) {
			mavlink_log_critical(_navigator->get_mavlink_log_pub(), "No valid mission available, refusing takeoff\t");
			events::send(21631531, {events::LogLevel::Error, events::LogLevelInternal::Disabled},
				     "No valid mission available, refusing takeoff");

		} else {
			mavlink_log_critical(_navigator->get_mavlink_log_pub(), "No valid mission available, loitering\t");
			events::send(20167372, {events::LogLevel::Error, events::LogLevelInternal::Disabled},
				     "No valid mission available, loitering");
		}
	}

	reset_mission_item_reached();
	publish_navigator_mission_item();
	_navigator->set_position_setpoint_triplet_updated();
}

// Reads the current item from the store and writes the triplet for the next step towards it. The
// item is read anew on each call and then altered for that step, so the branches always start from
// the stored command, while _work_item_type tells which step was set last. The step chosen now is
// collected in new_work_item_type and stored near the end; until then both are compared, and a
// branch that requires a default new step cannot override one chosen earlier.
void Mission::set_mission_items()
{
	mission_item_s next_item{};
	mission_item_s after_next_item{};
	bool has_next = false;
	bool has_after_next = false;

	if (!prepare_mission_items(&_mission_item, &next_item, &has_next, &after_next_item, &has_after_next)) {
		set_no_mission_item();
		return;
	}

	if (_mission_type == MISSION_TYPE_NONE) {
		if (reverse()) {
			send_text(false, "Executing Reverse Mission", 27175475, "Executing Reverse Mission");

		} else {
			send_text(false, "Executing Mission", 32375217, "Executing Mission");
		}
	}

	_mission_type = MISSION_TYPE_MISSION;

	position_setpoint_triplet_s *triplet = _navigator->get_position_setpoint_triplet();
	// triplet->current is overwritten below, and this copy then becomes the start of the new leg.
	const position_setpoint_s current_setpoint_copy = triplet->current;
	const vehicle_global_position_s &pos = *_navigator->get_global_position();
	const vehicle_status_s &status = *_navigator->get_vstatus();
	const bool flying = !landed();
	work_item_type new_work_item_type = WORK_ITEM_TYPE_DEFAULT;

	if (!item_contains_position(_mission_item)) {
		if (!reverse()) {
			// The alignment replaces the command for one round: the position stays at the current
			// setpoint, or at the vehicle if there is none, and only the heading changes. In the
			// next round the stored item is a transition again, but the step is ALIGN, so this
			// block is skipped and issue_command receives the transition itself.
			if (_mission_item.nav_cmd == NAV_CMD_DO_VTOL_TRANSITION && _work_item_type == WORK_ITEM_TYPE_DEFAULT
			    && rotary_wing() && flying && has_next) {
				// Turn toward the next position item before the transition.
				new_work_item_type = WORK_ITEM_TYPE_ALIGN;
				triplet->current.disable_weather_vane = true;
				const bool at_setpoint = triplet->current.valid;
				_mission_item.nav_cmd = NAV_CMD_WAYPOINT;
				_mission_item.lat = at_setpoint ? triplet->current.lat : pos.lat;
				_mission_item.lon = at_setpoint ? triplet->current.lon : pos.lon;
				_mission_item.altitude = at_setpoint ? triplet->current.alt : pos.alt;
				_mission_item.altitude_is_relative = false;
				_mission_item.autocontinue = true;
				_mission_item.time_inside = 0.f;
				_mission_item.force_heading = true;
				_mission_item.yaw = get_bearing_to_next_waypoint(pos.lat, pos.lon, next_item.lat, next_item.lon);
			}

			// The alignment is done: weather vaning is allowed again and the point of the turn
			// becomes the start of the transition leg.
			if (_work_item_type == WORK_ITEM_TYPE_ALIGN && new_work_item_type == WORK_ITEM_TYPE_DEFAULT) {
				triplet->current.disable_weather_vane = false;
				triplet->previous = triplet->current;
				triplet->current.type = position_setpoint_s::SETPOINT_TYPE_POSITION;
			}

			if (fast_forward() && _mission_item.nav_cmd == NAV_CMD_DELAY) {
				_mission_item.autocontinue = true;
				_mission_item.time_inside = 0.f;
			}
		}

		if (_mission_item.nav_cmd == NAV_CMD_CONDITION_GATE) {
			_mission_item.autocontinue = true;
			_mission_item.time_inside = 0.f;
		}

	} else if (reverse()) {
		// Back along the track: every position is a plain waypoint.
		_mission_item.nav_cmd = NAV_CMD_WAYPOINT;
		_mission_item.autocontinue = true;
		_mission_item.time_inside = 0.f;

	} else {
		if (_mission_item.nav_cmd == NAV_CMD_LAND && _navigator->force_vtol()) {
			_mission_item.nav_cmd = NAV_CMD_VTOL_LAND;
		}

		// do_need_vertical_takeoff is called whatever the step is, because it also updates
		// _need_takeoff; swapping the two conditions would change that.
		if (do_need_vertical_takeoff() && _work_item_type == WORK_ITEM_TYPE_DEFAULT) {
			// Climb where the vehicle is, then fly the item as a waypoint.
			new_work_item_type = WORK_ITEM_TYPE_TAKEOFF;
			// The item itself becomes the next setpoint and has_next is forced, so the triplet
			// already shows where the flight goes after the climb, even for the last item.
			next_item = _mission_item;
			next_item.nav_cmd = NAV_CMD_WAYPOINT;
			has_next = true;
			// Worked out before the altitude of _mission_item is overwritten, since it is derived
			// from that altitude.
			const float takeoff_alt = calculate_takeoff_altitude(_mission_item);
			_mission_item.nav_cmd = NAV_CMD_TAKEOFF;
			_mission_item.lat = pos.lat;
			_mission_item.lon = pos.lon;
			_mission_item.yaw = _navigator->get_local_position()->heading;
			_mission_item.altitude = takeoff_alt;
			_mission_item.altitude_is_relative = false;
			_mission_item.autocontinue = true;
			_mission_item.time_inside = 0.f;
			const float height = takeoff_alt - _navigator->get_home_position()->alt;
			mavlink_log_info(_navigator->get_mavlink_log_pub(), "Takeoff to %.1f meters above home\t",
					 static_cast<double>(height));
			events::send(31928670, kInfo, "Takeoff to {1:.1m_v} above home", height);

		} else if (_work_item_type == WORK_ITEM_TYPE_DEFAULT && _mission_item.nav_cmd == NAV_CMD_TAKEOFF && rotary_wing()) {
			_mission_item.nav_cmd = NAV_CMD_WAYPOINT;
			_mission_item.yaw = NAN;

		} else if (_work_item_type == WORK_ITEM_TYPE_DEFAULT && _mission_item.nav_cmd == NAV_CMD_VTOL_TAKEOFF) {
			new_work_item_type = WORK_ITEM_TYPE_TAKEOFF;
			_mission_item.yaw = NAN;
		}

		// The climb has ended and the stored item is still a takeoff: now its own position is
		// flown to.
		if (_mission_item.nav_cmd == NAV_CMD_TAKEOFF && _work_item_type == WORK_ITEM_TYPE_TAKEOFF
		    && new_work_item_type == WORK_ITEM_TYPE_DEFAULT) {
			_mission_item.nav_cmd = NAV_CMD_WAYPOINT;
			_mission_item.yaw = NAN;
		}

		// A VTOL takeoff from the ground takes up to four rounds: the climb where the vehicle
		// stands, this turn towards the takeoff point, the transition to fixed-wing, and a
		// waypoint at the takeoff point if it is still farther away than the acceptance radius.
		// The item is finished when the step is back to default.
		if (_mission_item.nav_cmd == NAV_CMD_VTOL_TAKEOFF && _work_item_type == WORK_ITEM_TYPE_TAKEOFF
		    && new_work_item_type == WORK_ITEM_TYPE_DEFAULT && rotary_wing() && flying) {
			new_work_item_type = WORK_ITEM_TYPE_ALIGN;
			triplet->current.disable_weather_vane = true;
			// The bearing needs the item's own position, so it is taken before the vehicle's
			// position replaces it below.
			_mission_item.yaw = get_bearing_to_next_waypoint(pos.lat, pos.lon, _mission_item.lat, _mission_item.lon);
			_mission_item.force_heading = true;
			_mission_item.lat = pos.lat;
			_mission_item.lon = pos.lon;
		}

		if (_mission_item.nav_cmd == NAV_CMD_VTOL_TAKEOFF && _work_item_type == WORK_ITEM_TYPE_ALIGN
		    && new_work_item_type == WORK_ITEM_TYPE_DEFAULT && rotary_wing() && flying) {
			triplet->current.disable_weather_vane = false;
			set_vtol_transition_item(&_mission_item, VTOL_MODE_FIXED_WING);
			_mission_item.yaw = _navigator->get_local_position()->heading;
			triplet->current.type = position_setpoint_s::SETPOINT_TYPE_POSITION;
			// Near the takeoff point the default step is chosen, so the end of the transition also
			// completes the item.
			new_work_item_type = do_need_move_to_takeoff() ? WORK_ITEM_TYPE_TRANSITION_AFTER_TAKEOFF : WORK_ITEM_TYPE_DEFAULT;
		}

		if (_mission_item.nav_cmd == NAV_CMD_VTOL_TAKEOFF && _work_item_type == WORK_ITEM_TYPE_TRANSITION_AFTER_TAKEOFF) {
			_mission_item.nav_cmd = NAV_CMD_WAYPOINT;
			_mission_item.autocontinue = true;
			_mission_item.time_inside = 0.f;
		}

		// The approach keeps the altitude that was being flown to instead of the momentary one:
		// with a position setpoint at 500 m and the vehicle at 497 m, this is 500 m.
		const float current_altitude = (triplet->current.valid
						&& triplet->current.type == position_setpoint_s::SETPOINT_TYPE_POSITION)
					       ? triplet->current.alt : pos.alt;

		// The landing item becomes the next one, a waypoint over it at the
		// current altitude the current one.
		auto move_over_landing = [&]() {
			new_work_item_type = WORK_ITEM_TYPE_MOVE_TO_LAND;
			next_item = _mission_item;
			has_next = true;
			_mission_item.nav_cmd = NAV_CMD_WAYPOINT;
			_mission_item.altitude = current_altitude;
			_mission_item.altitude_is_relative = false;
			_mission_item.autocontinue = true;
			_mission_item.time_inside = 0.f;
		};

		// A VTOL landing begun as fixed-wing goes through these steps: a waypoint over the landing
		// point, the transition to multicopter, another waypoint if the vehicle then stands
		// outside the acceptance radius, and the landing. A vehicle that is already a multicopter
		// skips the transition.
		if (_mission_item.nav_cmd == NAV_CMD_VTOL_LAND && flying
		    && (_work_item_type == WORK_ITEM_TYPE_DEFAULT || _work_item_type == WORK_ITEM_TYPE_TRANSITION_AFTER_TAKEOFF)
		    && new_work_item_type == WORK_ITEM_TYPE_DEFAULT) {
			move_over_landing();
			_mission_item.vtol_back_transition = true;
		}

		if (_mission_item.nav_cmd == NAV_CMD_VTOL_LAND && _work_item_type == WORK_ITEM_TYPE_MOVE_TO_LAND
		    && new_work_item_type == WORK_ITEM_TYPE_DEFAULT && flying
		    && status.vehicle_type == vehicle_status_s::VEHICLE_TYPE_FIXED_WING) {
			set_vtol_transition_item(&_mission_item, VTOL_MODE_MULTICOPTER);
			// The transition is flown level at the present altitude, not at that of the landing
			// item.
			_mission_item.altitude = pos.alt;
			_mission_item.altitude_is_relative = false;
			triplet->previous.valid = false;
			new_work_item_type = WORK_ITEM_TYPE_MOVE_TO_LAND_AFTER_TRANSITION;
		}

		// With an acceptance radius of 10 m, a vehicle 25 m from the landing point first gets a
		// waypoint over it, and one 4 m away lands at once. A step of MOVE_TO_LAND is not accepted
		// here, so the approach is not repeated and the next round lands.
		if (do_need_move_to_land()
		    && (_work_item_type == WORK_ITEM_TYPE_DEFAULT || _work_item_type == WORK_ITEM_TYPE_MOVE_TO_LAND_AFTER_TRANSITION)
		    && new_work_item_type == WORK_ITEM_TYPE_DEFAULT) {
			// Over the landing point at the current altitude first.
			move_over_landing();
			_mission_item.acceptance_radius = _navigator->get_acceptance_radius();
			triplet->previous.valid = false;
		}

		const bool landing_item = _mission_item.nav_cmd == NAV_CMD_LAND || _mission_item.nav_cmd == NAV_CMD_VTOL_LAND;

		if (landing_item && (_mission_item.land_precision == 1 || _mission_item.land_precision == 2)
		    && new_work_item_type == WORK_ITEM_TYPE_DEFAULT && !_precision_landing_warned) {
			// No precision landing on this vehicle: the item lands normally.
			TAV_WARN("precision landing not available, landing normally");
			_precision_landing_warned = true;
		}

		if (landing_item) {
			_mission_item.yaw = NAN;
		}

		if (fast_forward() && (_mission_item.nav_cmd == NAV_CMD_LOITER_UNLIMITED
				       || _mission_item.nav_cmd == NAV_CMD_LOITER_TIME_LIMIT)) {
			_mission_item.nav_cmd = NAV_CMD_WAYPOINT;
			_mission_item.autocontinue = true;
			_mission_item.time_inside = 0.f;
		}
	}

	// The setpoints.
	if (item_contains_gate(_mission_item)) {
		if (has_next) {
			mission_item_to_position_setpoint(next_item, &triplet->current);
		}

	} else {
		mission_apply_limitation(_mission_item);
		mission_item_to_position_setpoint(_mission_item, &triplet->current);
	}

	// _work_item_type still holds the step just finished. The old setpoint becomes the start of
	// the leg only if the new one differs; otherwise the leg would shrink to a single point. After
	// a move over the landing point, previous is left alone.
	if (_work_item_type != WORK_ITEM_TYPE_MOVE_TO_LAND) {
		position_setpoint_s updated = triplet->current;

		if (!position_setpoint_equal(updated, current_setpoint_copy)) {
			triplet->previous = current_setpoint_copy;
		}
	}

	issue_command(_mission_item);
	_work_item_type = new_work_item_type;

	// After a landing or idle setpoint, a later item may have to begin with a climb.
	if (triplet->current.type == position_setpoint_s::SETPOINT_TYPE_LAND
	    || triplet->current.type == position_setpoint_s::SETPOINT_TYPE_IDLE) {
		_need_takeoff = true;
	}

	// Loitering at the new setpoint is not possible until it has been reached; on_active then
	// allows it again.
	_navigator->set_can_loiter_at_sp(false);
	reset_mission_item_reached();

	if (_mission_type == MISSION_TYPE_MISSION) {
		set_current_mission_item();
	}

	if (item_contains_gate(_mission_item)) {
		if (has_after_next) {
			mission_item_to_position_setpoint(after_next_item, &triplet->next);

		} else {
			triplet->next.valid = false;
		}

	} else if (!_mission_item.autocontinue || !has_next
		   || (rotary_wing() && (get_time_inside(_mission_item) > FLT_EPSILON || item_has_timeout(_mission_item)))) {
		triplet->next.valid = false;

	} else {
		mission_item_to_position_setpoint(next_item, &triplet->next);
	}

	publish_navigator_mission_item();
	_navigator->set_position_setpoint_triplet_updated();
}

bool Mission::position_setpoint_equal(const position_setpoint_s &a, const position_setpoint_s &b)
{
	// FLT_EPSILON is about 1.2e-7, while neighbouring float values near 500 are about 3e-5 apart,
	// so for altitudes this amounts to exact equality.
	auto near = [](float x, float y) { return fabsf(x - y) < FLT_EPSILON; };
	// The difference of two NANs is NAN and compares as false. Yaw and throttle may be unset on
	// both sides, which has to count as equal; otherwise each call would look like a new setpoint.
	auto near_or_both_nan = [](float x, float y) { return fabsf(x - y) < FLT_EPSILON || (!isfinite(x) && !isfinite(y)); };
	return a.valid == b.valid && a.type == b.type && near(a.vx, b.vx) && near(a.vy, b.vy) && near(a.vz, b.vz)
	       && fabs(a.lat - b.lat) < DBL_EPSILON && fabs(a.lon - b.lon) < DBL_EPSILON && near(a.alt, b.alt)
	       && near_or_both_nan(a.yaw, b.yaw) && a.yaw_valid == b.yaw_valid && near(a.yawspeed, b.yawspeed)
	       && a.yawspeed_valid == b.yawspeed_valid && near(a.loiter_radius, b.loiter_radius)
	       && a.loiter_direction_counter_clockwise == b.loiter_direction_counter_clockwise
	       && near(a.acceptance_radius, b.acceptance_radius) && near(a.cruising_speed, b.cruising_speed)
	       && near_or_both_nan(a.cruising_throttle, b.cruising_throttle);
}

// The item's altitude is raised to a minimum climb above the ground the vehicle stands on, or
// above home when it is in the air. Landed at 500 m with a minimum of 10 m, an item at 505 m gives
// 510 m and one at 550 m gives 550 m.
float Mission::calculate_takeoff_altitude(const mission_item_s &item)
{
	const float base = landed() ? _navigator->get_global_position()->alt : _navigator->get_home_position()->alt;
	return fmaxf(get_absolute_altitude_for_item(item), base + _navigator->get_takeoff_min_alt());
}

// Decides whether the current item starts with a climb, and keeps _need_takeoff up to date. The
// flag is raised on the ground, after a landing or idle setpoint, and by on_inactive; a true
// result uses it up. An item that cannot begin with a climb leaves it set for a later one.
bool Mission::do_need_vertical_takeoff()
{
	if (!rotary_wing()) {
		return false;
	}

	const float takeoff_alt = calculate_takeoff_altitude(_mission_item);

	if (landed()) {
		_need_takeoff = true;

	} else if (_navigator->get_global_position()->alt > takeoff_alt - _navigator->get_altitude_acceptance_radius()) {
		_need_takeoff = false;
		return false;

	} else if (_mission_item.nav_cmd == NAV_CMD_TAKEOFF || _mission_item.nav_cmd == NAV_CMD_VTOL_TAKEOFF) {
		_need_takeoff = true;
	}

	if (!_need_takeoff) {
		return false;
	}

	switch (_mission_item.nav_cmd) {
	case NAV_CMD_WAYPOINT:
	case NAV_CMD_LOITER_UNLIMITED:
	case NAV_CMD_LOITER_TIME_LIMIT:
	case NAV_CMD_TAKEOFF:
	case NAV_CMD_VTOL_TAKEOFF:
		_need_takeoff = false;
		return true;

	default:
		return false;
	}
}

bool Mission::do_need_move_to_land()
{
	if (!rotary_wing() || (_mission_item.nav_cmd != NAV_CMD_LAND && _mission_item.nav_cmd != NAV_CMD_VTOL_LAND)) {
		return false;
	}

	const vehicle_global_position_s &pos = *_navigator->get_global_position();
	return get_distance_to_next_waypoint(pos.lat, pos.lon, _mission_item.lat, _mission_item.lon)
	       > _navigator->get_acceptance_radius();
}

bool Mission::do_need_move_to_takeoff()
{
	const vehicle_global_position_s &pos = *_navigator->get_global_position();
	return get_distance_to_next_waypoint(pos.lat, pos.lon, _mission_item.lat, _mission_item.lon)
	       > _navigator->get_acceptance_radius();
}

// Turns the landing item into an unlimited loiter above the landing point. The item no longer
// reads NAV_CMD_LAND after that, so a second call does nothing.
void Mission::do_abort_landing()
{
	if (_mission_item.nav_cmd != NAV_CMD_LAND) {
		return;
	}

	const float landing_alt = get_absolute_altitude_for_item(_mission_item);
	// The hold never goes below the vehicle: with the landing at 500 m and an abort minimum of 30
	// m, a vehicle at 512 m climbs to 530 m, and one at 540 m stays there.
	const float hold_alt = fmaxf(_navigator->get_global_position()->alt,
				     landing_alt + _navigator->get_landing_abort_min_alt());

	_mission_item.nav_cmd = NAV_CMD_LOITER_UNLIMITED;
	_mission_item.altitude = hold_alt;
	_mission_item.altitude_is_relative = false;
	_mission_item.loiter_radius = _navigator->get_loiter_radius();
	_mission_item.acceptance_radius = _navigator->get_acceptance_radius();
	_mission_item.autocontinue = false;
	_mission_item.origin = ORIGIN_ONBOARD;

	position_setpoint_triplet_s *triplet = _navigator->get_position_setpoint_triplet();
	mission_apply_limitation(_mission_item);
	mission_item_to_position_setpoint(_mission_item, &triplet->current);
	triplet->next.lat = NAN;
	triplet->next.lon = NAN;
	triplet->next.alt = NAN;
	publish_navigator_mission_item();
	_navigator->set_position_setpoint_triplet_updated();

	const int height = static_cast<int>(hold_alt - landing_alt);
	mavlink_log_info(_navigator->get_mavlink_log_pub(), "Holding at %d m above landing waypoint.\t", height);
	events::send(28762435, kInfo, "Holding at {1:.0m_v} above landing waypoint", static_cast<float>(height));

	// The landing starts again from its beginning.
	_current_mission_index = _land_start_available ? _land_start_index : _current_mission_index - 1;

	// The same point and altitude also go out as a reposition, while the index set above is where
	// the mission takes up the landing again.
	publish_reposition(_mission_item.lat, _mission_item.lon, hold_alt);
}

void Mission::cruising_speed_sp_update()
{
	position_setpoint_s &current = _navigator->get_position_setpoint_triplet()->current;
	const float speed = _navigator->get_cruising_speed();

	// This runs in each active cycle; without the comparison the triplet would be published each
	// time.
	if (!current.valid || fabsf(current.cruising_speed - speed) < FLT_EPSILON) {
		return;
	}

	current.cruising_speed = speed;
	publish_navigator_mission_item();
	_navigator->set_position_setpoint_triplet_updated();
}

void Mission::set_mission_item_reached()
{
	mission_result_s *result = _navigator->get_mission_result();
	result->seq_reached = _current_mission_index;
	_navigator->set_mission_result_updated();
	reset_mission_item_reached();
}

void Mission::set_current_mission_item()
{
	mission_result_s *result = _navigator->get_mission_result();
	result->finished = false;
	// In reverse the index can be -1, which the unsigned field cannot hold; 0 is reported instead.
	result->seq_current = static_cast<uint16_t>(_current_mission_index > 0 ? _current_mission_index : 0);
	_navigator->set_mission_result_updated();
	save_mission_state();
}

// The current index goes to the store, so that the mission resumes there
// after an interruption or a reboot.
void Mission::save_mission_state()
{
	const bool locked = dm_lock(DM_KEY_MISSION_STATE) == 0;

	// As in load_stored_mission, the work goes on without the lock, and locked makes sure that
	// only a lock taken here is released.
	if (!locked) {
		TAV_ERR("DM_KEY_MISSION_STATE lock failed");
	}

	mission_s state{};

	if (read_mission_state(state)) {
		// The index is saved only if the store still holds the mission being flown. If a mission
		// with another bank or count was stored meanwhile, the index does not belong to it and is
		// dropped.
		if (state.dataman_id == _mission.dataman_id && state.count == _mission.count) {
			if (state.current_seq != _current_mission_index) {
				state.timestamp = hrt_absolute_time();
				state.current_seq = _current_mission_index;

				if (dm_write(DM_KEY_MISSION_STATE, 0, &state, sizeof(state)) != (ssize_t)sizeof(state)) {
					TAV_ERR("Can't save mission state");
				}
			}
		}

	} else {
		// The record cannot be read, so it is rebuilt from the local copy.
		send_text(true, "Invalid mission state.", 20595106, "Invalid mission state");
		state.timestamp = hrt_absolute_time();
		state.current_seq = _current_mission_index;
		state.count = _mission.count;
		state.dataman_id = _mission.dataman_id;

		if (dm_write(DM_KEY_MISSION_STATE, 0, &state, sizeof(state)) != (ssize_t)sizeof(state)) {
			TAV_ERR("Can't save mission state");
		}
	}

	if (locked) {
		dm_unlock(DM_KEY_MISSION_STATE);
	}
}

// Finds where the landing part of the mission begins. That is the first position item from a
// DO_LAND_START marker on, or the first landing item if that comes earlier or there is no marker.
// With a marker without a position at 2, a waypoint at 3 and a LAND at 5, the start is 3; without
// the marker it is the LAND itself. Item 0 is not considered, and a store error ends the search
// with what was found.
bool Mission::find_mission_land_start()
{
	_land_start_available = false;
	_land_start_index = UINT16_MAX;
	bool found_land_start_marker = false;
	const bool is_vtol = _navigator->get_vstatus()->is_vtol;

	if (!valid_bank(_mission.dataman_id)) {
		return false;
	}

	const dm_item_t bank = static_cast<dm_item_t>(_mission.dataman_id);

	for (unsigned i = 1; i < _mission.count; i++) {
		mission_item_s item{};

		if (dm_read(bank, i, &item, sizeof(item)) != (ssize_t)sizeof(item)) {
			TAV_ERR("dataman read failure");
			break;
		}

		if (item.nav_cmd == NAV_CMD_DO_LAND_START) {
			found_land_start_marker = true;
		}

		if (found_land_start_marker && !_land_start_available && item_contains_position(item)) {
			_land_start_available = true;
			_land_start_index = static_cast<uint16_t>(i);
			_landing_start_lat = item.lat;
			_landing_start_lon = item.lon;
			_landing_start_alt = get_absolute_altitude_for_item(item);
			_landing_loiter_radius = fabsf(item.loiter_radius) > FLT_EPSILON ? fabsf(item.loiter_radius)
						 : _navigator->get_loiter_radius();
		}

		if (item.nav_cmd == NAV_CMD_LAND || (is_vtol && item.nav_cmd == NAV_CMD_VTOL_LAND)) {
			// Overwritten by each landing item, so with several landings the last one counts,
			// while the start stays with the first match.
			_landing_lat = item.lat;
			_landing_lon = item.lon;
			_landing_alt = get_absolute_altitude_for_item(item);

			if (!_land_start_available) {
				_land_start_available = true;
				_land_start_index = static_cast<uint16_t>(i);
				_landing_start_lat = item.lat;
				_landing_start_lon = item.lon;
				_landing_start_alt = _landing_alt;
				_landing_loiter_radius = _navigator->get_loiter_radius();
			}
		}
	}

	return _land_start_available;
}

// Compares distances in space, height included, and skips items without a position. Equal
// distances keep the earlier item, and without a candidate the result is 0. A landing is not a
// candidate for a plain fixed-wing.
int32_t Mission::index_closest_mission_item()
{
	if (!valid_bank(_mission.dataman_id)) {
		return 0;
	}

	const dm_item_t bank = static_cast<dm_item_t>(_mission.dataman_id);
	const vehicle_global_position_s &pos = *_navigator->get_global_position();
	const vehicle_status_s &status = *_navigator->get_vstatus();
	int32_t closest = 0;
	float min_distance = FLT_MAX;

	for (unsigned i = 0; i < _mission.count; i++) {
		mission_item_s item{};

		if (dm_read(bank, i, &item, sizeof(item)) != (ssize_t)sizeof(item)) {
			TAV_ERR("dataman read failure");
			break;
		}

		if (!item_contains_position(item)
		    || (item.nav_cmd == NAV_CMD_LAND && status.vehicle_type == vehicle_status_s::VEHICLE_TYPE_FIXED_WING
			&& !status.is_vtol)) {
			continue;
		}

		float dist_xy = -1.f;
		float dist_z = -1.f;
		const float distance = get_distance_to_point_global_wgs84(item.lat, item.lon, get_absolute_altitude_for_item(item),
				       pos.lat, pos.lon, pos.alt, dist_xy, dist_z);

		if (distance < min_distance) {
			min_distance = distance;
			closest = static_cast<int32_t>(i);
		}
	}

	if (reverse()) {
		const home_position_s &home = *_navigator->get_home_position();
		float dist_xy = -1.f;
		float dist_z = -1.f;
		const float home_distance = get_distance_to_point_global_wgs84(home.lat, home.lon, home.alt, pos.lat, pos.lon,
					    pos.alt, dist_xy, dist_z);

		// In reverse, home counts as the point before the first item. With home 40 m away and the
		// nearest item at 60 m, the result is -1, which read_mission_item treats as the end.
		if (home_distance < min_distance) {
			return -1;
		}
	}

	return closest;
}

void Mission::set_execution_mode(uint8_t mode)
{
	if (mode == _mission_execution_mode) {
		return;
	}

	// on_active sees this flag in its next cycle and sets the items for the new mode.
	_execution_mode_changed = true;
	_navigator->get_mission_result()->execution_mode = mode;
	_navigator->set_mission_result_updated();

	// Read before the mode changes, since reverse() depends on it.
	const bool was_reverse = reverse();
	_mission_execution_mode = mode;

	if (!was_reverse && reverse()) {
		const vehicle_status_s &status = *_navigator->get_vstatus();

		if (status.is_vtol && status.vehicle_type == vehicle_status_s::VEHICLE_TYPE_ROTARY_WING && !landed()) {
			// Back over the mission as a fixed-wing: the transition first.
			position_setpoint_triplet_s *triplet = _navigator->get_position_setpoint_triplet();
			set_vtol_transition_item(&_mission_item, VTOL_MODE_FIXED_WING);
			triplet->previous = triplet->current;
			triplet->current.type = position_setpoint_s::SETPOINT_TYPE_POSITION;
			publish_navigator_mission_item();
			_navigator->set_position_setpoint_triplet_updated();
			issue_command(_mission_item);
		}

		// A finished mission has lost its type; going back over it makes it a running mission
		// again.
		if (_mission_type == MISSION_TYPE_NONE && _mission.count > 0) {
			_mission_type = MISSION_TYPE_MISSION;
		}

		// The current item lies ahead of the vehicle, so flying back starts with the one before
		// it: index 3 becomes 2. After a finished mission of 5 items the index is 5 and becomes 4,
		// the last item.
		if (_current_mission_index > _mission.count - 1) {
			_current_mission_index = _mission.count - 1;

		} else if (_current_mission_index > 0) {
			_current_mission_index--;
		}

		_work_item_type = WORK_ITEM_TYPE_DEFAULT;

	} else if (was_reverse && !reverse()) {
		// The opposite step: from before the first item to 0, otherwise one item forward but not
		// past the last.
		if (_current_mission_index == -1) {
			_current_mission_index = 0;

		} else if (_current_mission_index < _mission.count - 1) {
			_current_mission_index++;
		}

		_work_item_type = WORK_ITEM_TYPE_DEFAULT;
	}
}

void Mission::publish_navigator_mission_item()
{
	navigator_mission_item_s item{};
	item.timestamp = hrt_absolute_time();
	item.instance_count = _navigator->get_mission_result()->instance_count;
	item.sequence_current = static_cast<uint16_t>(_current_mission_index > 0 ? _current_mission_index : 0);
	item.nav_cmd = _mission_item.nav_cmd;
	// Degrees as float are coarser than in the triplet: near 47 the steps are about 4e-6 degrees,
	// or 0.4 m.
	item.latitude = static_cast<float>(_mission_item.lat);
	item.longitude = static_cast<float>(_mission_item.lon);
	item.time_inside = get_time_inside(_mission_item);
	item.acceptance_radius = _mission_item.acceptance_radius;
	item.loiter_radius = _mission_item.loiter_radius;
	item.yaw = _mission_item.yaw;
	item.altitude = _mission_item.altitude;
	item.frame = _mission_item.frame;
	item.origin = _mission_item.origin;
	item.loiter_exit_xtrack = _mission_item.loiter_exit_xtrack;
	item.force_heading = _mission_item.force_heading;
	item.altitude_is_relative = _mission_item.altitude_is_relative;
	item.autocontinue = _mission_item.autocontinue;
	item.vtol_back_transition = _mission_item.vtol_back_transition;
	_navigator_mission_item_pub.publish(item);
}
