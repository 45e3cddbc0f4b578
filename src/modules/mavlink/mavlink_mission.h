// The mission protocol of one link: upload, download and clearing of the mission, the
// geofence and the rally points in the mission item store, setting the current item,
// and the progress messages from the navigator's mission_result.
#pragma once

#include "mavlink_bridge.h"
#include "mavlink_mission_item.h"

#include <dataman/dataman.h>
#include <drivers/drv_hrt.h>
#include <tav_platform_common/atomic.h>
#include <uORB/Publication.hpp>
#include <uORB/Subscription.hpp>
#include <uORB/topics/mission.h>
#include <uORB/topics/mission_result.h>

#include <stdint.h>

class Mavlink;

enum MAVLINK_WPM_STATES : uint8_t {
	MAVLINK_WPM_STATE_IDLE = 0,
	MAVLINK_WPM_STATE_SENDLIST,   // download to the partner
	MAVLINK_WPM_STATE_GETLIST,    // upload from the partner
};

// True at most once per interval.
class MavlinkRateLimiter
{
public:
	explicit MavlinkRateLimiter(hrt_abstime interval) : _interval(interval) {}

	bool check(hrt_abstime now)
	{
		if (now > _last_sent && now - _last_sent >= _interval) {
			_last_sent = now;
			return true;
		}

		return false;
	}

private:
	hrt_abstime _last_sent{0};
	hrt_abstime _interval;
};

class MavlinkMissionManager
{
public:
	explicit MavlinkMissionManager(Mavlink *mavlink);
	// A link that ends mid-transfer gives the transfer and the fence lock back.
	~MavlinkMissionManager();
	MavlinkMissionManager(const MavlinkMissionManager &) = delete;
	MavlinkMissionManager &operator=(const MavlinkMissionManager &) = delete;

	static constexpr uint16_t MAX_COUNT[3] {DM_KEY_WAYPOINTS_OFFBOARD_0_MAX, DM_KEY_FENCE_POINTS_MAX - 1,
						 DM_KEY_SAFE_POINTS_MAX - 1};
	static constexpr hrt_abstime RETRY_TIMEOUT_US = 250000;
	static constexpr hrt_abstime ACTION_TIMEOUT_US = 5000000;

	void handle_message(const mavlink_message_t *msg);
	// Announces a mission that another link made active.
	void check_active_mission();
	// Progress messages, request repeats and the time-out.
	void send();

	MAVLINK_WPM_STATES state() const { return _state; }
	// Whether some link has an upload or a clear under way.
	static bool transfer_in_progress() { return _transfer_in_progress.load(); }

private:
	void handle_mission_ack(const mavlink_message_t *msg);
	void handle_mission_set_current(const mavlink_message_t *msg);
	void handle_mission_request_list(const mavlink_message_t *msg);
	void handle_mission_request(const mavlink_message_t *msg, uint16_t seq, uint8_t type);
	void handle_mission_count(const mavlink_message_t *msg);
	void handle_mission_item(const mavlink_message_t *msg, const MissionWireItem &wire);
	void handle_mission_clear_all(const mavlink_message_t *msg);

	bool for_us(uint8_t target_system, uint8_t target_component) const;
	// Decodes a message; true when it is addressed to this vehicle.
	template<typename M>
	bool decoded_for_us(const mavlink_message_t *msg, void (*decode)(const mavlink_message_t *, M *), M &m) const
	{
		decode(msg, &m);
		return for_us(m.target_system, m.target_component);
	}
	bool from_partner(const mavlink_message_t *msg) const;

	void send_mission_ack(uint8_t sysid, uint8_t compid, uint8_t type);
	void send_mission_count(uint8_t sysid, uint8_t compid, uint16_t count, uint8_t type);
	void send_mission_request(uint8_t sysid, uint8_t compid, uint16_t seq);
	void send_mission_item(uint8_t sysid, uint8_t compid, uint16_t seq);
	void send_mission_current(int32_t seq);
	void send_mission_item_reached(uint16_t seq);

	void switch_to_idle();
	// Ends an upload with an ack to the partner.
	void fail_upload(uint8_t result);

	static void init_offboard_mission();
	int update_active_mission(dm_item_t bank, uint16_t count, int32_t seq);
	int update_geofence_count(uint16_t count);
	int update_safepoint_count(uint16_t count);
	int update_stats(dm_item_t item, uint8_t type, tav::atomic<uint16_t> &counter, uint16_t count);
	static void load_stats(dm_item_t item);
	int store_item(const mission_item_s &item, uint16_t seq);
	bool read_item(uint16_t seq, mission_item_s &item);
	void storage_alarm();
	static dm_item_t inactive_bank() { return _dataman_id.load() == DM_KEY_WAYPOINTS_OFFBOARD_0 ? DM_KEY_WAYPOINTS_OFFBOARD_1 : DM_KEY_WAYPOINTS_OFFBOARD_0; }
	static uint16_t count_of(uint8_t type) { return type < 3 ? _count[type].load() : 0; }

	// Shared by every link's receive thread.
	static tav::atomic<uint8_t> _dataman_id;
	static tav::atomic_bool _dataman_init;
	static tav::atomic<uint16_t> _count[3];
	static tav::atomic<int32_t> _current_seq;
	static tav::atomic_bool _transfer_in_progress;
	static tav::atomic<uint16_t> _geofence_update_counter;
	static tav::atomic<uint16_t> _safepoint_update_counter;

	MAVLINK_WPM_STATES _state{MAVLINK_WPM_STATE_IDLE};
	uint8_t _mission_type{MAV_MISSION_TYPE_MISSION};
	hrt_abstime _time_last_recv{0};
	hrt_abstime _time_last_sent{0};
	uint8_t _reached_sent_count{0};
	bool _int_mode{true};
	unsigned _filesystem_errcount{0};
	dm_item_t _my_dataman_id{DM_KEY_WAYPOINTS_OFFBOARD_0};
	int32_t _last_reached{-1};
	dm_item_t _transfer_dataman_id{DM_KEY_WAYPOINTS_OFFBOARD_1};
	uint16_t _transfer_count{0};
	uint16_t _transfer_seq{0};
	int32_t _transfer_current_seq{-1};
	uint8_t _transfer_partner_sysid{0};
	uint8_t _transfer_partner_compid{0};
	MissionTransferMark _transfer{_transfer_in_progress};   // this link's hold on the mark
	uORB::Subscription _mission_result_sub{ORB_ID(mission_result)};
	uORB::Publication<mission_s> _offboard_mission_pub{ORB_ID(mission)};
	bool _geofence_locked{false};
	MavlinkRateLimiter _slow_rate_limiter{100000};
	orb_advert_t _mavlink_log_pub{nullptr};
	Mavlink *const _mavlink;
};
