/*
 * Votes among redundant sensors held as a singly linked list, where a validator's position is its
 * sensor index. Samples enter through put(); get_best() then asks the validators for their
 * confidence at one moment, picks one and records the current and previous choice. The failover
 * queries read that record, so they describe the situation after the latest get_best(). Validators
 * are appended and not removed before the destructor, which keeps the indices stable.
 */
#include "DataValidatorGroup.hpp"

#include <float.h>
#include <math.h>
#include <new>
#include <stdio.h>

DataValidatorGroup::DataValidatorGroup(unsigned siblings)
{
	for (unsigned i = 0; i < siblings; i++) {
		if (add_new_validator() == nullptr) {
			break;
		}
	}

	// Takes over the first validator's own time-out for the whole group. With no validator the
	// value stays 0, which add_new_validator() reads as "leave the default alone".
	if (_first != nullptr) {
		_timeout_interval_us = _first->get_timeout();
	}
}

DataValidatorGroup::~DataValidatorGroup()
{
	while (_first != nullptr) {
		DataValidator *next = _first->sibling();
		delete _first;
		_first = next;
	}
}

DataValidator *DataValidatorGroup::add_new_validator()
{
	DataValidator *validator = new (std::nothrow) DataValidator();

	if (validator == nullptr) {
		return nullptr;
	}

	if (_timeout_interval_us != 0) {
		validator->set_timeout(_timeout_interval_us);
	}

	if (_last == nullptr) {
		_first = validator;

	} else {
		_last->setSibling(validator);
	}

	_last = validator;
	return validator;
}

DataValidator *DataValidatorGroup::validator(unsigned index) const
{
	DataValidator *next = _first;

	for (unsigned i = 0; next != nullptr && i < index; i++) {
		next = next->sibling();
	}

	return next;
}

void DataValidatorGroup::set_timeout(uint32_t timeout_interval_us)
{
	for (DataValidator *v = _first; v != nullptr; v = v->sibling()) {
		v->set_timeout(timeout_interval_us);
	}

	_timeout_interval_us = timeout_interval_us;
}

// Reaches only the validators already in the list. Unlike the time-out, the threshold is not
// stored, so a validator added later keeps its own until this is called again.
void DataValidatorGroup::set_equal_value_threshold(uint32_t threshold)
{
	for (DataValidator *v = _first; v != nullptr; v = v->sibling()) {
		v->set_equal_value_threshold(threshold);
	}
}

void DataValidatorGroup::put(unsigned index, uint64_t timestamp, const float val[DataValidator::dimensions],
			     uint32_t error_count, uint8_t priority)
{
	DataValidator *v = validator(index);

	if (v != nullptr) {
		v->put(timestamp, val, error_count, priority);
	}
}

