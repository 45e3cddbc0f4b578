/*
 * Picks one gyroscope, runs its raw samples through notch and low-pass filters, and publishes
 * calibrated angular velocity together with its filtered derivative. Filtering happens in the
 * sensor's own axes before calibration, so a calibration or bias change does not disturb the
 * filter states. Run first settles selection, sample rate, parameters, corrections and bias, then
 * restarts the filters if asked, and only then consumes samples, either as FIFO batches or one by
 * one. The other methods ask for work through the flags _update_sample_rate and _reset_filters,
 * which stay set until a cycle manages to do it.
 */
#include "VehicleAngularVelocity.hpp"
#include "../estimator_bias.hpp"

#include <mathlib/math/Limits.hpp>
#include <tav_platform_common/log.h>
#include <uORB/SubscriptionData.hpp>
#include <uORB/topics/vehicle_imu_status.h>

#include <float.h>
#include <inttypes.h>

using namespace matrix;

namespace sensors
{

namespace
{

constexpr hrt_abstime LIVE_US = 1000000;         // a sensor counts as live this long after its last record
constexpr hrt_abstime REASSESS_US = 500000;      // without publication this long, the selection is run again
constexpr uint32_t BACKUP_INTERVAL_US = 10000;   // a cycle at least this often, also without data

bool Live(hrt_abstime timestamp, const hrt_abstime &time_now_us)
{
	// Adding to the timestamp avoids the unsigned wrap that subtracting would cause for a record
	// newer than time_now_us. A timestamp of 0 means no record yet.
	return timestamp != 0 && time_now_us < timestamp + LIVE_US;
}

// a - b, 0 instead of wrapping below zero.
hrt_abstime SubtractClamped(hrt_abstime a, hrt_abstime b)
{
	return a > b ? a - b : 0;
}

// NaN stands for a rate that is not known yet, so it must fail here just as zero does.
bool UsableRate(float rate_hz)
{
	return isfinite(rate_hz) && rate_hz > 0.f;
}

bool NotchEnabled(float frequency, float bandwidth)
{
	return frequency > 0.f && bandwidth > 0.f;
}

// Whether a notch setting changed in a way that needs the filters restarted.
bool NotchChanged(float frequency_prev, float bandwidth_prev, float frequency, float bandwidth)
{
	const bool enabled = NotchEnabled(frequency, bandwidth);

	// Only a notch that is on matters: with bandwidth 0, moving the frequency from 60 to 80 Hz
	// needs no restart, while giving it a bandwidth does.
	if (NotchEnabled(frequency_prev, bandwidth_prev) != enabled) {
		return true;
	}

	return enabled && (fabsf(frequency - frequency_prev) > 0.01f || fabsf(bandwidth - bandwidth_prev) > 0.01f);
}

} // namespace

VehicleAngularVelocity::VehicleAngularVelocity() :
	ModuleParams(nullptr),
	ScheduledWorkItem("vehicle_angular_velocity", tav::wq_configurations::rate_ctrl)
{
	_vehicle_angular_velocity_pub.advertise();
}

VehicleAngularVelocity::~VehicleAngularVelocity()
{
	// Callbacks and schedule have to end before the counters that Run uses are freed.
	Stop();

	perf_free(_cycle_perf);
	perf_free(_filter_reset_perf);
	perf_free(_selection_changed_perf);
}

bool VehicleAngularVelocity::Start()
{
	// Parameters are loaded before any cycle because Run calls UpdateSampleRate, which reads
	// IMU_GYRO_RATEMAX, ahead of its own ParametersUpdate.
	ParametersUpdate(true);

	if (!_sensor_selection_sub.registerCallback()) {
		TAV_ERR("callback registration failed");
		return false;
	}

	// Every advertised sensor counts as live at time 1.
	if (!SensorSelectionUpdate(1, false)) {
		// With a gyroscope found, its callback starts the first cycle. Without one this does, and
		// Run then keeps itself going on the backup schedule.
		ScheduleNow();
	}

	return true;
}

void VehicleAngularVelocity::Stop()
{
	// Callbacks go first, so that a new sample cannot queue the item while it is being removed.
	_sensor_selection_sub.unregisterCallback();
	_sensor_sub.unregisterCallback();
	_sensor_gyro_fifo_sub.unregisterCallback();

	Deinit();
}

void VehicleAngularVelocity::ResetFilters()
{
	// Returning early leaves _reset_filters set, which tells Run to give up this cycle and try
	// again in a later one.
	if (!UsableRate(_filter_sample_rate_hz)) {
		return;
	}

	// The last output back in raw sensor units, so that the filters
	// restart where they were instead of stepping from zero.
	Vector3f angular_velocity_uncalibrated;
	Vector3f angular_acceleration_uncalibrated;

	if (_published) {
		// This inverts CalibrateAndPublish, so the bias is added back before the correction is
		// undone. After a switch, _calibration and _bias already belong to the new gyroscope, and
		// the old output is therefore expressed in its axes.
		angular_velocity_uncalibrated = _calibration.Uncorrect(_angular_velocity + _bias);
		// A constant offset vanishes in a derivative, so only the rotation is undone; its
		// transpose is its inverse.
		angular_acceleration_uncalibrated = _calibration.rotation().T() * _angular_acceleration;

		// A NaN must not seed the recursive filters, because it would stay in their state and
		// spoil every later output.
		if (!angular_velocity_uncalibrated.isAllFinite()) {
			angular_velocity_uncalibrated.zero();
		}

		if (!angular_acceleration_uncalibrated.isAllFinite()) {
			angular_acceleration_uncalibrated.zero();
		}
	}

	const float rate = _filter_sample_rate_hz;

	for (int axis = 0; axis < AXES; axis++) {
		_lp_filter_velocity[axis].set_cutoff_frequency(rate, _param_imu_gyro_cutoff.get());
		_lp_filter_velocity[axis].reset(angular_velocity_uncalibrated(axis));

		// Disabled first so that each notch restarts from its next input.
		_notch_filter0_velocity[axis].disable();
		_notch_filter0_velocity[axis].setParameters(rate, _param_imu_gyro_nf0_frq.get(), _param_imu_gyro_nf0_bw.get());
		_notch_filter1_velocity[axis].disable();
		_notch_filter1_velocity[axis].setParameters(rate, _param_imu_gyro_nf1_frq.get(), _param_imu_gyro_nf1_bw.get());

		// Without a usable cut-off the derivative passes unfiltered (alpha 1).
		if (_lp_filter_acceleration[axis].setCutoffFreq(rate, _param_imu_dgyro_cutoff.get())) {
			_lp_filter_acceleration[axis].reset(angular_acceleration_uncalibrated(axis));
		}
	}

	// The next derivative is taken against this value. Starting from 0 at a steady 2 rad/s and 1
	// kHz would give a false spike of 2000 rad/s^2.
	_angular_velocity_raw_prev = angular_velocity_uncalibrated;

	_reset_filters = false;
	perf_count(_filter_reset_perf);
}

// Looks through the instances of one topic for a live record of the wanted gyroscope and moves
// `sub` to it. On success `record` holds that sensor's data, from which the caller takes the FIFO
// sample interval. Without a wanted device, the first live instance supplies device_id, which is
// passed back to the caller. If registering a callback fails, the search goes on with the next
// instance.
template<typename T>
bool VehicleAngularVelocity::SelectSensor(const orb_metadata *meta, uORB::SubscriptionCallbackWorkItem &sub,
		uint32_t &device_id, bool device_id_wanted, const hrt_abstime &time_now_us, T &record)
{
	for (uint8_t i = 0; i < MAX_SENSOR_COUNT; i++) {
		uORB::Subscription topic{meta, i};
		record = T{};

		if (!topic.advertised() || !topic.copy(&record) || record.device_id == 0
		    || !Live(record.timestamp, time_now_us)) {
			continue;
		}

		if (!device_id_wanted) {
			device_id = record.device_id;
			TAV_WARN("no gyro selected, using %s:%u %" PRIu32, meta->o_name, static_cast<unsigned>(i), device_id);
		}

		if (record.device_id != device_id) {
			continue;
		}

		if (sub.ChangeInstance(i) && sub.registerCallback()) {
			return true;
		}

		TAV_ERR("unable to register callback for %s:%u %" PRIu32, meta->o_name, static_cast<unsigned>(i), device_id);
	}

	return false;
}

bool VehicleAngularVelocity::UpdateSampleRate()
{
	// With no IMU status for the selected gyroscope these stay NaN, the range check below fails,
	// and the former rate and pacing are kept.
	float sample_rate_hz = NAN;
	float publish_rate_hz = NAN;

	for (uint8_t i = 0; i < MAX_SENSOR_COUNT; i++) {
		uORB::SubscriptionData<vehicle_imu_status_s> imu_status{ORB_ID(vehicle_imu_status), i};

		if (imu_status.advertised() && imu_status.get().gyro_device_id == _selected_sensor_device_id) {
			sample_rate_hz = imu_status.get().gyro_raw_rate_hz;
			publish_rate_hz = imu_status.get().gyro_rate_hz;
			break;
		}
	}

	if (isfinite(sample_rate_hz) && sample_rate_hz > 10.f && sample_rate_hz < 10000.f
	    && UsableRate(publish_rate_hz)) {

		// A change of more than 1 % counts: from 8000 to 8050 Hz the difference of 50 is below
		// 80.5. Against a NaN filter rate this comparison is false, hence the separate isfinite
		// tests.
		const bool rate_changed = fabsf(sample_rate_hz - _filter_sample_rate_hz) > 0.01f * sample_rate_hz;

		if (_update_sample_rate || rate_changed || !isfinite(_filter_sample_rate_hz)
		    || _filter_sample_rate_hz <= FLT_EPSILON) {

			// A small correction requested through _update_sample_rate is stored without
			// restarting the filters, which would disturb the output for little gain.
			if (rate_changed || !isfinite(_filter_sample_rate_hz)) {
				_reset_filters = true;
			}

			_filter_sample_rate_hz = sample_rate_hz;
			_update_sample_rate = false;
		}

		uint8_t required_updates = 1;
		_publish_interval_min_us = 0;

		// Pacing works twice: the callback waits for several records, and CalibrateAndPublish
		// enforces a minimum interval. For a 500 Hz limit and an IMU rate of 1000 Hz, 2000 / 1000
		// asks for 2 updates and the minimum is 2000 - 500 = 1500 us. The half IMU interval taken
		// off lets a slightly early sample through. Waiting for more records than the queue holds
		// would lose some, so the queue length is the upper limit.
		if (_param_imu_gyro_ratemax.get() > 0) {
			const float publish_interval_us = 1e6f / static_cast<float>(_param_imu_gyro_ratemax.get());
			const float imu_interval_us = 1e6f / publish_rate_hz;
			const float queue_length = _fifo_available ? sensor_gyro_fifo_s::ORB_QUEUE_LENGTH
						   : sensor_gyro_s::ORB_QUEUE_LENGTH;
			required_updates = static_cast<uint8_t>(math::constrain(roundf(publish_interval_us / imu_interval_us), 1.f,
								queue_length));
			_publish_interval_min_us = static_cast<hrt_abstime>(
							   math::constrain(roundf(publish_interval_us - imu_interval_us / 2.f), 125.f, 10000.f));
		}

		if (_fifo_available) {
			_sensor_gyro_fifo_sub.set_required_updates(required_updates);

		} else {
			_sensor_sub.set_required_updates(required_updates);
		}
	}

	// A FIFO gyroscope can pass without any IMU status, because its rate was already derived from
	// the record's dt. Single samples start with NaN and have to wait for the status.
	return UsableRate(_filter_sample_rate_hz);
}

bool VehicleAngularVelocity::SensorSelectionUpdate(const hrt_abstime &time_now_us, bool force)
{
	// Without a selected gyroscope the search is repeated at each call, even if sensor_selection
	// has not changed.
	if (!_sensor_selection_sub.updated() && _selected_sensor_device_id != 0 && !force) {
		return false;
	}

	sensor_selection_s sensor_selection{};
	_sensor_selection_sub.copy(&sensor_selection);

	// The wanted gyroscope must belong to a live IMU; else the first live IMU's.
	const uint32_t selected = sensor_selection.gyro_device_id;
	bool selected_live = false;
	uint32_t first_live = 0;
	bool any_live = false;

	for (uint8_t i = 0; i < MAX_SENSOR_COUNT; i++) {
		uORB::SubscriptionData<vehicle_imu_status_s> imu_status{ORB_ID(vehicle_imu_status), i};

		if (imu_status.advertised() && Live(imu_status.get().timestamp, time_now_us)) {
			if (selected != 0 && imu_status.get().gyro_device_id == selected) {
				selected_live = true;
			}

			if (!any_live) {
				first_live = imu_status.get().gyro_device_id;
				any_live = true;
			}
		}
	}

	uint32_t device_id = selected_live ? selected : first_live;

	// Keeping the same gyroscope leaves its subscription, calibration and filter states untouched.
	if (device_id == _selected_sensor_device_id && !force) {
		return false;
	}

	// An id of 0 means that no live IMU names a gyroscope; SelectSensor then takes the first live
	// one it finds on the gyro topics.
	const bool device_id_wanted = (device_id != 0);

	// FIFO batches first, then single samples.
	sensor_gyro_fifo_s fifo;
	sensor_gyro_s gyro;
	const bool fifo_found = SelectSensor(ORB_ID(sensor_gyro_fifo), _sensor_gyro_fifo_sub, device_id, device_id_wanted,
					     time_now_us, fifo);

	if (fifo_found || SelectSensor(ORB_ID(sensor_gyro), _sensor_sub, device_id, device_id_wanted, time_now_us, gyro)) {
		(fifo_found ? _sensor_sub : _sensor_gyro_fifo_sub).unregisterCallback();
		_calibration.set_device_id(device_id);
		_selected_sensor_device_id = device_id;
		// Zero marks that there is no previous sample, so Run assumes one nominal period for the
		// first step instead of the gap between two sensors.
		_timestamp_sample_last = 0;
		// The old bias belongs to the previous gyroscope; it stays zero until an estimate for the
		// new device arrives.
		_bias.zero();
		_reset_filters = true;
		_fifo_available = fifo_found;
		// The FIFO interval is in microseconds, so a dt of 125 gives 8000 Hz. Single samples carry
		// no interval, and their rate is left unknown for UpdateSampleRate to fill in.
		_filter_sample_rate_hz = fifo_found ? 1e6f / fifo.dt : NAN;
		_update_sample_rate = true;
		perf_count(_selection_changed_perf);
		return true;
	}

	if (device_id_wanted) {
		TAV_ERR("unable to find or subscribe to selected sensor (%" PRIu32 ")", device_id);
	}

	// Clearing the id makes the next call search again.
	_selected_sensor_device_id = 0;
	return false;
}

void VehicleAngularVelocity::ParametersUpdate(bool force)
{
	if (!_parameter_update_sub.updated() && !force) {
		return;
	}

	parameter_update_s parameter_update;
	_parameter_update_sub.copy(&parameter_update);

	// The filter settings are saved before updateParams overwrites them, for the comparison at the
	// end.
	const float cutoff_prev = _param_imu_gyro_cutoff.get();
	const float nf0_frq_prev = _param_imu_gyro_nf0_frq.get();
	const float nf0_bw_prev = _param_imu_gyro_nf0_bw.get();
	const float nf1_frq_prev = _param_imu_gyro_nf1_frq.get();
	const float nf1_bw_prev = _param_imu_gyro_nf1_bw.get();
	const float dgyro_cutoff_prev = _param_imu_dgyro_cutoff.get();

	updateParams();
	_calibration.ParametersUpdate();

	if (_param_imu_gyro_ratemax.get() < 1) {
		int32_t ratemax_default = 0;
		param_get_default_value(_param_imu_gyro_ratemax.handle(), &ratemax_default);
		TAV_WARN("IMU_GYRO_RATEMAX invalid (%" PRId32 "), resetting to default %" PRId32 ")",
			 _param_imu_gyro_ratemax.get(), ratemax_default);
		_param_imu_gyro_ratemax.reset();
	}

	// Values from 1 up are limited to 50 to 10000, so 20 becomes 50. The limited value is stored
	// without a notification, which would otherwise set off another parameter update.
	const int32_t ratemax = math::constrain(_param_imu_gyro_ratemax.get(), static_cast<int32_t>(50),
						static_cast<int32_t>(10000));

	if (ratemax != _param_imu_gyro_ratemax.get()) {
		TAV_WARN("IMU_GYRO_RATEMAX updated %" PRId32 " -> %" PRIu32, _param_imu_gyro_ratemax.get(),
			 static_cast<uint32_t>(ratemax));
		_param_imu_gyro_ratemax.set(ratemax);
		_param_imu_gyro_ratemax.commit_no_notification();
	}

	// The sample rate and the pacing (which follows IMU_GYRO_RATEMAX) are
	// worked out again at the next cycle.
	_update_sample_rate = true;

	// A restart is asked for only if a filter setting really moved, so changing an unrelated
	// parameter does not disturb the filters.
	if (fabsf(_param_imu_gyro_cutoff.get() - cutoff_prev) > 0.01f
	    || NotchChanged(nf0_frq_prev, nf0_bw_prev, _param_imu_gyro_nf0_frq.get(), _param_imu_gyro_nf0_bw.get())
	    || NotchChanged(nf1_frq_prev, nf1_bw_prev, _param_imu_gyro_nf1_frq.get(), _param_imu_gyro_nf1_bw.get())
	    || fabsf(_param_imu_dgyro_cutoff.get() - dgyro_cutoff_prev) > 0.01f) {
		_reset_filters = true;
	}
}

void VehicleAngularVelocity::SensorBiasUpdate(bool force)
{
	estimator_sensor_bias_s bias;

	if (EstimatorBiasUpdate(_estimator_selector_status_sub, _estimator_sensor_bias_sub, force, bias)) {
		// An estimate made for another gyroscope must not be applied to this one, so a mismatch
		// clears the bias.
		if (bias.gyro_device_id == _selected_sensor_device_id) {
			_bias = Vector3f(bias.gyro_bias);

		} else {
			_bias.zero();
		}
	}
}

// Filters the batch in place, notches before low-pass, and returns the last value. Every sample
// has to pass through, as the filter states carry over from batch to batch. N must be at least 1,
// and the caller needs to have taken the derivative from `data` beforehand.
float VehicleAngularVelocity::FilterAngularVelocity(int axis, float data[], int N)
{
	if (_notch_filter0_velocity[axis].getNotchFreq() > 0.f) {
		_notch_filter0_velocity[axis].applyArray(data, N);
	}

	if (_notch_filter1_velocity[axis].getNotchFreq() > 0.f) {
		_notch_filter1_velocity[axis].applyArray(data, N);
	}

	for (int n = 0; n < N; n++) {
		data[n] = _lp_filter_velocity[axis].apply(data[n]);
	}

	return data[N - 1];
}

// Differentiates sample by sample, the first against the last sample of the previous batch, so no
// step is lost between batches. With 1.0 before and {1.1, 1.3} at 1 kHz the low-pass receives 100
// and 200 rad/s^2; only its last output is returned.
float VehicleAngularVelocity::FilterAngularAcceleration(int axis, float inverse_dt_s, const float data[], int N)
{
	float output = 0.f;

	for (int n = 0; n < N; n++) {
		const float derivative = (data[n] - _angular_velocity_raw_prev(axis)) * inverse_dt_s;
		_angular_velocity_raw_prev(axis) = data[n];
		output = _lp_filter_acceleration[axis].update(derivative);
	}

	return output;
}

bool VehicleAngularVelocity::CalibrateAndPublish(const hrt_abstime &timestamp_sample,
		const Vector3f &angular_velocity, const Vector3f &angular_acceleration)
{
	// A sample that comes too early has already updated the filters and is just not published.
	// With a 1500 us interval and a reference of 10000, a sample at 11000 is held back and one at
	// 12000 goes out, moving the reference to 11500. After a gap, a sample at 50000 moves it to
	// 48500, which avoids a burst of catching up.
	if (timestamp_sample < _last_publish + _publish_interval_min_us) {
		return false;
	}

	// The bias is subtracted after the correction because it applies to corrected rates;
	// ResetFilters relies on this order.
	_angular_velocity = _calibration.Correct(angular_velocity) - _bias;
	_angular_acceleration = _calibration.rotation() * angular_acceleration;

	vehicle_angular_velocity_s out{};
	out.timestamp_sample = timestamp_sample;
	_angular_velocity.copyTo(out.xyz);
	_angular_acceleration.copyTo(out.xyz_derivative);
	out.timestamp = hrt_absolute_time();
	_vehicle_angular_velocity_pub.publish(out);
	// From now on ResetFilters has a last output to restart from instead of zero.
	_published = true;

	// The pacing reference moves by whole intervals but never falls more
	// than one interval behind the samples.
	_last_publish = math::constrain(_last_publish + _publish_interval_min_us,
					SubtractClamped(timestamp_sample, _publish_interval_min_us), timestamp_sample);
	return true;
}

void VehicleAngularVelocity::Run()
{
	perf_begin(_cycle_perf);

	// Backup schedule: also without data the selection is looked after.
	ScheduleDelayed(BACKUP_INTERVAL_US);

	const hrt_abstime time_now_us = hrt_absolute_time();
	const bool selection_updated = SensorSelectionUpdate(time_now_us);

	// Without a usable rate neither filter coefficients nor time steps can be worked out, so the
	// cycle ends and the backup schedule retries.
	if ((selection_updated || _update_sample_rate) && !UpdateSampleRate()) {
		perf_end(_cycle_perf);
		return;
	}

	// These three come before the reset: new parameters may request one, and ResetFilters converts
	// the last output back with the current calibration and bias.
	ParametersUpdate();
	_calibration.SensorCorrectionsUpdate(selection_updated);
	SensorBiasUpdate(selection_updated);

	if (_reset_filters) {
		ResetFilters();

		// The flag is still set if the rate was unusable, and filtering with stale coefficients is
		// avoided by leaving here.
		if (_reset_filters) {
			perf_end(_cycle_perf);
			return;
		}
	}

	if (_fifo_available) {
		sensor_gyro_fifo_s fifo;

		// Queued records are all filtered, even those never published, since the filters expect an
		// unbroken series of samples.
		while (_sensor_gyro_fifo_sub.update(&fifo)) {
			// Written as a negation so that a NaN dt is rejected too. The limits on `samples` keep
			// N within data[] and make sure there is a last value to return.
			if (!(fifo.dt > 0.f) || fifo.samples < 1 || fifo.samples > FIFO_SAMPLES_MAX) {
				continue;
			}

			const int N = fifo.samples;
			const float inverse_dt_s = 1e6f / fifo.dt;
			const int16_t *const raw[AXES] {fifo.x, fifo.y, fifo.z};
			Vector3f angular_velocity;
			Vector3f angular_acceleration;

			for (int axis = 0; axis < AXES; axis++) {
				float data[FIFO_SAMPLES_MAX];

				for (int n = 0; n < N; n++) {
					data[n] = static_cast<float>(raw[axis][n]) * fifo.scale;
				}

				// The derivative takes the raw samples, before the velocity filters change them.
				angular_acceleration(axis) = FilterAngularAcceleration(axis, inverse_dt_s, data, N);
				angular_velocity(axis) = FilterAngularVelocity(axis, data, N);
			}

			// With another record queued, only the newest is published.
			if (!_sensor_gyro_fifo_sub.updated()
			    && CalibrateAndPublish(fifo.timestamp_sample, angular_velocity, angular_acceleration)) {
				perf_end(_cycle_perf);
				return;
			}
		}

	} else {
		sensor_gyro_s gyro;

		while (_sensor_sub.update(&gyro)) {
			// One non-finite sample would remain in the recursive filters, so it is dropped before
			// reaching them.
			if (!isfinite(gyro.x) || !isfinite(gyro.y) || !isfinite(gyro.z)) {
				continue;
			}

			// For the first sample, or a timestamp that does not advance, one nominal period is
			// assumed: at 1000 Hz the previous sample is placed 1000 us earlier. This also
			// prevents the unsigned difference below from wrapping.
			if (_timestamp_sample_last == 0 || _timestamp_sample_last >= gyro.timestamp_sample) {
				_timestamp_sample_last = SubtractClamped(gyro.timestamp_sample,
							 static_cast<hrt_abstime>(1e6f / _filter_sample_rate_hz));
			}

			// The limits of 20 us and 20 ms keep the inverse between 50 and 50000 per second, so
			// jitter or a gap cannot blow up the derivative.
			const float dt_s = math::constrain(static_cast<float>(gyro.timestamp_sample - _timestamp_sample_last) * 1e-6f,
							   0.00002f, 0.02f);
			_timestamp_sample_last = gyro.timestamp_sample;

			float data[AXES] {gyro.x, gyro.y, gyro.z};
			Vector3f angular_velocity;
			Vector3f angular_acceleration;

			for (int axis = 0; axis < AXES; axis++) {
				// The derivative has to come first here as well, because FilterAngularVelocity
				// overwrites data[axis].
				angular_acceleration(axis) = FilterAngularAcceleration(axis, 1.f / dt_s, &data[axis], 1);
				angular_velocity(axis) = FilterAngularVelocity(axis, &data[axis], 1);
			}

			if (!_sensor_sub.updated() && CalibrateAndPublish(gyro.timestamp_sample, angular_velocity, angular_acceleration)) {
				perf_end(_cycle_perf);
				return;
			}
		}
	}

	// Nothing published for a while: look for a gyroscope again (every
	// advertised one counts as live); a selected one is kept unless
	// sensor_selection names another.
	if (time_now_us > _last_publish + REASSESS_US) {
		// A gyroscope found here comes into use in the next cycle, which sees _update_sample_rate
		// and _reset_filters set.
		SensorSelectionUpdate(1, false);
	}

	perf_end(_cycle_perf);
}

void VehicleAngularVelocity::PrintStatus()
{
	// The rate prints as NaN as long as none is known for a gyroscope without FIFO.
	TAV_INFO_RAW("[vehicle_angular_velocity] selected sensor: %" PRIu32 ", rate: %.1f Hz %s, estimated bias: [%.5f %.5f %.5f]\n",
		     _selected_sensor_device_id, static_cast<double>(_filter_sample_rate_hz), _fifo_available ? "FIFO" : "",
		     static_cast<double>(_bias(0)), static_cast<double>(_bias(1)), static_cast<double>(_bias(2)));

	_calibration.PrintStatus();

	perf_print_counter(_cycle_perf);
	perf_print_counter(_filter_reset_perf);
	perf_print_counter(_selection_changed_perf);
}

} // namespace sensors
