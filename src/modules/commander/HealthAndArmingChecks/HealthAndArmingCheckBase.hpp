#pragma once
// One health and arming check: it looks at the system and reports what is
// wrong into the shared report.
#include "Report.hpp"

#include <parameters/module_params.h>
#include <uORB/topics/vehicle_status.h>

// What every check sees of the vehicle.
class Context
{
public:
	explicit Context(const vehicle_status_s &status) : _status(status) {}

	bool isArmed() const { return _status.arming_state == vehicle_status_s::ARMING_STATE_ARMED; }
	const vehicle_status_s &status() const { return _status; }

private:
	const vehicle_status_s &_status;
};

class HealthAndArmingCheckBase : public ModuleParams
{
public:
	HealthAndArmingCheckBase() : ModuleParams(nullptr) {}
	~HealthAndArmingCheckBase() override = default;

	void updateParams() override { ModuleParams::updateParams(); }

	virtual void checkAndReport(const Context &context, Report &reporter) = 0;
};
