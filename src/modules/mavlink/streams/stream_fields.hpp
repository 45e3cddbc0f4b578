// Conversions of topic values into the integer fields of messages, shared by the
// stream classes.
#pragma once

#include "../mavlink_bridge.h"

#include <matrix/math.hpp>
#include <uORB/Subscription.hpp>

#include <limits>
#include <math.h>
#include <stdint.h>

namespace stream_fields
{

// 10-byte version 2 header and 2-byte checksum around every payload.
constexpr unsigned FRAME_OVERHEAD = MAVLINK_NUM_NON_PAYLOAD_BYTES;

// A value as an integer field: truncated toward zero as a cast does, but held within
// [lo, hi] instead of wrapping (a cast of a value outside the type is undefined), NaN as 0.
template<typename T, typename F>
T saturate(F v, T lo = std::numeric_limits<T>::min(), T hi = std::numeric_limits<T>::max())
{
	if (!(v == v)) {
		return 0;
	}

	if (v <= (F)lo) {
		return lo;
	}

	if (v >= (F)hi) {
		return hi;
	}

	return (T)v;
}

// The same, rounded to the nearest integer first.
template<typename T>
T rounded(float v, T lo = std::numeric_limits<T>::min(), T hi = std::numeric_limits<T>::max())
{
	return saturate<T>(roundf(v), lo, hi);
}

template<typename T>
T rounded(double v, T lo = std::numeric_limits<T>::min(), T hi = std::numeric_limits<T>::max())
{
	return saturate<T>(round(v), lo, hi);
}

constexpr float DEG_PER_RAD = 57.295776f;

// Degrees × 10^7 of a latitude or longitude.
inline int32_t degrees_e7(double degrees) { return rounded<int32_t>(degrees * 1e7); }

// An angle in rad wrapped to [0, 2π) in rounded hundredths of a degree (0..35,999; a
// value that rounds to 360° is 0°). NaN gives 0.
inline uint16_t centidegrees_2pi(float rad)
{
	const uint16_t v = rounded<uint16_t>(matrix::wrap_2pi(rad) * DEG_PER_RAD * 100.0f, 0, 36000);
	return v == 36000 ? 0 : v;
}

// The same in whole degrees (0..359).
inline int16_t degrees_2pi(float rad)
{
	const int16_t v = rounded<int16_t>(matrix::wrap_2pi(rad) * DEG_PER_RAD, 0, 360);
	return v == 360 ? 0 : v;
}

// The newest unread record of a topic that queues its records (sensor_baro, sensor_mag):
// the older ones are passed over. False when there is none.
template<typename T>
bool update_newest(uORB::Subscription &sub, T &record)
{
	bool got = false;

	while (sub.update(&record)) {
		got = true;
	}

	return got;
}

} // namespace stream_fields
