#pragma once

// The land mode; its descent is not built yet, it holds instead.

#include "hold_stand_in.h"

class Land : public HoldStandIn
{
public:
	explicit Land(Navigator *navigator) :
		HoldStandIn(navigator, "Land mode not available yet, holding position") {}
};