const float *DataValidatorGroup::get_best(uint64_t timestamp, int *index)
{
	int max_index = -1;
	int max_priority = -1000;
	float max_confidence = -1.f;
	DataValidator *best = nullptr;

	// The current best as it stands before this choice.
	float pre_check_confidence = 1.f;
	int pre_check_prio = -1;

	// Starting from the current best makes it win ties: a rival with equal confidence and equal
	// priority meets none of the rules below. Without a current best, the low start values let the
	// first sensor with positive confidence in.
	if (_curr_best >= 0) {
		best = validator(static_cast<unsigned>(_curr_best));

		if (best != nullptr) {
			max_index = _curr_best;
			max_confidence = best->confidence(timestamp);
			max_priority = best->priority();
			pre_check_confidence = max_confidence;
			pre_check_prio = max_priority;
		}
	}

	int i = 0;

	for (DataValidator *next = _first; next != nullptr; next = next->sibling(), i++) {
		const float confidence = next->confidence(timestamp);

		if (confidence <= 0.f) {
			continue;
		}

		const int priority = next->priority();

		// Regular confidence beats priority: 0.95 at priority 50 replaces 0.5 at priority 100.
		// Otherwise higher confidence wins only at equal or higher priority, and higher priority
		// wins at nearly equal confidence, as 1.0/75 does over 1.0/50.
		if ((max_confidence < MIN_REGULAR_CONFIDENCE && confidence >= MIN_REGULAR_CONFIDENCE)
		    || (confidence > max_confidence && priority >= max_priority)
		    || (fabsf(confidence - max_confidence) < 0.01f && priority > max_priority)) {
			max_index = i;
			max_priority = priority;
			max_confidence = confidence;
			best = next;
		}
	}

	// An unchanged, still usable choice leaves the record untouched.
	if ((max_index == _curr_best && max_confidence >= FLT_EPSILON) || max_index == -1) {
		*index = max_index;
		return best != nullptr ? best->value() : nullptr;
	}

	// A switch to a sensor of better priority and about the same
	// confidence is a preference, not a failover.
	bool true_failover = true;

	// Going from 1.0/50 to 1.0/75 is a preference; going from 0.0/50 to 1.0/75 differs by 1.0 in
	// confidence and counts as a failover. A priority of -1 means that nothing was chosen before.
	if (pre_check_prio != -1 && pre_check_prio < max_priority
	    && fabsf(pre_check_confidence - max_confidence) < 0.1f) {
		true_failover = false;
		best->reset_state();
	}

	if (_curr_best < 0) {
		_prev_best = max_index;

	} else {
		_prev_best = _curr_best;

		if (true_failover) {
			_toggle_count++;

			if (_first_failover_time == 0) {
				_first_failover_time = timestamp;
			}
		}
	}

	_curr_best = max_index;
	*index = max_index;
	return best->value();
}

int DataValidatorGroup::failover_index()
{
	int i = 0;

	// Before the first choice _prev_best is -1, which no position matches. Once the sensor's error
	// mask clears, the result is -1 again.
	for (DataValidator *next = _first; next != nullptr; next = next->sibling(), i++) {
		if (next->used() && next->state() != DataValidator::ERROR_FLAG_NO_ERROR && i == _prev_best) {
			return i;
		}
	}

	return -1;
}

uint32_t DataValidatorGroup::failover_state()
{
	const int index = failover_index();

	if (index < 0) {
		return DataValidator::ERROR_FLAG_NO_ERROR;
	}

	return validator(static_cast<unsigned>(index))->state();
}

uint32_t DataValidatorGroup::get_sensor_state(unsigned index)
{
	const DataValidator *v = validator(index);
	return v != nullptr ? v->state() : UINT32_MAX;
}

uint8_t DataValidatorGroup::get_sensor_priority(unsigned index)
{
	const DataValidator *v = validator(index);
	return v != nullptr ? v->priority() : 0;
}

void DataValidatorGroup::print()
{
	printf("validator: best: %d, prev best: %d, failsafe: %s (%u events)\n", _curr_best, _prev_best,
	       (_toggle_count > 0) ? "YES" : "NO", _toggle_count);

	unsigned i = 0;

	// The position advances in the loop header, so skipped unused validators still count and the
	// printed numbers match the sensor indices.
	for (DataValidator *next = _first; next != nullptr; next = next->sibling(), i++) {
		if (!next->used()) {
			continue;
		}

		const uint32_t flags = next->state();
		printf("sensor #%u, prio: %d, state:%s%s%s%s%s%s\n", i, next->priority(),
		       (flags & DataValidator::ERROR_FLAG_NO_DATA) ? " OFF" : "",
		       (flags & DataValidator::ERROR_FLAG_STALE_DATA) ? " STALE" : "",
		       (flags & DataValidator::ERROR_FLAG_TIMEOUT) ? " TOUT" : "",
		       (flags & DataValidator::ERROR_FLAG_HIGH_ERRCOUNT) ? " ECNT" : "",
		       (flags & DataValidator::ERROR_FLAG_HIGH_ERRDENSITY) ? " EDNST" : "",
		       (flags == DataValidator::ERROR_FLAG_NO_ERROR) ? " OK" : "");
		next->print();
	}
}
