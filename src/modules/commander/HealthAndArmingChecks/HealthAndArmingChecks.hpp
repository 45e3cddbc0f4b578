#pragma once
// Runs every registered health and arming check into one report, sends the
// report to the operator when it changes (texts only together with a
// report), and publishes health_report and failsafe_flags.
#include "HealthAndArmingCheckBase.hpp"
#include "arming_checks.hpp"

#include <uORB/Publication.hpp>
#include <uORB/topics/failsafe_flags.h>
#include <uORB/topics/health_report.h>

class HealthAndArmingChecks : public ModuleParams, public ArmingChecks
{
public:
	static constexpr int max_checks = 30;
	// failsafe_flags goes out at least this often, changed or not.
	static constexpr hrt_abstime failsafe_flags_interval = 500000;

	HealthAndArmingChecks(ModuleParams *parent, const vehicle_status_s &status);
	~HealthAndArmingChecks() override = default;

	// Adds a check to the end of the list; false when the list is full.
	bool addCheck(HealthAndArmingCheckBase &check);

	// Runs every check; on a report, runs them again with texts enabled and
	// publishes health_report. True when a report was sent.
	bool update(bool force_reporting) override;

	void updateParams() override;

	bool canArm(uint8_t nav_state) const override { return _reporter.canArm(nav_state); }
	bool canRun(uint8_t nav_state) const override { return _reporter.canRun(nav_state); }
	const failsafe_flags_s &failsafeFlags() const override { return _failsafe_flags; }

	const Report &report() const { return _reporter; }

private:
	void runChecks();

	failsafe_flags_s _failsafe_flags{};
	Context _context;
	Report _reporter{_failsafe_flags};
	orb_advert_t _mavlink_log_pub{nullptr};

	uORB::Publication<health_report_s, 1> _health_report_pub{ORB_ID(health_report)};
	uORB::Publication<failsafe_flags_s, 1> _failsafe_flags_pub{ORB_ID(failsafe_flags)};

	HealthAndArmingCheckBase *_checks[max_checks] {};
	int _num_checks{0};
};
