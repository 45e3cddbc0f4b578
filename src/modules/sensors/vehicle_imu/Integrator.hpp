#pragma once

/**
 * @file Integrator.hpp
 *
 * Trapezoidal integration of a 3-vector signal (acceleration, angular rate)
 * into a delta over an output interval, and the variant for angular rates
 * that also accumulates the coning correction of the delta angle.
 *
 * The caller feeds each sample with the time since the previous one; once
 * enough samples or enough time have been integrated, reset() hands out the
 * delta and its length and starts the next interval.
 */

#include <matrix/math.hpp>

#include <math.h>
#include <stdint.h>

namespace sensors
{

class Integrator
{
public:
	// Shortest and longest accepted sample interval (s). The longest is what
	// still fits a 16-bit count of microseconds.
	static constexpr float DT_MIN{1e-6f};
	static constexpr float DT_MAX{static_cast<float>(UINT16_MAX) * 1e-6f};

	Integrator() = default;
	virtual ~Integrator() = default;

	// Adds one sample taken dt seconds after the previous one. A dt that is
	// not positive, or that would make the interval too long to report,
	// restarts the interval at this sample.
	virtual void put(const matrix::Vector3f &val, const float dt)
	{
		if (dt_valid(dt)) {
			_alpha += integrate_step(val, dt);

		} else {
			restart(val);
		}
	}

	// Interval complete: enough samples or enough time.
	bool integral_ready() const
	{
		return (_integrated_samples >= _reset_samples_min) || (_integral_dt >= _reset_interval_min);
	}

	// When ready: the integral and its length (µs) are handed out and the
	// next interval starts. False (outputs untouched) when not ready.
	virtual bool reset(matrix::Vector3f &integral, uint16_t &integral_dt)
	{
		if (!integral_ready()) {
			return false;
		}

		integral = _alpha;
		integral_dt = static_cast<uint16_t>(roundf(_integral_dt * 1e6f));
		_alpha.zero();
		_integral_dt = 0.f;
		_integrated_samples = 0;
		return true;
	}

	void set_reset_interval(float interval_s) { _reset_interval_min = interval_s; }
	void set_reset_samples(uint8_t samples) { _reset_samples_min = samples; }

	float reset_interval() const { return _reset_interval_min; }
	uint8_t reset_samples() const { return _reset_samples_min; }
	uint8_t integrated_samples() const { return _integrated_samples; }
	float integral_dt() const { return _integral_dt; }

protected:
	bool dt_valid(const float dt) const { return (dt > DT_MIN) && (_integral_dt + dt < DT_MAX); }

	// The trapezoid over [previous sample, val]; counts the sample.
	matrix::Vector3f integrate_step(const matrix::Vector3f &val, const float dt)
	{
		const matrix::Vector3f delta = (val + _last_val) * 0.5f * dt;
		_last_val = val;
		_integral_dt += dt;
		_integrated_samples++;
		return delta;
	}

	void restart(const matrix::Vector3f &val)
	{
		_alpha.zero();
		_integral_dt = 0.f;
		_integrated_samples = 0;
		_last_val = val;
	}

	matrix::Vector3f _alpha{};       // integral of the current interval
	matrix::Vector3f _last_val{};    // previous sample
	float _integral_dt{0.f};         // length of the current interval (s)
	float _reset_interval_min{0.005f};
	uint8_t _reset_samples_min{1};
	uint8_t _integrated_samples{0};
};

// Delta angle with the coning correction: the part of the rotation that a
// plain sum of rate samples misses when the rotation axis itself moves.
// Each step adds 1/2 (alpha + d_prev / 6) x d, with alpha the integral
// before the step, d the step and d_prev the step before it.
class IntegratorConing : public Integrator
{
public:
	void put(const matrix::Vector3f &val, const float dt) override
	{
		if (dt_valid(dt)) {
			const matrix::Vector3f delta_alpha = integrate_step(val, dt);
			_beta += ((_alpha + _last_delta_alpha * (1.f / 6.f)) % delta_alpha) * 0.5f;
			_last_delta_alpha = delta_alpha;
			_alpha += delta_alpha;

		} else {
			restart(val);
			_beta.zero();
		}
	}

	// The integral handed out is the coning-corrected delta angle (integral
	// plus correction); the correction then restarts with the interval.
	bool reset(matrix::Vector3f &integral, uint16_t &integral_dt) override
	{
		if (!integral_ready()) {
			return false;
		}

		const matrix::Vector3f beta = _beta;
		Integrator::reset(integral, integral_dt);
		integral += beta;
		_beta.zero();
		return true;
	}

	// The coning correction accumulated so far in this interval.
	const matrix::Vector3f &accumulated_coning_corrections() const { return _beta; }

private:
	matrix::Vector3f _beta{};               // coning correction of the interval
	matrix::Vector3f _last_delta_alpha{};   // previous trapezoid step, also across intervals
};

} // namespace sensors
