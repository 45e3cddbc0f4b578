// First-order low-pass filter block.
#include "BlockLowPass.hpp"

#include <math.h>

namespace control
{

namespace
{
constexpr float kTwoPi = 6.28318530717958647692f;
}

BlockLowPass::BlockLowPass(SuperBlock *parent, const char *name) :
	Block(parent, name),
	_state(NAN),
	_fCut(this, "")
{
}

float BlockLowPass::update(float input)
{
	if (!isfinite(_state)) {
		_state = input;
	}

	// Backward Euler: for b >= 0 the weight a never exceeds 1, however large the step; 5 Hz and
	// 0.01 s give b = 0.314, a = 0.239.
	const float b = kTwoPi * _fCut.get() * getDt();
	const float a = b / (1.0f + b);
	_state = a * input + (1.0f - a) * _state;
	return _state;
}

} // namespace control
