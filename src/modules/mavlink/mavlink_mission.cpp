// The mission protocol of a link (see mavlink_mission.h).

#include "mavlink_mission.h"

#include "mavlink_main.h"

#include <systemlib/mavlink_log.h>
#include <tav_platform_common/events.h>
#include <tav_platform_common/log.h>

#include <errno.h>
#include <string.h>

namespace
{
// Runs the MAVLink mission protocol for one link: it receives and serves missions, fences and
// rally points, keeps them in the dataman store and reports mission progress. handle_message()
// feeds a state machine of idle, GETLIST (an upload to the vehicle) and SENDLIST (a download from
// it), while send() does the periodic reports, repeats requests and ends stalled transfers.
// Counts, the active bank and the current item are static atomics shared by all links; the
// transfer state belongs to each manager. Mission uploads fill the inactive bank and take effect
// through update_active_mission(), whereas fence and rally points are overwritten in place.
// Transfers end through switch_to_idle(), which gives back locks.
constexpr uint8_t COMP_ID_MISSIONPLANNER = 190;
constexpr uint16_t NAV_CMD_RALLY_POINT = 5100;

// Event ids from the event's name (FNV-1a, 24 bits), so each text keeps its own id.
constexpr uint32_t event_id(const char *name)
{
	uint32_t h = 2166136261u;

	for (; *name != '\0'; name++) {
		h = (h ^ (uint8_t)*name) * 16777619u;
	}

	// Only the low 24 bits are kept. An empty name gives the low part of the start value
	// 0x811c9dc5, that is 0x1c9dc5. Renaming an event changes its id.
	return h & 0xffffffu;
}

constexpr events::LogLevels kCritical{events::LogLevel::Critical, events::LogLevelInternal::Info};
constexpr events::LogLevels kInfo{events::LogLevel::Info, events::LogLevelInternal::Info};

// The first test covers the fence commands as one range and relies on their numbers lying between
// these two. store_item() uses this to keep such items out of a mission.
bool is_fence_or_rally_command(uint16_t cmd)
{
	return (cmd >= NAV_CMD_FENCE_POLYGON_VERTEX_INCLUSION && cmd <= NAV_CMD_FENCE_CIRCLE_EXCLUSION)
	       || cmd == NAV_CMD_RALLY_POINT;
}

// The float and the integer variant of the frame both mean a height above home; they differ only
// in how the position is carried.
bool relative_frame(uint8_t frame)
{
	return frame == NAV_FRAME_GLOBAL_RELATIVE_ALT || frame == NAV_FRAME_GLOBAL_RELATIVE_ALT_INT;
}
} // namespace

// Reports one text twice, as a log line ending in a tab and as an event. The text must be a string
// literal, since the tab is joined on by the compiler, and the macro works only in member
// functions because it uses _mavlink_log_pub.
#define WPM_CRITICAL(name, text) \
	do { \
		mavlink_log_critical(&_mavlink_log_pub, text "\t"); \
		events::send(event_id(name), kCritical, text); \
	} while (0)

// The array is indexed at run time, so before C++17 it needs this definition outside the class to
// link.
constexpr uint16_t MavlinkMissionManager::MAX_COUNT[3];
tav::atomic<uint8_t> MavlinkMissionManager::_dataman_id{DM_KEY_WAYPOINTS_OFFBOARD_0};
tav::atomic_bool MavlinkMissionManager::_dataman_init{false};
tav::atomic<uint16_t> MavlinkMissionManager::_count[3] {};
tav::atomic<int32_t> MavlinkMissionManager::_current_seq{0};
tav::atomic_bool MavlinkMissionManager::_transfer_in_progress{false};
tav::atomic<uint16_t> MavlinkMissionManager::_geofence_update_counter{0};
tav::atomic<uint16_t> MavlinkMissionManager::_safepoint_update_counter{0};

MavlinkMissionManager::MavlinkMissionManager(Mavlink *mavlink) :
	_mavlink(mavlink)
{
	bool expected = false;

	// The exchange succeeds for one manager only, so the stored state is loaded once per run and a
	// link opened later does not overwrite the shared counts with a second read.
	if (_dataman_init.compare_exchange(&expected, true)) {
		init_offboard_mission();
	}

	_my_dataman_id = (dm_item_t)_dataman_id.load();
}

MavlinkMissionManager::~MavlinkMissionManager()
{
	// A link that closes during a transfer must not keep the fence lock or the right to upload, or
	// other links would stay shut out.
	switch_to_idle();
}

// ---- the shared state in the store ----

void MavlinkMissionManager::init_offboard_mission()
{
	// The record is read even if the lock fails; the flag makes sure that only a lock that was
	// really obtained is given back.
	const bool locked = dm_lock(DM_KEY_MISSION_STATE) == 0;

	if (!locked) {
		TAV_ERR("DM_KEY_MISSION_STATE lock failed");
	}

	mission_s state{};
	const ssize_t ret = dm_read(DM_KEY_MISSION_STATE, 0, &state, sizeof(state));

	if (locked) {
		dm_unlock(DM_KEY_MISSION_STATE);
	}

	// A record naming no bank is no mission.
	if (ret > 0 && (state.dataman_id == DM_KEY_WAYPOINTS_OFFBOARD_0 || state.dataman_id == DM_KEY_WAYPOINTS_OFFBOARD_1)) {
		_dataman_id.store(state.dataman_id);
		_count[MAV_MISSION_TYPE_MISSION].store(state.count);
		_current_seq.store(state.current_seq);

	} else if (ret < 0) {
		TAV_WARN("offboard mission init failed (%i)", (int)ret);
	}

	// Fence and safe points have records of their own, so they are loaded whether or not a mission
	// was found.
	load_stats(DM_KEY_FENCE_POINTS);
	load_stats(DM_KEY_SAFE_POINTS);
}

