/*
 * Reports sensors that are missing, silent, uncalibrated or faulty, and sensors that disagree with
 * each other. The accelerometer and gyroscope checks run one template with different tables of
 * events and texts; barometer and magnetometer have their own loops of the same shape. Those loops
 * judge instance 0 in any case, and a further instance only when the estimator lookup finds its
 * device id. The first problem found ends the judgement of an instance, so it gets one report at
 * most. Sensors are compared with each other only while disarmed.
 */
#include "sensorChecks.hpp"

#include <lib/sensor_calibration/Utilities.hpp>
#include <systemlib/mavlink_log.h>

#include <inttypes.h>
#include <math.h>

using namespace sensor_checks;
using HC = health_component_t;
using events::LogLevel;
using events::LogLevelInternal;

namespace
{

constexpr events::LogLevels error_levels{LogLevel::Error, LogLevelInternal::Error};
constexpr events::LogLevels warning_levels{LogLevel::Warning, LogLevelInternal::Warning};

bool inHil(const Context &context)
{
	return context.status().hil_state == vehicle_status_s::HIL_STATE_ON;
}

// What differs between the accelerometer and the gyroscope checks.
struct ImuKind {
	const char *calibration_type;
	HC component;
	uint32_t missing_event, no_data_event, uncalibrated_event;
	// The messages take the instance as {1} and the texts take the same number as %u, so the two
	// sets can't be swapped.
	const char *missing_message, *no_data_message, *uncalibrated_message;   // the events'
	const char *missing_text, *no_data_text, *uncalibrated_text;
};

constexpr ImuKind accel_kind{
	"ACC", HC::accel, 25005055, 33007247, 22222072,
	"Accelerometer sensor {1} missing", "No valid data from Accelerometer {1}", "Accelerometer {1} uncalibrated",
	"Preflight Fail: Accel Sensor %u missing", "Preflight Fail: No valid data from Accel %u",
	"Preflight Fail: Accel %u uncalibrated"};

constexpr ImuKind gyro_kind{
	"GYRO", HC::gyro, 20345936, 28255544, 18103665,
	"Gyro sensor {1} missing", "No valid data from Gyro {1}", "Gyro {1} uncalibrated",
	"Preflight Fail: Gyro Sensor %u missing", "Preflight Fail: No valid data from Gyro %u",
	"Preflight Fail: Gyro %u uncalibrated"};

// Field points to the estimator_status_s member that the lookup compares with the device id, which
// lets one body serve both sensors.
template<typename T, typename Field>
void checkImuSensors(const ImuKind &kind, uORB::SubscriptionMultiArray<T> &subs, EstimatorUse &estimators,
		     Field estimator_field, const Context &context, Report &reporter)
{
	const hrt_abstime now = hrt_absolute_time();

	for (uint8_t instance = 0; instance < subs.size(); instance++) {
		T sample;
		// Read before the advertised test because the lookup below needs the device_id.
		const bool copied = latest(subs[instance], sample);

		if (instance > 0 && estimators.find(sample.device_id, estimator_field) < 0) {
			continue;
		}

		if (!subs[instance].advertised()) {
			reporter.healthFailure(NavModes::All, kind.component, kind.missing_event, error_levels,
					       kind.missing_message, instance);

			if (reporter.mavlink_log_pub()) {
				mavlink_log_critical(reporter.mavlink_log_pub(), kind.missing_text, instance);
			}

			continue;
		}

		const bool valid = isFresh(copied, sample, now);
		// Calibration is looked up by device id, not by instance number, so a replaced sensor does
		// not inherit the calibration of the one before it. In HIL no calibration is needed.
		const bool calibrated = inHil(context)
					|| calibration::FindCurrentCalibrationIndex(kind.calibration_type, sample.device_id) >= 0;
		// An advertised sensor that sends no valid data still counts as present; one that is not
		// advertised never gets here.
		reporter.setIsPresent(kind.component);

		if (!valid) {
			reporter.healthFailure(NavModes::All, kind.component, kind.no_data_event, error_levels,
					       kind.no_data_message, instance);

			if (reporter.mavlink_log_pub()) {
				mavlink_log_critical(reporter.mavlink_log_pub(), kind.no_data_text, instance);
			}

		} else if (!calibrated) {
			reporter.armingCheckFailure(NavModes::All, kind.component, kind.uncalibrated_event, error_levels,
						    kind.uncalibrated_message, instance);

			if (reporter.mavlink_log_pub()) {
				mavlink_log_critical(reporter.mavlink_log_pub(), kind.uncalibrated_text, instance);
			}
		}
	}
}

} // namespace

