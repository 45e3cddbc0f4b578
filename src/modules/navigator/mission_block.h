#pragma once

// The common base of the navigation modes: the item a mode flies, whether it
// is reached or completed (position, altitude, heading, hold time, payload,
// VTOL transition, landing, gate, loiter exit), its position setpoint, the
// standard items the modes build, and the vehicle commands of items that
// carry no position.

#include "navigator_mode.h"

#include <dataman/mission_items.h>
#include <drivers/drv_hrt.h>
#include <uORB/topics/position_setpoint.h>

class MissionBlock : public NavigatorMode
{
public:
	explicit MissionBlock(Navigator *navigator);
	~MissionBlock() override = default;

	// Loiter radius, acceptance radius and origin of the navigator; no
	// position, no yaw, no hold time, continue when reached.
	void initialize() override;

	// Whether the current item is reached or completed; every call moves the
	// item's state on (position, heading, hold time, exit course).
	bool is_mission_item_reached_or_completed();

	// Forgets that the position and heading of the current item were reached.
	void reset_mission_item_reached();

	// The item's position setpoint; false and `sp` untouched for an item
	// without a position.
	bool mission_item_to_position_setpoint(const mission_item_s &item, position_setpoint_s *sp);

	// The vehicle command of an item without a position.
	void issue_command(const mission_item_s &item);

	// Lowers the item to the land detector's maximum altitude above home.
	void mission_apply_limitation(mission_item_s &item);

	// Hold time at the item (s): loiters with a time, delays, and plain
	// waypoints of a rotary-wing vehicle.
	float get_time_inside(const mission_item_s &item) const;

	// Altitude above mean sea level (m).
	float get_absolute_altitude_for_item(const mission_item_s &item) const;

	// Items with a position, with a payload timeout, and gates.
	static bool item_contains_position(const mission_item_s &item);
	static bool item_has_timeout(const mission_item_s &item);
	static bool item_contains_gate(const mission_item_s &item);
	// Region of interest, camera, gimbal and trigger commands: done once issued.
	static bool item_is_camera_command(const mission_item_s &item);

	// The standard items.
	void setLoiterItemCommonFields(mission_item_s *item);
	void setLoiterItemFromCurrentPositionSetpoint(mission_item_s *item);
	void setLoiterItemFromCurrentPositionWithBreaking(mission_item_s *item);
	void setLoiterItemFromCurrentPosition(mission_item_s *item);
	void set_takeoff_item(mission_item_s *item, float abs_altitude);
	void set_land_item(mission_item_s *item);
	void set_idle_item(mission_item_s *item);
	void set_vtol_transition_item(mission_item_s *item, uint8_t new_mode);

	// Holds where the vehicle is: the current setpoint becomes a loiter at
	// the braking stop point (rotary-wing) or at the current position
	// (others), or idle on the ground; previous and next are invalidated.
	void set_hold_setpoint();

	void set_payload_deployment_timeout(float timeout_s) { _payload_deploy_timeout_s = timeout_s; }

	const mission_item_s &mission_item() const { return _mission_item; }
	void set_mission_item(const mission_item_s &item) { _mission_item = item; }

protected:
	// Asks for a hold at the position (AMSL altitude) at the default speed:
	// the way out of an aborted landing.
	void publish_reposition(double lat, double lon, float alt);

	mission_item_s _mission_item{};
	bool _waypoint_position_reached{false};
	bool _waypoint_yaw_reached{false};
	hrt_abstime _time_wp_reached{0};   // 0: the position is not reached yet
	bool _payload_deploy_ack_successful{false};
	hrt_abstime _payload_deployed_time{0};
	float _payload_deploy_timeout_s{0.f};

private:
	// The steps of the reached test; each returns false while the item is
	// not complete yet.
	bool completed_by_command(hrt_abstime now, bool &decided);
	bool position_reached(hrt_abstime now);
	bool heading_reached(hrt_abstime now);
	bool exit_course_reached();
	void leave_loiter_on_tangent();
};
