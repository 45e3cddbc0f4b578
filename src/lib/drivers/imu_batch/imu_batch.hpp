#pragma once

// Arithmetic shared by the accelerometer and gyroscope publishers: clip
// limits, rescaling of the remembered sample on a scale change, rotation of
// a raw FIFO batch and its trapezoid average. Works on any FIFO record with
// the fields of sensor_accel_fifo_s / sensor_gyro_fifo_s.

#include <conversion/rotation.h>
#include <mathlib/math/Limits.hpp>

#include <math.h>
#include <stdint.h>

namespace imu_batch
{

constexpr uint8_t MAX_SAMPLES = 32;

// Scale changes up to this size are none (one float epsilon).
constexpr float SCALE_EPSILON = 1.1920929e-7f;

// Raw counts from which a single sample counts as clipped.
inline float clip_limit(float range, float scale)
{
	return math::constrain(range / scale * 0.999f, 0.f, 32767.f);
}

// Converts `last` from `old_scale` units to `new_scale` units, rounded and
// saturated to int16.
inline void rescale(int16_t last[3], float old_scale, float new_scale)
{
	for (int i = 0; i < 3; i++) {
		const float v = roundf(old_scale / new_scale * static_cast<float>(last[i]));
		last[i] = static_cast<int16_t>(math::constrain(v, -32768.f, 32767.f));
	}
}

// Valid entries of a batch: at most the arrays' length.
template<typename Fifo>
inline uint8_t count(const Fifo &batch)
{
	return batch.samples > MAX_SAMPLES ? MAX_SAMPLES : batch.samples;
}

template<typename Fifo>
inline void rotate(enum Rotation rotation, Fifo &batch, uint8_t n)
{
	for (uint8_t i = 0; i < n; i++) {
		rotate_3i(rotation, batch.x[i], batch.y[i], batch.z[i]);
	}
}

struct Average {
	float value[3];     // scaled
	uint8_t clip[3];    // samples at either end of the int16 range
};

// Mean over the n sample intervals by the trapezoid rule, the first
// interval starting at `last` (the previous batch's final sample), which
// then takes this batch's final sample. n > 0.
template<typename Fifo>
inline Average average(const Fifo &batch, uint8_t n, int16_t last[3], float scale)
{
	const int16_t *axes[3] = {batch.x, batch.y, batch.z};
	Average out{};

	for (int a = 0; a < 3; a++) {
		const int16_t *s = axes[a];
		int32_t sum = 0;

		for (uint8_t i = 0; i + 1 < n; i++) {
			sum += s[i];
		}

		const float half = (static_cast<float>(s[n - 1]) + static_cast<float>(last[a])) * 0.5f;
		out.value[a] = (static_cast<float>(sum) + half) * scale / static_cast<float>(n);
		last[a] = s[n - 1];

		uint8_t clipped = 0;

		for (uint8_t i = 0; i < n; i++) {
			if (s[i] >= 32766 || s[i] <= -32767) {
				clipped++;
			}
		}

		out.clip[a] = clipped;
	}

	return out;
}

} // namespace imu_batch
