#pragma once

// The mission mode: flies the stored mission item by item from the active
// bank of the mission store, follows DO_JUMP loops, inserts the items a
// plain list lacks (a takeoff before the first waypoint, a move over the
// landing point, heading alignment and transitions of a VTOL), flies in
// normal, reverse or fast-forward order, keeps the current index in the
// stored mission state (so that an interrupted mission resumes there), and
// reports progress in the mission result and the mission item topic.

#include "mission_block.h"

#include <parameters/module_params.h>
#include <uORB/Publication.hpp>
#include <uORB/Subscription.hpp>
#include <uORB/topics/mission.h>
#include <uORB/topics/mission_result.h>
#include <uORB/topics/navigator_mission_item.h>
#include <uORB/topics/position_setpoint.h>

#include <stdint.h>

class Mission : public MissionBlock, public ModuleParams
{
public:
	enum mission_type {
		MISSION_TYPE_NONE = 0,
		MISSION_TYPE_MISSION = 1,
	};

	enum work_item_type {
		WORK_ITEM_TYPE_DEFAULT = 0,
		WORK_ITEM_TYPE_TAKEOFF,
		WORK_ITEM_TYPE_MOVE_TO_LAND,
		WORK_ITEM_TYPE_ALIGN,
		WORK_ITEM_TYPE_TRANSITION_AFTER_TAKEOFF,
		WORK_ITEM_TYPE_MOVE_TO_LAND_AFTER_TRANSITION,
		WORK_ITEM_TYPE_PRECISION_LAND,
	};

	Mission(Navigator *navigator, ModuleParams *parent);
	~Mission() override = default;

	// The order in which the items are flown (MISSION_EXECUTION_MODE_*).
	void set_execution_mode(uint8_t mode);
	uint8_t get_execution_mode() const { return _mission_execution_mode; }

	// Makes `index` the current item; false without a valid mission or for
	// an index beyond its end.
	bool set_current_mission_index(uint16_t index);

	// The position item nearest to the vehicle becomes the current one.
	void set_closest_item_as_current();

	// Jumps to the landing sequence; false without one.
	bool land_start();

	// Whether the mission flies its landing sequence.
	bool landing();

	bool get_land_start_available() const { return _land_start_available; }
	uint16_t get_land_start_index() const { return _land_start_index; }
	mission_type get_mission_type() const { return _mission_type; }
	bool get_mission_changed() const { return _mission_changed; }
	bool get_mission_waypoints_changed() const { return _mission_waypoints_changed; }
	int32_t get_current_mission_index() const { return _current_mission_index; }
	work_item_type get_work_item_type() const { return _work_item_type; }

	// The landing sequence's start and the landing point (AMSL altitudes),
	// and its loiter radius; meaningful only while get_land_start_available().
	double get_landing_start_lat() const { return _landing_start_lat; }
	double get_landing_start_lon() const { return _landing_start_lon; }
	float get_landing_start_alt() const { return _landing_start_alt; }
	double get_landing_lat() const { return _landing_lat; }
	double get_landing_lon() const { return _landing_lon; }
	float get_landing_alt() const { return _landing_alt; }
	float get_landing_loiter_rad() const { return _landing_loiter_radius; }

protected:
	void on_inactive() override;
	void on_activation() override;
	void on_inactivation() override;
	void on_active() override;

private:
	void mission_init();
	void load_stored_mission();
	void update_mission();
	bool check_mission_valid(bool force);
	bool need_to_reset_mission();
	void reset_mission();
	bool read_mission_state(mission_s &state);

	// Reads the item `offset` places from the current one (following jumps
	// in normal order; offset 0 takes the jumps and moves the index).
	bool read_mission_item(int offset, mission_item_s *item);
	bool prepare_mission_items(mission_item_s *item, mission_item_s *next_position_item, bool *has_next,
				   mission_item_s *after_next_position_item, bool *has_after_next);
	void advance_mission();
	void set_mission_items();
	void set_no_mission_item();
	void set_mission_item_reached();
	void set_current_mission_item();
	void save_mission_state();

	bool find_mission_land_start();
	int32_t index_closest_mission_item();

	float calculate_takeoff_altitude(const mission_item_s &item);
	bool do_need_vertical_takeoff();
	bool do_need_move_to_land();
	bool do_need_move_to_takeoff();
	void do_abort_landing();
	void cruising_speed_sp_update();
	static bool position_setpoint_equal(const position_setpoint_s &a, const position_setpoint_s &b);
	void publish_navigator_mission_item();

	bool reverse() const { return _mission_execution_mode == mission_result_s::MISSION_EXECUTION_MODE_REVERSE; }
	bool fast_forward() const { return _mission_execution_mode == mission_result_s::MISSION_EXECUTION_MODE_FAST_FORWARD; }
	bool landed() const;
	bool rotary_wing() const;
	void send_text(bool critical, const char *text, uint32_t event_id, const char *event_text);

	uORB::Publication<navigator_mission_item_s> _navigator_mission_item_pub{ORB_ID(navigator_mission_item)};
	uORB::Subscription _mission_sub{ORB_ID(mission)};

	mission_s _mission{};
	int32_t _current_mission_index{-1};

	bool _land_start_available{false};
	uint16_t _land_start_index{UINT16_MAX};
	double _landing_start_lat{0.};
	double _landing_start_lon{0.};
	float _landing_start_alt{0.f};
	double _landing_lat{0.};
	double _landing_lon{0.};
	float _landing_alt{0.f};
	float _landing_loiter_radius{0.f};

	bool _need_takeoff{true};
	mission_type _mission_type{MISSION_TYPE_NONE};
	bool _inited{false};
	bool _home_inited{false};
	bool _need_mission_reset{false};
	bool _mission_waypoints_changed{false};
	bool _mission_changed{false};
	bool _precision_landing_warned{false};

	work_item_type _work_item_type{WORK_ITEM_TYPE_DEFAULT};
	uint8_t _mission_execution_mode{mission_result_s::MISSION_EXECUTION_MODE_NORMAL};
	bool _execution_mode_changed{false};

	DEFINE_PARAMETERS(
		(ParamFloat<tav::params::MIS_DIST_1WP>) _param_mis_dist_1wp,
		(ParamInt<tav::params::MIS_MNT_YAW_CTL>) _param_mis_mnt_yaw_ctl
	)
};
