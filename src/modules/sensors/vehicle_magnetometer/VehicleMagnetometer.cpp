/*
 * Corrects raw magnetometer samples with each sensor's calibration and estimated bias, lets a
 * voter pick the best sensor, and publishes averages at a set rate. Run drives a cycle: it takes
 * in parameters, the arming state, power compensation and bias estimates, then drains the sensors,
 * and only after that selects, publishes and reports. The arrays indexed by sensor slot carry
 * state between cycles. The arming state splits the work: while armed, calibrations stay frozen
 * and learned offsets are only collected; once disarmed, they are fused and saved as parameters.
 */
#include "VehicleMagnetometer.hpp"

#include <mathlib/math/Limits.hpp>
#include <parameters/param.h>
#include <tav_platform_common/log.h>

#include <cmath>

namespace sensors
{

using matrix::Vector3f;

VehicleMagnetometer::VehicleMagnetometer() :
	ModuleParams(nullptr),
	ScheduledWorkItem("vehicle_magnetometer", tav::wq_configurations::nav_and_controllers)
{
	param_find("SENS_MAG_SIDES");
	param_find("SENS_MAG_AUTOROT");

	_voter.set_timeout(VOTER_TIMEOUT_US);
	_voter.set_equal_value_threshold(EQUAL_VALUE_THRESHOLD);

	// Forced because no parameter update may have been announced yet, and the compensation type
	// and the calibrations must be loaded before the first cycle.
	ParametersUpdate(true);

	_vehicle_magnetometer_pub[0].advertise();
	_sensor_preflight_mag_pub.advertise();

	// With the mode off, each sensor publishes on its own instance. Instance 0 is already
	// advertised above, so the loop starts at 1.
	if (!_param_sens_mag_mode.get()) {
		// Every configured magnetometer has its own instance, in slot order.
		for (int i = 1; i < MAX_SENSOR_COUNT; i++) {
			if (calibration::GetCalibrationParamInt32("MAG", "ID", i) != 0) {
				_vehicle_magnetometer_pub[i].advertise();
			}
		}
	}
}

VehicleMagnetometer::~VehicleMagnetometer()
{
	// Stop comes first so that no further run is scheduled by the time the counter is freed.
	Stop();
	perf_free(_cycle_perf);
}

bool VehicleMagnetometer::Start()
{
	// Queues only the first run; Run then reschedules itself at the end of each cycle.
	ScheduleNow();
	return true;
}

void VehicleMagnetometer::Stop()
{
	ScheduleClear();
	Deinit();

	for (auto &sub : _sensor_sub) {
		sub.unregisterCallback();
	}
}

// Returns true if parameters were reloaded, which makes Run leave the sensor selection alone for
// that cycle.
bool VehicleMagnetometer::ParametersUpdate(bool force)
{
	if (!_parameter_update_sub.updated() && !force) {
		return false;
	}

	parameter_update_s parameter_update;
	_parameter_update_sub.copy(&parameter_update);

	// Must be read before updateParams overwrites it, or a change of type could not be detected
	// below.
	const int32_t comp_type_old = _param_mag_comp_typ.get();

	updateParams();

	if (_param_sens_mag_sides.get() != _param_cal_mag_sides.get()) {
		_param_cal_mag_sides.set(_param_sens_mag_sides.get());
		_param_cal_mag_sides.commit();
	}

	if (force || _param_mag_comp_typ.get() != comp_type_old) {
		_mag_comp_type = static_cast<MagCompensationType>(_param_mag_comp_typ.get());

		if (_mag_comp_type == MagCompensationType::Current_inst0) {
			_battery_status_sub.ChangeInstance(0);

		} else if (_mag_comp_type == MagCompensationType::Current_inst1) {
			_battery_status_sub.ChangeInstance(1);

		} else if (_mag_comp_type == MagCompensationType::Disabled) {
			// UpdatePowerCompensation does nothing when compensation is disabled, so the last
			// power value has to be cleared here or it would stay applied.
			for (auto &cal : _calibration) {
				cal.UpdatePower(0.f);
			}
		}
	}

	// Calibrations, priorities and learned biases are not touched while armed, so corrected data
	// cannot jump in flight through a parameter change. The compensation type above can still
	// change.
	if (_armed) {
		return true;
	}

	for (int i = 0; i < MAX_SENSOR_COUNT; i++) {
		const uint8_t calibration_count_old = _calibration[i].calibration_count();
		const int32_t priority_old = _calibration[i].priority();

		_calibration[i].ParametersUpdate();

		const int32_t priority_new = _calibration[i].priority();

		// A configured priority below 1 becomes 0 at run time, which PublishPreflight and
		// PrintStatus treat as excluded. Otherwise the run-time value is derived from its current
		// value and the old and new configured ones.
		if (priority_new < 1) {
			_priority[i] = 0;

		} else {
			_priority[i] = vote::FollowPriorityChange(_priority[i], priority_old, priority_new);
		}

		const bool calibration_changed = _calibration[i].calibration_count() != calibration_count_old;

		if (priority_new < 1 || calibration_changed) {
			// Learned biases belong to the calibration they were learned on.
			_calibration_estimator_bias[i].zero();

			// The slots in _mag_cal are numbered by estimator, not by sensor, so every slot has to
			// be searched for this device.
			for (auto &mag_cal : _mag_cal) {
				if (mag_cal.device_id == _calibration[i].device_id()) {
					mag_cal = MagCal{};
				}
			}
		}

		// UpdateMagBiasEstimate ignores estimates that are not newer than this time, since they
		// were computed against the previous calibration.
		if (calibration_changed) {
			_last_calibration_update = hrt_absolute_time();
		}
	}

	return true;
}

void VehicleMagnetometer::UpdatePowerCompensation()
{
	switch (_mag_comp_type) {
	case MagCompensationType::Throttle: {
			float power = 0.f;

			// While disarmed the power is forced to zero without waiting for a setpoint. While
			// armed, a cycle with no new setpoint leaves the last power in place.
			if (_armed) {
				vehicle_thrust_setpoint_s thrust_setpoint;

				if (!_vehicle_thrust_setpoint_0_sub.update(&thrust_setpoint)) {
					break;
				}

				// The length of the thrust vector is used, so direction does not matter: (0, 0,
				// -0.5) gives 0.5.
				power = Vector3f(thrust_setpoint.xyz).norm();
			}

			for (auto &cal : _calibration) {
				cal.UpdatePower(power);
			}
		}
		break;

	case MagCompensationType::Current_inst0:
	case MagCompensationType::Current_inst1: {
			battery_status_s battery_status;

			// Without a new battery message the previous power stays in effect. A current of 20 A
			// is passed on as 0.02.
			if (_battery_status_sub.update(&battery_status)) {
				for (auto &cal : _calibration) {
					// Compensation coefficients are per kA.
					cal.UpdatePower(battery_status.current_a * 0.001f);
				}
			}
		}
		break;

	case MagCompensationType::Disabled:
	default:
		break;
	}
}

void VehicleMagnetometer::UpdateMagBiasEstimate()
{
	magnetometer_bias_estimate_s estimate;

	if (!_magnetometer_bias_estimate_sub.update(&estimate)) {
		return;
	}

	bool parameters_saved = false;

	for (int i = 0; i < MAX_SENSOR_COUNT; i++) {
		if (!estimate.valid[i] || estimate.timestamp <= _last_calibration_update) {
			continue;
		}

		const Vector3f bias{estimate.bias_x[i], estimate.bias_y[i], estimate.bias_z[i]};
		// Run subtracts this bias from each corrected sample, so the estimate takes effect at
		// once, even if it is never saved as an offset.
		_calibration_estimator_bias[i] = bias;

		// Only a stable estimate for a known, still uncalibrated sensor is made permanent, and
		// only while disarmed with automatic calibration enabled.
		if (_param_sens_mag_autocal.get() && !_armed && estimate.stable[i]
		    && _calibration[i].device_id() != 0 && !_calibration[i].calibrated()) {

			const Vector3f old_offset = _calibration[i].offset();
			const Vector3f new_offset = _calibration[i].BiasCorrectedSensorOffset(bias);

			if (_calibration[i].set_offset(new_offset) && _calibration[i].ParametersSave(i)) {
				TAV_INFO("mag %d (%lu) setting offsets [%.3f, %.3f, %.3f]->[%.3f, %.3f, %.3f]", i,
					 static_cast<unsigned long>(_calibration[i].device_id()),
					 (double)old_offset(0), (double)old_offset(1), (double)old_offset(2),
					 (double)new_offset(0), (double)new_offset(1), (double)new_offset(2));

				// The bias is now part of the offset; keeping it here would subtract it twice.
				_calibration_estimator_bias[i].zero();
				parameters_saved = true;
			}
		}
	}

	// One notification covers all sensors saved in the loop. The new time rejects estimates still
	// based on the old offsets.
	if (parameters_saved) {
		param_notify_changes();
		_last_calibration_update = hrt_absolute_time();
	}
}

// While armed, keeps the latest usable result of each estimator; the first call after disarming
// fuses these into the stored offsets and empties the slots.
void VehicleMagnetometer::UpdateMagCalibration()
{
	if (_armed) {
		for (int i = 0; i < MAX_SENSOR_COUNT; i++) {
			estimator_sensor_bias_s bias;

			if (!_estimator_sensor_bias_subs[i].update(&bias)) {
				continue;
			}

			if (hrt_elapsed_time(&bias.timestamp) >= MAX_BIAS_AGE_US || bias.mag_device_id == 0
			    || !bias.mag_bias_valid || !bias.mag_bias_stable) {
				continue;
			}

			const Vector3f variance{bias.mag_bias_variance};

			// All three axes must have a variance strictly inside the window, otherwise the whole
			// estimate is dropped and an earlier result in the slot survives.
			if (!(variance.min() > MIN_BIAS_VARIANCE && variance.max() < MAX_BIAS_VARIANCE)) {
				continue;
			}

			for (int mag = 0; mag < MAX_SENSOR_COUNT; mag++) {
				if (_calibration[mag].device_id() == bias.mag_device_id) {
					// The estimator sees data from which Run has already removed
					// _calibration_estimator_bias, so its bias is only the remainder. Both parts
					// are added to get the full offset.
					const Vector3f learned = _calibration_estimator_bias[mag] + Vector3f(bias.mag_bias);
					_mag_cal[i] = MagCal{bias.mag_device_id, _calibration[mag].BiasCorrectedSensorOffset(learned), variance};
					_in_flight_mag_cal_available = true;
					break;
				}
			}
		}

		return;
	}

	if (!_in_flight_mag_cal_available) {
		return;
	}

	// Fuses the learned offsets into the stored one, estimator by estimator,
	// as measurements of a state whose variance shrinks with each of them.
	Vector3f state_variance{OFFSET_STATE_VARIANCE, OFFSET_STATE_VARIANCE, OFFSET_STATE_VARIANCE};
	bool parameters_saved = false;

	for (int mag = 0; mag < MAX_SENSOR_COUNT; mag++) {
		for (int i = 0; i < MAX_SENSOR_COUNT; i++) {
			const MagCal &learned = _mag_cal[i];

			if (learned.device_id == 0 || learned.device_id != _calibration[mag].device_id()) {
				continue;
			}

			const Vector3f offset = _calibration[mag].offset();
			const Vector3f innovation = offset - learned.offset;
			Vector3f new_offset;

			for (int axis = 0; axis < 3; axis++) {
				// The gain weighs the learned offset by its certainty. With both variances at
				// 0.01, a stored offset of 0.10 and a learned one of 0.20, the gain is 0.5, the
				// new offset 0.15 and the state variance 0.005. A second estimate with variance
				// 0.01 then gets a gain of only one third.
				const float gain = state_variance(axis) / (state_variance(axis) + learned.variance(axis));
				new_offset(axis) = offset(axis) - gain * innovation(axis);
				state_variance(axis) = fmaxf((1.f - gain) * state_variance(axis), 0.f);
			}

			if (_calibration[mag].set_offset(new_offset)) {
				TAV_INFO("%d (%lu) EST:%d offset: [%.3f, %.3f, %.3f]->[%.3f, %.3f, %.3f] (full [%.3f, %.3f, %.3f])",
					 mag, static_cast<unsigned long>(_calibration[mag].device_id()), i,
					 (double)offset(0), (double)offset(1), (double)offset(2),
					 (double)new_offset(0), (double)new_offset(1), (double)new_offset(2),
					 (double)learned.offset(0), (double)learned.offset(1), (double)learned.offset(2));

				_calibration[mag].ParametersSave(-1, false);
				_calibration_estimator_bias[mag].zero();
				parameters_saved = true;
			}
		}
	}

	if (parameters_saved) {
		param_notify_changes();
		_last_calibration_update = hrt_absolute_time();
	}

	// Cleared so that the results of one flight are not fused again on a later disarm.
	for (auto &mag_cal : _mag_cal) {
		mag_cal = MagCal{};
	}

	_in_flight_mag_cal_available = false;
}

void VehicleMagnetometer::Run()
{
	perf_begin(_cycle_perf);

	const hrt_abstime time_now_us = hrt_absolute_time();

	bool parameter_update = ParametersUpdate();

	vehicle_control_mode_s control_mode;

	// The flag changes only when a message arrives. ParametersUpdate has already run, so it worked
	// with the arming state of the previous cycle.
	if (_vehicle_control_mode_sub.update(&control_mode)) {
		_armed = control_mode.flag_armed;
	}

	UpdatePowerCompensation();
	UpdateMagBiasEstimate();

	vote::CheckAdvertised(_sensor_sub, _advertised, _last_advertised_check, time_now_us);

	bool updated[MAX_SENSOR_COUNT] {};

	for (int i = 0; i < MAX_SENSOR_COUNT; i++) {
		if (!_advertised[i]) {
			continue;
		}

		sensor_mag_s report;

		// Drains all queued samples so that each one reaches the voter and the average. Samples of
		// a disabled sensor are taken off the queue too, but dropped.
		while (_sensor_sub[i].update(&report)) {
			vote::BindDevice(_calibration[i], _priority[i], report.device_id);

			if (!_calibration[i].enabled()) {
				continue;
			}

			// The first usable sample registers the sensor with the voter and forces a parameter
			// reload. Marking this as a parameter update postpones selection and the failover
			// check to a later cycle.
			if (!_first_data_seen[i]) {
				vote::AddSensor(_voter, _sensor_sub, i, _selected_sensor_sub_index, "MAG");
				ParametersUpdate(true);
				parameter_update = true;
				_first_data_seen[i] = true;
			}

			const Vector3f corrected = _calibration[i].Correct(Vector3f{report.x, report.y, report.z})
						   - _calibration_estimator_bias[i];

			float data[3];
			corrected.copyTo(data);
			_voter.put(i, report.timestamp, data, report.error_count, _priority[i]);

			// Sample times are summed alongside the data, so the published time can match the
			// averaged samples rather than the newest one.
			_timestamp_sample_sum[i] += report.timestamp_sample;
			_data_sum[i] += corrected;
			_data_sum_count[i]++;

			_last_data[i] = corrected;
			updated[i] = true;
		}
	}

	const bool single_mode = _param_sens_mag_mode.get();

	int best_index = -1;
	_voter.get_best(time_now_us, &best_index);

	if (!parameter_update) {
		vote::FollowBest(best_index, _selected_sensor_sub_index, _sensor_sub, single_mode ? "MAG" : nullptr);
	}

	const float rate = _param_sens_mag_rate.get();

	// A rate of zero or less turns publication off and also avoids the division. A rate of 50
	// gives an interval of 20000 us.
	if (rate > 0.f) {
		const hrt_abstime interval_us = static_cast<hrt_abstime>(1e6f / rate);

		for (int i = 0; i < MAX_SENSOR_COUNT; i++) {
			hrt_abstime timestamp_sample = 0;

			if (!updated[i] || !vote::PublicationDue(_timestamp_sample_sum[i], _data_sum_count[i],
					_last_publication_timestamp[i], interval_us, timestamp_sample)) {
				continue;
			}

			const bool chosen = i == _selected_sensor_sub_index
					    && _voter.get_sensor_state(i) == DataValidator::ERROR_FLAG_NO_ERROR;

			// The age is compared by addition because the times are unsigned: a sample newer than
			// time_now_us would make a subtraction wrap around.
			if (time_now_us <= timestamp_sample + MAX_SAMPLE_AGE_US && (!single_mode || chosen)) {
				Publish(i, timestamp_sample);
			}

			// The sums restart even if nothing was published, so a sensor that was not chosen or
			// was too old does not bring old samples into its next average.
			_last_publication_timestamp[i] = timestamp_sample;
			_timestamp_sample_sum[i] = 0;
			_data_sum[i].zero();
			_data_sum_count[i] = 0;
		}
	}

	if (single_mode && !parameter_update) {
		_failover.Check(_voter, _priority, MAX_SENSOR_COUNT, &_mavlink_log_pub);
	}

	if (!_armed) {
		PublishPreflight();
	}

	UpdateMagCalibration();

	PublishStatus();

	// Keeps the cycle going when no sensor data arrives, so parameter changes and disarming are
	// still noticed.
	ScheduleDelayed(BACKUP_INTERVAL_US);

	perf_end(_cycle_perf);
}

// Must be called before the sums are reset, with at least one sample counted, because it divides
// by the count. In single mode the output goes to instance 0 whichever sensor is selected.
void VehicleMagnetometer::Publish(int instance, hrt_abstime timestamp_sample)
{
	vehicle_magnetometer_s out{};
	out.timestamp_sample = timestamp_sample;
	out.device_id = _calibration[instance].device_id();
	(_data_sum[instance] / static_cast<float>(_data_sum_count[instance])).copyTo(out.magnetometer_ga);
	out.calibration_count = _calibration[instance].calibration_count();
	out.timestamp = hrt_absolute_time();

	if (_param_sens_mag_mode.get()) {
		_vehicle_magnetometer_pub[0].publish(out);
		return;
	}

	// Lower-numbered instances first, so that topic instances follow sensors.
	for (int i = 0; i < instance; i++) {
		_vehicle_magnetometer_pub[i].advertise();
	}

	_vehicle_magnetometer_pub[instance].publish(out);
}

// Reports the larger smoothed angle between the selected sensor and up to two others. The filter
// slots follow the order of those others, not their sensor index.
void VehicleMagnetometer::PublishPreflight()
{
	if (_selected_sensor_sub_index < 0) {
		return;
	}

	const Vector3f &chosen = _last_data[_selected_sensor_sub_index];
	int k = 0;

	for (int i = 0; i < MAX_SENSOR_COUNT && k < 2; i++) {
		if (!_advertised[i] || _priority[i] == 0 || i == _selected_sensor_sub_index) {
			continue;
		}

		const matrix::Quatf q{_last_data[i], chosen};
		// The quaternion rotates one field vector onto the other, so the norm of its axis-angle
		// form is the angle between them in radians, independent of field strength.
		const float angle = matrix::AxisAnglef(q).norm();
		// Low-pass filter: starting from 0, a steady angle of 0.2 gives 0.01, then 0.0195, so a
		// single noisy sample has little effect.
		_mag_angle_diff[k] = 0.95f * _mag_angle_diff[k] + 0.05f * angle;
		k++;
	}

	sensor_preflight_mag_s preflight{};
	preflight.mag_inconsistency_angle = (k == 0) ? 0.f : fmaxf(_mag_angle_diff[0], k > 1 ? _mag_angle_diff[1] : 0.f);
	preflight.timestamp = hrt_absolute_time();
	_sensor_preflight_mag_pub.publish(preflight);
}

void VehicleMagnetometer::PublishStatus()
{
	if (_selected_sensor_sub_index < 0) {
		return;
	}

	sensors_status_s status{};
	status.device_id_primary = _calibration[_selected_sensor_sub_index].device_id();

	Vector3f mean{};
	int count = 0;

	for (int i = 0; i < MAX_SENSOR_COUNT; i++) {
		// Sensors with no configured priority do not shape the mean, but the loop below still
		// compares them against it if they have a device ID.
		if (_calibration[i].device_id() != 0 && _calibration[i].priority() > 0) {
			mean += _last_data[i];
			count++;
		}
	}

	if (count > 0) {
		mean /= static_cast<float>(count);
	}

	for (int i = 0; i < MAX_SENSOR_COUNT; i++) {
		if (_calibration[i].device_id() != 0) {
			// The difference is smoothed as a vector before its norm is taken, so noise of
			// changing sign cancels out while a constant offset remains.
			_sensor_diff[i] = 0.95f * _sensor_diff[i] + 0.05f * (_last_data[i] - mean);

			vote::ReportSensor(status, i, _calibration[i], _voter, _sensor_diff[i].norm());

		} else {
			// NAN marks a slot without a sensor, which a zero would make look like perfect
			// agreement.
			status.inconsistency[i] = NAN;
		}
	}

	status.timestamp = hrt_absolute_time();
	_sensors_status_mag_pub.publish(status);
}

void VehicleMagnetometer::PrintStatus()
{
	if (_selected_sensor_sub_index >= 0) {
		TAV_INFO_RAW("[vehicle_magnetometer] selected %s: %lu (%d)\n", "MAG",
			     static_cast<unsigned long>(_calibration[_selected_sensor_sub_index].device_id()),
			     _selected_sensor_sub_index);
	}

	perf_print_counter(_cycle_perf);
	_voter.print();

	for (int i = 0; i < MAX_SENSOR_COUNT; i++) {
		if (_advertised[i] && _priority[i] > 0) {
			_calibration[i].PrintStatus();
		}
	}
}

} // namespace sensors
