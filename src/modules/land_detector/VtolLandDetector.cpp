/*
 * Each decision checks the vehicle type anew, so a transition switches rules at the next call;
 * ground contact stays the multicopter's in both modes.
 */
#include "VtolLandDetector.hpp"

namespace land_detector
{

bool VtolLandDetector::_get_landed_state()
{
	return flying_as_plane() ? !_armed : MulticopterLandDetector::_get_landed_state();
}

bool VtolLandDetector::_get_maybe_landed_state()
{
	return flying_as_plane() ? !_armed : MulticopterLandDetector::_get_maybe_landed_state();
}

bool VtolLandDetector::_get_freefall_state()
{
	return flying_as_plane() ? false : MulticopterLandDetector::_get_freefall_state();
}

} // namespace land_detector
