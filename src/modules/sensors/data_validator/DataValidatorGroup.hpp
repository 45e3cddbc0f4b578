#pragma once

// A group of validators of redundant sensors (index = order of addition)
// that picks the best one by confidence and priority and counts the
// failovers away from a failing sensor. Not thread-safe.

#include "DataValidator.hpp"

#include <stdint.h>

class DataValidatorGroup
{
public:
	static constexpr float MIN_REGULAR_CONFIDENCE = 0.9f;

	explicit DataValidatorGroup(unsigned siblings);
	~DataValidatorGroup();

	DataValidatorGroup(const DataValidatorGroup &) = delete;
	DataValidatorGroup &operator=(const DataValidatorGroup &) = delete;

	// Appends a validator with the group's time-out; null when out of memory.
	DataValidator *add_new_validator();

	// One sample of sensor `index` (see DataValidator::put); unknown indices are ignored.
	void put(unsigned index, uint64_t timestamp, const float val[DataValidator::dimensions], uint32_t error_count,
		 uint8_t priority);

	// The last values of the best sensor at `timestamp` and its index
	// (-1 and null when none is usable).
	const float *get_best(uint64_t timestamp, int *index);

	// Number of real failovers so far.
	unsigned failover_count() const { return _toggle_count; }

	// The sensor the last failover left, while it is still failing; else -1.
	int failover_index();

	// Error mask of that sensor; 0 when there is none.
	uint32_t failover_state();

	// Error mask of sensor `index`; all bits set for an unknown index.
	uint32_t get_sensor_state(unsigned index);

	// Priority of sensor `index`; 0 for an unknown index.
	uint8_t get_sensor_priority(unsigned index);

	void set_timeout(uint32_t timeout_interval_us);
	uint32_t get_timeout() const { return _timeout_interval_us; }
	void set_equal_value_threshold(uint32_t threshold);

	void print();

private:
	DataValidator *validator(unsigned index) const;

	DataValidator *_first{nullptr};
	DataValidator *_last{nullptr};
	uint32_t _timeout_interval_us{0};
	int _curr_best{-1};
	int _prev_best{-1};
	uint64_t _first_failover_time{0};
	unsigned _toggle_count{0};
};