void AccelerometerChecks::checkAndReport(const Context &context, Report &reporter)
{
	checkImuSensors(accel_kind, _sensor_accel, _estimators, &estimator_status_s::accel_device_id, context, reporter);
}

void GyroChecks::checkAndReport(const Context &context, Report &reporter)
{
	checkImuSensors(gyro_kind, _sensor_gyro, _estimators, &estimator_status_s::gyro_device_id, context, reporter);
}

// There is no calibration step: a fresh sample is enough. With SYS_HAS_BARO off nothing is
// reported, and the component is not marked present either.
void BaroChecks::checkAndReport(const Context &, Report &reporter)
{
	if (!_param_sys_has_baro.get()) {
		return;
	}

	const hrt_abstime now = hrt_absolute_time();

	for (uint8_t instance = 0; instance < _sensor_baro.size(); instance++) {
		sensor_baro_s sample;
		const bool copied = latest(_sensor_baro[instance], sample);

		if (instance > 0 && _estimators.find(sample.device_id, &estimator_status_s::baro_device_id) < 0) {
			continue;
		}

		if (!_sensor_baro[instance].advertised()) {
			reporter.healthFailure(NavModes::All, HC::absolute_pressure, 21872809, error_levels,
					       "Barometer {1} missing", instance);

			if (reporter.mavlink_log_pub()) {
				mavlink_log_critical(reporter.mavlink_log_pub(), "Preflight Fail: barometer %u missing", instance);
			}

			continue;
		}

		reporter.setIsPresent(HC::absolute_pressure);

		if (!isFresh(copied, sample, now)) {
			reporter.healthFailure(NavModes::All, HC::absolute_pressure, 19966445, error_levels,
					       "No valid data from Baro {1}", instance);

			if (reporter.mavlink_log_pub()) {
				mavlink_log_critical(reporter.mavlink_log_pub(), "Preflight Fail: No valid data from Baro %u", instance);
			}
		}
	}
}

// Judges each compass on its own first. Only when none failed and the vehicle is disarmed does it
// compare them with each other and count them against SYS_HAS_MAG, where zero or less turns the
// whole check off.
void MagnetometerChecks::checkAndReport(const Context &context, Report &reporter)
{
	if (_param_sys_has_mag.get() <= 0) {
		return;
	}

	const hrt_abstime now = hrt_absolute_time();
	bool failed = false;
	int found = 0;

	for (uint8_t instance = 0; instance < _sensor_mag.size(); instance++) {
		sensor_mag_s sample;
		const bool copied = latest(_sensor_mag[instance], sample);
		bool fault = false;

		if (instance > 0) {
			const int estimator = _estimators.find(sample.device_id, &estimator_status_s::mag_device_id);
			uint64_t flags = 0;

			if (estimator < 0) {
				continue;
			}

			// The fault bit comes from the estimator that the lookup returned. If its control mode
			// flags can't be read, the compass has no fault.
			fault = _estimators.controlModeFlags(estimator, flags) && (flags & mag_fault_bit) != 0;
		}

		if (!_sensor_mag[instance].advertised()) {
			failed = true;
			reporter.healthFailure(NavModes::All, HC::magnetometer, 32165976, error_levels,
					       "Compass sensor {1} missing", instance);

			if (reporter.mavlink_log_pub()) {
				mavlink_log_critical(reporter.mavlink_log_pub(), "Preflight Fail: Compass Sensor %u missing", instance);
			}

			continue;
		}

		const bool valid = isFresh(copied, sample, now);
		const int8_t slot = calibration::FindCurrentCalibrationIndex("MAG", sample.device_id);
		const bool calibrated = inHil(context) || slot >= 0;

		// A compass with priority 0 passes the checks below but is not counted. With two
		// calibrated compasses, one of them at priority 0, and SYS_HAS_MAG at 2, found is 1 and
		// the count fails. The slot is tested first so that no parameter is asked for with a
		// negative index.
		if (inHil(context) || (slot >= 0 && calibration::GetCalibrationParamInt32("MAG", "PRIO", slot) > 0)) {
			found++;
		}

		reporter.setIsPresent(HC::magnetometer);

		if (!valid) {
			failed = true;
			reporter.healthFailure(NavModes::All, HC::magnetometer, 23187824, error_levels,
					       "No valid data from Compass {1}", instance);

			if (reporter.mavlink_log_pub()) {
				mavlink_log_critical(reporter.mavlink_log_pub(), "Preflight Fail: No valid data from Compass %u", instance);
			}

		} else if (!calibrated) {
			failed = true;
			reporter.armingCheckFailure(NavModes::All, HC::magnetometer, 33493753, error_levels,
						    "Compass {1} uncalibrated", instance);

			if (reporter.mavlink_log_pub()) {
				mavlink_log_critical(reporter.mavlink_log_pub(), "Preflight Fail: Compass %u uncalibrated", instance);
			}

		} else if (fault) {
			failed = true;
			reporter.armingCheckFailure(NavModes::All, HC::magnetometer, 23035260, error_levels,
						    "Compass {1} fault", instance);

			if (reporter.mavlink_log_pub()) {
				mavlink_log_critical(reporter.mavlink_log_pub(), "Preflight Fail: Compass %u fault", instance);
			}
		}
	}

	// found is raised before the data is judged, so it is only meaningful past this point, where
	// no compass has failed.
	if (failed || context.isArmed()) {
		return;
	}

	consistencyCheck(context, reporter);

	const int32_t required = _param_sys_has_mag.get();

	if (found < required) {
		// The event's arguments are single bytes, so a requirement above 255 is shown as 255; the
		// text below prints it in full.
		reporter.armingCheckFailure(NavModes::All, HC::magnetometer, 22720449, error_levels,
					    "Found {1} compass (required: {2})", static_cast<uint8_t>(found),
					    static_cast<uint8_t>(required > 255 ? 255 : required));

		if (reporter.mavlink_log_pub()) {
			mavlink_log_critical(reporter.mavlink_log_pub(), "Preflight Fail: Found %i compass (required: %" PRId32 ")",
					     found, required);
		}
	}
}

