#pragma once

// Land detection of a multicopter. Ground contact: low thrust, no vertical or
// horizontal movement (from the local position) and, with a range sensor,
// close to the ground. Maybe landed: thrust at its minimum, no free fall, no
// rotation, and ground contact (or, without a vertical velocity, the minimum
// thrust held for 8 s). Landed: maybe landed for the debounce time. Each
// stage takes a third of LNDMC_TRIG_TIME, the full time while a range sensor
// that was seen is not valid.

#include "LandDetector.hpp"

#include <uORB/topics/hover_thrust_estimate.h>
#include <uORB/topics/takeoff_status.h>
#include <uORB/topics/trajectory_setpoint.h>
#include <uORB/topics/vehicle_control_mode.h>
#include <uORB/topics/vehicle_thrust_setpoint.h>

namespace land_detector
{

class MulticopterLandDetector : public LandDetector
{
public:
	MulticopterLandDetector();
	~MulticopterLandDetector() override = default;

protected:
	void _update_params() override;
	void _update_topics() override;

	bool _get_landed_state() override;
	bool _get_maybe_landed_state() override;
	bool _get_ground_contact_state() override;
	bool _get_freefall_state() override;
	bool _get_ground_effect_state() override;

	bool _get_in_descend() override { return _in_descend; }
	bool _get_has_low_throttle() override { return _has_low_throttle; }
	bool _get_horizontal_movement() override { return _horizontal_movement; }
	bool _get_vertical_movement() override { return _vertical_movement; }
	bool _get_rotational_movement() override { return _rotational_movement; }
	bool _get_close_to_ground_or_skipped_check() override { return _close_to_ground_or_skipped_check; }

	void _set_hysteresis_factor(const int factor) override;

	static constexpr hrt_abstime FREEFALL_TRIGGER_TIME_US = 300000;
	static constexpr float DIST_FROM_GROUND_THRESHOLD = 1.0f;   // m

private:
	// The local position is fresh and its vertical velocity may be used.
	bool vertical_velocity_usable(hrt_abstime now) const;

	// Position-controller parameters, found by name.
	struct {
		param_t minThrottle;
		param_t hoverThrottle;
		param_t minManThrottle;
		param_t useHoverThrustEstimate;
		param_t landSpeed;
		param_t crawlSpeed;
	} _paramHandle{};

	struct {
		float minThrottle;
		float hoverThrottle;
		float minManThrottle;
		bool useHoverThrustEstimate;
		float landSpeed;
		float crawlSpeed;
	} _params{};

	uORB::Subscription _vehicle_thrust_setpoint_sub{ORB_ID(vehicle_thrust_setpoint)};
	uORB::Subscription _hover_thrust_estimate_sub{ORB_ID(hover_thrust_estimate)};
	uORB::Subscription _trajectory_setpoint_sub{ORB_ID(trajectory_setpoint)};
	uORB::Subscription _vehicle_control_mode_sub{ORB_ID(vehicle_control_mode)};
	uORB::Subscription _takeoff_status_sub{ORB_ID(takeoff_status)};

	hrt_abstime _hover_thrust_estimate_last_valid{0};
	bool _hover_thrust_estimate_valid{false};

	bool _flag_control_climb_rate_enabled{false};
	bool _hover_thrust_initialized{false};

	// Upward thrust as a positive fraction.
	float _vehicle_thrust_setpoint_throttle{0.f};

	uint8_t _takeoff_state{takeoff_status_s::TAKEOFF_STATE_DISARMED};

	// The vehicle starts on the ground at minimum thrust: arming it before
	// 8 s have passed is no take-off.
	systemlib::Hysteresis _minimum_thrust_8s_hysteresis{true};

	bool _in_descend{false};
	bool _horizontal_movement{false};
	bool _vertical_movement{false};
	bool _rotational_movement{false};
	bool _has_low_throttle{false};
	bool _close_to_ground_or_skipped_check{false};
	bool _below_gnd_effect_hgt{false};

	DEFINE_PARAMETERS_CUSTOM_PARENT(
		LandDetector,
		(ParamFloat<tav::params::LNDMC_TRIG_TIME>) _param_lndmc_trig_time,
		(ParamFloat<tav::params::LNDMC_ROT_MAX>) _param_lndmc_rot_max,
		(ParamFloat<tav::params::LNDMC_XY_VEL_MAX>) _param_lndmc_xy_vel_max,
		(ParamFloat<tav::params::LNDMC_Z_VEL_MAX>) _param_lndmc_z_vel_max,
		(ParamFloat<tav::params::LNDMC_ALT_GND>) _param_lndmc_alt_gnd_effect
	)
};

} // namespace land_detector
