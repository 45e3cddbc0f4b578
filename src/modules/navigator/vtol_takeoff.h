#pragma once

// The VTOL takeoff mode; its climb, alignment and transition are not built
// yet, it holds instead. The takeoff command sets where it goes.

#include "hold_stand_in.h"

class VtolTakeoff : public HoldStandIn
{
public:
	explicit VtolTakeoff(Navigator *navigator) :
		HoldStandIn(navigator, "VTOL takeoff mode not available yet, holding position") {}

	void setTransitionAltitudeAbsolute(float alt_amsl) { _transition_alt_amsl = alt_amsl; }
	void setLoiterLocation(double lat, double lon) { _loiter_lat = lat; _loiter_lon = lon; }
	void setLoiterHeight(float height) { _loiter_height = height; }

private:
	float _transition_alt_amsl{0.f};
	double _loiter_lat{0.};
	double _loiter_lon{0.};
	float _loiter_height{0.f};
};
