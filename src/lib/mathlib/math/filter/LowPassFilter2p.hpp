/**
 * @file LowPassFilter2p.hpp
 *
 * Second-order Butterworth low-pass (bilinear transform with pre-warping),
 * in direct form II. The sample type is float or a matrix vector; the
 * coefficients are shared by all elements.
 */

#pragma once

#include <cfloat>
#include <cmath>

#include "../Limits.hpp"
#include "filter_helpers.hpp"

namespace math
{

template<typename T>
class LowPassFilter2p
{
public:
	// Disabled: passes its input through.
	LowPassFilter2p() = default;

	LowPassFilter2p(float sample_freq, float cutoff_freq)
	{
		set_cutoff_frequency(sample_freq, cutoff_freq);
	}

	/**
	 * Sets the filter for a sample rate and cut-off (Hz). A cut-off at or above
	 * the Nyquist frequency, or any value not finite or not positive, disables
	 * the filter. The cut-off is raised to at least 0.1 % of the sample rate.
	 */
	void set_cutoff_frequency(float sample_freq, float cutoff_freq)
	{
		if ((sample_freq <= 0.f) || (cutoff_freq <= 0.f) || (cutoff_freq >= sample_freq / 2.f)
		    || !std::isfinite(sample_freq) || !std::isfinite(cutoff_freq)) {
			disable();
			return;
		}

		_delay_element_1 = T{};
		_delay_element_2 = T{};

		_sample_freq = sample_freq;
		_cutoff_freq = math::max(cutoff_freq, sample_freq * 0.001f);

		const float fr = std::tan(static_cast<float>(M_PI) * _cutoff_freq / _sample_freq);
		const float sqrt2 = static_cast<float>(M_SQRT2);
		const float c = 1.f + sqrt2 * fr + fr * fr;

		_b0 = fr * fr / c;
		_b1 = 2.f * _b0;
		_b2 = _b0;
		_a1 = 2.f * (fr * fr - 1.f) / c;
		_a2 = (1.f - sqrt2 * fr + fr * fr) / c;

		if (!std::isfinite(_b0) || !std::isfinite(_b1) || !std::isfinite(_b2)
		    || !std::isfinite(_a1) || !std::isfinite(_a2)) {
			disable();
		}
	}

	// Filters one sample.
	inline T apply(const T &sample)
	{
		const T delay_element_0{sample - _delay_element_1 * _a1 - _delay_element_2 * _a2};
		const T output{delay_element_0 * _b0 + _delay_element_1 * _b1 + _delay_element_2 * _b2};

		_delay_element_2 = _delay_element_1;
		_delay_element_1 = delay_element_0;

		return output;
	}

	/**
	 * Sets the state to the steady state of a constant input and filters it, so
	 * that a constant input comes out unchanged at once. A non-finite input
	 * counts as 0.
	 */
	T reset(const T &sample)
	{
		const T input = filter_detail::finiteOrZero(sample);
		const float dc_denominator = 1.f + _a1 + _a2;

		if (std::fabs(dc_denominator) > FLT_EPSILON) {
			_delay_element_1 = input / dc_denominator;
			_delay_element_2 = _delay_element_1;

			if (!filter_detail::allFinite(_delay_element_1)) {
				_delay_element_1 = input;
				_delay_element_2 = input;
			}

		} else {
			_delay_element_1 = input;
			_delay_element_2 = input;
		}

		return apply(input);
	}

	// Pass-through: b0 = 1, all else 0, frequencies 0.
	void disable()
	{
		_delay_element_1 = T{};
		_delay_element_2 = T{};
		_sample_freq = 0.f;
		_cutoff_freq = 0.f;
		_b0 = 1.f;
		_b1 = 0.f;
		_b2 = 0.f;
		_a1 = 0.f;
		_a2 = 0.f;
	}

	float get_cutoff_freq() const { return _cutoff_freq; }
	float get_sample_freq() const { return _sample_freq; }

	float b0() const { return _b0; }
	float b1() const { return _b1; }
	float b2() const { return _b2; }
	float a1() const { return _a1; }
	float a2() const { return _a2; }

private:
	T _delay_element_1{};
	T _delay_element_2{};

	float _a1{0.f};
	float _a2{0.f};
	float _b0{1.f};
	float _b1{0.f};
	float _b2{0.f};

	float _cutoff_freq{0.f};
	float _sample_freq{0.f};
};

} // namespace math
