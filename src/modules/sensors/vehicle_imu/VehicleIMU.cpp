/*
 * Turns the raw message streams of one accelerometer and one gyroscope into calibrated delta
 * angles and delta velocities over a common output interval, plus a slower status message with
 * rates, noise and temperatures. Gyroscope messages wake Run(), which drains both queues through
 * TakeMessage() into the two integrators and calls Publish() once both are ready. The measured
 * sample intervals drive everything: until UpdateIntegratorConfiguration() has three of them per
 * sensor, samples are consumed but nothing is published. Along the way, estimator biases are
 * collected while armed and folded into the stored calibration offsets after disarming. Start()
 * has to succeed before any run is scheduled, and Stop() ends both the callback and the schedule.
 */
#include "VehicleIMU.hpp"

#include <lib/mathlib/math/Limits.hpp>
#include <lib/systemlib/mavlink_log.h>
#include <tav_platform_common/events.h>
#include <tav_platform_common/log.h>

#include <inttypes.h>
#include <math.h>

using matrix::Dcmf;
using matrix::Vector3f;

namespace sensors
{

namespace
{

constexpr hrt_abstime CLIPPING_NOTICE_SPACING_US = 3000000;
// Compared with the clips added since the last notice, not with the total: after a notice at 1500,
// the next one needs more than 2500.
constexpr uint64_t CLIPPING_NOTICE_COUNT = 1000;

// The bias learned by an estimator is only taken while it is this recent.
constexpr hrt_abstime ESTIMATOR_BIAS_MAX_AGE_US = 1000000;
constexpr hrt_abstime INFLIGHT_CALIBRATION_CHECK_INTERVAL_US = 1000000;

// Learned offsets this close (squared norm) to the stored ones are not saved.
constexpr float ACCEL_OFFSET_SAVE_THRESHOLD = 0.0025f;
// The square of 0.01; the accelerometer's 0.0025 is the square of 0.05. Squared norms are compared
// so no square root is needed.
constexpr float GYRO_OFFSET_SAVE_THRESHOLD = 1e-4f;

} // namespace

VehicleIMU::VehicleIMU(int instance, uint8_t accel_index, uint8_t gyro_index, const tav::wq_config_t &config) :
	ModuleParams(nullptr),
	ScheduledWorkItem("vehicle_imu", config),
	_sensor_accel_sub(ORB_ID(sensor_accel), accel_index),
	_sensor_gyro_sub(this, ORB_ID(sensor_gyro), gyro_index),
	_instance(static_cast<uint8_t>(instance))
{
	// The clamp rules out a division by zero and bounds the interval to 1000..20000 µs, well
	// inside the 65535 µs the integrators can report. A rate of 200 gives 5000 µs. The parameter
	// itself is left alone here; ParametersUpdate() writes a clamped value back.
	_imu_integration_interval_us = 1000000 / static_cast<uint32_t>(math::constrain(_param_imu_integ_rate.get(),
				       static_cast<int32_t>(50), static_cast<int32_t>(1000)));

	const float interval_s = static_cast<float>(_imu_integration_interval_us) * 1e-6f;
	// Provisional limits: Run() does not publish before UpdateIntegratorConfiguration() has
	// replaced them with values from the measured intervals.
	_accel_integrator.set_reset_samples(8);
	_accel_integrator.set_reset_interval(interval_s);
	_gyro_integrator.set_reset_samples(8);
	_gyro_integrator.set_reset_interval(interval_s);

	// Until the sample intervals are known, wake every 4 gyroscope messages.
	_sensor_gyro_sub.set_required_updates(4);

	_vehicle_imu_pub.advertise();
	_vehicle_imu_status_pub.advertise();
}

// Stop() comes first, so no run can still be pending that would count on the perf counters freed
// below.
VehicleIMU::~VehicleIMU()
{
	Stop();
	perf_free(_accel_generation_gap_perf);
	perf_free(_gyro_generation_gap_perf);
}

// Forces a parameter read so the calibrations are loaded before the first run. If the callback
// cannot be registered, nothing is scheduled and the caller gets false. The immediate run handles
// whatever is already queued instead of waiting for the next gyroscope wake-up.
bool VehicleIMU::Start()
{
	ParametersUpdate(true);

	if (!_sensor_gyro_sub.registerCallback()) {
		TAV_ERR("callback registration failed");
		return false;
	}

	ScheduleNow();
	return true;
}

// The callback goes first; otherwise a gyroscope message arriving after ScheduleClear() could
// schedule a new run.
void VehicleIMU::Stop()
{
	_sensor_gyro_sub.unregisterCallback();
	ScheduleClear();
	Deinit();
}

// Returns true when the parameters were re-read. Run() uses this to leave learned calibrations
// alone in that cycle.
bool VehicleIMU::ParametersUpdate(bool force)
{
	if (!_parameter_update_sub.updated() && !force) {
		return false;
	}

	parameter_update_s parameter_update;
	// Copying also marks the update as seen, so updated() stays false until the next parameter
	// change.
	_parameter_update_sub.copy(&parameter_update);

	// The counts and the rate have to be taken before updateParams() and the calibration refresh,
	// because the comparisons below detect a change against them.
	const uint8_t accel_calibration_count = _accel_calibration.calibration_count();
	const uint8_t gyro_calibration_count = _gyro_calibration.calibration_count();
	const int32_t imu_integ_rate_prev = _param_imu_integ_rate.get();

	updateParams();

	_accel_calibration.ParametersUpdate();
	_gyro_calibration.ParametersUpdate();

	// A new calibration (from the commander) makes what was learned against
	// the old one meaningless.
	if (accel_calibration_count != _accel_calibration.calibration_count()) {
		DiscardLearnedCalibration(_accel_learned_calibration, _accel_cal_available);
	}

	if (gyro_calibration_count != _gyro_calibration.calibration_count()) {
		DiscardLearnedCalibration(_gyro_learned_calibration, _gyro_cal_available);
	}

	const int32_t imu_integ_rate = _param_imu_integ_rate.get();
	const int32_t rate = math::constrain(imu_integ_rate, static_cast<int32_t>(50), static_cast<int32_t>(1000));

	// An out-of-range setting is corrected in the parameter too, for example 2000 becomes 1000. It
	// is committed without notification, so this correction does not itself trigger another round
	// of parameter updates.
	if (rate != imu_integ_rate) {
		TAV_WARN("IMU_INTEG_RATE updated %" PRId32 " -> %" PRIu32, imu_integ_rate, static_cast<uint32_t>(rate));
		_param_imu_integ_rate.set(rate);
		_param_imu_integ_rate.commit_no_notification();
	}

	_imu_integration_interval_us = 1000000 / static_cast<uint32_t>(rate);

	// Compares the value after clamping, so a setting that clamps back to the previous rate
	// changes nothing. The integrators are reconfigured later, in Run(), because that needs the
	// measured sample intervals.
	if (_param_imu_integ_rate.get() != imu_integ_rate_prev) {
		_update_integrator_config = true;
	}

	return true;
}

// Clears the slots of all estimator instances, then restarts the check timer so that more than a
// second passes before biases are collected again.
void VehicleIMU::DiscardLearnedCalibration(InFlightCalibration (&learned)[MAX_SENSOR_COUNT], bool &available)
{
	for (auto &entry : learned) {
		entry = InFlightCalibration{};
	}

	available = false;
	_in_flight_calibration_check_timestamp_last = hrt_absolute_time();
}

// One cycle: refresh parameters and arming state, consume messages until one output is published
// or nothing more can be taken, then handle in-flight calibration. A run ends after at most one
// published output; remaining messages wait for the next callback or the backup run.
void VehicleIMU::Run()
{
	const hrt_abstime now_us = hrt_absolute_time();

	const bool parameters_updated = ParametersUpdate();

	if (!_accel_calibration.enabled() || !_gyro_calibration.enabled()) {
		// A disabled sensor: no callback, no publication; look again later.
		_sensor_gyro_sub.unregisterCallback();
		// Without the callback this delayed run is what brings the item back, so a sensor that is
		// enabled again is noticed within about a second.
		ScheduleDelayed(1000000);
		return;
	}

	// After the sensor was disabled the callback has to be registered again.
	if (!_sensor_gyro_sub.registered()) {
		_sensor_gyro_sub.registerCallback();
	}

	// A backup run in case the callback does not come.
	ScheduleDelayed(_backup_schedule_timeout_us);

	if (_vehicle_control_mode_sub.updated()) {
		vehicle_control_mode_s vehicle_control_mode{};

		if (_vehicle_control_mode_sub.copy(&vehicle_control_mode)) {
			_armed = vehicle_control_mode.flag_armed;
		}
	}

	// The flag covers one run. TakeMessage() sets it on a lost message, and the loop below then
	// drains both queues before it publishes.
	_data_gap = false;

	while (_sensor_gyro_sub.updated() || _sensor_accel_sub.updated()) {
		bool updated = false;

		// Until the intervals are known, and after a data gap, every pending
		// gyroscope message is taken at once; so is a backlog when publishing
		// takes longer than the gyroscope interval.
		bool consume_all_gyro = true;

		if (_intervals_configured) {
			consume_all_gyro = _data_gap;

			if (!_data_gap && _sensor_gyro_sub.updated()
			    && (_gyro_publish_latency_mean_us.count() >= 3) && (_gyro_mean_interval_us.count() >= 3)) {
				consume_all_gyro = _gyro_publish_latency_mean_us.mean() > _gyro_mean_interval_us.mean();
			}
		}

		// With a complete interval and no need to catch up, further gyroscope samples stay queued
		// for the next interval, which keeps the sample count per output constant.
		if (!_gyro_integrator.integral_ready() || consume_all_gyro) {
			updated |= UpdateGyro();
		}

		// Accelerometer samples up to the gyroscope's last sample time.
		while (_sensor_accel_sub.updated()
		       && (!_accel_integrator.integral_ready() || !_intervals_configured || _data_gap
			   || (static_cast<float>(static_cast<int64_t>(_gyro_timestamp_sample_last - _accel_timestamp_sample_last))
			       > 0.5f * _accel_interval_us))) {
			updated |= UpdateAccel();
		}

		if (_update_integrator_config || !_intervals_configured) {
			UpdateIntegratorConfiguration();
		}

		// While catching up, publishing is put off until the gyroscope queue is empty, so the
		// output ends at the newest sample. In normal operation it is tried on every pass.
		if ((!consume_all_gyro && !_data_gap) || !_sensor_gyro_sub.updated()) {
			if (_intervals_configured && _accel_integrator.integral_ready() && _gyro_integrator.integral_ready()
			    && Publish()) {
				break;
			}

			// Messages may still be pending that a full integrator will not accept while the other
			// sensor lags. Without this exit the loop would spin on them.
			if (!updated) {
				break;
			}
		}
	}

	// In-flight calibration: collect the estimator's biases while armed (or
	// while a sensor has no calibration slot yet), save them once disarmed.
	if (_param_sens_imu_autocal.get() && !parameters_updated) {
		if (_armed || !_accel_calibration.calibrated() || !_gyro_calibration.calibrated()) {
			// The timestamp may lie in the future after a save, which simply postpones the next
			// collection. Returning after a collection keeps it from being saved in the same run.
			if (now_us > _in_flight_calibration_check_timestamp_last + INFLIGHT_CALIBRATION_CHECK_INTERVAL_US) {
				SensorCalibrationUpdate();
				_in_flight_calibration_check_timestamp_last = now_us;
				return;
			}

			if (_armed) {
				return;
			}
		}

		// Reached when disarmed. With an uncalibrated sensor, runs between two collections also
		// get here, so its learned offset is saved without the vehicle ever having been armed.
		SensorCalibrationSaveAccel();
		SensorCalibrationSaveGyro();
	}
}

// Common path for both sensors; the SensorInput carries the state that differs. The order matters:
// generation and sample time are first compared with those of the previous message, then
// overwritten, and dt is computed in between.
template<typename T, typename Calibration>
void VehicleIMU::TakeMessage(const T &msg, unsigned generation, Calibration &calibration, const SensorInput &in)
{
	if (generation == in.last_generation + 1) {
		if (msg.timestamp_sample <= in.timestamp_sample_last) {
			TAV_ERR("%d - %s %" PRIu32 " timestamp error timestamp_sample: %" PRIu64 ", previous timestamp_sample: %" PRIu64,
				_instance, in.kind, msg.device_id, msg.timestamp_sample, in.timestamp_sample_last);

		} else if (in.timestamp_sample_last != 0) {
			// Only consecutive messages feed the interval statistics, so a lost one cannot stretch
			// the mean. The second mean divides by the samples in the message, at least 1: 1250 µs
			// with 10 samples gives 125 µs, reported as a raw rate of 8000 Hz.
			const float interval_us = static_cast<float>(msg.timestamp_sample - in.timestamp_sample_last);
			in.mean_interval_us.update(interval_us);
			in.fifo_mean_interval_us.update(interval_us / static_cast<float>(math::max(msg.samples, static_cast<uint8_t>(1))));

			// Every 10th interval: has the mean moved beyond the spread of the
			// intervals from the one the integrators were configured with?
			const uint16_t count = in.mean_interval_us.count();

			if ((count > 2) && (count % 10 == 0)) {
				const float drift = in.mean_interval_us.mean() - in.interval_us;

				// Squares are compared, so this asks whether the drift exceeds one standard
				// deviation. Configured with 1250 µs, a mean of 1260 and a variance of 25 give 100
				// > 25 and a reconfiguration. A configured interval that is not finite always asks
				// for one.
				if (!isfinite(in.interval_us) || (drift * drift > in.mean_interval_us.variance())) {
					_update_integrator_config = true;
				}
			}
		}

		if (msg.timestamp < msg.timestamp_sample) {
			TAV_ERR("%d - %s %" PRIu32 " timestamp (%" PRIu64 ") < timestamp_sample (%" PRIu64 ")",
				_instance, in.kind, msg.device_id, msg.timestamp, msg.timestamp_sample);
		}

	} else {
		// The integrator still gets the true time step, so a gap that fits its longest interval is
		// bridged by one wide trapezoid instead of restarting.
		_data_gap = true;
		perf_count(in.gap_perf);
	}

	// Too long or negative (a first sample, a timestamp error) restarts the integration.
	const float dt = static_cast<float>(static_cast<int64_t>(msg.timestamp_sample - in.timestamp_sample_last)) * 1e-6f;
	in.last_generation = generation;
	in.timestamp_sample_last = msg.timestamp_sample;

	// Set with each message, because Publish() takes the device ids of its output from the
	// calibration objects.
	calibration.set_device_id(msg.device_id);

	// A changed error count does not wait for the regular status interval; the status goes out
	// with the next output.
	if (msg.error_count != in.error_count) {
		in.error_count = msg.error_count;
		_publish_status = true;
	}

	AddTemperature(msg.temperature, in.temperature_sum, in.temperature_sum_count);

	const Vector3f raw{msg.x, msg.y, msg.z};
	// Both the statistics and the integrator get uncorrected samples in the sensor's own frame.
	// Publish() applies the calibration and the rotation afterwards.
	in.raw_mean.update(raw);
	in.integrator.put(raw, dt);

	if (msg.clip_counter[0] > 0 || msg.clip_counter[1] > 0 || msg.clip_counter[2] > 0) {
		in.clipping_mask |= AddClipping(calibration.rotation(), msg.clip_counter, in.clipping);
		_publish_status = true;

		// Widened before adding, as the sum of three 32-bit counters can exceed 32 bits.
		const uint64_t total = static_cast<uint64_t>(in.clipping[0]) + in.clipping[1] + in.clipping[2];

		if (calibration.enabled() && (msg.timestamp_sample > in.last_clipping_notify_time + CLIPPING_NOTICE_SPACING_US)
		    && (total > in.last_clipping_notify_total_count + CLIPPING_NOTICE_COUNT)) {
			mavlink_log_critical(&_mavlink_log_pub, "%s %u clipping, not safe to fly!\t", in.name, _instance);
			events::send<uint8_t>(in.clipping_event_id, {events::LogLevel::Critical, events::LogLevelInternal::Critical},
					      in.clipping_event_text, _instance);
			in.last_clipping_notify_time = msg.timestamp_sample;
			in.last_clipping_notify_total_count = total;
		}
	}
}

// A NAN sum stands for "no reading yet", and readings that are not finite are skipped. From NAN,
// the readings 40 and 42 give sum 82 and count 2, so the status reports 41.
void VehicleIMU::AddTemperature(float temperature, float &sum, int &count)
{
	if (!isfinite(temperature)) {
		return;
	}

	if (isfinite(sum)) {
		sum += temperature;
		count++;

	} else {
		sum = temperature;
		count = 1;
	}
}

// Turns the per-axis clip counts into the body frame, adds them to the running totals and returns
// a mask of the axes hit (bit 0 is x). With a 90° yaw, 3 clips on sensor x become 3 on body y and
// the mask is 2. The absolute value is needed because a rotation can make a count negative. At
// 45°, a single clip gives 0.71 on two axes and counts once on each.
uint8_t VehicleIMU::AddClipping(const Dcmf &rotation, const uint8_t clip_counter[3], uint32_t clipping[3])
{
	const Vector3f clipped = rotation * Vector3f{static_cast<float>(clip_counter[0]),
				 static_cast<float>(clip_counter[1]), static_cast<float>(clip_counter[2])};
	uint8_t axes = 0;

	for (int axis = 0; axis < 3; axis++) {
		// Rounded, so the float residue of a right-angle rotation counts nothing.
		const uint32_t count = static_cast<uint32_t>(roundf(fabsf(clipped(axis))));

		if (count > 0) {
			clipping[axis] += count;
			axes |= static_cast<uint8_t>(1u << axis);
		}
	}

	return axes;
}

bool VehicleIMU::UpdateAccel()
{
	sensor_accel_s accel;

	if (!_sensor_accel_sub.update(&accel)) {
		return false;
	}

	TakeMessage(accel, _sensor_accel_sub.get_last_generation(), _accel_calibration, _accel_input);
	return true;
}

bool VehicleIMU::UpdateGyro()
{
	sensor_gyro_s gyro;

	if (!_sensor_gyro_sub.update(&gyro)) {
		return false;
	}

	TakeMessage(gyro, _sensor_gyro_sub.get_last_generation(), _gyro_calibration, _gyro_input);
	// The message's own timestamp, not the sample time; Publish() measures its latency from it.
	_gyro_timestamp_last = gyro.timestamp;
	return true;
}

// Derives sample counts, time limits, wake-up divider and backup delay from the measured mean
// intervals. With fewer than three intervals of either sensor it returns with the flags unchanged,
// so Run() tries again.
void VehicleIMU::UpdateIntegratorConfiguration()
{
	if ((_accel_mean_interval_us.count() < 3) || (_gyro_mean_interval_us.count() < 3)) {
		return;
	}

	const float accel_interval_us = _accel_mean_interval_us.mean();
	const float gyro_interval_us = _gyro_mean_interval_us.mean();
	const float integration_interval_us = static_cast<float>(_imu_integration_interval_us);

	// Gyroscope samples per output interval; beyond what the sensor_gyro queue
	// holds, an even count so the wake-up count below can divide it.
	int gyro_samples = math::max(1, static_cast<int>(roundf(integration_interval_us / gyro_interval_us)));

	// Halving twice the spacing and doubling the count forces an even number: at 5000 µs and 125
	// µs this is 2 * 20 = 40.
	if (gyro_samples > sensor_gyro_s::ORB_QUEUE_LENGTH) {
		gyro_samples = math::max(1, 2 * static_cast<int>(roundf(integration_interval_us / (2.f * gyro_interval_us))));
	}

	gyro_samples = math::min(gyro_samples, static_cast<int>(UINT8_MAX));

	// The accelerometer is matched to the time the gyroscope samples really span, not to the
	// requested interval, so both deltas cover about the same time. Four gyroscope samples of 1250
	// µs span 5000 µs, which is 5 accelerometer samples of 1000 µs.
	const float gyro_integration_interval_us = roundf(gyro_interval_us * static_cast<float>(gyro_samples));
	const int accel_samples = math::constrain(static_cast<int>(roundf(gyro_integration_interval_us / accel_interval_us)),
				  1, static_cast<int>(UINT8_MAX));

	// Ready half a sample early, so timing jitter does not push the output
	// to the next sample.
	_accel_integrator.set_reset_samples(static_cast<uint8_t>(accel_samples));
	_accel_integrator.set_reset_interval(roundf((static_cast<float>(accel_samples) - 0.5f) * accel_interval_us) * 1e-6f);
	_gyro_integrator.set_reset_samples(static_cast<uint8_t>(gyro_samples));
	// For 4 samples of 1250 µs the limit is 3.5 * 1250 = 4375 µs. Either this time or the sample
	// count completes an interval.
	_gyro_integrator.set_reset_interval(roundf((static_cast<float>(gyro_samples) - 0.5f) * gyro_interval_us) * 1e-6f);

	// Wake every n gyroscope messages, n the largest divisor (at most 8) of
	// the samples per interval, halved while they exceed 8.
	int samples = gyro_samples;
	uint8_t wake_every = 1;

	for (int n = sensor_gyro_s::ORB_QUEUE_LENGTH; n >= 1; n--) {
		// 40 samples are halved to 20, 10 and 5, and the largest n that divides 5 is 5. With 4
		// samples, n is 4. The search always ends, at the latest with n = 1.
		while (samples > sensor_gyro_s::ORB_QUEUE_LENGTH) {
			samples /= 2;
		}

		if (samples % n == 0) {
			wake_every = static_cast<uint8_t>(n);
			break;
		}
	}

	// The backup run, for a callback that does not come: 1 ms at high rates,
	// else four sample intervals up to 20 ms; never before the callback is
	// due, or the backup would read the interval's samples early and keep the
	// callback from coming.
	const float min_interval_us = math::min(accel_interval_us, gyro_interval_us);
	float backup_us = (8.f * min_interval_us < 2000.f) ? 1000.f : math::min(4.f * min_interval_us, 20000.f);
	// Example with both sensors at 1250 µs and a wake-up every 4 messages: four intervals are 5000
	// µs, but the callback needs 5000 µs as well, so the delay is raised to 5 * 1250 = 6250 µs.
	backup_us = math::max(backup_us, static_cast<float>(wake_every + 1) * gyro_interval_us);
	_backup_schedule_timeout_us = static_cast<uint32_t>(backup_us);

	_sensor_gyro_sub.set_required_updates(wake_every);
	_sensor_gyro_sub.registerCallback();

	_intervals_configured = true;
	_update_integrator_config = false;
	// These are the reference values TakeMessage() measures drift against, and Run() uses the
	// accelerometer's to align the two sensors.
	_accel_interval_us = accel_interval_us;
	_gyro_interval_us = gyro_interval_us;
}

// Hands out one interval from both integrators, calibrates it and publishes it, with the status
// when due. Both integrators have to be ready on entry: the accelerometer's is reset first, and
// its delta would be lost if the gyroscope's then refused. Returns false when nothing was
// published.
bool VehicleIMU::Publish()
{
	vehicle_imu_s imu{};
	Vector3f delta_angle;
	Vector3f delta_velocity;

	// The interval's coning correction, kept for the metric: the integrator
	// clears it when it hands out the corrected delta angle.
	const Vector3f coning_correction = _gyro_integrator.accumulated_coning_corrections();

	if (!_accel_integrator.reset(delta_velocity, imu.delta_velocity_dt)
	    || !_gyro_integrator.reset(delta_angle, imu.delta_angle_dt)) {
		return false;
	}

	if (!_accel_calibration.enabled() || !_gyro_calibration.enabled()) {
		return false;
	}

	// The calibration is applied once per interval, to the mean rate.
	_gyro_calibration.SensorCorrectionsUpdate();
	// Never zero: the integrators accept no step of 1 µs or less, so a complete interval is at
	// least 1 µs long.
	const float gyro_dt_s = 1e-6f * static_cast<float>(imu.delta_angle_dt);
	const Vector3f angular_velocity{_gyro_calibration.Correct(delta_angle / gyro_dt_s)};
	// A moving average of the change between successive outputs. A single jump of 1 adds 0.01,
	// which then fades by 1 % per output, so the memory is about 100 outputs, or half a second at
	// 200 Hz.
	_status.gyro_vibration_metric = 0.99f * _status.gyro_vibration_metric
					+ 0.01f * (angular_velocity - _angular_velocity_prev).norm();
	_angular_velocity_prev = angular_velocity;
	// The delta is rebuilt from the corrected rate, so rate times interval length matches what is
	// published.
	delta_angle = angular_velocity * gyro_dt_s;

	_coning_norm_accum += coning_correction.norm() * gyro_dt_s;
	_coning_norm_accum_total_time_s += gyro_dt_s;

	_accel_calibration.SensorCorrectionsUpdate();
	const float accel_dt_s = 1e-6f * static_cast<float>(imu.delta_velocity_dt);
	const Vector3f acceleration{_accel_calibration.Correct(delta_velocity / accel_dt_s)};
	_status.accel_vibration_metric = 0.99f * _status.accel_vibration_metric
					 + 0.01f * (acceleration - _acceleration_prev).norm();
	_acceleration_prev = acceleration;
	delta_velocity = acceleration * accel_dt_s;

	const hrt_abstime now_us = hrt_absolute_time();

	if (_accel_mean_interval_us.valid() && _accel_fifo_mean_interval_us.valid()
	    && _gyro_mean_interval_us.valid() && _gyro_fifo_mean_interval_us.valid()) {

		// Counted from the last status sent, including one sent early because of clipping or a
		// changed error count.
		const bool interval_passed = now_us >= _status.timestamp + kIMUStatusPublishingInterval;

		if (_publish_status || interval_passed) {
			_status.accel_device_id = _accel_calibration.device_id();
			_status.gyro_device_id = _gyro_calibration.device_id();

			_status.accel_rate_hz = 1e6f / _accel_mean_interval_us.mean();
			_status.accel_raw_rate_hz = 1e6f / _accel_fifo_mean_interval_us.mean();
			_status.gyro_rate_hz = 1e6f / _gyro_mean_interval_us.mean();
			_status.gyro_raw_rate_hz = 1e6f / _gyro_fifo_mean_interval_us.mean();

			// Raw statistics turned into the body frame.
			const Dcmf &accel_rotation = _accel_calibration.rotation();
			(accel_rotation * _raw_accel_mean.mean()).copyTo(_status.mean_accel);
			// The full covariance is rotated (R C R^T) before the diagonal is taken, because a
			// rotation that mixes axes also brings the off-diagonal terms into the body-frame
			// variances.
			matrix::SquareMatrix3f accel_cov{accel_rotation * _raw_accel_mean.covariance() * accel_rotation.transpose()};
			accel_cov.diag().copyTo(_status.var_accel);

			const Dcmf &gyro_rotation = _gyro_calibration.rotation();
			(gyro_rotation * _raw_gyro_mean.mean()).copyTo(_status.mean_gyro);
			matrix::SquareMatrix3f gyro_cov{gyro_rotation * _raw_gyro_mean.covariance() * gyro_rotation.transpose()};
			gyro_cov.diag().copyTo(_status.var_gyro);

			_status.temperature_accel = (_accel_temperature_sum_count > 0)
						    ? _accel_temperature_sum / static_cast<float>(_accel_temperature_sum_count) : NAN;
			_status.temperature_gyro = (_gyro_temperature_sum_count > 0)
						   ? _gyro_temperature_sum / static_cast<float>(_gyro_temperature_sum_count) : NAN;

			// A mean weighted by interval length. The total time cannot be zero, since this
			// interval was added just above.
			_status.delta_angle_coning_metric = _coning_norm_accum / _coning_norm_accum_total_time_s;
			_coning_norm_accum = 0.f;
			_coning_norm_accum_total_time_s = 0.f;

			_status.timestamp = hrt_absolute_time();
			_vehicle_imu_status_pub.publish(_status);
			_publish_status = false;

			// A status sent early keeps the statistics running, so they are not cut down to a few
			// samples.
			if (interval_passed) {
				_raw_accel_mean.reset();
				_raw_gyro_mean.reset();
				_accel_temperature_sum = NAN;
				_accel_temperature_sum_count = 0;
				_gyro_temperature_sum = NAN;
				_gyro_temperature_sum_count = 0;
			}
		}
	}

	// The sample time of the output is that of the last gyroscope sample integrated.
	imu.timestamp_sample = _gyro_timestamp_sample_last;
	imu.accel_device_id = _accel_calibration.device_id();
	imu.gyro_device_id = _gyro_calibration.device_id();
	delta_angle.copyTo(imu.delta_angle);
	delta_velocity.copyTo(imu.delta_velocity);
	imu.delta_angle_clipping = _delta_angle_clipping;
	imu.delta_velocity_clipping = _delta_velocity_clipping;
	imu.accel_calibration_count = _accel_calibration.calibration_count();
	imu.gyro_calibration_count = _gyro_calibration.calibration_count();
	imu.timestamp = hrt_absolute_time();
	_vehicle_imu_pub.publish(imu);

	// The clipping masks describe a single output, so they are cleared only after they have been
	// published.
	_delta_angle_clipping = 0;
	_delta_velocity_clipping = 0;

	// Run() compares this mean with the gyroscope interval to decide whether it has fallen behind
	// and must drain the queue.
	_gyro_publish_latency_mean_us.update(static_cast<float>(imu.timestamp - _gyro_timestamp_last));
	_gyro_update_latency_mean_us.update(static_cast<float>(imu.timestamp - _gyro_timestamp_sample_last));

	return true;
}

// Keeps one learned offset per estimator instance, the latest one replacing the one before. A bias
// counts only if it is recent, valid, stable and made for the very device in use, so an estimator
// running on another IMU has no influence.
void VehicleIMU::SensorCalibrationUpdate()
{
	for (int i = 0; i < MAX_SENSOR_COUNT; i++) {
		estimator_sensor_bias_s bias;

		if (!_estimator_sensor_bias_subs[i].update(&bias) || (hrt_elapsed_time(&bias.timestamp) >= ESTIMATOR_BIAS_MAX_AGE_US)) {
			continue;
		}

		// Biases are in the body frame; offsets in the sensor's own.
		if (bias.accel_device_id != 0 && bias.accel_device_id == _accel_calibration.device_id()
		    && bias.accel_bias_valid && bias.accel_bias_stable) {
			const Vector3f body_bias{bias.accel_bias};
			// The transpose undoes the sensor rotation, and the division by the scale expresses
			// the bias in the offset's units. With no rotation, offset 0.10, bias 0.02 and scale
			// 0.5 give 0.14. The gyroscope below has no scale to undo.
			_accel_learned_calibration[i].offset = _accel_calibration.offset()
							       + (_accel_calibration.rotation().transpose() * body_bias).edivide(_accel_calibration.scale());
			_accel_learned_calibration[i].bias_variance = Vector3f{bias.accel_bias_variance};
			_accel_learned_calibration[i].valid = true;
			_accel_cal_available = true;
		}

		if (bias.gyro_device_id != 0 && bias.gyro_device_id == _gyro_calibration.device_id()
		    && bias.gyro_bias_valid && bias.gyro_bias_stable) {
			const Vector3f body_bias{bias.gyro_bias};
			_gyro_learned_calibration[i].offset = _gyro_calibration.offset() + _gyro_calibration.rotation().transpose() * body_bias;
			_gyro_learned_calibration[i].bias_variance = Vector3f{bias.gyro_bias_variance};
			_gyro_learned_calibration[i].valid = true;
			_gyro_cal_available = true;
		}
	}
}

// Combines the valid slots into one offset and empties them, so a learned value is used once.
// Returns false, with the estimate untouched, if no slot was valid.
bool VehicleIMU::FuseLearnedOffsets(InFlightCalibration (&learned)[MAX_SENSOR_COUNT], Vector3f &estimate)
{
	bool fused = false;
	Vector3f variance;

	for (auto &entry : learned) {
		if (!entry.valid) {
			continue;
		}

		if (!fused) {
			estimate = entry.offset;
			variance = entry.bias_variance;
			fused = true;

		} else {
			// Per axis, weighted by the other estimate's variance.
			for (int axis = 0; axis < 3; axis++) {
				const float v_i = entry.bias_variance(axis);
				const float v = variance(axis);
				const float sum = v_i + v;
				// The less certain value gets the smaller weight: 0.10 with variance 1 and 0.20
				// with variance 3 give 0.75 * 0.10 + 0.25 * 0.20 = 0.125. The variance becomes 3 /
				// 4 = 0.75, below both inputs, so the result weighs more against the next slot.
				estimate(axis) = v_i / sum * estimate(axis) + v / sum * entry.offset(axis);
				variance(axis) = v * v_i / sum;
			}
		}

		entry = InFlightCalibration{};
	}

	return fused;
}

void VehicleIMU::SensorCalibrationSaveAccel()
{
	SaveLearnedCalibration(_accel_calibration, _accel_learned_calibration, _accel_cal_available,
			       ACCEL_OFFSET_SAVE_THRESHOLD);
}

void VehicleIMU::SensorCalibrationSaveGyro()
{
	SaveLearnedCalibration(_gyro_calibration, _gyro_learned_calibration, _gyro_cal_available,
			       GYRO_OFFSET_SAVE_THRESHOLD);
}

// Fuses what the estimators learned and stores it if it differs enough from the current offset, or
// if the sensor has no calibration yet.
template<typename Calibration>
void VehicleIMU::SaveLearnedCalibration(Calibration &calibration, InFlightCalibration (&learned)[MAX_SENSOR_COUNT],
					bool &available, float threshold)
{
	if (!available) {
		return;
	}

	// Cleared before the outcome is known: a difference too small to save is dropped, not tried
	// again on the next run.
	available = false;
	Vector3f estimate;

	if (!FuseLearnedOffsets(learned, estimate)) {
		return;
	}

	const Vector3f offset_orig = calibration.offset();

	// set_offset() stands last so that the calibration is changed only when the new offset is
	// worth saving; if it returns false, nothing is stored.
	if (((estimate - offset_orig).norm_squared() > threshold || calibration.device_id() == 0
	     || !calibration.calibrated()) && calibration.set_offset(estimate)) {

		TAV_INFO("%s %d (%" PRIu32 ") offset committed: [%.3f %.3f %.3f]->[%.3f %.3f %.3f])",
			 calibration.SensorString(), _instance, calibration.device_id(),
			 static_cast<double>(offset_orig(0)), static_cast<double>(offset_orig(1)),
			 static_cast<double>(offset_orig(2)), static_cast<double>(estimate(0)),
			 static_cast<double>(estimate(1)), static_cast<double>(estimate(2)));

		if (calibration.ParametersSave()) {
			param_notify_changes();
		}

		// A time in the future: Run() collects no biases until the quiet period and the normal
		// check interval have both passed.
		_in_flight_calibration_check_timestamp_last = hrt_absolute_time() + INFLIGHT_CALIBRATION_QUIET_PERIOD_US;
	}
}

void VehicleIMU::PrintStatus()
{
	TAV_INFO_RAW("[vehicle_imu] %u - Accel: %" PRIu32 ", interval: %.1f us (SD %.1f us), Gyro: %" PRIu32
		     ", interval: %.1f us (SD %.1f us)\n",
		     _instance, _accel_calibration.device_id(), static_cast<double>(_accel_mean_interval_us.mean()),
		     static_cast<double>(_accel_mean_interval_us.standard_deviation()),
		     _gyro_calibration.device_id(), static_cast<double>(_gyro_mean_interval_us.mean()),
		     static_cast<double>(_gyro_mean_interval_us.standard_deviation()));

	perf_print_counter(_accel_generation_gap_perf);
	perf_print_counter(_gyro_generation_gap_perf);

	_accel_calibration.PrintStatus();
	_gyro_calibration.PrintStatus();
}

} // namespace sensors
