#pragma once

// Position mode driven by acceleration: the pitch/roll sticks accelerate
// the vehicle horizontally against a drag that brings it to rest when they
// are released, where the position then locks; the height as in the smooth
// altitude mode, and the weather vane may turn the nose into the wind.

#include "ManualAltitudeSmoothVel/FlightTaskManualAltitudeSmoothVel.hpp"

#include <StickAccelerationXY.hpp>
#include <StickYaw.hpp>
#include <WeatherVane.hpp>

class FlightTaskManualAcceleration : public FlightTaskManualAltitudeSmoothVel
{
public:
	FlightTaskManualAcceleration() = default;
	~FlightTaskManualAcceleration() override = default;

	bool activate(const trajectory_setpoint_s &last_setpoint) override;
	bool update() override;

protected:
	void _ekfResetHandlerPositionXY(const matrix::Vector2f &delta_xy) override;
	void _ekfResetHandlerVelocityXY(const matrix::Vector2f &delta_vxy) override;

private:
	StickAccelerationXY _stick_acceleration_xy{this};
	StickYaw _stick_yaw{this};
	WeatherVane _weathervane{this};
};