void MagnetometerChecks::consistencyCheck(const Context &context, Report &reporter)
{
	(void)context;
	const int32_t max_angle_deg = _param_com_arm_mag_ang.get();
	sensor_preflight_mag_s preflight;

	// A limit below 0 turns the comparison off. A limit of 0 does not: any angle above zero then
	// fails.
	if (max_angle_deg < 0 || !_sensor_preflight_mag.copy(&preflight)) {
		return;
	}

	const float angle_deg = preflight.mag_inconsistency_angle * 180.f / static_cast<float>(M_PI);

	if (angle_deg > static_cast<float>(max_angle_deg)) {
		// The fraction is dropped for display only: 0.8 rad is about 45.8 degrees, which fails a
		// limit of 45 and is still shown as 45.
		const int16_t whole = static_cast<int16_t>(angle_deg);
		reporter.armingCheckFailure(NavModes::All, HC::magnetometer, 22050956, error_levels,
					    "Compasses {1} inconsistent", whole);

		if (reporter.mavlink_log_pub()) {
			mavlink_log_critical(reporter.mavlink_log_pub(), "Preflight Fail: Compasses %d° inconsistent", whole);
		}
	}
}

namespace
{

// The first instance whose inconsistency passes the warning level: a warning
// that blocks no mode up to the limit, every mode beyond it.
void reportInconsistency(Report &reporter, HC component, uint32_t event_id, const char *message, const char *text,
			 const uint32_t (&device_ids)[4], const float (&inconsistency)[4], float limit, float warning_factor)
{
	for (uint8_t i = 0; i < 4; i++) {
		// Slots with a device id of 0 are passed over. The negated comparison also skips an
		// inconsistency that is NaN.
		if (device_ids[i] == 0 || !(inconsistency[i] > warning_factor * limit)) {
			continue;
		}

		// With a limit of 1.0 and a factor of 0.8, a value of 0.7 is skipped, 0.9 warns without
		// blocking a mode, and 1.1 blocks all modes.
		const NavModes modes = inconsistency[i] > limit ? NavModes::All : NavModes::None;
		reporter.armingCheckFailure(modes, component, event_id, warning_levels,
					    message, i, inconsistency[i], limit);

		if (reporter.mavlink_log_pub()) {
			mavlink_log_critical(reporter.mavlink_log_pub(), text, i);
		}

		return;
	}
}

} // namespace

// Accelerometer warnings begin above 80 % of COM_ARM_IMU_ACC and gyroscope warnings above half of
// COM_ARM_IMU_GYR. The two are judged independently, so one pass can report both.
void ImuConsistencyChecks::checkAndReport(const Context &context, Report &reporter)
{
	sensors_status_imu_s imu;

	if (context.isArmed() || !_sensors_status_imu.copy(&imu)) {
		return;
	}

	reportInconsistency(reporter, HC::accel, 19838260, "Accel {1} inconsistent", "Preflight Fail: Accel %u inconsistent - check cal",
			    imu.accel_device_ids, imu.accel_inconsistency_m_s_s, _param_com_arm_imu_acc.get(), 0.8f);
	reportInconsistency(reporter, HC::gyro, 19259057, "Gyro {1} inconsistent", "Preflight Fail: Gyro %u inconsistent - check cal",
			    imu.gyro_device_ids, imu.gyro_inconsistency_rad_s, _param_com_arm_imu_gyr.get(), 0.5f);
}
