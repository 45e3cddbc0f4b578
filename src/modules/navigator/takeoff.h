#pragma once

// The takeoff mode: climbs above the current position to the takeoff
// altitude (at least MIS_TAKEOFF_ALT above it, or as the takeoff command
// asks), then holds there and reports the mode completed.

#include "mission_block.h"

class Takeoff : public MissionBlock
{
public:
	explicit Takeoff(Navigator *navigator) : MissionBlock(navigator) {}

	void on_activation() override;
	void on_active() override;

private:
	void set_takeoff_position();
};
