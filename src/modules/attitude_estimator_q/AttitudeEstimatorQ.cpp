/*
 * Each new sensor_combined sample drives one cycle: the input steps refresh member vectors, flags
 * and the declination, then the filter step turns them into a quaternion and publishes it. The
 * first step sets the quaternion directly from the accelerometer and _mag; later ones sum
 * correction rates in body axes, add the gyroscope rates and integrate. The input steps have to
 * run before the filter step, because they hand over their results through members alone. _q
 * rotates body vectors into the north-east-down earth frame.
 */
#include "AttitudeEstimatorQ.hpp"

#include <lib/world_magnetic_model/geo_mag_declination.h>
#include <mathlib/math/Limits.hpp>
#include <tav_platform_common/log.h>
#include <tav_platform_common/module_usage.h>

#include <float.h>
#include <math.h>
#include <new>

using matrix::Dcmf;
using matrix::Eulerf;
using matrix::Quatf;
using matrix::Vector3f;
using matrix::wrap_pi;

namespace
{

constexpr float DEG_TO_RAD = 0.017453292f;
constexpr float GRAVITY = 9.80665f;
// Limits on the squared norm, compared without a square root: about 8.83 to 10.79 m/s^2.
constexpr float ACCEL_NORM_SQ_MIN = (0.9f * GRAVITY) * (0.9f * GRAVITY);
constexpr float ACCEL_NORM_SQ_MAX = (1.1f * GRAVITY) * (1.1f * GRAVITY);
constexpr float SPIN_MAG_BOOST = 0.873f;       // rad/s: above this the magnetometer weight grows with the spin
constexpr float SPIN_BIAS_MAX = 0.175f;        // rad/s: the bias is learned only below this spin
constexpr hrt_abstime EXT_HDG_TIMEOUT_US = 500000;
constexpr hrt_abstime LOCAL_POSITION_TIMEOUT_US = 20000;

} // namespace

AttitudeEstimatorQ::AttitudeEstimatorQ() :
	ModuleParams(nullptr),
	WorkItem(MODULE_NAME, tav::wq_configurations::nav_and_controllers)
{
	_vel_prev.zero();
	_pos_acc.zero();
	_gyro.zero();
	_accel.zero();
	_mag.zero();
	_vision_hdg.zero();
	_mocap_hdg.zero();

	update_parameters(true);
}

bool AttitudeEstimatorQ::init()
{
	if (!_sensors_sub.registerCallback()) {
		TAV_ERR("callback registration failed");
		return false;
	}

	return true;
}

void AttitudeEstimatorQ::request_stop()
{
	ModuleBase::request_stop();
	// Cleanup happens in Run(), which would otherwise wait for another sensor sample to notice the
	// request.
	ScheduleNow();
}

void AttitudeEstimatorQ::Run()
{
	if (should_exit()) {
		_sensors_sub.unregisterCallback();
		exit_and_cleanup();
		return;
	}

	if (!_sensors_sub.updated()) {
		return;
	}

	_data_good = true;
	// Cleared every cycle, so an external heading corrects the estimate only in the cycle that
	// received its message; in the others the magnetometer branch takes over.
	_ext_hdg_good = false;

	update_parameters();
	update_sensors();
	update_magnetometer();
	update_visual_odometry();
	update_motion_capture_odometry();
	update_gps_position();
	update_vehicle_local_position();
	update_vehicle_attitude();
}

void AttitudeEstimatorQ::update_parameters(bool force)
{
	// The constructor forces the first load, as no parameter_update need have arrived by then.
	if (!_parameter_update_sub.updated() && !force) {
		return;
	}

	parameter_update_s param_update;
	_parameter_update_sub.copy(&param_update);

	updateParams();

	_bias_max = _param_att_bias_max.get();

	// Overrides only this module's copy of the weight. It has to follow updateParams(), which
	// would load the stored value over it.
	if (_param_sys_has_mag.get() == 0) {
		_param_att_w_mag.set(0.f);
	}

	// Without magnetometer fusion the initial heading is north.
	if (_param_att_w_mag.get() < FLT_EPSILON) {
		_mag = Vector3f(1.f, 0.f, 0.f);
	}

	update_mag_declination(_param_att_mag_decl.get() * DEG_TO_RAD);
}

