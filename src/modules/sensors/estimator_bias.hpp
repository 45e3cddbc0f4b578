#pragma once

// The sensor bias estimates of the primary estimator, as the processing of
// the selected sensors reads them.

#include <uORB/Subscription.hpp>
#include <uORB/topics/estimator_selector_status.h>
#include <uORB/topics/estimator_sensor_bias.h>

namespace sensors
{

// Moves `bias_sub` to the estimator instance that estimator_selector_status
// names primary. When a new bias record is there (or `force`): true, with
// the record in `bias`, zeroed (no device) when none can be read.
inline bool EstimatorBiasUpdate(uORB::Subscription &selector_status_sub, uORB::Subscription &bias_sub, bool force,
				estimator_sensor_bias_s &bias)
{
	if (selector_status_sub.updated()) {
		estimator_selector_status_s status;

		if (selector_status_sub.copy(&status) && bias_sub.get_instance() != status.primary_instance) {
			bias_sub.ChangeInstance(status.primary_instance);
		}
	}

	if (!bias_sub.updated() && !force) {
		return false;
	}

	if (!bias_sub.copy(&bias)) {
		bias = estimator_sensor_bias_s{};
	}

	return true;
}

} // namespace sensors
