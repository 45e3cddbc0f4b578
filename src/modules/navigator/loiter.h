#pragma once

// The hold mode: holds the vehicle where it is (at its stop point for a
// multicopter, idle on the ground), or flies to a commanded reposition and
// holds there.

#include "mission_block.h"

class Loiter : public MissionBlock
{
public:
	explicit Loiter(Navigator *navigator) : MissionBlock(navigator) {}

	void on_inactive() override;
	void on_activation() override;
	void on_active() override;

private:
	// Whether the reposition triplet holds a valid setpoint less than 500 ms old.
	bool fresh_reposition() const;

	// Holds where the vehicle is, once per activation.
	void set_loiter_position();

	// Flies to the reposition triplet's setpoint and clears that triplet.
	void reposition();

	bool _loiter_pos_set{false};
};
