#pragma once

// Turns the vehicle's nose into the relative wind: while active, the yaw rate
// grows with the roll that the attitude setpoint needs to hold position, so
// the vehicle yaws until it no longer leans sideways.

#include <parameters/module_params.h>
#include <uORB/Subscription.hpp>
#include <uORB/topics/vehicle_attitude_setpoint.h>
#include <uORB/topics/vehicle_control_mode.h>
#include <uORB/topics/vehicle_local_position.h>
#include <uORB/topics/vehicle_status.h>

class WeatherVane : public ModuleParams
{
public:
	explicit WeatherVane(ModuleParams *parent);
	~WeatherVane() override = default;

	// Takes the control mode and decides whether the weather vane is active.
	void update();

	bool is_active() const { return _is_active; }

	// Set by the automatic task from the position setpoint.
	void setNavigatorForceDisabled(bool disabled) { _navigator_force_disabled = disabled; }

	// The yaw rate (rad/s, positive clockwise) toward the lower wing.
	float getWeathervaneYawrate();

private:
	uORB::Subscription _vehicle_attitude_setpoint_sub{ORB_ID(vehicle_attitude_setpoint)};
	uORB::Subscription _vehicle_local_position_sub{ORB_ID(vehicle_local_position)};
	uORB::Subscription _vehicle_control_mode_sub{ORB_ID(vehicle_control_mode)};
	uORB::Subscription _vehicle_status_sub{ORB_ID(vehicle_status)};

	bool _is_active{false};
	bool _flag_control_manual_enabled{false};
	bool _flag_control_position_enabled{false};
	bool _navigator_force_disabled{false};

	DEFINE_PARAMETERS(
		(ParamBool<tav::params::WV_EN>) _param_wv_en,
		(ParamFloat<tav::params::WV_ROLL_MIN>) _param_wv_roll_min,
		(ParamFloat<tav::params::WV_GAIN>) _param_wv_gain,
		(ParamFloat<tav::params::WV_YRATE_MAX>) _param_wv_yrate_max
	)
};