void AttitudeEstimatorQ::update_sensors()
{
	sensor_combined_s sensors;

	if (!_sensors_sub.update(&sensors)) {
		return;
	}

	if (sensors.timestamp > 0) {
		_imu_timestamp = sensors.timestamp;
		_gyro = Vector3f(sensors.gyro_rad);
	}

	// Without a valid accelerometer sample the previous vector stays in use.
	if (sensors.accelerometer_timestamp_relative != sensor_combined_s::RELATIVE_TIMESTAMP_INVALID) {
		_accel = Vector3f(sensors.accelerometer_m_s2);

		if (_accel.length() < 0.01f) {
			TAV_ERR("degenerate accel!");
		}
	}
}

void AttitudeEstimatorQ::update_magnetometer()
{
	vehicle_magnetometer_s magnetometer;

	if (_vehicle_magnetometer_sub.update(&magnetometer)) {
		_mag = Vector3f(magnetometer.magnetometer_ga);

		if (_mag.length() < 0.01f) {
			TAV_ERR("degenerate mag!");
		}
	}
}

bool AttitudeEstimatorQ::external_heading(const vehicle_odometry_s &odom, Vector3f &heading) const
{
	if (!isfinite(odom.q[0])) {
		return false;
	}

	// A variance that is not finite counts as unknown and skips this test. Otherwise the largest
	// axis decides: with a limit of 100, a variance above 10000 is refused.
	if (isfinite(odom.orientation_variance[0])) {
		const float max_variance = math::max(math::max(odom.orientation_variance[0], odom.orientation_variance[1]),
						     odom.orientation_variance[2]);

		if (sqrtf(max_variance) > _eo_max_std_dev) {
			return false;
		}
	}

	const Dcmf R(Quatf(odom.q));
	heading = R.transpose() * Vector3f(1.f, 0.f, 0.4f);
	return true;
}

void AttitudeEstimatorQ::update_visual_odometry()
{
	vehicle_odometry_s vision;

	// The heading vector is refreshed whenever the message is usable, but it is marked good only
	// if the parameter selects vision (1) and the sample is younger than 0.5 s.
	if (_vehicle_visual_odometry_sub.update(&vision) && external_heading(vision, _vision_hdg)
	    && _param_att_ext_hdg_m.get() == 1) {
		_ext_hdg_good = vision.timestamp_sample > 0
				&& hrt_elapsed_time(&vision.timestamp_sample) < EXT_HDG_TIMEOUT_US;
	}
}

void AttitudeEstimatorQ::update_motion_capture_odometry()
{
	vehicle_odometry_s mocap;

	if (_vehicle_mocap_odometry_sub.update(&mocap) && external_heading(mocap, _mocap_hdg)
	    && _param_att_ext_hdg_m.get() == 2) {
		_ext_hdg_good = mocap.timestamp_sample > 0
				&& hrt_elapsed_time(&mocap.timestamp_sample) < EXT_HDG_TIMEOUT_US;
	}
}

void AttitudeEstimatorQ::update_gps_position()
{
	sensor_gps_s gps;

	// Latitude and longitude arrive in 1e-7 degrees: 473977418 is 47.3977418. A fix with eph of 20
	// or more leaves the declination as it is.
	if (_vehicle_gps_position_sub.update(&gps) && _param_att_mag_decl_a.get() && gps.eph < 20.f) {
		update_mag_declination(get_mag_declination_rad(static_cast<float>(gps.lat) * 1e-7f,
				       static_cast<float>(gps.lon) * 1e-7f));
	}
}

void AttitudeEstimatorQ::update_vehicle_local_position()
{
	vehicle_local_position_s lpos;

	if (!_vehicle_local_position_sub.update(&lpos)) {
		return;
	}

	if (_param_att_acc_comp.get() && hrt_elapsed_time(&lpos.timestamp) < LOCAL_POSITION_TIMEOUT_US
	    && lpos.v_xy_valid && lpos.v_z_valid && lpos.eph < 5.f && _initialized) {

		// The vehicle's own acceleration, taken out of the accelerometer's
		// gravity measurement.
		const Vector3f vel(lpos.vx, lpos.vy, lpos.vz);

		// Needs two samples with different timestamps, or the division would be by zero. A change
		// of 0.05 m/s over 10000 us gives dt_inv = 100 and 5 m/s^2, which is then rotated into
		// body axes to match the accelerometer.
		if (_vel_prev_timestamp != 0 && lpos.timestamp != _vel_prev_timestamp) {
			const float dt_inv = 1e6f / static_cast<float>(lpos.timestamp - _vel_prev_timestamp);
			_pos_acc = _q.rotateVectorInverse((vel - _vel_prev) * dt_inv);
		}

		_vel_prev_timestamp = lpos.timestamp;
		_vel_prev = vel;

	} else {
		// Forgetting the previous velocity keeps the next valid sample from being differenced
		// across the gap; that sample only sets a new starting point.
		_pos_acc.zero();
		_vel_prev.zero();
		_vel_prev_timestamp = 0;
	}
}

