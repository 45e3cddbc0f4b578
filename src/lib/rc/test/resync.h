#pragma once

// Resynchronisation checks shared by the decoder tests.

namespace rc_test
{

// Calls `feed_good` (which sends one good frame and returns whether it was
// decoded) up to `tries` times, stopping at the first decoded one: its
// 0-based try, or -1 if none was.
template<typename F>
int first_decoded(F feed_good, int tries)
{
	for (int i = 0; i < tries; i++) {
		if (feed_good()) {
			return i;
		}
	}

	return -1;
}

} // namespace rc_test
