// Topic values turned into message fields: rounded and held within the field's range, so
// that a value too large for its field arrives as the field's limit instead of wrapping.
#pragma once

#include "stream_fields.hpp"

#include <drivers/drv_hrt.h>

#include <math.h>
#include <stdint.h>

namespace mavlink_fields
{

// value rounded to the nearest integer of T, clamped to T's range; NaN gives if_nan.
template<typename T>
T round_to(float value, T if_nan = 0)
{
	return isnan(value) ? if_nan : stream_fields::rounded<T>(value);
}

// The same for a double, for degrees × 10^7 and other values beyond a float's precision.
template<typename T>
T round_to(double value, T if_nan = 0)
{
	return isnan(value) ? if_nan : stream_fields::rounded<T>(value);
}

inline uint32_t time_boot_ms(hrt_abstime t) { return (uint32_t)(t / 1000); }

constexpr float RAD_TO_DEG = stream_fields::DEG_PER_RAD;

} // namespace mavlink_fields
