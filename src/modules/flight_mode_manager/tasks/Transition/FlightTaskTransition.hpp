#pragma once

// The multicopter side of a VTOL transition: no position control, the nose
// pitched up by the fixed-wing cruise pitch, and the vertical velocity eased
// to zero with a 2 s time constant. The gear goes up for a transition to
// fixed-wing flight.

#include "FlightTask/FlightTask.hpp"

#include <lib/mathlib/math/filter/AlphaFilter.hpp>
#include <parameters/param.h>
#include <uORB/SubscriptionInterval.hpp>
#include <uORB/topics/parameter_update.h>
#include <uORB/topics/vehicle_status.h>

class FlightTaskTransition : public FlightTask
{
public:
	FlightTaskTransition();
	~FlightTaskTransition() override = default;

	bool updateInitialize() override;
	bool activate(const trajectory_setpoint_s &last_setpoint) override;
	bool update() override;

	static constexpr float VERTICAL_VELOCITY_TIME_CONSTANT = 2.f;

private:
	void updateParametersFromStorage();
	void updateVerticalVelocityFilter();

	uORB::SubscriptionInterval _parameter_update_sub{ORB_ID(parameter_update), 1000000};
	uORB::SubscriptionData<vehicle_status_s> _sub_vehicle_status{ORB_ID(vehicle_status)};

	param_t _param_handle_pitch_cruise_degrees{PARAM_INVALID};
	float _param_pitch_cruise_degrees{0.f};

	AlphaFilter<float> _vel_z_filter;
};