void AttitudeEstimatorQ::update_vehicle_attitude()
{
	const hrt_abstime now = hrt_absolute_time();
	// The limits keep a late cycle from causing a large integration step: a 50 ms gap is
	// integrated as 20 ms. In the first cycle the previous time is 0, so the limit applies there
	// too.
	const float dt = math::constrain(static_cast<float>(now - _imu_prev_timestamp) * 1e-6f, _dt_min, _dt_max);
	_imu_prev_timestamp = now;

	if (update(dt)) {
		vehicle_attitude_s att{};
		att.timestamp_sample = _imu_timestamp;
		_q.copyTo(att.q);
		att.timestamp = hrt_absolute_time();
		_vehicle_attitude_pub.publish(att);
	}
}

bool AttitudeEstimatorQ::init_attitude_q()
{
	// Down, north and east in body axes.
	const Vector3f k = -_accel.normalized();
	// Removes the part of the field along k, which leaves its horizontal direction, magnetic
	// north. If the two vectors are parallel, nothing horizontal remains to define a heading.
	const Vector3f i = (_mag - k * _mag.dot(k)).normalized();
	const Vector3f j = k % i;

	Dcmf R;

	// The earth axes in body coordinates form the rows, so R maps body vectors to earth.
	for (size_t c = 0; c < 3; c++) {
		R(0, c) = i(c);
		R(1, c) = j(c);
		R(2, c) = k(c);
	}

	_q = Quatf(R);
	_q = _q * Quatf(Eulerf(0.f, 0.f, _mag_decl));
	_q.normalize();

	const float norm = _q.length();
	// A degenerate input that ends in NaN fails here, and the next cycle tries again.
	_initialized = _q.isAllFinite() && norm > 0.95f && norm < 1.05f;
	return _initialized;
}

bool AttitudeEstimatorQ::update(float dt)
{
	if (!_initialized) {
		if (!_data_good) {
			return false;
		}

		return init_attitude_q();
	}

	// Kept so that a step with a non-finite result can be undone.
	const Quatf q_last = _q;

	Vector3f corr{};
	const float spin_rate = _gyro.length();
	const int32_t ext_hdg_mode = _param_att_ext_hdg_m.get();

	if (ext_hdg_mode > 0 && _ext_hdg_good) {
		// If the estimate agrees with the external orientation, this gives back (1, 0, 0.4), whose
		// horizontal angle is 0. Any other angle is the heading error, fed back with opposite sign
		// about the earth's z axis.
		const Vector3f hdg = _q.rotateVector(ext_hdg_mode == 1 ? _vision_hdg : _mocap_hdg);
		const float hdg_err = wrap_pi(atan2f(hdg(1), hdg(0)));
		corr += _q.rotateVectorInverse(Vector3f(0.f, 0.f, -hdg_err)) * _param_att_w_ext_hdg.get();
	}

	if (ext_hdg_mode == 0 || !_ext_hdg_good) {
		// With a correct heading the field's horizontal angle in the earth frame equals the
		// declination. An angle of 0.08 with a declination of 0.05 is an error of 0.03 rad.
		const Vector3f mag_earth = _q.rotateVector(_mag);
		const float mag_err = wrap_pi(atan2f(mag_earth(1), mag_earth(0)) - _mag_decl);

		// Fast turns: a stronger pull, so that the heading does not lag.
		float gain_mult = 1.f;

		// A spin of 1.746 rad/s doubles the weight; from 8.73 rad/s on it stays at ten times.
		if (spin_rate > SPIN_MAG_BOOST) {
			gain_mult = math::min(spin_rate / SPIN_MAG_BOOST, 10.f);
		}

		corr += _q.rotateVectorInverse(Vector3f(0.f, 0.f, -mag_err)) * _param_att_w_mag.get() * gain_mult;
	}

	_q.normalize();

	// The earth's down axis in body coordinates, the third row of the rotation matrix of _q. This
	// form needs the unit norm restored just above.
	const Vector3f k(2.f * (_q(1) * _q(3) - _q(0) * _q(2)),
			 2.f * (_q(2) * _q(3) + _q(0) * _q(1)),
			 _q(0) * _q(0) - _q(1) * _q(1) - _q(2) * _q(2) + _q(3) * _q(3));

	const float accel_norm_sq = _accel.norm_squared();

	// Without compensation, a norm far from 1 g means that other accelerations distort the gravity
	// direction, so the sample is left out. At rest the accelerometer points up, opposite to k,
	// and the cross product vanishes when the tilt is right.
	if (_param_att_acc_comp.get() || (accel_norm_sq > ACCEL_NORM_SQ_MIN && accel_norm_sq < ACCEL_NORM_SQ_MAX)) {
		corr += (k % (_accel - _pos_acc).normalized()) * _param_att_w_acc.get();
	}

	// The bias integrates the corrections alone. This has to come before the rates are added to
	// corr, or the vehicle's own rotation would be learned as bias.
	if (spin_rate < SPIN_BIAS_MAX) {
		_gyro_bias += corr * (_param_att_w_gyro_bias.get() * dt);

		for (int i = 0; i < 3; i++) {
			_gyro_bias(i) = math::constrain(_gyro_bias(i), -_bias_max, _bias_max);
		}
	}

	_rates = _gyro + _gyro_bias;
	corr += _rates;

	// Quaternion kinematics: the derivative is half the product of _q and the body rate,
	// integrated in one Euler step. That step changes the length, hence the normalisation after
	// it.
	const Quatf q_dot = _q * Quatf(0.f, corr(0), corr(1), corr(2));

	for (size_t i = 0; i < 4; i++) {
		_q(i) += 0.5f * q_dot(i) * dt;
	}

	_q.normalize();

	// Goes back to the last attitude and drops the bias, which may carry the bad value into the
	// next step. Returning false skips publishing for this cycle.
	if (!_q.isAllFinite()) {
		_q = q_last;
		_rates.zero();
		_gyro_bias.zero();
		return false;
	}

	return true;
}