// Entry 0 of each point store holds the length and the update counter; the points follow from
// entry 1. If the record is missing or short, the values in memory stay as they are.
void MavlinkMissionManager::load_stats(dm_item_t item)
{
	mission_stats_entry_s stats{};

	if (dm_read(item, 0, &stats, sizeof(stats)) != (ssize_t)sizeof(stats)) {
		return;
	}

	if (item == DM_KEY_FENCE_POINTS) {
		_count[MAV_MISSION_TYPE_FENCE].store(stats.num_items);
		_geofence_update_counter.store(stats.update_counter);

	} else {
		_count[MAV_MISSION_TYPE_RALLY].store(stats.num_items);
		_safepoint_update_counter.store(stats.update_counter);
	}
}

// Makes a bank, its length and the current item the active mission. The record is written first,
// and memory and the topic follow only on success, so after a failed write the old mission stays
// active everywhere. Until this call, items in the inactive bank have no effect.
int MavlinkMissionManager::update_active_mission(dm_item_t bank, uint16_t count, int32_t seq)
{
	mission_s mission{};
	mission.timestamp = hrt_absolute_time();
	mission.current_seq = seq;
	mission.count = count;
	mission.dataman_id = (uint8_t)bank;

	const bool locked = dm_lock(DM_KEY_MISSION_STATE) == 0;
	const bool written = dm_write(DM_KEY_MISSION_STATE, 0, &mission, sizeof(mission)) == (ssize_t)sizeof(mission);

	if (locked) {
		dm_unlock(DM_KEY_MISSION_STATE);
	}

	if (!written) {
		TAV_ERR("WPM: can't save mission state");
		storage_alarm();
		return -1;
	}

	_dataman_id.store((uint8_t)bank);
	// Taking over the bank here keeps check_active_mission() from announcing this link's own
	// change; the other links still see a difference and send the new count.
	_my_dataman_id = bank;
	_count[MAV_MISSION_TYPE_MISSION].store(count);
	_current_seq.store(seq);
	_offboard_mission_pub.publish(mission);
	return 0;
}

// Used after an upload, for a clear and to void a half-written fence. A count of 0 leaves the old
// points in the store but makes them unreachable.
int MavlinkMissionManager::update_geofence_count(uint16_t count)
{
	return update_stats(DM_KEY_FENCE_POINTS, MAV_MISSION_TYPE_FENCE, _geofence_update_counter, count);
}

int MavlinkMissionManager::update_safepoint_count(uint16_t count)
{
	return update_stats(DM_KEY_SAFE_POINTS, MAV_MISSION_TYPE_RALLY, _safepoint_update_counter, count);
}

// A new set of fence or safe points: its length, and a new counter so that readers reload.
// The counter goes on from the stored one: another writer (the fence file import) may
// have moved it, and a counter equal to the readers' would keep their old set.
int MavlinkMissionManager::update_stats(dm_item_t item, uint8_t type, tav::atomic<uint16_t> &counter, uint16_t count)
{
	mission_stats_entry_s stats{};

	if (dm_read(item, 0, &stats, sizeof(stats)) == (ssize_t)sizeof(stats)) {
		counter.store(stats.update_counter);
	}

	stats.num_items = count;
	// fetch_add returns the value before the addition, hence the second + 1. With 7 in the store,
	// the counter moves to 8 and 8 is written; 65535 wraps to 0, which still differs from the
	// value before.
	stats.update_counter = (uint16_t)(counter.fetch_add(1) + 1);

	if (dm_write(item, 0, &stats, sizeof(stats)) != (ssize_t)sizeof(stats)) {
		storage_alarm();
		return -1;
	}

	// The shared length changes only after the record is stored, so after a failed write downloads
	// keep offering the old length.
	_count[type].store(count);
	return 0;
}

// Only the first two storage errors are announced, so a broken card does not flood the link.
// read_item() uses the same counter: after one failed read and one failed write, the third error
// is silent.
void MavlinkMissionManager::storage_alarm()
{
	_filesystem_errcount++;

	if (_filesystem_errcount <= 2) {
		WPM_CRITICAL("mavlink_mission_storage_write_failure", "Mission storage: Unable to write to microSD");
	}
}

// ---- the end of a transfer ----

void MavlinkMissionManager::switch_to_idle()
{
	// Only an upload that stopped short comes in here. After a complete one _transfer_seq equals
	// _transfer_count and is kept, so that handle_mission_item() can recognise the last item if it
	// is repeated.
	if (_state == MAVLINK_WPM_STATE_GETLIST && _transfer_seq < _transfer_count) {
		// An upload that ended early has no last item to acknowledge again. A fence of
		// which some points were overwritten is neither the old nor the new one: none.
		if (_mission_type == MAV_MISSION_TYPE_FENCE && _transfer_seq > 0) {
			update_geofence_count(0);
		}

		_transfer_seq = 0;
	}

	// This comes after the fence count was reset above, so readers waiting for the lock do not see
	// a mixture of old and new points under the old length.
	if (_geofence_locked) {
		dm_unlock(DM_KEY_FENCE_POINTS);
		_geofence_locked = false;
	}

	_transfer.release();
	_state = MAVLINK_WPM_STATE_IDLE;
}

