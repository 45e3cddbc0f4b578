#pragma once

// The yaw stick made into a filtered yaw rate and a heading hold: while the
// rate is zero the heading is locked where it was when the stick came back.

#include <mathlib/math/filter/AlphaFilter.hpp>
#include <parameters/module_params.h>

class StickYaw : public ModuleParams
{
public:
	explicit StickYaw(ModuleParams *parent);
	~StickYaw() override = default;

	// Yaw rate (rad/s) from the shaped yaw stick, filtered over deltatime
	// (s), and the yaw setpoint (rad, NaN while turning).
	void generateYawSetpoint(float &yawspeed_setpoint, float &yaw_setpoint, float stick_yaw, float yaw,
				 bool is_yaw_good_for_control, float deltatime);

	// NaN while the vehicle turns or the heading is not usable; otherwise the
	// held yaw setpoint, or the current yaw when none is held yet.
	static float updateYawLock(float yaw, float yawspeed_setpoint, float yaw_setpoint, bool is_yaw_good_for_control);

private:
	AlphaFilter<float> _yawspeed_filter{};

	DEFINE_PARAMETERS(
		(ParamFloat<tav::params::MPC_MAN_Y_MAX>) _param_mpc_man_y_max,
		(ParamFloat<tav::params::MPC_MAN_Y_TAU>) _param_mpc_man_y_tau
	)
};
