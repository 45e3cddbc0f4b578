#pragma once

// A navigation mode whose own flight is not built yet: on activation it says
// so to the operator and holds the vehicle where it is (a loiter at the
// braking stop point, or idle on the ground), as the hold mode would.

#include "mission_block.h"

class HoldStandIn : public MissionBlock
{
public:
	// `unavailable_text`: the operator message sent on each activation.
	HoldStandIn(Navigator *navigator, const char *unavailable_text) :
		MissionBlock(navigator), _unavailable_text(unavailable_text) {}

protected:
	void on_activation() override;

private:
	const char *const _unavailable_text;
};