// Gives the partner the reason and drops the upload. The rejected item has not advanced
// _transfer_seq, so switch_to_idle() sees an unfinished transfer even when it was the last item.
void MavlinkMissionManager::fail_upload(uint8_t result)
{
	send_mission_ack(_transfer_partner_sysid, _transfer_partner_compid, result);
	switch_to_idle();
}

// ---- senders ----

void MavlinkMissionManager::send_mission_ack(uint8_t sysid, uint8_t compid, uint8_t type)
{
	mavlink_msg_mission_ack_send(_mavlink->get_channel(), sysid, compid, type, _mission_type, 0);
}

// The type is a parameter because check_active_mission() announces a mission whatever type was
// transferred last.
void MavlinkMissionManager::send_mission_count(uint8_t sysid, uint8_t compid, uint16_t count, uint8_t type)
{
	_time_last_sent = hrt_absolute_time();
	mavlink_msg_mission_count_send(_mavlink->get_channel(), sysid, compid, count, type, 0);
}

// Asks for one item in the variant chosen by _int_mode. The type is tested before it is used as an
// index into MAX_COUNT, which has three entries.
void MavlinkMissionManager::send_mission_request(uint8_t sysid, uint8_t compid, uint16_t seq)
{
	if (_mission_type > MAV_MISSION_TYPE_RALLY || seq >= MAX_COUNT[_mission_type]) {
		WPM_CRITICAL("mavlink_mission_wp_index_exceeds_list", "ERROR: Waypoint index exceeds list capacity");
		return;
	}

	// Restarts the retry timer: send() repeats the request if the item has not come within
	// RETRY_TIMEOUT_US.
	_time_last_sent = hrt_absolute_time();

	if (_int_mode) {
		mavlink_msg_mission_request_int_send(_mavlink->get_channel(), sysid, compid, seq, _mission_type);

	} else {
		mavlink_msg_mission_request_send(_mavlink->get_channel(), sysid, compid, seq, _mission_type);
	}
}

// Loads one item of the current type and converts fence and safe points to the common mission
// item. It returns false on a short or failed read, and the item must not be used then.
bool MavlinkMissionManager::read_item(uint16_t seq, mission_item_s &item)
{
	memset(&item, 0, sizeof(item));
	// These start values differ on purpose, so an unknown type, which reads nothing, ends as a
	// failure.
	ssize_t got = -1;
	size_t want = 0;

	switch (_mission_type) {
	case MAV_MISSION_TYPE_FENCE: {
			mission_fence_point_s p{};
			want = sizeof(p);
			// Item 0 is at entry 1, because entry 0 holds the statistics.
			got = dm_read(DM_KEY_FENCE_POINTS, seq + 1u, &p, sizeof(p));
			item.lat = p.lat;
			item.lon = p.lon;
			item.altitude = p.alt;
			item.nav_cmd = p.nav_cmd;

			if (p.nav_cmd == NAV_CMD_FENCE_POLYGON_VERTEX_INCLUSION || p.nav_cmd == NAV_CMD_FENCE_POLYGON_VERTEX_EXCLUSION) {
				item.vertex_count = p.vertex_count;

			} else {
				item.circle_radius = p.circle_radius;
			}

			item.frame = p.frame;
			item.altitude_is_relative = relative_frame(p.frame);
			item.autocontinue = true;
			break;
		}

	case MAV_MISSION_TYPE_RALLY: {
			mission_safe_point_s p{};
			want = sizeof(p);
			got = dm_read(DM_KEY_SAFE_POINTS, seq + 1u, &p, sizeof(p));
			item.lat = p.lat;
			item.lon = p.lon;
			item.altitude = p.alt;
			item.nav_cmd = NAV_CMD_RALLY_POINT;
			item.frame = p.frame;
			item.altitude_is_relative = relative_frame(p.frame);
			item.autocontinue = true;
			break;
		}

	case MAV_MISSION_TYPE_MISSION:
		want = sizeof(item);
		// Mission items are stored whole and without an offset. They come from the active bank,
		// not from the one an upload may be filling.
		got = dm_read((dm_item_t)_dataman_id.load(), seq, &item, sizeof(item));
		break;

	default:
		WPM_CRITICAL("mavlink_mission_unknown_mission_type", "Received unknown mission type, abort.");
		break;
	}

	if (got == (ssize_t)want) {
		return true;
	}

	_filesystem_errcount++;

	if (_filesystem_errcount <= 2) {
		mavlink_log_critical(&_mavlink_log_pub, "Mission storage: Unable to read from storage, type: %d bytes read: %d\t",
				     (int)_mission_type, (int)got);
		events::send(event_id("mavlink_mission_storage_read_failure"), kCritical,
			     "Mission storage: Unable to read from storage, type: {1} bytes read: {2}",
			     (uint8_t)_mission_type, (int32_t)got);
	}

	return false;
}

