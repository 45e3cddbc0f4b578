/*
 * Collects failures as component bits and blocked modes, then decides whether the outcome is worth
 * sending. A run has a fixed order: reset, prepare, the checks, finalize, and then report, which
 * relies on the comparison made by finalize. The two result sets take turns, but there is a single
 * event buffer, so only the events of the latest run can be sent.
 */
#include "Report.hpp"

#include <tav_platform_common/log.h>

void Report::addFailure(uint32_t &error, uint32_t &warning, NavModes required_modes, health_component_t component,
			events::LogLevel log_level)
{
	// Lower log levels are more severe, so this takes in Error and everything above it in
	// severity.
	if (log_level <= events::LogLevel::Error) {
		error |= static_cast<uint32_t>(component);

	} else if (log_level == events::LogLevel::Warning) {
		warning |= static_cast<uint32_t>(component);
	}

	// Happens at every level: a failure milder than Warning sets no component bit but still blocks
	// arming in required_modes. NavModes::None blocks nothing.
	clearArmingBits(required_modes);
}

void Report::reset()
{
	// Flips between 0 and 1, leaving the finished run in the other set for finalize() to compare
	// with.
	_current_result = 1 - _current_result;
	Results &r = current();
	r.health = HealthResults{};
	r.arming_checks.error = 0;
	r.arming_checks.warning = 0;
	// Everything starts allowed and failures take bits away; valid stays false meanwhile, so a
	// half-finished run allows nothing.
	r.arming_checks.can_arm = NavModes::All;
	r.arming_checks.can_run = NavModes::All;
	r.arming_checks.valid = false;
	r.num_events = 0;
	r.event_id_hash = 0;
	_next_buffer_idx = 0;
	_buffer_overflowed = false;
	_results_changed = false;
}

void Report::prepare(uint8_t vehicle_type)
{
	mode_util::getModeRequirements(vehicle_type, _failsafe_flags);
}

bool Report::finalize()
{
	Results &r = current();
	r.arming_checks.valid = true;
	_already_reported = false;

	const Results &o = _results[1 - _current_result];
	// The hash mixes event ids and modes but not the further arguments, so a changed measurement
	// alone does not count as a new result.
	_results_changed = r.health.is_present != o.health.is_present || r.health.error != o.health.error
			   || r.health.warning != o.health.warning || r.arming_checks.error != o.arming_checks.error
			   || r.arming_checks.warning != o.arming_checks.warning
			   || r.arming_checks.can_arm != o.arming_checks.can_arm
			   || r.arming_checks.can_run != o.arming_checks.can_run
			   || r.arming_checks.valid != o.arming_checks.valid || r.num_events != o.num_events
			   || r.event_id_hash != o.event_id_hash;
	return _results_changed;
}

bool Report::report(bool is_armed, bool force)
{
	(void)is_armed;
	const hrt_abstime now = hrt_absolute_time();
	const bool has_difference = _had_unreported_difference || _results_changed;

	if (!force) {
		if (now - _last_report < _min_reporting_interval) {
			// Keeps a change that comes too early. With the 2 s default and a report at 10 s, a
			// change at 10.5 s is sent by the first call from 12 s on, even if the results have
			// since changed back.
			if (has_difference) {
				_had_unreported_difference = true;
			}

			return false;
		}

		// One run is sent once, unless forced.
		if (!has_difference || _already_reported) {
			return false;
		}
	}

	const Results &r = current();

	if (_buffer_overflowed || r.num_events > max_num_events) {
		tav_log_modulename(TAV_LOG_LEVEL_WARN, "health_and_arming_checks",
				   "Too many arming check events (%i, %i > %i). Not reporting all",
				   _buffer_overflowed ? 1 : 0, r.num_events, max_num_events);
	}

	if (!r.arming_checks.valid) {
		tav_log_modulename(TAV_LOG_LEVEL_ERROR, "health_and_arming_checks", "BUG: arming checks not valid");
	}

	_last_report = now;
	_already_reported = true;
	_had_unreported_difference = false;

	events::send(arming_summary_event_id, events::LogLevels{events::LogLevel::Protocol},
		     "Arming check summary", static_cast<uint8_t>(0), r.arming_checks.error, r.arming_checks.warning,
		     static_cast<uint32_t>(r.arming_checks.can_arm), static_cast<uint32_t>(r.arming_checks.can_run));
	sendEvents();
	events::send(health_summary_event_id, events::LogLevels{events::LogLevel::Protocol},
		     "Health report summary", static_cast<uint8_t>(0), r.health.is_present, r.health.error,
		     r.health.warning);
	return true;
}

void Report::sendEvents() const
{
	size_t pos = 0;

	// A record is one size byte, four id bytes with the lowest first, one log level byte, then the
	// arguments. Modes plus a one-byte component index give size 5, so the next record starts 11
	// bytes on.
	for (int i = 0; i < current().num_events && i < max_num_events && pos + 6 <= _next_buffer_idx; i++) {
		const uint8_t size = _event_buffer[pos];
		event_s event{};
		event.id = static_cast<uint32_t>(_event_buffer[pos + 1]) | static_cast<uint32_t>(_event_buffer[pos + 2]) << 8
			   | static_cast<uint32_t>(_event_buffer[pos + 3]) << 16 | static_cast<uint32_t>(_event_buffer[pos + 4]) << 24;
		event.log_levels = _event_buffer[pos + 5];
		memcpy(event.arguments, &_event_buffer[pos + 6], size);
		events::send(event);
		pos += 6u + size;
	}
}

void Report::fillHealthReport(health_report_s &report) const
{
	const Results &r = current();
	report.can_arm_mode_flags = 0;
	report.can_run_mode_flags = 0;

	for (uint8_t s = 0; s < vehicle_status_s::NAVIGATION_STATE_MAX; s++) {
		const NavModes group = getModeGroup(s);

		// One remaining bit of the group is enough to allow the state. State 3 sets flag value 8;
		// 1ull keeps the shift 64 bits wide for high state numbers.
		if ((r.arming_checks.can_arm & group) != NavModes::None) {
			report.can_arm_mode_flags |= 1ull << s;
		}

		if ((r.arming_checks.can_run & group) != NavModes::None) {
			report.can_run_mode_flags |= 1ull << s;
		}
	}

	report.health_is_present_flags = r.health.is_present;
	report.health_warning_flags = r.health.warning;
	report.health_error_flags = r.health.error;
	report.arming_check_warning_flags = r.arming_checks.warning;
	report.arming_check_error_flags = r.arming_checks.error;
}
