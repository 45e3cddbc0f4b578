// Low-pass filtered derivative block.
#include "BlockDerivative.hpp"

#include <math.h>

namespace control
{

BlockDerivative::BlockDerivative(SuperBlock *parent, const char *name) :
	SuperBlock(parent, name),
	_lowPass(this, "LP")
{
}

float BlockDerivative::update(float input)
{
	float output = 0.0f;

	if (_initialized) {
		output = _lowPass.update((input - _u) / getDt());

	} else {
		// No previous input: no derivative yet, and the filter starts from 0.
		_lowPass.update(0.0f);
		_initialized = true;
	}

	_u = input;
	return output;
}

void BlockDerivative::reset()
{
	_initialized = false;
	_lowPass.setState(NAN);
}

} // namespace control
