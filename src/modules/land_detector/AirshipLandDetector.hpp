#pragma once

// Land detection of an airship: it never touches the ground and is landed
// while disarmed or landing.

#include "LandDetector.hpp"

namespace land_detector
{

class AirshipLandDetector : public LandDetector
{
public:
	AirshipLandDetector() = default;
	~AirshipLandDetector() override = default;

protected:
	bool _get_landed_state() override { return disarmed_or_landing(); }
	bool _get_ground_contact_state() override { return false; }

	// Its decisions are not debounced.
	void _set_hysteresis_factor(const int factor) override { (void)factor; }
};

} // namespace land_detector
