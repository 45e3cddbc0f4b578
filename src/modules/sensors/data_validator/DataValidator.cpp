/*
 * Keeps running health figures for one sensor and turns them into a confidence. put() stores each
 * sample and updates the statistics of its deviation from a slow low-pass. confidence() tests for
 * missing data, time-out, repeated values and a high error count in that order; the first hit
 * gives 0, otherwise recent errors lower the result. It also writes the error mask and caps the
 * error density, so calling it changes state.
 */
#include "DataValidator.hpp"

#include <math.h>
#include <stdio.h>

void DataValidator::put(uint64_t timestamp, float val, uint32_t error_count, uint8_t priority)
{
	const float data[dimensions] {val, 0.f, 0.f};
	put(timestamp, data, error_count, priority);
}

void DataValidator::put(uint64_t timestamp, const float val[dimensions], uint32_t error_count, uint8_t priority)
{
	_event_count++;

	// New errors add to the density and each sample without new ones takes 1 off: ten errors give
	// a confidence of 0.9, and ten clean samples restore 1.
	if (error_count > _error_count) {
		_error_density += static_cast<int>(error_count - _error_count);

	} else if (_error_density > 0) {
		_error_density--;
	}

	_error_count = error_count;
	_priority = priority;

	for (unsigned i = 0; i < dimensions; i++) {
		if (!isfinite(val[i])) {
			continue;
		}

		if (_time_last == 0) {
			_mean[i] = 0.f;
			_lp[i] = val[i];
			_M2[i] = 0.f;

		} else {
			const float lp_val = val[i] - _lp[i];
			const float delta_val = lp_val - _mean[i];
			_mean[i] += delta_val / static_cast<float>(_event_count);
			_M2[i] += delta_val * (lp_val - _mean[i]);
			// An earlier put() has set _time_last, so _event_count is at least 2 and the divisor
			// is not 0.
			_rms[i] = sqrtf(_M2[i] / static_cast<float>(_event_count - 1));

			if (fabsf(_value[i] - val[i]) < 0.000001f) {
				_value_equal_count++;

			} else {
				_value_equal_count = 0;
			}
		}

		_lp[i] = _lp[i] * 0.99f + 0.01f * val[i];
		_value[i] = val[i];
	}

	_time_last = timestamp;
}

float DataValidator::confidence(uint64_t timestamp)
{
	float ret = 1.f;

	if (_time_last == 0) {
		_error_mask |= ERROR_FLAG_NO_DATA;
		ret = 0.f;

	} else if (timestamp > _time_last + _timeout_interval) {
		_error_mask |= ERROR_FLAG_TIMEOUT;
		ret = 0.f;

	} else if (_value_equal_count > _value_equal_count_threshold) {
		_error_mask |= ERROR_FLAG_STALE_DATA;
		ret = 0.f;

	} else if (_error_count > NORETURN_ERRCOUNT) {
		_error_mask |= ERROR_FLAG_HIGH_ERRCOUNT;
		ret = 0.f;

	} else {
		if (_error_density > ERROR_DENSITY_WINDOW) {
			_error_mask |= ERROR_FLAG_HIGH_ERRDENSITY;
			_error_density = ERROR_DENSITY_WINDOW;
		}

		ret = 1.f - static_cast<float>(_error_density) / static_cast<float>(ERROR_DENSITY_WINDOW);

		// At a confidence of 0 the mask is kept, so the density flag set above survives for
		// state().
		if (ret > 0.f) {
			_error_mask = ERROR_FLAG_NO_ERROR;
		}
	}

	return ret;
}

void DataValidator::print()
{
	if (_time_last == 0) {
		printf("\tno data\n");
		return;
	}

	// Printing must not change the health the vote sees.
	const uint32_t error_mask = _error_mask;
	const int error_density = _error_density;

	for (unsigned i = 0; i < dimensions; i++) {
		printf("\tval: %8.4f, lp: %8.4f mean dev: %8.4f RMS: %8.4f conf: %8.4f\n", static_cast<double>(_value[i]),
		       static_cast<double>(_lp[i]), static_cast<double>(_mean[i]), static_cast<double>(_rms[i]),
		       static_cast<double>(confidence(_time_last)));
	}

	_error_mask = error_mask;
	_error_density = error_density;
}
