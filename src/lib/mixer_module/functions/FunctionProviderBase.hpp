#pragma once

// A source of normalized channel values for one range of output functions.
// The mixing output keeps one provider per range in use and asks it for the
// value of each channel's function every cycle.

#include "../output_functions.hpp"

#include <drivers/drv_hrt.h>
#include <tav_platform_common/tav_work_queue/WorkItem.hpp>
#include <uORB/SubscriptionCallbackWorkItem.hpp>

#include <math.h>

class FunctionProviderBase
{
public:
	// What a provider may need from its driver: the work item its callback
	// wakes, and the thrust-curve factor of the motors.
	struct Context {
		tav::WorkItem &work_item;
		const float &thrust_factor;
	};

	virtual ~FunctionProviderBase() = default;

	// Takes new input records; once per cycle.
	virtual void update() = 0;

	// The value of `func` in [-1, 1], NaN when there is none.
	virtual float value(OutputFunction func) = 0;

	// The value the channel takes in failsafe when no FAIL value is set.
	virtual float defaultFailsafeValue(OutputFunction func) const { (void)func; return NAN; }

	// Whether the value is output while only pre-armed.
	virtual bool allowPrearmControl() const { return true; }

	// The subscription whose publications should schedule the driver.
	virtual uORB::SubscriptionCallbackWorkItem *subscriptionCallback() { return nullptr; }

	// The sample time of the input behind the latest values.
	virtual bool getLatestSampleTimestamp(hrt_abstime &t) const { (void)t; return false; }

	// Whether `func` runs in both directions.
	virtual bool reversible(OutputFunction func) const { (void)func; return false; }
};
