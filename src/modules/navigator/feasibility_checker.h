#pragma once

// The rules a stored mission must keep, item by item: known commands,
// relative altitudes only with a home, the first waypoint near enough, gates
// apart from their waypoints, a takeoff first and above home, a landing
// pattern that can be flown, and the takeoff and landing the operator
// requires. Each rejection sends its own text.

#include <dataman/mission_items.h>
#include <uORB/Subscription.hpp>
#include <uORB/topics/home_position.h>
#include <uORB/topics/vehicle_global_position.h>
#include <uORB/topics/vehicle_land_detected.h>
#include <uORB/topics/vehicle_status.h>
#include <uORB/uORB.h>

#include <math.h>

class FeasibilityChecker
{
public:
	enum class VehicleType {
		RotaryWing = 0,
		FixedWing = 1,
		Vtol = 2,
		Other = 3,
	};

	// `mavlink_log_pub`: where the rejection texts go.
	explicit FeasibilityChecker(orb_advert_t *mavlink_log_pub) : _mavlink_log_pub(mavlink_log_pub) {}

	// Checks item `index` of `count`; the items must come in order from 0.
	// False stops the scan (the mission then counts as failed).
	bool processNextItem(const mission_item_s &item, int index, int count);

	// Whether any rule failed so far.
	bool someCheckFailed() const;

private:
	void reset();
	void updateData();

	bool checkMissionItemValidity(const mission_item_s &item, int index);
	bool checkDistancesBetweenWaypoints(const mission_item_s &item);
	bool checkHorizontalDistanceToFirstWaypoint(const mission_item_s &item);
	bool checkIfBelowHomeAltitude(const mission_item_s &item, int index);
	bool checkTakeoff(const mission_item_s &item);
	bool checkLandPatternValidity(const mission_item_s &item, int index, int count);
	bool checkFixedWingLandApproach(const mission_item_s &item, int index);
	bool checkTakeoffLandAvailable();

	float absoluteAltitude(const mission_item_s &item) const;
	bool homeAltitudeKnown() const;
	static bool itemMovesVehicle(const mission_item_s &item);

	orb_advert_t *_mavlink_log_pub{nullptr};

	uORB::Subscription _home_pos_sub{ORB_ID(home_position)};
	uORB::Subscription _status_sub{ORB_ID(vehicle_status)};
	uORB::Subscription _land_detector_sub{ORB_ID(vehicle_land_detected)};
	uORB::Subscription _global_position_sub{ORB_ID(vehicle_global_position)};

	float _param_fw_lnd_ang{5.f};       // deg
	float _param_mis_dist_1wp{900.f};   // m
	float _param_nav_acc_rad{10.f};     // m
	int32_t _param_mis_takeoff_land_req{0};

	bool _is_landed{false};
	float _home_alt_msl{NAN};
	double _home_lat_lon[2] {NAN, NAN};
	double _current_position_lat_lon[2] {NAN, NAN};
	VehicleType _vehicle_type{VehicleType::RotaryWing};

	bool _mission_validity_failed{false};
	bool _takeoff_failed{false};
	bool _land_pattern_validity_failed{false};
	bool _distance_first_waypoint_failed{false};
	bool _distance_between_waypoints_failed{false};
	bool _below_home_alt_failed{false};
	bool _fixed_wing_land_approach_failed{false};
	bool _takeoff_land_available_failed{false};

	bool _found_item_with_position{false};
	bool _has_vtol_takeoff{false};
	bool _has_takeoff{false};
	bool _landing_valid{false};
	int _do_land_start_index{-1};
	int _landing_approach_index{-1};
	mission_item_s _mission_item_previous{};
	bool _first_waypoint_found{false};
	double _last_lat{NAN};
	double _last_lon{NAN};
	int _last_cmd{-1};
};
