#pragma once

// The land detector: decides for the vehicle type chosen at start whether the
// vehicle is landed and publishes the decision, with the conditions that led
// to it, as vehicle_land_detected. The base class owns the schedule, the
// common inputs, the five debounced states, the publication, the at-rest
// state and the total flight time; a derived class per vehicle type supplies
// the raw conditions and the debounce times. A work item on the
// nav_and_controllers queue, run for every local position and at least every
// 50 ms.

#include <drivers/drv_hrt.h>
#include <hysteresis/hysteresis.h>
#include <matrix/math.hpp>
#include <parameters/module_params.h>
#include <perf/perf_counter.h>
#include <tav_platform_common/module.h>
#include <tav_platform_common/tav_work_queue/ScheduledWorkItem.hpp>
#include <uORB/Publication.hpp>
#include <uORB/Subscription.hpp>
#include <uORB/SubscriptionCallbackWorkItem.hpp>
#include <uORB/SubscriptionInterval.hpp>
#include <uORB/topics/actuator_armed.h>
#include <uORB/topics/parameter_update.h>
#include <uORB/topics/sensor_selection.h>
#include <uORB/topics/vehicle_acceleration.h>
#include <uORB/topics/vehicle_angular_velocity.h>
#include <uORB/topics/vehicle_imu_status.h>
#include <uORB/topics/vehicle_land_detected.h>
#include <uORB/topics/vehicle_local_position.h>
#include <uORB/topics/vehicle_status.h>

namespace land_detector
{

// The vehicle type the detector was started for, as given to "start".
extern char _currentMode[12];

class LandDetector : public ModuleBase<LandDetector>, public ModuleParams, public tav::ScheduledWorkItem
{
public:
	LandDetector();
	~LandDetector() override;

	static int task_spawn(int argc, char *argv[]);
	static int custom_command(int argc, char *argv[]);
	static int print_usage(const char *reason = nullptr);

	int print_status() override;

	// Schedules the first cycle and runs on every local position from then on.
	bool start();

	// The module framework's name for start().
	bool init() { return start(); }

	// A local position or a hover-thrust estimate counts as fresh for this long.
	static constexpr hrt_abstime FRESH_US = 1000000;

	// Whether a record taken at `timestamp` (0: never received) is fresh at `now`.
	static bool fresh(hrt_abstime timestamp, hrt_abstime now)
	{
		return timestamp != 0 && now - timestamp < FRESH_US;
	}

protected:
	virtual void _update_params() {}
	virtual void _update_topics() {}

	virtual bool _get_landed_state() = 0;
	virtual bool _get_maybe_landed_state() { return false; }
	virtual bool _get_ground_contact_state() { return false; }
	virtual bool _get_freefall_state() { return false; }
	virtual bool _get_ground_effect_state() { return false; }

	virtual bool _get_in_descend() { return false; }
	virtual bool _get_has_low_throttle() { return false; }
	virtual bool _get_horizontal_movement() { return false; }
	virtual bool _get_vertical_movement() { return false; }
	virtual bool _get_rotational_movement() { return false; }
	virtual bool _get_close_to_ground_or_skipped_check() { return false; }

	// Scales the debounce times: 3 while a range sensor that was seen is
	// not valid, else 1.
	virtual void _set_hysteresis_factor(const int factor) = 0;

	// Landed for a vehicle that cannot sense it: disarmed, or in the landing mode.
	bool disarmed_or_landing() const
	{
		return _vehicle_status.nav_state == vehicle_status_s::NAVIGATION_STATE_AUTO_LAND || !_armed;
	}

	systemlib::Hysteresis _freefall_hysteresis{false};
	systemlib::Hysteresis _landed_hysteresis{true};
	systemlib::Hysteresis _maybe_landed_hysteresis{true};
	systemlib::Hysteresis _ground_contact_hysteresis{true};
	systemlib::Hysteresis _ground_effect_hysteresis{false};

	vehicle_local_position_s _vehicle_local_position{};
	vehicle_status_s _vehicle_status{};

	matrix::Vector3f _acceleration{};
	matrix::Vector3f _angular_velocity{};

	bool _armed{false};
	bool _previous_armed_state{false};

	// Latched once the local position reports a range sensor for the distance to the ground.
	bool _dist_bottom_is_observable{false};

private:
	void Run() override;

	// Follows the selected gyro's vibration and keeps _at_rest.
	void UpdateVehicleAtRest();

	// Moves the IMU status subscription to the instance of this gyro; false
	// when there is none (any_status: some IMU status was there).
	bool FollowImuStatus(uint32_t gyro_device_id, bool &any_status);

	// Adds a finished flight (take-off to disarm) to the total flight time parameters.
	void UpdateFlightTime(hrt_abstime now);

	vehicle_land_detected_s _land_detected{};

	hrt_abstime _takeoff_time{0};
	hrt_abstime _total_flight_time{0};
	hrt_abstime _time_last_move_detect_us{0};

	perf_counter_t _cycle_perf;

	uORB::Publication<vehicle_land_detected_s> _vehicle_land_detected_pub{ORB_ID(vehicle_land_detected)};

	uORB::SubscriptionInterval _parameter_update_sub{ORB_ID(parameter_update), 1000000};
	uORB::Subscription _actuator_armed_sub{ORB_ID(actuator_armed)};
	uORB::Subscription _sensor_selection_sub{ORB_ID(sensor_selection)};
	uORB::Subscription _vehicle_acceleration_sub{ORB_ID(vehicle_acceleration)};
	uORB::Subscription _vehicle_angular_velocity_sub{ORB_ID(vehicle_angular_velocity)};
	uORB::Subscription _vehicle_imu_status_sub{ORB_ID(vehicle_imu_status)};
	uORB::Subscription _vehicle_status_sub{ORB_ID(vehicle_status)};
	uORB::SubscriptionCallbackWorkItem _vehicle_local_position_sub{this, ORB_ID(vehicle_local_position)};

	uint32_t _device_id_gyro{0};

	// A selected gyro whose IMU status is not found yet, and since when the
	// statuses there are lack it (0: not yet).
	uint32_t _gyro_device_id_wanted{0};
	hrt_abstime _gyro_search_failing_since{0};

	bool _at_rest{true};

protected:
	// The total flight time in us, in two halves (derived classes refresh
	// their own parameters after these).
	DEFINE_PARAMETERS(
		(ParamInt<tav::params::LND_FLIGHT_T_HI>) _param_total_flight_time_high,
		(ParamInt<tav::params::LND_FLIGHT_T_LO>) _param_total_flight_time_low
	)
};

} // namespace land_detector
