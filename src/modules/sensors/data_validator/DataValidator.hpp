#pragma once

// Health of one sensor of up to three axes: time-out, stale (repeating)
// values, the sensor's own error count and its recent growth, and running
// statistics of the deviation from a slow low-pass of the signal. The
// resulting confidence (0..1) drives the choice among redundant sensors.
// Not thread-safe: its owner feeds and reads it from one thread.

#include <stdint.h>

class DataValidator
{
public:
	static constexpr unsigned dimensions = 3;

	static constexpr uint32_t ERROR_FLAG_NO_ERROR = 0;
	static constexpr uint32_t ERROR_FLAG_NO_DATA = 1;
	static constexpr uint32_t ERROR_FLAG_STALE_DATA = 2;
	static constexpr uint32_t ERROR_FLAG_TIMEOUT = 4;
	static constexpr uint32_t ERROR_FLAG_HIGH_ERRCOUNT = 8;
	static constexpr uint32_t ERROR_FLAG_HIGH_ERRDENSITY = 16;

	static constexpr uint32_t NORETURN_ERRCOUNT = 10000;   // beyond this error count a sensor is never trusted
	static constexpr int ERROR_DENSITY_WINDOW = 100;       // new errors that bring the confidence to 0
	static constexpr uint32_t VALUE_EQUAL_COUNT_DEFAULT = 100;

	DataValidator() = default;

	// One sample (non-finite axes are skipped), the sensor's total error
	// count so far and its priority.
	void put(uint64_t timestamp, const float val[dimensions], uint32_t error_count, uint8_t priority);
	void put(uint64_t timestamp, float val, uint32_t error_count, uint8_t priority);

	// Confidence at `timestamp`, 0 (unusable) .. 1; updates the error mask.
	float confidence(uint64_t timestamp);

	DataValidator *sibling() const { return _sibling; }
	void setSibling(DataValidator *next) { _sibling = next; }

	const float *value() const { return _value; }
	uint32_t state() const { return _error_mask; }
	void reset_state() { _error_mask = ERROR_FLAG_NO_ERROR; }
	uint8_t priority() const { return _priority; }
	bool used() const { return _time_last > 0; }
	uint64_t event_count() const { return _event_count; }
	uint32_t error_count() const { return _error_count; }
	const float *rms() const { return _rms; }

	void set_timeout(uint32_t timeout_interval_us) { _timeout_interval = timeout_interval_us; }
	uint32_t get_timeout() const { return _timeout_interval; }
	void set_equal_value_threshold(uint32_t threshold) { _value_equal_count_threshold = threshold; }

	// Prints the state and, per axis, value, low-pass, mean deviation, RMS and confidence.
	void print();

private:
	uint32_t _error_mask{ERROR_FLAG_NO_ERROR};
	uint32_t _timeout_interval{40000};
	uint64_t _time_last{0};
	uint64_t _event_count{0};
	uint32_t _error_count{0};
	int _error_density{0};
	uint8_t _priority{0};
	float _mean[dimensions] {};
	float _lp[dimensions] {};
	float _M2[dimensions] {};
	float _rms[dimensions] {};
	float _value[dimensions] {};
	uint32_t _value_equal_count{0};
	uint32_t _value_equal_count_threshold{VALUE_EQUAL_COUNT_DEFAULT};
	DataValidator *_sibling{nullptr};
};
