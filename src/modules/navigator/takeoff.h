#pragma once

// The takeoff mode; its climb is not built yet, it holds instead.

#include "hold_stand_in.h"

class Takeoff : public HoldStandIn
{
public:
	explicit Takeoff(Navigator *navigator) :
		HoldStandIn(navigator, "Takeoff mode not available yet, holding position") {}
};