void MavlinkMissionManager::send_mission_item(uint8_t sysid, uint8_t compid, uint16_t seq)
{
	mission_item_s item;

	if (!read_item(seq, item)) {
		// The transfer is not ended here. handle_mission_request() has already moved on by one,
		// but it accepts the previous number again, so the partner can retry the same item.
		send_mission_ack(_transfer_partner_sysid, _transfer_partner_compid, MAV_MISSION_ERROR);
		return;
	}

	MissionWireItem w;
	format_mavlink_mission_item(item, _int_mode, w);
	w.seq = seq;
	// Only missions have a current item. Without the type test, fence point 3 would be marked
	// whenever mission item 3 is being flown.
	w.current = _mission_type == MAV_MISSION_TYPE_MISSION && (int32_t)seq == _current_seq.load() ? 1 : 0;
	w.mission_type = _mission_type;
	_time_last_sent = hrt_absolute_time();

	if (_int_mode) {
		mavlink_mission_item_int_t m = mission_item_int_message(w);
		m.target_system = sysid;
		m.target_component = compid;
		mavlink_msg_mission_item_int_send_struct(_mavlink->get_channel(), &m);

	} else {
		mavlink_mission_item_t m = mission_item_message(w);
		m.target_system = sysid;
		m.target_component = compid;
		mavlink_msg_mission_item_send_struct(_mavlink->get_channel(), &m);
	}
}

// Sends nothing for an empty mission or for -1, which is what an upload leaves when none of its
// items was marked current.
void MavlinkMissionManager::send_mission_current(int32_t seq)
{
	const uint16_t total = _count[MAV_MISSION_TYPE_MISSION].load();

	if (seq >= 0 && seq < total) {
		mavlink_msg_mission_current_send(_mavlink->get_channel(), (uint16_t)seq, total, 0, 0, 0, 0, 0);
	}
}

void MavlinkMissionManager::send_mission_item_reached(uint16_t seq)
{
	mavlink_msg_mission_item_reached_send(_mavlink->get_channel(), seq);
}

// ---- the periodic part ----

void MavlinkMissionManager::check_active_mission()
{
	if (_mavlink->get_mode() == MAVLINK_MODE_IRIDIUM) {
		return;
	}

	const dm_item_t active = (dm_item_t)_dataman_id.load();

	if (active != _my_dataman_id) {
		_my_dataman_id = active;
		send_mission_count(_transfer_partner_sysid, _transfer_partner_compid, _count[MAV_MISSION_TYPE_MISSION].load(),
				   MAV_MISSION_TYPE_MISSION);
	}
}

void MavlinkMissionManager::send()
{
	if (_mavlink->get_mode() == MAVLINK_MODE_IRIDIUM) {
		return;
	}

	const hrt_abstime now = hrt_absolute_time();
	mission_result_s result;
	const uint16_t mission_count = _count[MAV_MISSION_TYPE_MISSION].load();

	// A fresh result is reported at once; the slower repetition further down runs only in passes
	// without one.
	if (_mission_result_sub.update(&result)) {
		if ((int32_t)result.seq_current != _current_seq.load()) {
			_current_seq.store(result.seq_current);

			if (result.seq_total > 0) {
				if (result.seq_current < result.seq_total) {
					send_mission_current(result.seq_current);

				} else {
					WPM_CRITICAL("mavlink_mission_wp_index_out_of_bounds", "ERROR: wp index out of bounds");
				}
			}
		}

		// A newly reached item is sent immediately, and the counter starts again so that up to ten
		// repeats can follow at the slow rate.
		if (result.seq_reached != _last_reached) {
			_reached_sent_count = 0;
			_last_reached = result.seq_reached;

			if (mission_count > 0 && _last_reached >= 0) {
				send_mission_item_reached((uint16_t)_last_reached);
			}
		}

		// The vehicle changed a stored jump item, so the partner gets the new content. This waits
		// for idle because the next line replaces _mission_type, on which a running transfer
		// depends.
		if (result.item_do_jump_changed && mission_count > 0 && result.item_changed_index < result.seq_total
		    && _state == MAVLINK_WPM_STATE_IDLE) {
			_mission_type = MAV_MISSION_TYPE_MISSION;
			send_mission_item(_transfer_partner_sysid, _transfer_partner_compid, result.item_changed_index);
		}

	} else if (_slow_rate_limiter.check(now)) {
		const int32_t current = _current_seq.load();

		if (mission_count > 0 && current >= 0) {
			send_mission_current(current);

			// The message has no acknowledgement, so it is repeated to get across a lossy link,
			// but not without end.
			if (_last_reached >= 0 && _reached_sent_count < 10) {
				send_mission_item_reached((uint16_t)_last_reached);
				_reached_sent_count++;
			}
		}
	}

	// An upload is driven from this side, so the vehicle must ask again when an item is lost. In a
	// download the partner asks, and nothing is repeated here.
	if (_state == MAVLINK_WPM_STATE_GETLIST && _time_last_sent > 0 && now - _time_last_sent > RETRY_TIMEOUT_US) {
		send_mission_request(_transfer_partner_sysid, _transfer_partner_compid, _transfer_seq);
		return;
	}

	// _time_last_recv moves only when a message is accepted, so repeating requests does not keep a
	// transfer with a silent partner alive. The partner gets no ack when this ends it.
	if (_state != MAVLINK_WPM_STATE_IDLE && _time_last_recv > 0 && now - _time_last_recv > ACTION_TIMEOUT_US) {
		WPM_CRITICAL("mavlink_mission_op_timeout", "Operation timeout");
		switch_to_idle();

	} else if (_state == MAVLINK_WPM_STATE_IDLE) {
		// Zero means that no timer is running; both checks above test for it, so an old time
		// cannot expire in the next transfer.
		_time_last_recv = 0;
		_time_last_sent = 0;
	}
}

// ---- the handlers ----

bool MavlinkMissionManager::for_us(uint8_t target_system, uint8_t target_component) const
{
	return target_system == Mavlink::get_system_id()
	       && (target_component == Mavlink::get_component_id() || target_component == MAV_COMP_ID_ALL
		   || target_component == COMP_ID_MISSIONPLANNER);
}

