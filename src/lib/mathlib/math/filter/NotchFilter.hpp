/**
 * @file NotchFilter.hpp
 *
 * Second-order notch in direct form I. Small changes of the notch frequency
 * keep the state, so a dynamic notch can follow a moving frequency without
 * transients.
 */

#pragma once

#include <cfloat>
#include <cmath>

#include "../Limits.hpp"
#include "filter_helpers.hpp"

namespace math
{

template<typename T>
class NotchFilter
{
public:
	// Disabled: passes its input through.
	NotchFilter() = default;

	/**
	 * Sets sample rate, notch frequency and bandwidth (Hz). Invalid values (not
	 * finite, not positive, or a notch at or above Nyquist) disable the filter.
	 * A changed sample rate or bandwidth recomputes all coefficients and
	 * restarts the state if either moved by more than 1 %; a changed notch
	 * frequency alone only moves the centre, restarting the state if it moved
	 * by more than the bandwidth.
	 */
	void setParameters(float sample_freq, float notch_freq, float bandwidth)
	{
		if ((sample_freq <= 0.f) || (notch_freq <= 0.f) || (bandwidth <= 0.f)
		    || (notch_freq >= sample_freq / 2.f)
		    || !std::isfinite(sample_freq) || !std::isfinite(notch_freq) || !std::isfinite(bandwidth)) {
			disable();
			return;
		}

		bandwidth = math::max(bandwidth, sample_freq * 0.001f);
		notch_freq = math::max(notch_freq, sample_freq * 0.001f);

		const float sample_freq_change = std::fabs(sample_freq - _sample_freq);
		const float bandwidth_change = std::fabs(bandwidth - _bandwidth);
		const float notch_freq_change = std::fabs(notch_freq - _notch_freq);

		if (sample_freq_change > FLT_EPSILON || bandwidth_change > FLT_EPSILON) {
			_sample_freq = sample_freq;
			_notch_freq = notch_freq;
			_bandwidth = bandwidth;

			const float pi = static_cast<float>(M_PI);
			const float alpha = std::tan(pi * bandwidth / sample_freq);
			const float beta = -std::cos(2.f * pi * notch_freq / sample_freq);
			const float a0_inv = 1.f / (alpha + 1.f);

			_b0 = a0_inv;
			_b1 = 2.f * beta * a0_inv;
			_b2 = a0_inv;
			_a1 = _b1;
			_a2 = (1.f - alpha) * a0_inv;

			if (!std::isfinite(_b0) || !std::isfinite(_b1) || !std::isfinite(_b2)
			    || !std::isfinite(_a1) || !std::isfinite(_a2)) {
				disable();
				return;
			}

			if ((bandwidth_change > 0.01f * bandwidth) || (sample_freq_change > 0.01f * sample_freq)) {
				_initialized = false;
			}

		} else if (notch_freq_change > FLT_EPSILON) {
			_notch_freq = notch_freq;
			_b1 = -2.f * std::cos(2.f * static_cast<float>(M_PI) * notch_freq / _sample_freq) * _b0;
			_a1 = _b1;

			if (notch_freq_change > _bandwidth) {
				_initialized = false;
			}

			if (!std::isfinite(_b1)) {
				disable();
			}
		}
	}

	/**
	 * Filters num samples in place. The first finite sample after a
	 * (re)start primes the state with its steady state. A sample that is not
	 * finite passes unfiltered and never enters the state: the filter
	 * restarts from the next finite sample.
	 */
	void applyArray(T samples[], int num_samples)
	{
		for (int n = 0; n < num_samples; n++) {
			if (!filter_detail::allFinite(samples[n])) {
				_initialized = false;
				continue;
			}

			if (!_initialized) {
				prime(samples[n]);
			}

			const T output = samples[n] * _b0 + _delay_element_1 * _b1 + _delay_element_2 * _b2
					 - _delay_element_output_1 * _a1 - _delay_element_output_2 * _a2;

			_delay_element_2 = _delay_element_1;
			_delay_element_1 = samples[n];
			_delay_element_output_2 = _delay_element_output_1;
			_delay_element_output_1 = output;

			samples[n] = output;
		}
	}

	// Filters one sample.
	T apply(const T &sample)
	{
		T s = sample;
		applyArray(&s, 1);
		return s;
	}

	// Pass-through: b0 = 1, all else 0, frequencies 0, state to restart.
	void disable()
	{
		_notch_freq = 0.f;
		_bandwidth = 0.f;
		_sample_freq = 0.f;
		_b0 = 1.f;
		_b1 = 0.f;
		_b2 = 0.f;
		_a1 = 0.f;
		_a2 = 0.f;
		_initialized = false;
	}

	float getNotchFreq() const { return _notch_freq; }
	float getBandwidth() const { return _bandwidth; }
	float getSampleFreq() const { return _sample_freq; }
	bool initialized() const { return _initialized; }

	float b0() const { return _b0; }
	float b1() const { return _b1; }
	float b2() const { return _b2; }
	float a1() const { return _a1; }
	float a2() const { return _a2; }

private:
	// Sets the state to the steady state of a constant input x.
	void prime(const T &x)
	{
		_delay_element_1 = x;
		_delay_element_2 = x;

		T y = x * ((_b0 + _b1 + _b2) / (1.f + _a1 + _a2));

		if (!filter_detail::allFinite(y)) {
			y = T{};
		}

		_delay_element_output_1 = y;
		_delay_element_output_2 = y;
		_initialized = true;
	}

	T _delay_element_1{};
	T _delay_element_2{};
	T _delay_element_output_1{};
	T _delay_element_output_2{};

	float _a1{0.f};
	float _a2{0.f};
	float _b0{1.f};
	float _b1{0.f};
	float _b2{0.f};

	float _notch_freq{0.f};
	float _bandwidth{0.f};
	float _sample_freq{0.f};

	bool _initialized{false};
};

} // namespace math
