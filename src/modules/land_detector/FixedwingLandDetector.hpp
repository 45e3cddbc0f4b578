#pragma once

// Land detection of a fixed-wing aircraft: landed while airspeed, ground
// speed, climb rate and horizontal acceleration (each low-pass filtered) stay
// below their limits for LNDFW_TRIG_TIME, and flying again at once. A vehicle
// waiting for its launch stays landed; without a local position it counts as
// landed.

#include "LandDetector.hpp"

#include <uORB/topics/airspeed_validated.h>
#include <uORB/topics/launch_detection_status.h>

namespace land_detector
{

class FixedwingLandDetector : public LandDetector
{
public:
	FixedwingLandDetector();
	~FixedwingLandDetector() override = default;

protected:
	bool _get_landed_state() override;

	// The debounce time is set once, at construction.
	void _set_hysteresis_factor(const int factor) override { (void)factor; }

	static constexpr hrt_abstime FLYING_TRIGGER_TIME_US = 0;

private:
	uORB::Subscription _airspeed_validated_sub{ORB_ID(airspeed_validated)};
	uORB::Subscription _launch_detection_status_sub{ORB_ID(launch_detection_status)};

	float _airspeed_filtered{0.f};
	float _velocity_xy_filtered{0.f};
	float _velocity_z_filtered{0.f};
	float _xy_accel_filtered{0.f};

	DEFINE_PARAMETERS_CUSTOM_PARENT(
		LandDetector,
		(ParamFloat<tav::params::LNDFW_XYACC_MAX>) _param_lndfw_xyaccel_max,
		(ParamFloat<tav::params::LNDFW_AIRSPD_MAX>) _param_lndfw_airspd,
		(ParamFloat<tav::params::LNDFW_VEL_XY_MAX>) _param_lndfw_vel_xy_max,
		(ParamFloat<tav::params::LNDFW_VEL_Z_MAX>) _param_lndfw_vel_z_max,
		(ParamFloat<tav::params::LNDFW_TRIG_TIME>) _param_lndfw_trig_time
	)
};

} // namespace land_detector