// Both ids must match, because several components of one system can talk on the same link.
bool MavlinkMissionManager::from_partner(const mavlink_message_t *msg) const
{
	return msg->sysid == _transfer_partner_sysid && msg->compid == _transfer_partner_compid;
}

void MavlinkMissionManager::handle_message(const mavlink_message_t *msg)
{
	switch (msg->msgid) {
	case MAVLINK_MSG_ID_MISSION_ACK:
		handle_mission_ack(msg);
		break;

	case MAVLINK_MSG_ID_MISSION_SET_CURRENT:
		handle_mission_set_current(msg);
		break;

	case MAVLINK_MSG_ID_MISSION_REQUEST_LIST:
		handle_mission_request_list(msg);
		break;

	case MAVLINK_MSG_ID_MISSION_REQUEST: {
			mavlink_mission_request_t m;

			if (decoded_for_us(msg, mavlink_msg_mission_request_decode, m)) {
				// Remembered before the call because send_mission_item() picks the reply variant
				// from it: a float request gets a float item.
				_int_mode = false;
				handle_mission_request(msg, m.seq, m.mission_type);
			}

			break;
		}

	case MAVLINK_MSG_ID_MISSION_REQUEST_INT: {
			mavlink_mission_request_int_t m;

			if (decoded_for_us(msg, mavlink_msg_mission_request_int_decode, m)) {
				_int_mode = true;
				handle_mission_request(msg, m.seq, m.mission_type);
			}

			break;
		}

	case MAVLINK_MSG_ID_MISSION_COUNT:
		handle_mission_count(msg);
		break;

	case MAVLINK_MSG_ID_MISSION_ITEM: {
			mavlink_mission_item_t m;

			if (decoded_for_us(msg, mavlink_msg_mission_item_decode, m)) {
				_int_mode = false;
				handle_mission_item(msg, mission_wire_item(m));
			}

			break;
		}

	case MAVLINK_MSG_ID_MISSION_ITEM_INT: {
			mavlink_mission_item_int_t m;

			if (decoded_for_us(msg, mavlink_msg_mission_item_int_decode, m)) {
				// The integer variant scales positions differently, so the parser needs the flag,
				// and the next item is requested in the same variant.
				_int_mode = true;
				handle_mission_item(msg, mission_wire_item(m));
			}

			break;
		}

	case MAVLINK_MSG_ID_MISSION_CLEAR_ALL:
		handle_mission_clear_all(msg);
		break;

	default:
		break;
	}
}

void MavlinkMissionManager::handle_mission_ack(const mavlink_message_t *msg)
{
	mavlink_mission_ack_t m;

	// An ack on an idle link ends nothing; only the partner of a transfer may end it.
	if (!decoded_for_us(msg, mavlink_msg_mission_ack_decode, m) || _state == MAVLINK_WPM_STATE_IDLE) {
		return;
	}

	if (!from_partner(msg)) {
		WPM_CRITICAL("mavlink_mission_ack_partner_mismatch", "REJ. WP CMD: partner id mismatch");
		return;
	}

	if (_state == MAVLINK_WPM_STATE_SENDLIST) {
		// Whatever its result code, an ack of the right type from the partner ends a download. One
		// for another type is ignored, and the transfer goes on.
		if (m.mission_type == _mission_type) {
			_time_last_recv = hrt_absolute_time();
			switch_to_idle();
		}

		return;
	}

	// GETLIST
	if (m.type == MAV_MISSION_ACCEPTED) {
		return;

	} else if (m.type == MAV_MISSION_UNSUPPORTED) {
		// The partner does not know this request variant: the other one.
		_int_mode = !_int_mode;
		send_mission_request(_transfer_partner_sysid, _transfer_partner_compid, _transfer_seq);

	} else if (m.type == MAV_MISSION_OPERATION_CANCELLED) {
		switch_to_idle();

	} else {
		TAV_WARN("Mission ack result was %d", (int)m.type);
	}
}

void MavlinkMissionManager::handle_mission_set_current(const mavlink_message_t *msg)
{
	mavlink_mission_set_current_t m;

	if (!decoded_for_us(msg, mavlink_msg_mission_set_current_decode, m)) {
		return;
	}

	// Refused during any transfer on this link, in either direction.
	if (_state != MAVLINK_WPM_STATE_IDLE) {
		WPM_CRITICAL("mavlink_mission_wp_curr_busy", "WPM: IGN WP CURR CMD: Busy");
		return;
	}

	_time_last_recv = hrt_absolute_time();
	const uint16_t count = _count[MAV_MISSION_TYPE_MISSION].load();

	// With an empty mission count is 0 and every number is refused. With 5 items, 4 is the last
	// one accepted.
	if (m.seq < count) {
		// Rewrites the record with the same bank and length and only a new current item, so the
		// change is stored and published like a new mission.
		if (update_active_mission((dm_item_t)_dataman_id.load(), count, m.seq) != 0) {
			WPM_CRITICAL("mavlink_mission_wp_curr_error", "WPM: WP CURR CMD: Error setting ID");
		}

	} else {
		TAV_ERR("WPM: MISSION_SET_CURRENT seq=%d ERROR: not in list", (int)m.seq);
		WPM_CRITICAL("mavlink_mission_wp_curr_not_in_list", "WPM: WP CURR CMD: Not in list");
	}
}

