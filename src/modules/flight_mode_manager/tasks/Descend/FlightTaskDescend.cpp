/*
 * Puts a vertical demand in place first and then lets the sticks, if enabled and available, adjust
 * it and add tilt and yaw. The vertical demand is either a speed or an acceleration; the one not
 * in use is NaN.
 */
#include "FlightTaskDescend.hpp"

bool FlightTaskDescend::activate(const trajectory_setpoint_s &last_setpoint)
{
	const bool ret = FlightTask::activate(last_setpoint);
	// Must follow the base activation, which resets the gear to keep.
	_gear.landing_gear = landing_gear_s::GEAR_DOWN;
	return ret;
}

bool FlightTaskDescend::update()
{
	const bool ret = FlightTask::update();

	if (isfinite(_velocity(2))) {
		_velocity_setpoint(2) = _param_mpc_land_speed.get();
		_acceleration_setpoint(2) = NAN;

	} else {
		_velocity_setpoint(2) = NAN;
		_acceleration_setpoint(2) = BLIND_SINK_ACCELERATION;
	}

	if (_param_mpc_land_rc_help.get() != 0 && _sticks.checkAndUpdateStickInputs()) {
		_stick_yaw.generateYawSetpoint(_yawspeed_setpoint, _yaw_setpoint, _sticks.getYawExpo(), _yaw,
					       _is_yaw_good_for_control, _deltatime);
		const matrix::Vector2f acceleration_xy = _stick_tilt_xy.generateAccelerationSetpoints(_sticks.getPitchRoll(),
				_deltatime, _yaw, _yaw_setpoint);
		_acceleration_setpoint(0) = acceleration_xy(0);
		_acceleration_setpoint(1) = acceleration_xy(1);

		// Vertical stick positive is down: full up stops the descent, full down doubles it.
		_velocity_setpoint(2) *= 1.f + _sticks.getPositionExpo()(2);
		// NaN absorbs an adjustment, so both lines can run whichever vertical demand was chosen
		// above: only the finite one changes.
		_acceleration_setpoint(2) += _sticks.getPosition()(2) * STICK_ACCELERATION_GAIN;

	} else {
		// Level, with the vertical demand above kept (the blind sink included).
		_acceleration_setpoint(0) = _acceleration_setpoint(1) = 0.f;
		_yawspeed_setpoint = NAN;

		// Latches the heading once; later cycles keep it instead of following the drifting yaw.
		if (!isfinite(_yaw_setpoint)) {
			_yaw_setpoint = _yaw;
		}
	}

	return ret;
}
