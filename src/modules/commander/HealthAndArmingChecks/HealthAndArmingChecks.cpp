/*
 * Walks a list of checks, in the order they were added, over one shared report and publishes the
 * outcome. A normal update is one silent pass; a second pass with text output follows only if the
 * report was sent. The list holds bare pointers, so each check must outlive this object.
 */
#include "HealthAndArmingChecks.hpp"

HealthAndArmingChecks::HealthAndArmingChecks(ModuleParams *parent, const vehicle_status_s &status)
	: ModuleParams(parent), _context(status)
{
	// Nothing is known to be valid until a check says so.
	_failsafe_flags.angular_velocity_invalid = true;
	_failsafe_flags.attitude_invalid = true;
	_failsafe_flags.local_altitude_invalid = true;
	_failsafe_flags.local_position_invalid = true;
	_failsafe_flags.local_position_invalid_relaxed = true;
	_failsafe_flags.local_velocity_invalid = true;
	_failsafe_flags.global_position_invalid = true;
	_failsafe_flags.auto_mission_missing = true;
	_failsafe_flags.offboard_control_signal_lost = true;
	_failsafe_flags.home_position_invalid = true;
}

bool HealthAndArmingChecks::addCheck(HealthAndArmingCheckBase &check)
{
	// A full list stays unchanged and the new check never runs, so the caller has to look at the
	// result.
	if (_num_checks >= max_checks) {
		return false;
	}

	_checks[_num_checks++] = &check;
	return true;
}

void HealthAndArmingChecks::runChecks()
{
	_reporter.reset();
	// Comes before the checks so that the requirement masks in the failsafe flags already match
	// the vehicle type when they run.
	_reporter.prepare(_context.status().vehicle_type);

	for (int i = 0; i < _num_checks; i++) {
		_checks[i]->checkAndReport(_context, _reporter);
	}

	// Marks the results valid; until then canArm() and canRun() refuse every state.
	_reporter.finalize();
}

bool HealthAndArmingChecks::update(bool force_reporting)
{
	runChecks();
	const bool reported = _reporter.report(_context.isArmed(), force_reporting);

	if (reported) {
		// The same checks again, now sending their texts, so that texts go
		// out only together with a report.
		_reporter.setMavlinkLogPub(&_mavlink_log_pub);
		runChecks();
		// Falls within the minimum interval after the report just sent, so it sends nothing and
		// only remembers a difference between the two passes.
		_reporter.report(_context.isArmed(), false);
		_reporter.setMavlinkLogPub(nullptr);

		health_report_s health_report{};
		_reporter.fillHealthReport(health_report);
		health_report.timestamp = hrt_absolute_time();
		_health_report_pub.publish(health_report);
	}

	const hrt_abstime now = hrt_absolute_time();

	if (_reporter.resultsChanged() || now - _failsafe_flags.timestamp >= failsafe_flags_interval) {
		_failsafe_flags.timestamp = now;
		_failsafe_flags_pub.publish(_failsafe_flags);
	}

	return reported;
}

void HealthAndArmingChecks::updateParams()
{
	ModuleParams::updateParams();

	// The checks are built with a null parent, so parameter updates reach them only through this
	// loop.
	for (int i = 0; i < _num_checks; i++) {
		_checks[i]->updateParams();
	}
}
