#pragma once

/**
 * @file BlockDerivative.hpp
 *
 * A low-pass filtered derivative: the difference quotient of successive
 * inputs over the block's time step, through a low-pass child "LP" (whose
 * cut-off is the parameter <full name>_LP). The first input after
 * construction or reset() gives 0 and primes the filter with 0.
 */

#include "Block.hpp"
#include "BlockLowPass.hpp"

namespace control
{

class BlockDerivative : public SuperBlock
{
public:
	BlockDerivative(SuperBlock *parent, const char *name);
	~BlockDerivative() override = default;

	/** Returns the filtered derivative of the input (per second). */
	float update(float input);

	/** Forgets the previous input and the filter state: the next update starts afresh. */
	void reset();

	float getU() const { return _u; }
	const BlockLowPass &getLP() const { return _lowPass; }

private:
	float _u{0.0f};            // previous input
	bool _initialized{false};  // whether _u holds an input
	BlockLowPass _lowPass;
};

} // namespace control
