#pragma once

// The pilot's four sticks read from manual_control_setpoint, raw and shaped
// (dead zone and expo per axis). Axis order: 0 pitch (forward positive),
// 1 roll (right positive), 2 vertical (-throttle: positive is down, as NED),
// 3 yaw.

#include <matrix/math.hpp>
#include <parameters/module_params.h>
#include <uORB/Subscription.hpp>
#include <uORB/topics/failsafe_flags.h>
#include <uORB/topics/manual_control_setpoint.h>

class Sticks : public ModuleParams
{
public:
	explicit Sticks(ModuleParams *parent);
	~Sticks() override = default;

	// Takes new stick input; returns whether input is available. Without
	// input both the raw and the shaped axes are zero.
	bool checkAndUpdateStickInputs();

	bool isAvailable() const { return _input_available; }

	const matrix::Vector4f &getPosition() const { return _positions; }
	const matrix::Vector4f &getPositionExpo() const { return _positions_expo; }
	matrix::Vector2f getPitchRoll() const { return matrix::Vector2f(_positions(0), _positions(1)); }
	matrix::Vector2f getPitchRollExpo() const { return matrix::Vector2f(_positions_expo(0), _positions_expo(1)); }
	float getYawExpo() const { return _positions_expo(3); }

	// v scaled down to unit length when longer.
	static void limitStickUnitLengthXY(matrix::Vector2f &v);

	// v rotated by yaw_setpoint when finite, else by yaw (rad).
	static void rotateIntoHeadingFrameXY(matrix::Vector2f &v, float yaw, float yaw_setpoint);

private:
	bool _input_available{false};
	matrix::Vector4f _positions{};
	matrix::Vector4f _positions_expo{};

	uORB::Subscription _manual_control_setpoint_sub{ORB_ID(manual_control_setpoint)};
	uORB::Subscription _failsafe_flags_sub{ORB_ID(failsafe_flags)};

	DEFINE_PARAMETERS(
		(ParamFloat<tav::params::MPC_HOLD_DZ>) _param_mpc_hold_dz,
		(ParamFloat<tav::params::MPC_XY_MAN_EXPO>) _param_mpc_xy_man_expo,
		(ParamFloat<tav::params::MPC_Z_MAN_EXPO>) _param_mpc_z_man_expo,
		(ParamFloat<tav::params::MPC_YAW_EXPO>) _param_mpc_yaw_expo
	)
};