void MavlinkMissionManager::handle_mission_request_list(const mavlink_message_t *msg)
{
	mavlink_mission_request_list_t m;

	if (!decoded_for_us(msg, mavlink_msg_mission_request_list_decode, m)) {
		return;
	}

	// A download that sent everything but was never acknowledged is over.
	if (_state == MAVLINK_WPM_STATE_SENDLIST && _transfer_seq == count_of(_mission_type)) {
		switch_to_idle();
	}

	// A list request during a download of the same type is let through and starts it over from
	// item 0, since the partner may have missed the count. Anything else that is running is left
	// alone.
	if (_state != MAVLINK_WPM_STATE_IDLE && !(_state == MAVLINK_WPM_STATE_SENDLIST && _mission_type == m.mission_type)) {
		mavlink_log_info(&_mavlink_log_pub, "Mission download request ignored, already active\t");
		events::send(event_id("mavlink_mission_req_ignored"), kInfo, "Mission download request ignored, already active");
		return;
	}

	_state = MAVLINK_WPM_STATE_SENDLIST;
	_mission_type = m.mission_type;
	_time_last_recv = hrt_absolute_time();

	// Fence and safe points can be changed by another writer, so their length is read from the
	// store again before it is announced.
	if (_mission_type == MAV_MISSION_TYPE_FENCE) {
		load_stats(DM_KEY_FENCE_POINTS);

	} else if (_mission_type == MAV_MISSION_TYPE_RALLY) {
		load_stats(DM_KEY_SAFE_POINTS);
	}

	_transfer_seq = 0;
	_transfer_count = count_of(_mission_type);
	_transfer_partner_sysid = msg->sysid;
	_transfer_partner_compid = msg->compid;
	send_mission_count(_transfer_partner_sysid, _transfer_partner_compid, _transfer_count, _mission_type);
}

void MavlinkMissionManager::handle_mission_request(const mavlink_message_t *msg, uint16_t seq, uint8_t type)
{
	// Requests without a transfer are dropped silently; a download has to begin with
	// MISSION_REQUEST_LIST.
	if (_state == MAVLINK_WPM_STATE_IDLE) {
		return;
	}

	if (!from_partner(msg)) {
		WPM_CRITICAL("mavlink_mission_partner_id_mismatch", "WPM: REJ. CMD: partner id mismatch");
		return;
	}

	if (_state == MAVLINK_WPM_STATE_GETLIST) {
		WPM_CRITICAL("mavlink_mission_getlist_busy", "WPM: REJ. CMD: Busy");
		return;
	}

	if (type != _mission_type) {
		TAV_WARN("WPM: Unexpected mission type (%u %u)", (unsigned)type, (unsigned)_mission_type);
		return;
	}

	_time_last_recv = hrt_absolute_time();
	const uint16_t count = count_of(_mission_type);

	// Items are served strictly in order. With _transfer_seq at 3, a request for 3 is answered and
	// moves it to 4; 3 once more is answered without moving; 5 ends the transfer with an error.
	if (seq < count && seq == _transfer_seq) {
		_transfer_seq = (uint16_t)(seq + 1);

	} else if (seq < count && seq + 1u == _transfer_seq) {
		// the previous item again: its answer was lost

	} else {
		switch_to_idle();
		send_mission_ack(_transfer_partner_sysid, _transfer_partner_compid, MAV_MISSION_ERROR);
		WPM_CRITICAL("mavlink_mission_unexpected_request", "WPM: REJ. CMD: Req. WP was unexpected");
		return;
	}

	send_mission_item(_transfer_partner_sysid, _transfer_partner_compid, seq);
}

void MavlinkMissionManager::handle_mission_count(const mavlink_message_t *msg)
{
	mavlink_mission_count_t m;

	if (!decoded_for_us(msg, mavlink_msg_mission_count_decode, m)) {
		return;
	}

	if (_state != MAVLINK_WPM_STATE_IDLE) {
		if (_state == MAVLINK_WPM_STATE_GETLIST && _transfer_seq == 0 && from_partner(msg)) {
			// The partner repeats its count: it did not hear the first request.
			_time_last_recv = hrt_absolute_time();
			send_mission_request(_transfer_partner_sysid, _transfer_partner_compid, _transfer_seq);
			return;
		}

		if (_state == MAVLINK_WPM_STATE_GETLIST) {
			WPM_CRITICAL("mavlink_mission_getlist_busy", "WPM: REJ. CMD: Busy");

		} else {
			WPM_CRITICAL("mavlink_mission_ign_mission_count_busy", "WPM: IGN MISSION_COUNT: Busy");
		}

		// This ack goes to the sender with the type from its own message, because _mission_type
		// still belongs to the running transfer.
		mavlink_msg_mission_ack_send(_mavlink->get_channel(), msg->sysid, msg->compid, MAV_MISSION_ERROR, m.mission_type, 0);
		return;
	}

	_time_last_recv = hrt_absolute_time();

	// Another link (or a clear on one) has the store: this upload waits for it to end.
	if (!_transfer.take()) {
		mavlink_msg_mission_ack_send(_mavlink->get_channel(), msg->sysid, msg->compid, MAV_MISSION_ERROR, m.mission_type, 0);
		return;
	}

	_mission_type = m.mission_type;

	// This must come before MAX_COUNT is indexed. It also refuses the "all" type, which makes
	// sense for a clear but not for an upload.
	if (_mission_type > MAV_MISSION_TYPE_RALLY) {
		TAV_WARN("mission type %u not handled", (unsigned)_mission_type);
		send_mission_ack(msg->sysid, msg->compid, MAV_MISSION_UNSUPPORTED);
		_transfer.release();
		return;
	}

	if (m.count > MAX_COUNT[_mission_type]) {
		send_mission_ack(msg->sysid, msg->compid, MAV_MISSION_NO_SPACE);
		// The store was taken above, so each early exit has to release it. Only a started upload
		// keeps it, until switch_to_idle().
		_transfer.release();
		return;
	}

	// An upload of nothing is a clear. No item will follow, so it is finished here without leaving
	// idle.
	if (m.count == 0) {
		int ret = 0;

		switch (_mission_type) {
		case MAV_MISSION_TYPE_FENCE:
			ret = update_geofence_count(0);
			break;

		case MAV_MISSION_TYPE_RALLY:
			ret = update_safepoint_count(0);
			break;

		default:
			// The empty mission names the other bank, and that change is what makes the other
			// links notice it in check_active_mission().
			ret = update_active_mission(inactive_bank(), 0, 0);
			break;
		}

		send_mission_ack(msg->sysid, msg->compid, ret == 0 ? MAV_MISSION_ACCEPTED : MAV_MISSION_ERROR);
		_transfer.release();
		return;
	}

	_state = MAVLINK_WPM_STATE_GETLIST;
	_transfer_seq = 0;
	_transfer_partner_sysid = msg->sysid;
	_transfer_partner_compid = msg->compid;
	_transfer_count = m.count;
	// The bank is chosen once, at the start, so all items of this upload land in the same one, and
	// the active mission stays whole until the last item is stored.
	_transfer_dataman_id = inactive_bank();
	_transfer_current_seq = -1;

	if (_mission_type == MAV_MISSION_TYPE_FENCE) {
		// Fence points have no second bank and are overwritten in place, so the lock is held from
		// here to the end of the upload. _geofence_locked records that it was obtained, and
		// switch_to_idle() unlocks only then.
		if (dm_lock(DM_KEY_FENCE_POINTS) == 0) {
			_geofence_locked = true;

		} else {
			TAV_ERR("locking failed (%i)", errno);
		}
	}

	send_mission_request(_transfer_partner_sysid, _transfer_partner_compid, _transfer_seq);
}

