#pragma once

// Steps shared by the barometer and magnetometer processing: both vote
// among up to four sensors of one kind, woken by the chosen one.

#include "data_validator/DataValidatorGroup.hpp"

#include <drivers/drv_hrt.h>
#include <mathlib/math/Limits.hpp>
#include <tav_platform_common/log.h>
#include <uORB/SubscriptionCallbackWorkItem.hpp>
#include <uORB/topics/sensors_status.h>

#include <stdint.h>

namespace sensors
{
namespace vote
{

constexpr hrt_abstime ADVERTISED_CHECK_INTERVAL_US = 1000000;

// The voting priority after the configured one moved from `old_configured`
// to `new_configured`: one that still equals the old value takes the new
// one, a demoted one keeps its distance (within 1..100).
inline uint8_t FollowPriorityChange(uint8_t voting, int32_t old_configured, int32_t new_configured)
{
	if (old_configured == new_configured) {
		return voting;
	}

	if (voting == old_configured) {
		return static_cast<uint8_t>(math::constrain(new_configured, (int32_t)0, (int32_t)100));
	}

	return static_cast<uint8_t>(math::constrain(voting + new_configured - old_configured, (int32_t)1, (int32_t)100));
}

// Marks the instances that have appeared, looking at most once a second.
template<int N>
void CheckAdvertised(uORB::SubscriptionCallbackWorkItem (&subs)[N], bool (&advertised)[N], hrt_abstime &last_check,
		     hrt_abstime now)
{
	if (last_check != 0 && now - last_check < ADVERTISED_CHECK_INTERVAL_US) {
		return;
	}

	last_check = now;

	for (int i = 0; i < N; i++) {
		advertised[i] = advertised[i] || subs[i].advertised();
	}
}

// Binds a calibration to the device a sample came from; a new device
// brings its configured priority into the vote.
template<typename Calibration>
void BindDevice(Calibration &calibration, uint8_t &priority, uint32_t device_id)
{
	if (calibration.device_id() != device_id) {
		calibration.set_device_id(device_id);
		priority = static_cast<uint8_t>(math::constrain(calibration.priority(), (int32_t)0, (int32_t)100));
	}
}

// Whether the samples collected since the last publication are due: their
// mean sample time (returned) lies at least one interval after that of the
// last publication.
inline bool PublicationDue(uint64_t timestamp_sample_sum, int count, hrt_abstime last_publication,
			   hrt_abstime interval_us, hrt_abstime &timestamp_sample)
{
	if (count <= 0) {
		return false;
	}

	timestamp_sample = timestamp_sample_sum / static_cast<uint64_t>(count);
	return timestamp_sample >= last_publication + interval_us;
}

// The first data of instance `i`: a validator of its own (the group starts
// with one), and its wake-up while nothing is chosen yet.
template<int N>
void AddSensor(DataValidatorGroup &voter, uORB::SubscriptionCallbackWorkItem (&subs)[N], int i, int8_t selected,
	       const char *kind)
{
	if (i > 0 && voter.add_new_validator() == nullptr) {
		TAV_ERR("failed to add validator for %s %i", kind, i);
	}

	if (selected < 0) {
		subs[i].registerCallback();
	}
}

// Moves the wake-up to a new best sensor; `kind` null keeps the switch quiet.
template<int N>
void FollowBest(int best, int8_t &selected, uORB::SubscriptionCallbackWorkItem (&subs)[N], const char *kind)
{
	if (best < 0 || best >= N || best == selected) {
		return;
	}

	for (auto &sub : subs) {
		sub.unregisterCallback();
	}

	if (kind != nullptr && selected >= 0) {
		TAV_INFO("%s switch from #%d -> #%d", kind, selected, best);
	}

	selected = static_cast<int8_t>(best);
	subs[best].registerCallback();
}

// Entry `i` of a health report, for a sensor with a device id.
template<typename Calibration>
void ReportSensor(sensors_status_s &status, int i, const Calibration &calibration, DataValidatorGroup &voter,
		  float inconsistency)
{
	status.device_ids[i] = calibration.device_id();
	status.inconsistency[i] = inconsistency;
	status.healthy[i] = (voter.get_sensor_state(i) == DataValidator::ERROR_FLAG_NO_ERROR);
	status.priority[i] = voter.get_sensor_priority(i);
	status.enabled[i] = calibration.enabled();
	status.external[i] = calibration.external();
}

} // namespace vote
} // namespace sensors
