/*
 * Runs the cycle common to the vehicle types: it takes in new messages, lets the derived class
 * refresh its own inputs and debounce times, debounces the five raw conditions in a fixed order
 * and publishes the result. The last published record doubles as the memory for detecting changes
 * and the take-off. Its zero timestamp marks the first cycle, which loads the parameters and
 * publishes unconditionally. After publishing, the cycle books the flight time on disarming and
 * handles a requested exit.
 */
#include "LandDetector.hpp"

#include <tav_platform_common/log.h>

#include <inttypes.h>

namespace land_detector
{

namespace
{
constexpr uint32_t CYCLE_US = 50000;
constexpr hrt_abstime PUBLISH_INTERVAL_US = 1000000;
constexpr float MOVE_RATE = 0.05235988f;            // rad/s (3 deg/s): the vehicle turns
constexpr float GYRO_VIBRATION_MAX = 0.02f;         // rad/s
constexpr float ACCEL_VIBRATION_MAX = 1.2f;         // m/s^2
constexpr hrt_abstime AT_REST_US = 1000000;         // still for longer than this: at rest
constexpr uint8_t IMU_STATUS_INSTANCES = 4;
constexpr hrt_abstime IMU_STATUS_MISSING_US = 1000000;  // ten of the statuses' intervals
}

LandDetector::LandDetector() :
	ModuleParams(nullptr),
	ScheduledWorkItem(MODULE_NAME, tav::wq_configurations::nav_and_controllers),
	_cycle_perf(perf_alloc(PC_ELAPSED, MODULE_NAME": cycle"))
{
	// Until the first publication the record says: on the ground, at rest.
	_land_detected.ground_contact = true;
	_land_detected.maybe_landed = true;
	_land_detected.landed = true;
	_land_detected.in_ground_effect = true;
	_land_detected.close_to_ground_or_skipped_check = true;
	_land_detected.at_rest = true;
}

LandDetector::~LandDetector()
{
	perf_free(_cycle_perf);
}

bool LandDetector::start()
{
	// The delayed cycle is set up before the callback, so a failed registration has to clear it
	// again.
	ScheduleDelayed(CYCLE_US);

	if (!_vehicle_local_position_sub.registerCallback()) {
		ScheduleClear();
		TAV_ERR("callback registration failed");
		return false;
	}

	return true;
}

int LandDetector::print_status()
{
	TAV_INFO("running (%s)", _currentMode);
	perf_print_counter(_cycle_perf);
	return 0;
}

void LandDetector::Run()
{
	// Set anew in each cycle, so the next one comes even if no local position arrives.
	ScheduleDelayed(CYCLE_US);
	perf_begin(_cycle_perf);

	// The zero timestamp forces a load in the first cycle even without an update message; the
	// conditions below and the flight time total depend on it. The base parameters are refreshed
	// before the derived class works with its own.
	if (_parameter_update_sub.updated() || _land_detected.timestamp == 0) {
		parameter_update_s param_update;
		_parameter_update_sub.copy(&param_update);
		updateParams();
		_update_params();

		// The halves are stored as signed integers. Without the step through uint32_t a negative
		// low half would be sign-extended and overwrite the high half: high 1 and low -1 must give
		// 0x1ffffffff.
		const uint32_t high = static_cast<uint32_t>(_param_total_flight_time_high.get());
		const uint32_t low = static_cast<uint32_t>(_param_total_flight_time_low.get());
		_total_flight_time = (static_cast<uint64_t>(high) << 32) | low;
	}

	actuator_armed_s actuator_armed;

	// Without a new message the last known value stays in force; the same holds for the inputs
	// below.
	if (_actuator_armed_sub.update(&actuator_armed)) {
		_armed = actuator_armed.armed;
	}

	vehicle_acceleration_s vehicle_acceleration;

	if (_vehicle_acceleration_sub.update(&vehicle_acceleration)) {
		_acceleration = matrix::Vector3f{vehicle_acceleration.xyz};
	}

	vehicle_angular_velocity_s vehicle_angular_velocity;

	if (_vehicle_angular_velocity_sub.update(&vehicle_angular_velocity)) {
		_angular_velocity = matrix::Vector3f{vehicle_angular_velocity.xyz};

		if (_angular_velocity.norm() > MOVE_RATE) {
			_time_last_move_detect_us = vehicle_angular_velocity.timestamp_sample;
		}
	}

	_vehicle_local_position_sub.update(&_vehicle_local_position);
	_vehicle_status_sub.update(&_vehicle_status);

	_update_topics();

	if (!_dist_bottom_is_observable) {
		_dist_bottom_is_observable = (_vehicle_local_position.dist_bottom_sensor_bitfield
					      & vehicle_local_position_s::DIST_BOTTOM_SENSOR_RANGE) != 0;
	}

	// Set before the updates below, so that the new times already apply to this cycle.
	_set_hysteresis_factor(_dist_bottom_is_observable && !_vehicle_local_position.dist_bottom_valid ? 3 : 1);

	// Each getter may read the states that the updates before it produced.
	const hrt_abstime now = hrt_absolute_time();
	// The order matters: a multicopter's maybe-landed condition needs this cycle's freefall and
	// ground contact, while its ground contact condition sees the later two stages as the previous
	// cycle left them.
	_freefall_hysteresis.set_state_and_update(_get_freefall_state(), now);
	_ground_contact_hysteresis.set_state_and_update(_get_ground_contact_state(), now);
	_maybe_landed_hysteresis.set_state_and_update(_get_maybe_landed_state(), now);
	_landed_hysteresis.set_state_and_update(_get_landed_state(), now);
	_ground_effect_hysteresis.set_state_and_update(_get_ground_effect_state(), now);

	const bool freefall = _freefall_hysteresis.get_state();
	const bool ground_contact = _ground_contact_hysteresis.get_state();
	const bool maybe_landed = _maybe_landed_hysteresis.get_state();
	const bool landed = _landed_hysteresis.get_state();
	const bool in_ground_effect = _ground_effect_hysteresis.get_state();

	UpdateVehicleAtRest();
	// A smooth flight can be as still as a parked vehicle, so stillness counts only while landed.
	const bool at_rest = landed && _at_rest;

	// A change goes out at once, an unchanged state once a second; the
	// first record goes out at the first cycle.
	if (_land_detected.timestamp == 0 || hrt_elapsed_time(&_land_detected.timestamp) >= PUBLISH_INTERVAL_US
	    || _land_detected.landed != landed || _land_detected.freefall != freefall
	    || _land_detected.maybe_landed != maybe_landed || _land_detected.ground_contact != ground_contact
	    || _land_detected.in_ground_effect != in_ground_effect || _land_detected.at_rest != at_rest) {

		// Compared with the last published record, so this must come before the record is
		// overwritten. A touch-and-go keeps the first take-off time, because only disarming resets
		// it.
		if (!landed && _land_detected.landed && _takeoff_time == 0) {
			_takeoff_time = now;
		}

		_land_detected.freefall = freefall;
		_land_detected.ground_contact = ground_contact;
		_land_detected.maybe_landed = maybe_landed;
		_land_detected.landed = landed;
		_land_detected.in_ground_effect = in_ground_effect;
		// This and the next five fields go out with a publication but do not trigger one, so a
		// change in them alone can wait up to a second.
		_land_detected.in_descend = _get_in_descend();
		_land_detected.has_low_throttle = _get_has_low_throttle();
		_land_detected.vertical_movement = _get_vertical_movement();
		_land_detected.horizontal_movement = _get_horizontal_movement();
		_land_detected.rotational_movement = _get_rotational_movement();
		_land_detected.close_to_ground_or_skipped_check = _get_close_to_ground_or_skipped_check();
		_land_detected.at_rest = at_rest;
		_land_detected.timestamp = hrt_absolute_time();
		_vehicle_land_detected_pub.publish(_land_detected);
	}

	UpdateFlightTime(now);

	// Updated after the flight time, which needs the old value to see the step from armed to
	// disarmed.
	_previous_armed_state = _armed;

	perf_end(_cycle_perf);

	// Both sources of further cycles are shut off before the cleanup, which comes last because the
	// module must not be used after it.
	if (should_exit()) {
		ScheduleClear();
		_vehicle_local_position_sub.unregisterCallback();
		exit_and_cleanup();
	}
}

void LandDetector::UpdateFlightTime(hrt_abstime now)
{
	// Goes on only in the cycle that finds the vehicle newly disarmed after a take-off. Time on
	// the ground before disarming counts too: take-off at 10 s and disarming at 70 s add 60000000
	// us.
	if (_takeoff_time == 0 || _armed || !_previous_armed_state) {
		return;
	}

	_total_flight_time += now - _takeoff_time;
	_takeoff_time = 0;

	// Written without notification: no module needs to hear of it.
	_param_total_flight_time_high.set(static_cast<int32_t>(static_cast<uint32_t>(_total_flight_time >> 32)));
	_param_total_flight_time_high.commit_no_notification();
	// A total of 5000000000 us is stored as high 1 and low 705032704.
	_param_total_flight_time_low.set(static_cast<int32_t>(static_cast<uint32_t>(_total_flight_time & 0xffffffffu)));
	_param_total_flight_time_low.commit_no_notification();
}

bool LandDetector::FollowImuStatus(uint32_t gyro_device_id, bool &any_status)
{
	any_status = false;

	for (uint8_t i = 0; i < IMU_STATUS_INSTANCES; i++) {
		uORB::Subscription imu_status_sub{ORB_ID(vehicle_imu_status), i};
		vehicle_imu_status_s imu_status;

		if (imu_status_sub.copy(&imu_status)) {
			any_status = true;

			// An ID of 0 is no match, so a status without a gyro is passed over.
			if (imu_status.gyro_device_id != 0 && imu_status.gyro_device_id == gyro_device_id) {
				return _vehicle_imu_status_sub.ChangeInstance(i);
			}
		}
	}

	return false;
}

void LandDetector::UpdateVehicleAtRest()
{
	const hrt_abstime now = hrt_absolute_time();
	sensor_selection_s sensor_selection;

	// A repeated selection of the gyro already followed starts no search.
	if (_sensor_selection_sub.update(&sensor_selection) && sensor_selection.gyro_device_id != _device_id_gyro) {
		_gyro_device_id_wanted = sensor_selection.gyro_device_id;
		_gyro_search_failing_since = 0;
	}

	// The IMU statuses appear some time after the selection: the search goes
	// on until the selected gyro's is found. It is reported missing once the
	// statuses of the other IMUs have been there for a while without it.
	if (_gyro_device_id_wanted != 0) {
		bool any_status = false;

		if (FollowImuStatus(_gyro_device_id_wanted, any_status)) {
			_device_id_gyro = _gyro_device_id_wanted;
			_gyro_device_id_wanted = 0;

		} else if (any_status && _gyro_search_failing_since == 0) {
			_gyro_search_failing_since = now;

		} else if (any_status && now - _gyro_search_failing_since >= IMU_STATUS_MISSING_US) {
			TAV_WARN("IMU status not found for gyro %" PRIu32, _gyro_device_id_wanted);
			// Giving up leaves _device_id_gyro unchanged, so a later selection message with the
			// same gyro starts the search again.
			_gyro_device_id_wanted = 0;
		}
	}

	vehicle_imu_status_s imu_status;

	// Until a search succeeds, the subscription stays on the instance it had before.
	if (_vehicle_imu_status_sub.update(&imu_status)
	    && (imu_status.gyro_vibration_metric > GYRO_VIBRATION_MAX
		|| imu_status.accel_vibration_metric > ACCEL_VIBRATION_MAX)) {
		_time_last_move_detect_us = imu_status.timestamp;
	}

	// With no movement recorded yet the time is 0, and the vehicle is at rest once the clock has
	// passed one second.
	_at_rest = now - _time_last_move_detect_us > AT_REST_US;
}

} // namespace land_detector