// Returns 0 when the item is stored, -1 when the write failed and MAV_MISSION_ERROR when the
// content is refused. The caller tells them apart, because only a failed write is announced as a
// storage problem.
int MavlinkMissionManager::store_item(const mission_item_s &item, uint16_t seq)
{
	switch (_mission_type) {
	case MAV_MISSION_TYPE_FENCE: {
			mission_fence_point_s p{};
			p.lat = item.lat;
			p.lon = item.lon;
			p.alt = item.altitude;
			p.nav_cmd = item.nav_cmd;
			p.frame = (uint8_t)item.frame;

			if (item.nav_cmd == NAV_CMD_FENCE_POLYGON_VERTEX_INCLUSION || item.nav_cmd == NAV_CMD_FENCE_POLYGON_VERTEX_EXCLUSION) {
				// A polygon needs at least three corners: 2 is refused and 3 passes.
				if (item.vertex_count <= 2) {
					TAV_ERR("Fence: too few vertices");
					// This takes effect even for the first item, where _transfer_seq is still 0
					// and switch_to_idle() would leave the fence count alone.
					update_geofence_count(0);
					return MAV_MISSION_ERROR;
				}

				p.vertex_count = item.vertex_count;

			} else if (item.nav_cmd == NAV_CMD_FENCE_CIRCLE_INCLUSION || item.nav_cmd == NAV_CMD_FENCE_CIRCLE_EXCLUSION) {
				p.circle_radius = item.circle_radius;
			}

			return dm_write(DM_KEY_FENCE_POINTS, seq + 1u, &p, sizeof(p)) == (ssize_t)sizeof(p) ? 0 : -1;
		}

	case MAV_MISSION_TYPE_RALLY: {
			mission_safe_point_s p{};
			p.lat = item.lat;
			p.lon = item.lon;
			p.alt = item.altitude;
			// The return reads a safe point as global or relative; the integer variant
			// only says how the wire carried the position.
			p.frame = item.altitude_is_relative ? NAV_FRAME_GLOBAL_RELATIVE_ALT : NAV_FRAME_GLOBAL;
			return dm_write(DM_KEY_SAFE_POINTS, seq + 1u, &p, sizeof(p)) == (ssize_t)sizeof(p) ? 0 : -1;
		}

	default:
		// Fence and rally commands belong to their own lists, so one of them inside a mission
		// makes the whole upload fail.
		if (is_fence_or_rally_command(item.nav_cmd)) {
			return MAV_MISSION_ERROR;
		}

		return dm_write(_transfer_dataman_id, seq, &item, sizeof(item)) == (ssize_t)sizeof(item) ? 0 : -1;
	}
}

