#pragma once

/**
 * @file BlockLowPass.hpp
 *
 * A first-order low-pass filter block. Its cut-off frequency (Hz) is the
 * parameter named by the block's full name (block "LP" under "MPC_VELD":
 * MPC_VELD_LP). The first sample, and any sample after the state became
 * non-finite, sets the state; with a time step of 0 the state is kept.
 */

#include "Block.hpp"
#include "BlockParam.hpp"

namespace control
{

class BlockLowPass : public Block
{
public:
	BlockLowPass(SuperBlock *parent, const char *name);
	~BlockLowPass() override = default;

	/** Filters one sample with the block's time step; returns the new state. */
	float update(float input);

	float getState() const { return _state; }
	void setState(float state) { _state = state; }
	float getFCut() const { return _fCut.get(); }

private:
	float _state;             // NaN until the first sample
	BlockParamFloat _fCut;    // cut-off, Hz
};

} // namespace control
