/*
 * Turns the raw samples of the selected accelerometer into vehicle_acceleration. Each cycle first
 * settles which sensor is bound, then refreshes its corrections, bias and parameters, and then
 * drains the sample queue through the filter. The device id held by _calibration ties these steps
 * together: status, bias and selection are compared with it, and 0 means that no sensor is bound.
 * Samples wait until a vehicle_imu_status of the bound sensor has supplied a rate, since the
 * filter cannot be set up without one.
 */
#include "VehicleAcceleration.hpp"
#include "../estimator_bias.hpp"

#include <mathlib/math/Limits.hpp>
#include <tav_platform_common/log.h>
#include <uORB/topics/vehicle_imu_status.h>

#include <inttypes.h>

using namespace matrix;

namespace sensors
{

namespace
{

constexpr uint32_t BACKUP_INTERVAL_US = 10000;   // a cycle at least this often, also without data

} // namespace

VehicleAcceleration::VehicleAcceleration() :
	ModuleParams(nullptr),
	ScheduledWorkItem("vehicle_acceleration", tav::wq_configurations::nav_and_controllers)
{
	_vehicle_acceleration_pub.advertise();
}

VehicleAcceleration::~VehicleAcceleration()
{
	Stop();
}

bool VehicleAcceleration::Start()
{
	ParametersUpdate(true);

	// Registered before the selection is read, so a selection published in between still wakes the
	// item.
	if (!_sensor_selection_sub.registerCallback()) {
		TAV_ERR("callback registration failed");
		return false;
	}

	// A successful update has registered the sensor callback already. This covers the other
	// results, such as a restart with the same sensor still bound.
	if (!SensorSelectionUpdate(true)) {
		_sensor_sub.registerCallback();
	}

	return true;
}

void VehicleAcceleration::Stop()
{
	// The callbacks go before Deinit(), so no publication can schedule the item after it has left
	// the queue.
	_sensor_selection_sub.unregisterCallback();
	_sensor_sub.unregisterCallback();

	Deinit();
}

void VehicleAcceleration::CheckAndUpdateFilters()
{
	bool sample_rate_changed = false;

	for (uint8_t i = 0; i < MAX_SENSOR_COUNT; i++) {
		uORB::Subscription imu_status_sub{ORB_ID(vehicle_imu_status), i};
		vehicle_imu_status_s imu_status{};

		if (!imu_status_sub.advertised() || !imu_status_sub.copy(&imu_status) || imu_status.timestamp == 0
		    || imu_status.accel_device_id != _calibration.device_id()
		    || !isfinite(imu_status.accel_rate_hz) || imu_status.accel_rate_hz <= 0.f) {
			continue;
		}

		const float rate = imu_status.accel_rate_hz;

		// Comparisons with NAN are false, so the first rate needs its own test. After that a
		// change must exceed 1 %, or 4 Hz at 400 Hz, which keeps jitter from resetting the filter.
		if (!isfinite(_filter_sample_rate) || fabsf(rate - _filter_sample_rate) > 0.01f * _filter_sample_rate) {
			_filter_sample_rate = rate;
			sample_rate_changed = true;

			// Wake up once per integration interval, not for every message.
			uint8_t required_updates = 1;

			if (_param_imu_integ_rate.get() > 0) {
				const float configured_interval_us = 1e6f / static_cast<float>(_param_imu_integ_rate.get());
				const float sample_interval_us = 1e6f / rate;
				// With 200 Hz configured and 400 Hz samples this is 5000 / 2500 = 2 messages per
				// wake-up. The upper limit is the queue length, as older samples would be
				// overwritten while waiting for more.
				required_updates = static_cast<uint8_t>(math::constrain(roundf(configured_interval_us / sample_interval_us),
									1.f, static_cast<float>(sensor_accel_s::ORB_QUEUE_LENGTH)));
			}

			_sensor_sub.set_required_updates(required_updates);
		}

		break;
	}

	if (sample_rate_changed
	    || fabsf(_lp_filter.get_cutoff_freq() - _param_imu_accel_cutoff.get()) > 0.1f) {
		_lp_filter.set_cutoff_frequency(_filter_sample_rate, _param_imu_accel_cutoff.get());
		// Starts from the last corrected sample, so the output does not climb from zero again.
		_lp_filter.reset(_acceleration_prev);
	}
}

void VehicleAcceleration::SensorBiasUpdate(bool force)
{
	estimator_sensor_bias_s bias;

	if (EstimatorBiasUpdate(_estimator_selector_status_sub, _estimator_sensor_bias_sub, force, bias)) {
		if (bias.accel_device_id == _calibration.device_id()) {
			_bias = Vector3f(bias.accel_bias);

		} else {
			// The estimate belongs to another accelerometer and would falsify this one.
			_bias.zero();
		}
	}
}

bool VehicleAcceleration::SensorSelectionUpdate(bool force)
{
	// While no sensor is bound, the selection is read again in every cycle even without news.
	if (!_sensor_selection_sub.updated() && _calibration.device_id() != 0 && !force) {
		return false;
	}

	sensor_selection_s sensor_selection{};
	_sensor_selection_sub.copy(&sensor_selection);
	const uint32_t device_id = sensor_selection.accel_device_id;

	if (device_id == 0 || device_id == _calibration.device_id()) {
		return false;
	}

	for (uint8_t i = 0; i < MAX_SENSOR_COUNT; i++) {
		uORB::Subscription accel_sub{ORB_ID(sensor_accel), i};
		sensor_accel_s accel{};

		if (accel_sub.advertised() && accel_sub.copy(&accel) && accel.timestamp != 0 && accel.device_id == device_id) {
			_sensor_sub.ChangeInstance(i);
			_sensor_sub.registerCallback();
			_bias.zero();
			_calibration.set_device_id(device_id);
			// Needs the new device id set above, by which it finds the matching status.
			CheckAndUpdateFilters();
			return true;
		}
	}

	TAV_ERR("unable to find or subscribe to selected sensor (%" PRIu32 ")", device_id);
	// Id 0 makes the next cycle try again, at the latest after the backup interval.
	_calibration.set_device_id(0);
	return false;
}

void VehicleAcceleration::ParametersUpdate(bool force)
{
	if (!_parameter_update_sub.updated() && !force) {
		return;
	}

	parameter_update_s parameter_update;
	_parameter_update_sub.copy(&parameter_update);

	updateParams();
	_calibration.ParametersUpdate();
	CheckAndUpdateFilters();
}

void VehicleAcceleration::Run()
{
	// Comes first, so the early return below still leaves a next cycle scheduled.
	ScheduleDelayed(BACKUP_INTERVAL_US);

	// A change of sensor forces the corrections and the bias to be read again for the new device.
	const bool selection_updated = SensorSelectionUpdate();

	_calibration.SensorCorrectionsUpdate(selection_updated);
	SensorBiasUpdate(selection_updated);
	ParametersUpdate();

	if (!isfinite(_filter_sample_rate)) {
		CheckAndUpdateFilters();

		if (!isfinite(_filter_sample_rate)) {
			return;
		}
	}

	sensor_accel_s sensor_data;

	while (_sensor_sub.update(&sensor_data)) {
		const Vector3f accel_raw{sensor_data.x, sensor_data.y, sensor_data.z};

		// One such value would stay in the recursive filter's state and spoil all later outputs.
		if (!accel_raw.isAllFinite()) {
			continue;
		}

		const Vector3f accel = _calibration.Correct(accel_raw) - _bias;
		const Vector3f filtered = _lp_filter.apply(accel);
		_acceleration_prev = accel;

		// More samples are waiting: this one has updated the filter, but only the newest is
		// published.
		if (_sensor_sub.updated()) {
			continue;
		}

		vehicle_acceleration_s out{};
		out.timestamp_sample = sensor_data.timestamp_sample;
		filtered.copyTo(out.xyz);
		out.timestamp = hrt_absolute_time();
		_vehicle_acceleration_pub.publish(out);
		return;
	}
}

void VehicleAcceleration::PrintStatus()
{
	TAV_INFO_RAW("[vehicle_acceleration] selected sensor: %" PRIu32 ", rate: %.1f Hz, estimated bias: [%.4f %.4f %.4f]\n",
		     _calibration.device_id(), static_cast<double>(_filter_sample_rate),
		     static_cast<double>(_bias(0)), static_cast<double>(_bias(1)), static_cast<double>(_bias(2)));

	_calibration.PrintStatus();
}

} // namespace sensors
