#pragma once
// The vehicle's home: where it returns to and what the geofence is measured
// from. Set automatically while disarmed on the ground (following the
// vehicle when it is moved), at take-off, in the air when allowed, and on
// command; published on home_position.
#include "commander_interfaces.hpp"

#include <drivers/drv_hrt.h>
#include <stdint.h>
#include <uORB/Publication.hpp>
#include <uORB/Subscription.hpp>
#include <uORB/SubscriptionData.hpp>
#include <uORB/topics/failsafe_flags.h>
#include <uORB/topics/home_position.h>
#include <uORB/topics/sensor_gps.h>
#include <uORB/topics/vehicle_global_position.h>
#include <uORB/topics/vehicle_local_position.h>

class HomePosition : public HomeKeeping
{
public:
	explicit HomePosition(const failsafe_flags_s &failsafe_flags);
	~HomePosition() override = default;

	// Every commander cycle. set_automatically: home is enabled;
	// check_if_changed: the vehicle is disarmed and landed, so home may
	// be set or follow the vehicle.
	void update(bool set_automatically, bool check_if_changed) override;

	// Home at the current position; a manually set home is kept unless
	// forced. True when home was set.
	bool setHomePosition(bool force = false) override;

	// Completes a home known in one frame only with the other, from the
	// current position; never over a manual home. True when home was set.
	bool setInAirHomePosition() override;

	// Home at a given place (degrees, m above mean sea level, rad). False
	// without a global origin of the local frame or with a place that is
	// not on the earth; home is then unchanged.
	bool setManually(double lat, double lon, float alt, float yaw);

	// The vehicle is farther from home than twice the position accuracy.
	bool hasMovedFromCurrentHomeLocation();

	// Home has been set valid (with a horizontal position) at least once.
	bool valid() const { return _valid; }
	const home_position_s &get() const { return _home; }

private:
	bool localPositionValid() const { return !_failsafe_flags.local_position_invalid; }
	bool globalPositionValid() const { return !_failsafe_flags.global_position_invalid; }
	void publish(home_position_s &home);
	void setValid();

	uORB::Subscription _vehicle_gps_position_sub{ORB_ID(vehicle_gps_position)};
	uORB::SubscriptionData<vehicle_global_position_s> _global_position_sub{ORB_ID(vehicle_global_position)};
	uORB::SubscriptionData<vehicle_local_position_s> _local_position_sub{ORB_ID(vehicle_local_position)};
	uORB::Publication<home_position_s> _home_position_pub{ORB_ID(home_position)};
	home_position_s _home{};   // as last published

	uint8_t _heading_reset_counter{0};
	bool _valid{false};
	const failsafe_flags_s &_failsafe_flags;

	bool _gps_position_for_home_valid{false};
	double _gps_lat{0.0};
	double _gps_lon{0.0};
	float _gps_alt{0.f};
	float _gps_eph{0.f};
	float _gps_epv{0.f};
};