void MavlinkMissionManager::handle_mission_item(const mavlink_message_t *msg, const MissionWireItem &wire)
{
	// (Another sender's item is turned away below, without an ack to the partner.)
	if (_state == MAVLINK_WPM_STATE_GETLIST && from_partner(msg) && wire.mission_type != _mission_type) {
		TAV_WARN("WPM: Unexpected mission type (%d %d)", (int)wire.mission_type, (int)_mission_type);
		// The partner is told, but the upload stays open and still waits for the expected item.
		send_mission_ack(_transfer_partner_sysid, _transfer_partner_compid, MAV_MISSION_ERROR);
		return;
	}

	if (_state == MAVLINK_WPM_STATE_SENDLIST) {
		WPM_CRITICAL("mavlink_mission_item_busy", "IGN MISSION_ITEM: Busy");
		mavlink_msg_mission_ack_send(_mavlink->get_channel(), msg->sysid, msg->compid, MAV_MISSION_ERROR, wire.mission_type, 0);
		return;
	}

	if (_state == MAVLINK_WPM_STATE_IDLE) {
		if (wire.seq + 1u == _transfer_seq && wire.mission_type == _mission_type) {
			// The last item of a completed upload again: the partner missed the ack.
			send_mission_ack(msg->sysid, msg->compid, MAV_MISSION_ACCEPTED);

		} else {
			WPM_CRITICAL("mavlink_mission_item_no_transfer", "IGN MISSION_ITEM: No transfer");
			mavlink_msg_mission_ack_send(_mavlink->get_channel(), msg->sysid, msg->compid, MAV_MISSION_ERROR,
						     wire.mission_type, 0);
		}

		return;
	}

	// GETLIST: items from anyone but the partner, or out of turn, get no answer; the
	// request for the expected one is repeated.
	if (!from_partner(msg)) {
		WPM_CRITICAL("mavlink_mission_partner_id_mismatch", "WPM: REJ. CMD: partner id mismatch");
		return;
	}

	_time_last_recv = hrt_absolute_time();

	// Time was already renewed above, so even a duplicate from the partner shows that it is alive.
	// The retry in send() then asks for the right item again.
	if (wire.seq != _transfer_seq) {
		return;
	}

	mission_item_s item;
	const uint8_t parsed = parse_mavlink_mission_item(wire, _int_mode, item);

	if (parsed != MAV_MISSION_ACCEPTED) {
		WPM_CRITICAL("mavlink_mission_invalid_item", "IGN MISSION_ITEM: Invalid item");
		// The parser's own result code goes to the partner, so it learns why the item was refused.
		fail_upload(parsed);
		return;
	}

	const int stored = store_item(item, wire.seq);

	if (stored == MAV_MISSION_ERROR) {
		fail_upload(MAV_MISSION_ERROR);
		return;

	} else if (stored != 0) {
		WPM_CRITICAL("mavlink_mission_dm_write_failed", "Unable to write on micro SD");
		fail_upload(MAV_MISSION_ERROR);
		return;
	}

	// If several items are marked current, the last of them wins; if none is, the value stays -1.
	if (wire.current) {
		_transfer_current_seq = wire.seq;
	}

	_transfer_seq = (uint16_t)(wire.seq + 1);

	// With a count of 3, items 0 and 1 lead to the next request. Item 2 brings _transfer_seq to 3,
	// and the upload is completed below.
	if (_transfer_seq < _transfer_count) {
		send_mission_request(_transfer_partner_sysid, _transfer_partner_compid, _transfer_seq);
		return;
	}

	int ret;

	// Only now does the new set count: its length is written once all items are in the store. For
	// a fence this still happens under the lock.
	switch (_mission_type) {
	case MAV_MISSION_TYPE_FENCE:
		ret = update_geofence_count(_transfer_count);
		break;

	case MAV_MISSION_TYPE_RALLY:
		ret = update_safepoint_count(_transfer_count);
		break;

	default:
		ret = update_active_mission(_transfer_dataman_id, _transfer_count, _transfer_current_seq);
		break;
	}

	// Idle comes before the ack, so a partner that starts its next transfer as soon as it hears
	// the ack finds the link and the store free. The partner ids and _mission_type survive the
	// switch.
	switch_to_idle();
	send_mission_ack(_transfer_partner_sysid, _transfer_partner_compid, ret == 0 ? MAV_MISSION_ACCEPTED : MAV_MISSION_ERROR);
}

void MavlinkMissionManager::handle_mission_clear_all(const mavlink_message_t *msg)
{
	mavlink_mission_clear_all_t m;

	if (!decoded_for_us(msg, mavlink_msg_mission_clear_all_decode, m)) {
		return;
	}

	if (_state != MAVLINK_WPM_STATE_IDLE) {
		WPM_CRITICAL("mavlink_mission_clear_busy", "WPM: IGN CLEAR CMD: Busy");
		return;
	}

	// Set before the first ack below, because send_mission_ack() takes the type from here.
	_mission_type = m.mission_type;
	_time_last_recv = hrt_absolute_time();

	// A clear writes the same sets as an upload: not while another link uploads.
	if (!_transfer.take()) {
		send_mission_ack(msg->sysid, msg->compid, MAV_MISSION_ERROR);
		return;
	}

	int ret = 0;

	switch (m.mission_type) {
	case MAV_MISSION_TYPE_MISSION:
		ret = update_active_mission(inactive_bank(), 0, 0);
		break;

	case MAV_MISSION_TYPE_FENCE:
		ret = update_geofence_count(0);
		break;

	case MAV_MISSION_TYPE_RALLY:
		ret = update_safepoint_count(0);
		break;

	case MAV_MISSION_TYPE_ALL:
		ret = update_active_mission(inactive_bank(), 0, 0);
		// The update stands to the left of || so that it runs even if an earlier one failed. A
		// mission result of -1 followed by a fence result of 0 gives 1, so one failure is enough
		// for an error ack.
		ret = update_geofence_count(0) || ret;
		ret = update_safepoint_count(0) || ret;
		break;

	default:
		TAV_WARN("mission type %u not handled", (unsigned)m.mission_type);
		break;
	}

	// Released before the ack, so the partner can begin an upload as soon as it hears the answer.
	_transfer.release();
	send_mission_ack(msg->sysid, msg->compid, ret == 0 ? MAV_MISSION_ACCEPTED : MAV_MISSION_ERROR);
}
