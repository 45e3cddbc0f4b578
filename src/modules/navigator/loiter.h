#pragma once

// The hold mode: holds the vehicle where it is. Flying to a commanded
// reposition is not built yet.

#include "hold_stand_in.h"

class Loiter : public HoldStandIn
{
public:
	explicit Loiter(Navigator *navigator) :
		HoldStandIn(navigator, "Hold: holding position, reposition not available yet") {}
};
