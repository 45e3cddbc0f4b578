#pragma once

// Land detection of a VTOL: as a multicopter while it flies as one; flying as
// a plane it counts as landed (and maybe landed) exactly when disarmed, and
// never as falling.

#include "MulticopterLandDetector.hpp"

namespace land_detector
{

class VtolLandDetector : public MulticopterLandDetector
{
public:
	VtolLandDetector() = default;
	~VtolLandDetector() override = default;

protected:
	bool _get_landed_state() override;
	bool _get_maybe_landed_state() override;
	bool _get_freefall_state() override;

private:
	bool flying_as_plane() const
	{
		return _vehicle_status.vehicle_type == vehicle_status_s::VEHICLE_TYPE_FIXED_WING;
	}
};

} // namespace land_detector
