#pragma once

// A value that follows its target at a limited rate: each update moves it
// toward the target by at most rate x dt.

#include <mathlib/math/Limits.hpp>

template<typename Type>
class SlewRate
{
public:
	SlewRate() = default;
	explicit SlewRate(Type initial_value) : _value(initial_value) {}

	// The largest change per second (positive).
	void setSlewRate(Type slew_rate) { _slew_rate = slew_rate; }

	// Jumps to value at once.
	void setForcedValue(Type value) { _value = value; }

	Type getState() const { return _value; }

	// Moves toward target by at most the rate times dt (s); returns the new value.
	Type update(Type target, float dt)
	{
		const Type max_step = _slew_rate * dt;
		_value += math::constrain(target - _value, -max_step, max_step);
		return _value;
	}

private:
	Type _slew_rate{};
	Type _value{};
};
