#pragma once

// The land mode: descends and lands where the vehicle is, reports the mode
// completed once landed, and climbs away when the position controller
// aborts the landing.

#include "mission_block.h"

class Land : public MissionBlock
{
public:
	explicit Land(Navigator *navigator) : MissionBlock(navigator) {}

	void on_activation() override;
	void on_active() override;
};
