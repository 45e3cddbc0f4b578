/**
 * @file AlphaFilter.hpp
 *
 * First-order low-pass: state = (1 - alpha) state + alpha x. The sample type
 * is float or a matrix vector.
 */

#pragma once

#include <cfloat>
#include <cmath>

template<typename T>
class AlphaFilter
{
public:
	AlphaFilter() = default;

	explicit AlphaFilter(float alpha) : _alpha(alpha) {}

	/**
	 * Sets alpha from the sample interval and time constant (s):
	 * alpha = dt / (tau + dt). Left unchanged when tau + dt is not above FLT_EPSILON.
	 */
	void setParameters(float sample_interval, float time_constant)
	{
		const float denominator = time_constant + sample_interval;

		if (denominator > FLT_EPSILON) {
			setAlpha(sample_interval / denominator);
		}
	}

	/**
	 * Sets alpha for a cut-off frequency at a sample rate (Hz), through the time
	 * constant 1 / (2 pi fc). Returns false, and makes the filter pass its input
	 * through, for a cut-off that is not below Nyquist or not positive.
	 */
	bool setCutoffFreq(float sample_freq, float cutoff_freq)
	{
		if ((sample_freq <= 0.f) || (cutoff_freq <= 0.f) || (cutoff_freq >= sample_freq / 2.f)
		    || !std::isfinite(sample_freq) || !std::isfinite(cutoff_freq)) {
			setAlpha(1.f);
			_cutoff_freq = 0.f;
			return false;
		}

		setParameters(1.f / sample_freq, 1.f / (2.f * static_cast<float>(M_PI) * cutoff_freq));
		_cutoff_freq = cutoff_freq;
		return true;
	}

	void setAlpha(float alpha) { _alpha = alpha; }

	void reset(const T &sample) { _filter_state = sample; }

	const T &update(const T &sample)
	{
		_filter_state = _filter_state * (1.f - _alpha) + sample * _alpha;
		return _filter_state;
	}

	const T &getState() const { return _filter_state; }
	float getAlpha() const { return _alpha; }
	float getCutoffFreq() const { return _cutoff_freq; }

private:
	float _cutoff_freq{0.f};
	float _alpha{0.f};
	T _filter_state{};
};