void AttitudeEstimatorQ::update_mag_declination(float new_declination)
{
	// Turns the estimate at once by the difference, instead of leaving the slow magnetometer
	// correction to work it off. Before initialisation storing the value is enough, as
	// init_attitude_q() applies it.
	if (_initialized && fabsf(new_declination - _mag_decl) >= 0.0001f) {
		_q = _q * Quatf(Eulerf(0.f, 0.f, new_declination - _mag_decl));
	}

	_mag_decl = new_declination;
}

int AttitudeEstimatorQ::task_spawn(int argc, char *argv[])
{
	(void)argc;
	(void)argv;
	return start_work_item(new (std::nothrow) AttitudeEstimatorQ());
}

int AttitudeEstimatorQ::print_status()
{
	TAV_INFO("running, %s", _initialized ? "initialised" : "waiting for sensor data");

	if (_initialized) {
		const Eulerf euler(_q);
		TAV_INFO_RAW("attitude: roll %.4f, pitch %.4f, yaw %.4f rad\n", static_cast<double>(euler.phi()),
			     static_cast<double>(euler.theta()), static_cast<double>(euler.psi()));
		TAV_INFO_RAW("gyro bias: [%.5f %.5f %.5f] rad/s, declination: %.4f rad\n", static_cast<double>(_gyro_bias(0)),
			     static_cast<double>(_gyro_bias(1)), static_cast<double>(_gyro_bias(2)),
			     static_cast<double>(_mag_decl));
	}

	return 0;
}

int AttitudeEstimatorQ::custom_command(int argc, char *argv[])
{
	(void)argc;
	(void)argv;
	// print_usage() returns 0, so an unknown command also ends with 0.
	return print_usage("unknown command");
}

int AttitudeEstimatorQ::print_usage(const char *reason)
{
	if (reason != nullptr) {
		TAV_WARN("%s", reason);
	}

	PRINT_MODULE_USAGE_NAME("AttitudeEstimatorQ", "estimator");
	PRINT_MODULE_USAGE_COMMAND_DESCR("start", "Start the module");
	PRINT_MODULE_USAGE_COMMAND_DESCR("stop", "Stop the module");
	PRINT_MODULE_USAGE_COMMAND_DESCR("status", "print status info");
	return 0;
}

extern "C" int attitude_estimator_q_main(int argc, char *argv[])
{
	return AttitudeEstimatorQ::main(argc, argv);
}
