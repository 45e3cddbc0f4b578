#include "rtl.h"

#include "navigator.h"

namespace
{
constexpr hrt_abstime kEstimateInterval = 1000000;   // us
}

RTL::RTL(Navigator *navigator, ModuleParams *parent) :
	HoldStandIn(navigator, "Return mode not available yet, holding position"),
	ModuleParams(parent)
{
}

void RTL::on_inactive()
{
	publish_time_estimate();
}

void RTL::on_active()
{
	publish_time_estimate();
}

void RTL::publish_time_estimate()
{
	const hrt_abstime now = hrt_absolute_time();

	if (_last_estimate != 0 && now - _last_estimate <= kEstimateInterval) {
		return;
	}

	_last_estimate = now;
	rtl_time_estimate_s estimate{};
	estimate.timestamp = now;
	estimate.valid = false;
	_rtl_time_estimate_pub.publish(estimate);
}
