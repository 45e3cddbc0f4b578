#pragma once

// Land detection of a ground vehicle (rover, boat, underwater vehicle): it
// always touches the ground and is landed while disarmed or landing.

#include "LandDetector.hpp"

namespace land_detector
{

class RoverLandDetector : public LandDetector
{
public:
	RoverLandDetector() = default;
	~RoverLandDetector() override = default;

protected:
	bool _get_landed_state() override { return disarmed_or_landing(); }
	bool _get_ground_contact_state() override { return true; }

	// Its decisions are not debounced.
	void _set_hysteresis_factor(const int factor) override { (void)factor; }
};

} // namespace land_detector
