/*
 * Turns the integrated angles and velocities of each IMU back into rates and accelerations, votes
 * on them and hands the winners to the caller. A cycle is one sensorsPoll call: imuPoll feeds the
 * voters and makes the choice, then calcInconsistency and the status report work from the samples
 * it stored in _last_sensor_data. Accelerometer and gyroscope are voted separately, so the result
 * may combine two IMUs. The priority arrays link the parts: updatePriority sets them from the
 * calibration parameters, checkFailover lowers them, and imuPoll passes them to the voters. A
 * parameter update suspends the choice, but not the feeding, for one cycle.
 */
#include "voted_sensors_update.h"

#include <lib/sensor_calibration/Utilities.hpp>
#include <mathlib/math/Limits.hpp>
#include <systemlib/mavlink_log.h>
#include <tav_platform_common/events.h>
#include <tav_platform_common/log.h>

#include <inttypes.h>

using namespace matrix;

namespace sensors
{

// The subscriptions are held by reference, so the owner's array has to outlive this object.
VotedSensorsUpdate::VotedSensorsUpdate(bool hil_enabled,
				       uORB::SubscriptionCallbackWorkItem(&vehicle_imu_sub)[MAX_SENSOR_COUNT]) :
	ModuleParams(nullptr),
	_vehicle_imu_sub(vehicle_imu_sub),
	_hil_enabled(hil_enabled)
{
	_sensor_selection_pub.advertise();
	_sensors_status_imu_pub.advertise();

	if (_hil_enabled) {
		// Simulated data arrives less regularly than a chip's.
		_gyro.voter.set_timeout(500000);
		_accel.voter.set_timeout(500000);
	}

	// Has to come before parametersUpdate: it sets the default priorities, which would otherwise
	// overwrite the configured ones. With only instance 0 advertised no validator is added, so
	// initSensorClass does not call parametersUpdate itself.
	initializeSensors();
	parametersUpdate();
}

void VotedSensorsUpdate::updatePriority(SensorData &sensor, unsigned instance, const char *sensor_type,
					uint32_t device_id)
{
	const int8_t slot = calibration::FindCurrentCalibrationIndex(sensor_type, device_id);

	// A sensor without a calibration slot keeps the priority it has.
	if (slot < 0) {
		return;
	}

	int32_t configured = calibration::GetCalibrationParamInt32(sensor_type, "PRIO", static_cast<uint8_t>(slot));

	// An uninitialised (-1) or invalid setting leaves the default priority.
	if (configured < 0 || configured > 100) {
		configured = DEFAULT_PRIORITY;
	}

	// Returning on an unchanged setting keeps a demotion alive across unrelated parameter updates.
	// When the setting does change, the difference is applied: a sensor demoted to 1 whose setting
	// goes from 50 to 75 gets 1 + 75 - 50 = 26, not 75.
	if (configured == sensor.priority_configured[instance]) {
		return;
	}

	// Zero disables the sensor, while the other branch never goes below 1. Enabling it again
	// starts from 0 with a configured 0, so a new setting of 60 gives exactly 60 and an earlier
	// demotion is forgotten.
	if (configured == 0) {
		sensor.priority[instance] = 0;

	} else {
		// A configured change moves the priority by the same amount, so that
		// a demotion after a failover is kept relative to the new setting.
		sensor.priority[instance] = math::constrain(sensor.priority[instance] + configured
					    - sensor.priority_configured[instance], static_cast<int32_t>(1), static_cast<int32_t>(100));
	}

	sensor.priority_configured[instance] = configured;
}

void VotedSensorsUpdate::parametersUpdate()
{
	// Makes the next imuPoll skip the vote; sensorsPoll clears it at the end of that cycle.
	_parameter_update = true;
	updateParams();

	for (uint8_t i = 0; i < MAX_SENSOR_COUNT; i++) {
		// A separate subscription leaves the read position of _vehicle_imu_sub alone, so looking
		// up the device ids does not use up a sample that the vote still needs.
		uORB::Subscription imu_sub{ORB_ID(vehicle_imu), i};
		vehicle_imu_s imu{};

		if (!imu_sub.advertised() || !imu_sub.copy(&imu) || imu.accel_device_id == 0 || imu.gyro_device_id == 0) {
			continue;
		}

		updatePriority(_accel, i, "ACC", imu.accel_device_id);
		updatePriority(_gyro, i, "GYRO", imu.gyro_device_id);
	}
}

void VotedSensorsUpdate::initSensorClass(SensorData &sensor_data, const char *name)
{
	bool added = false;

	for (uint8_t i = 0; i < MAX_SENSOR_COUNT; i++) {
		if (sensor_data.advertised[i] || !sensor_data.subscription[i].advertised()) {
			continue;
		}

		// Marks the instance as handled, so that a later initializeSensors call does not reset its
		// priority and undo a configured value or a demotion.
		sensor_data.advertised[i] = true;
		sensor_data.priority[i] = DEFAULT_PRIORITY;
		sensor_data.priority_configured[i] = DEFAULT_PRIORITY;

		// The voter is constructed with one validator, which serves instance 0; only further
		// instances need a new one.
		if (i > 0) {
			if (sensor_data.voter.add_new_validator() != nullptr) {
				added = true;

			} else {
				TAV_ERR("failed to add validator for sensor %s %i", name, static_cast<int>(i));
			}
		}
	}

	sensor_data.subscription_count = MAX_SENSOR_COUNT;

	// The new instances have just been given default priorities, so the configured ones are
	// applied again.
	if (added) {
		parametersUpdate();
	}
}

void VotedSensorsUpdate::initializeSensors()
{
	initSensorClass(_gyro, "sensor_gyro");
	initSensorClass(_accel, "sensor_accel");
}

void VotedSensorsUpdate::imuPoll(sensor_combined_s &raw)
{
	for (uint8_t i = 0; i < MAX_SENSOR_COUNT; i++) {
		vehicle_imu_s imu_report;

		// An IMU takes part as a whole: disabling either its accelerometer or its gyroscope drops
		// both from the vote. Without a new sample the stored values stay as they were.
		if (_accel.priority[i] <= 0 || _gyro.priority[i] <= 0 || !_vehicle_imu_sub[i].update(&imu_report)) {
			continue;
		}

		vehicle_imu_status_s imu_status{};
		_vehicle_imu_status_subs[i].copy(&imu_status);

		_accel_device_id[i] = imu_report.accel_device_id;
		_gyro_device_id[i] = imu_report.gyro_device_id;

		sensor_combined_s &s = _last_sensor_data[i];
		s.timestamp = imu_report.timestamp_sample;

		// The integration times are in microseconds. An angle of 0.01 rad over 5000 us is
		// multiplied by 1e6 / 5000 = 200 and gives 2 rad/s.
		const float gyro_dt_inv = 1e6f / static_cast<float>(imu_report.delta_angle_dt);
		const float accel_dt_inv = 1e6f / static_cast<float>(imu_report.delta_velocity_dt);
		(Vector3f(imu_report.delta_angle) * gyro_dt_inv).copyTo(s.gyro_rad);
		(Vector3f(imu_report.delta_velocity) * accel_dt_inv).copyTo(s.accelerometer_m_s2);
		s.gyro_integral_dt = imu_report.delta_angle_dt;
		s.accelerometer_integral_dt = imu_report.delta_velocity_dt;
		s.gyro_clipping = imu_report.delta_angle_clipping;
		s.accelerometer_clipping = imu_report.delta_velocity_clipping;
		s.accel_calibration_count = imu_report.accel_calibration_count;
		s.gyro_calibration_count = imu_report.gyro_calibration_count;

		_last_accel_timestamp[i] = imu_report.timestamp_sample;

		// The voter gets the publication time, whereas the stored sample carries the sample time.
		_accel.voter.put(i, imu_report.timestamp, s.accelerometer_m_s2, imu_status.accel_error_count,
				 static_cast<uint8_t>(_accel.priority[i]));
		_gyro.voter.put(i, imu_report.timestamp, s.gyro_rad, imu_status.gyro_error_count,
				static_cast<uint8_t>(_gyro.priority[i]));
	}

	int accel_best_index = -1;
	int gyro_best_index = -1;

	// After a parameter update both indices stay -1, so this cycle leaves `raw` and the selection
	// untouched.
	if (!_parameter_update) {
		const hrt_abstime now = hrt_absolute_time();
		_accel.voter.get_best(now, &accel_best_index);
		_gyro.voter.get_best(now, &gyro_best_index);

		// With SENS_IMU_MODE 0 the local vote decides only until a first selection exists, be it
		// published below or received from the topic. From then on the branch is taken in each
		// voting cycle and checkFailover no longer runs.
		if (!_param_sens_imu_mode.get() && (_selection.timestamp != 0 || _sensor_selection_sub.updated())) {
			// Another module chooses: follow its selection.
			if (_sensor_selection_sub.update(&_selection)) {
				for (int i = 0; i < MAX_SENSOR_COUNT; i++) {
					_accel_diff[i].zero();
					_gyro_diff[i].zero();
				}
			}

			// The vote's own result stands if the selected device id matches none of the IMUs.
			for (int i = 0; i < MAX_SENSOR_COUNT; i++) {
				if (_accel_device_id[i] != 0 && _accel_device_id[i] == _selection.accel_device_id) {
					accel_best_index = i;
				}

				if (_gyro_device_id[i] != 0 && _gyro_device_id[i] == _selection.gyro_device_id) {
					gyro_best_index = i;
				}
			}

		} else {
			checkFailover(_accel, "Accel", 0);
			checkFailover(_gyro, "Gyro", 1);
		}
	}

	if (accel_best_index >= 0 && accel_best_index < MAX_SENSOR_COUNT
	    && gyro_best_index >= 0 && gyro_best_index < MAX_SENSOR_COUNT
	    && _accel_device_id[accel_best_index] != 0 && _gyro_device_id[gyro_best_index] != 0) {

		const sensor_combined_s &gyro = _last_sensor_data[gyro_best_index];
		const sensor_combined_s &accel = _last_sensor_data[accel_best_index];

		// The combined sample carries the gyroscope's time, even when the accelerometer data comes
		// from another IMU.
		raw.timestamp = gyro.timestamp;
		memcpy(&raw.gyro_rad, &gyro.gyro_rad, sizeof(raw.gyro_rad));
		raw.gyro_integral_dt = gyro.gyro_integral_dt;
		raw.gyro_clipping = gyro.gyro_clipping;
		raw.gyro_calibration_count = gyro.gyro_calibration_count;

		memcpy(&raw.accelerometer_m_s2, &accel.accelerometer_m_s2, sizeof(raw.accelerometer_m_s2));
		raw.accelerometer_integral_dt = accel.accelerometer_integral_dt;
		raw.accelerometer_clipping = accel.accelerometer_clipping;
		raw.accel_calibration_count = accel.accel_calibration_count;

		// Both tests are needed. At the start last_best_vote is already 0, so a first choice of
		// instance 0 shows only in the device id. When another module's selection is followed, the
		// id is already in _selection and only the index differs.
		if (_accel.last_best_vote != accel_best_index
		    || _selection.accel_device_id != _accel_device_id[accel_best_index]) {
			_accel.last_best_vote = static_cast<uint8_t>(accel_best_index);
			_selection.accel_device_id = _accel_device_id[accel_best_index];
			_selection_changed = true;
		}

		if (_gyro.last_best_vote != gyro_best_index
		    || _selection.gyro_device_id != _gyro_device_id[gyro_best_index]) {
			_gyro.last_best_vote = static_cast<uint8_t>(gyro_best_index);
			_selection.gyro_device_id = _gyro_device_id[gyro_best_index];
			_selection_changed = true;

			// The module wakes up with the chosen gyroscope's IMU.
			for (auto &sub : _vehicle_imu_sub) {
				// All callbacks are dropped first, so that the previously chosen IMU stops waking
				// the module.
				sub.unregisterCallback();
			}

			for (auto &sub : _vehicle_imu_sub) {
				vehicle_imu_s imu{};

				if (sub.copy(&imu) && imu.gyro_device_id == _selection.gyro_device_id) {
					sub.registerCallback();
				}
			}
		}
	}

	// With SENS_IMU_MODE 0 this publishes one initial selection; the timestamp set here then
	// closes the condition. Both device ids must be known, so half a selection is not sent.
	if (_selection_changed && (_param_sens_imu_mode.get() || _selection.timestamp == 0)
	    && _selection.accel_device_id != 0 && _selection.gyro_device_id != 0) {
		_selection.timestamp = hrt_absolute_time();
		_sensor_selection_pub.publish(_selection);
		_selection_changed = false;

		// The deviation filters start again from zero with the new selection.
		for (int i = 0; i < MAX_SENSOR_COUNT; i++) {
			_accel_diff[i].zero();
			_gyro_diff[i].zero();
		}
	}
}

void VotedSensorsUpdate::checkFailover(SensorData &sensor, const char *sensor_name, uint8_t type)
{
	// The voter's failover count is compared with the last one handled, so each failover is dealt
	// with once.
	if (sensor.last_failover_count == sensor.voter.failover_count() || _hil_enabled) {
		return;
	}

	const uint32_t flags = sensor.voter.failover_state();
	const int failover_index = sensor.voter.failover_index();

	if (flags != DataValidator::ERROR_FLAG_NO_ERROR) {
		if (failover_index >= 0 && failover_index < MAX_SENSOR_COUNT) {
			const hrt_abstime now = hrt_absolute_time();

			// Accelerometer and gyroscope share this time, so a message about one also holds back
			// a message about the other. The demotion below happens whether or not a message is
			// sent.
			if (_last_error_message == 0 || now - _last_error_message > FAILOVER_MESSAGE_SPACING_US) {
				mavlink_log_emergency(&_mavlink_log_pub, "%s #%i fail: %s%s%s%s%s!\t", sensor_name, failover_index,
						      (flags & DataValidator::ERROR_FLAG_NO_DATA) ? " OFF" : "",
						      (flags & DataValidator::ERROR_FLAG_STALE_DATA) ? " STALE" : "",
						      (flags & DataValidator::ERROR_FLAG_TIMEOUT) ? " TIMEOUT" : "",
						      (flags & DataValidator::ERROR_FLAG_HIGH_ERRCOUNT) ? " ERR CNT" : "",
						      (flags & DataValidator::ERROR_FLAG_HIGH_ERRDENSITY) ? " ERR DNST" : "");

				events::send<uint8_t, uint8_t, uint16_t>(29671274,
						{events::LogLevel::Emergency, events::LogLevelInternal::Emergency},
						"{1} sensor #{2} failure: {3}", type, static_cast<uint8_t>(failover_index),
						static_cast<uint16_t>(flags));

				_last_error_message = now;
			}

			// Demoted, so that it does not win the vote back at once.
			sensor.priority[failover_index] = 1;
		}

	} else if (failover_index != -1) {
		TAV_INFO("%s sensor switch from #%i", sensor_name, failover_index);
	}

	sensor.last_failover_count = sensor.voter.failover_count();
}

void VotedSensorsUpdate::calcInconsistency(const SensorData &sensor, const uint32_t (&device_id)[MAX_SENSOR_COUNT],
		const float *(*latest)(const sensor_combined_s &), Vector3f (&diff)[MAX_SENSOR_COUNT])
{
	Vector3f mean{};
	Vector3f values[MAX_SENSOR_COUNT] {};
	uint8_t count = 0;

	for (int i = 0; i < MAX_SENSOR_COUNT; i++) {
		if (device_id[i] != 0 && sensor.priority[i] > 0) {
			values[i] = Vector3f{latest(_last_sensor_data[i])};
			mean += values[i];
			count++;
		}
	}

	// Avoids a division by zero before the first sample or with all sensors disabled.
	if (count == 0) {
		return;
	}

	mean /= static_cast<float>(count);

	// A low-pass filter stepped once per call, so its speed depends on the poll rate. With 9.8 and
	// 10.0 the mean is 9.9 and the first sensor's deviation -0.1: starting from zero, its filter
	// gives -0.005 after one call and approaches -0.1. A single sensor equals the mean, so its
	// deviation decays to zero.
	for (int i = 0; i < MAX_SENSOR_COUNT; i++) {
		if (device_id[i] != 0 && sensor.priority[i] > 0) {
			diff[i] = 0.95f * diff[i] + 0.05f * (values[i] - mean);
		}
	}
}

void VotedSensorsUpdate::sensorsPoll(sensor_combined_s &raw)
{
	// Runs first because it refreshes the samples and device ids used below, and may reset the
	// deviations.
	imuPoll(raw);

	calcInconsistency(_accel, _accel_device_id, [](const sensor_combined_s & s) { return &s.accelerometer_m_s2[0]; },
			  _accel_diff);
	calcInconsistency(_gyro, _gyro_device_id, [](const sensor_combined_s & s) { return &s.gyro_rad[0]; }, _gyro_diff);

	sensors_status_imu_s status{};
	status.accel_device_id_primary = _selection.accel_device_id;
	status.gyro_device_id_primary = _selection.gyro_device_id;

	// Entries of sensors that are disabled or have not delivered a sample stay zero.
	for (int i = 0; i < MAX_SENSOR_COUNT; i++) {
		if (_accel_device_id[i] != 0 && _accel.priority[i] > 0) {
			status.accel_device_ids[i] = _accel_device_id[i];
			status.accel_inconsistency_m_s_s[i] = _accel_diff[i].norm();
			status.accel_healthy[i] = (_accel.voter.get_sensor_state(i) == DataValidator::ERROR_FLAG_NO_ERROR);
			status.accel_priority[i] = _accel.voter.get_sensor_priority(i);
		}

		if (_gyro_device_id[i] != 0 && _gyro.priority[i] > 0) {
			status.gyro_device_ids[i] = _gyro_device_id[i];
			status.gyro_inconsistency_rad_s[i] = _gyro_diff[i].norm();
			status.gyro_healthy[i] = (_gyro.voter.get_sensor_state(i) == DataValidator::ERROR_FLAG_NO_ERROR);
			status.gyro_priority[i] = _gyro.voter.get_sensor_priority(i);
		}
	}

	status.timestamp = hrt_absolute_time();
	_sensors_status_imu_pub.publish(status);

	// Cleared only after imuPoll has seen it, so the next cycle votes again.
	_parameter_update = false;
}

uint64_t VotedSensorsUpdate::selectedAccelTimestamp() const
{
	// Before any choice the index is 0, so this is the time of instance 0's latest sample, if it
	// has one.
	return _last_accel_timestamp[_accel.last_best_vote];
}

void VotedSensorsUpdate::printStatus()
{
	// The index reads 0 before any choice too; a device id of 0 tells that case apart.
	TAV_INFO_RAW("selected gyro: %" PRIu32 " (%u)\n", _selection.gyro_device_id,
		     static_cast<unsigned>(_gyro.last_best_vote));
	_gyro.voter.print();

	TAV_INFO_RAW("\n");
	TAV_INFO_RAW("selected accel: %" PRIu32 " (%u)\n", _selection.accel_device_id,
		     static_cast<unsigned>(_accel.last_best_vote));
	_accel.voter.print();
}

} // namespace sensors
