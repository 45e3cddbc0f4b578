#pragma once

// The pitch/roll sticks as a tilt demand, expressed as the horizontal
// acceleration (m/s^2, heading frame rotated to NED) that the tilt gives.

#include <matrix/math.hpp>
#include <mathlib/math/filter/AlphaFilter.hpp>
#include <parameters/module_params.h>

class StickTiltXY : public ModuleParams
{
public:
	explicit StickTiltXY(ModuleParams *parent);
	~StickTiltXY() override = default;

	// Full deflection gives g x tan(MPC_MAN_TILT_MAX); the stick vector is
	// limited to unit length and filtered with MC_MAN_TILT_TAU.
	matrix::Vector2f generateAccelerationSetpoints(matrix::Vector2f stick_xy, float dt, float yaw, float yaw_setpoint);

private:
	AlphaFilter<matrix::Vector2f> _man_input_filter{};

	DEFINE_PARAMETERS(
		(ParamFloat<tav::params::MPC_MAN_TILT_MAX>) _param_mpc_man_tilt_max,
		(ParamFloat<tav::params::MC_MAN_TILT_TAU>) _param_mc_man_tilt_tau
	)
};
