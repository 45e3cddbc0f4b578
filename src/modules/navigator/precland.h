#pragma once

// The precision landing mode; its target approach is not built yet, it
// holds instead. The navigator and the other modes set its mode.

#include "hold_stand_in.h"

enum class PrecLandMode {
	Opportunistic = 1,   // land normally when no target is seen
	Required = 2         // search for the target
};

class PrecLand : public HoldStandIn
{
public:
	explicit PrecLand(Navigator *navigator) :
		HoldStandIn(navigator, "Precision land mode not available yet, holding position") {}

	void set_mode(PrecLandMode mode) { _mode = mode; }
	PrecLandMode get_mode() const { return _mode; }

private:
	PrecLandMode _mode{PrecLandMode::Opportunistic};
};
