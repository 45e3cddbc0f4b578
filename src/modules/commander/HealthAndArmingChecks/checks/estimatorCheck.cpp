/*
 * Judges the state estimate and turns it into reports and the validity flags in failsafe_flags.
 * checkAndReport reads the local position, picks the estimator instance, hands its status to the
 * judging methods and ends in setModeRequirementFlags. That order matters, because the in-flight
 * navigation test and the optical flow decision leave their results in members that the last step
 * reads. The flags carry state too: their values from the previous pass decide how strict the next
 * validity test is. Fail times and latches therefore have to survive from one pass to the next.
 */
#include "estimatorCheck.hpp"

#include <systemlib/mavlink_log.h>
#include <tav_platform_common/log.h>

#include <float.h>
#include <math.h>

using HC = health_component_t;
using events::LogLevel;
using events::LogLevelInternal;

// The text of a failure, sent only in the pass of the checks that sends texts.
#define CHECK_TEXT(reporter, ...) \
	do { \
		if ((reporter).mavlink_log_pub()) { \
			mavlink_log_critical((reporter).mavlink_log_pub(), __VA_ARGS__); \
		} \
	} while (0)

namespace
{

constexpr events::LogLevels critical_levels{LogLevel::Critical, LogLevelInternal::Critical};
constexpr events::LogLevels error_levels{LogLevel::Error, LogLevelInternal::Error};
constexpr events::LogLevels warning_levels{LogLevel::Warning, LogLevelInternal::Warning};
constexpr events::LogLevels info_levels{LogLevel::Info, LogLevelInternal::Info};

// Bias estimates older than this are not judged.
constexpr hrt_abstime bias_max_age = 30000000;

// The navigation failure test: a pass needs no failure for this long, and
// 30 s of flight or a fast horizontal speed; a failure lasting this long fails.
constexpr hrt_abstime nav_pass_quiet_time = 10000000;
constexpr hrt_abstime nav_pass_flight_time = 30000000;
constexpr float nav_pass_speed = 5.f;
constexpr hrt_abstime nav_fail_time = 2000000;

// The estimator's control mode bit that says GNSS data is fused.
constexpr uint64_t cs_gps_bit = 1ull << estimator_status_s::CS_GPS;

// A timestamp later than now counts as not old. Without the first comparison the unsigned
// difference would wrap: with now 100 and timestamp 120 it would be huge, and a message published
// just after now was read would look stale.
bool olderThan(hrt_abstime now, hrt_abstime timestamp, hrt_abstime age)
{
	return now > timestamp && now - timestamp > age;
}

struct GpsCheckFailure {
	uint32_t event_id;
	const char *message;   // the event's
	const char *text;
};

// The index of an entry is its bit number in gps_check_fail_flags, so removing or moving one would
// give the others the wrong bit. The order is also the priority, since checkGnss reports the
// lowest set bit.
constexpr GpsCheckFailure gps_check_failures[] = {
	{29146769, "GPS fix too low", "Preflight%s: GPS fix too low"},
	{29871674, "Not enough GPS Satellites", "Preflight%s: not enough GPS Satellites"},
	{26976193, "GPS PDOP too high", "Preflight%s: GPS PDOP too high"},
	{17826492, "GPS Horizontal Position Error too high", "Preflight%s: GPS Horizontal Pos Error too high"},
	{17293278, "GPS Vertical Position Error too high", "Preflight%s: GPS Vertical Pos Error too high"},
	{27455887, "GPS Speed Accuracy too low", "Preflight%s: GPS Speed Accuracy too low"},
	{22494412, "GPS Horizontal Position Drift too high", "Preflight%s: GPS Horizontal Pos Drift too high"},
	{28274646, "GPS Vertical Position Drift too high", "Preflight%s: GPS Vertical Pos Drift too high"},
	{21752443, "GPS Horizontal Speed Drift too high", "Preflight%s: GPS Hor Speed Drift too high"},
	{23335473, "GPS Vertical Speed Drift too high", "Preflight%s: GPS Vert Speed Drift too high"},
};

constexpr GpsCheckFailure gps_poor_quality{18865335, "Poor GPS Quality", "Preflight%s: Poor GPS Quality"};
constexpr GpsCheckFailure gps_not_used{26385442, "Estimator not using GPS", "Preflight%s: Estimator not using GPS"};

} // namespace

// Starts the fail times at construction rather than at zero, so that a quantity whose flag begins
// as invalid must first be good for more than pos_vel_recovery_time, even when its first sample is
// already good.
EstimatorChecks::EstimatorChecks()
{
	const hrt_abstime now = hrt_absolute_time();
	_last_gpos_fail_time_us = now;
	_last_lpos_fail_time_us = now;
	_last_lpos_relaxed_fail_time_us = now;
	_last_lvel_fail_time_us = now;
}

void EstimatorChecks::checkAndReport(const Context &context, Report &reporter)
{
	const NavModes required = static_cast<NavModes>(reporter.failsafeFlags().mode_req_attitude);

	checkGps(context, reporter);

	vehicle_local_position_s lpos;

	if (!_vehicle_local_position_sub.copy(&lpos)) {
		// The zeroed message has invalid position and velocity and timestamp 0, which the validity
		// tests at the end reject.
		lpos = {};
	}

	bool have_status = true;

	if (_param_sens_imu_mode.get() == 0) {
		// One estimator per IMU: judge the one the selector made primary.
		estimator_selector_status_s selector;
		// Each step must succeed before the next one runs. The three subscriptions move together,
		// so that the status, biases and flags judged in one pass come from the same estimator
		// instance.
		have_status = _estimator_selector_status_sub.copy(&selector)
			      && _estimator_status_sub.ChangeInstance(selector.primary_instance)
			      && _estimator_sensor_bias_sub.ChangeInstance(selector.primary_instance)
			      && _estimator_status_flags_sub.ChangeInstance(selector.primary_instance);
	}

	estimator_status_s status;
	have_status = have_status && _estimator_status_sub.copy(&status);
	bool pre_flt_fail_innov_heading = false;
	bool pre_flt_fail_innov_vel_horiz = false;

	if (have_status) {
		checkEstimatorStatus(context, reporter, status, required);
		checkEstimatorStatusFlags(context, reporter, status, lpos);
		reporter.setIsPresent(HC::local_position_estimate);
		checkSensorBias(context, reporter, required);
		pre_flt_fail_innov_heading = status.pre_flt_fail_innov_heading;
		pre_flt_fail_innov_vel_horiz = status.pre_flt_fail_innov_vel_horiz;

	} else if (_param_sys_mc_est_group.get() == 2) {
		reporter.armingCheckFailure(required, HC::local_position_estimate, 22831554, info_levels,
					    "Waiting for estimator to initialize");
		CHECK_TEXT(reporter, "Preflight Fail: ekf2 missing data");

	} else {
		// Another estimator group publishes no estimator status: only the
		// bias estimates, where there are any, are judged.
		reporter.setIsPresent(HC::local_position_estimate);
		checkSensorBias(context, reporter, required);
	}

	// Runs last because it reads _nav_test_failed and _position_reliant_on_optical_flow, which
	// checkEstimatorStatusFlags updates earlier in the pass.
	setModeRequirementFlags(context, pre_flt_fail_innov_heading, pre_flt_fail_innov_vel_horiz, lpos, reporter);
}

// Passes on what the receiver itself says about jamming and spoofing. It asks neither SYS_HAS_GPS
// nor whether GNSS data is fused, and its reports block no mode, in flight as on the ground.
void EstimatorChecks::checkGps(const Context &, Report &reporter)
{
	sensor_gps_s gps;

	if (!_vehicle_gps_position_sub.copy(&gps)) {
		gps = {};
	}

	if (gps.jamming_state == sensor_gps_s::JAMMING_STATE_CRITICAL) {
		reporter.armingCheckFailure(NavModes::None, HC::gps, 29557505, critical_levels,
					    "GPS reports critical jamming state");
		CHECK_TEXT(reporter, "GPS reports critical jamming state\t");
	}

	if (gps.spoofing_state == sensor_gps_s::SPOOFING_STATE_INDICATED) {
		reporter.armingCheckFailure(NavModes::None, HC::gps, 32176531, critical_levels,
					    "GPS reports spoofing indicated");
		CHECK_TEXT(reporter, "GPS reports spoofing indicated\t");

	} else if (gps.spoofing_state == sensor_gps_s::SPOOFING_STATE_MULTIPLE) {
		reporter.armingCheckFailure(NavModes::None, HC::gps, 25435746, critical_levels,
					    "GPS reports multiple spoofing indicated");
		CHECK_TEXT(reporter, "GPS reports multiple spoofing indicated\t");
	}
}

void EstimatorChecks::checkEstimatorStatus(const Context &context, Report &reporter,
		const estimator_status_s &status, NavModes required)
{
	if (!context.isArmed()) {
		// Only the first of the innovation failures is reported.
		const struct {
			bool failed;
			uint32_t event_id;
			const char *message, *text;
		} innovations[] = {
			{status.pre_flt_fail_innov_heading, 33420013, "Heading estimate not stable",
			 "Preflight Fail: heading estimate not stable"},
			{status.pre_flt_fail_innov_vel_horiz, 25679424, "Horizontal velocity unstable",
			 "Preflight Fail: horizontal velocity unstable"},
			{status.pre_flt_fail_innov_vel_vert, 25948424, "Vertical velocity unstable",
			 "Preflight Fail: vertical velocity unstable"},
			{status.pre_flt_fail_innov_height, 26412014, "Height estimate not stable",
			 "Preflight Fail: height estimate not stable"},
		};

		for (const auto &f : innovations) {
			if (f.failed) {
				reporter.armingCheckFailure(required, HC::local_position_estimate, f.event_id, error_levels,
							    f.message);
				CHECK_TEXT(reporter, "%s", f.text);
				break;
			}
		}

		const int32_t mag_strength_check = _param_com_arm_mag_str.get();

		// A parameter of 1 makes the disturbance block the required modes, a higher value only
		// reports it, and 0 or less turns the test off.
		if (mag_strength_check > 0 && status.pre_flt_fail_mag_field_disturbed) {
			reporter.armingCheckFailure(mag_strength_check == 1 ? required : NavModes::None,
						    HC::local_position_estimate, 32490591, warning_levels,
						    "Strong magnetic interference");
			CHECK_TEXT(reporter, "Preflight Fail: Strong magnetic interference");
		}

		const struct {
			float ratio, limit;
			uint32_t event_id;
			const char *message, *text;
		} ratios[] = {
			{status.hgt_test_ratio, _param_com_arm_ekf_hgt.get(), 25805813, "Height estimate error",
			 "Preflight Fail: height estimate error"},
			{status.vel_test_ratio, _param_com_arm_ekf_vel.get(), 28751105, "Velocity estimate error",
			 "Preflight Fail: velocity estimate error"},
			{status.pos_test_ratio, _param_com_arm_ekf_pos.get(), 23730088, "Position estimate error",
			 "Preflight Fail: position estimate error"},
			{status.mag_test_ratio, _param_com_arm_ekf_yaw.get(), 26358249, "Yaw estimate error",
			 "Preflight Fail: Yaw estimate error"},
		};

		// Unlike the innovation failures, each ratio over its limit is reported. The limit itself
		// still passes: with a limit of 0.5, a ratio of 0.5 is accepted and 0.51 is not.
		for (const auto &r : ratios) {
			if (r.ratio > r.limit) {
				reporter.armingCheckFailure(required, HC::local_position_estimate, r.event_id, error_levels,
							    r.message, r.ratio, r.limit);
				CHECK_TEXT(reporter, "%s", r.text);
			}
		}
	}

	checkGnss(context, reporter, status, required);
}

void EstimatorChecks::checkGnss(const Context &context, Report &reporter, const estimator_status_s &status,
				NavModes required)
{
	if (!_param_sys_has_gps.get()) {
		return;
	}

	const bool fusing = (status.control_mode_flags & cs_gps_bit) != 0;

	if (fusing) {
		reporter.setIsPresent(HC::gps);
	}

	// While disarmed a change is only remembered, so the first armed pass compares with the last
	// state on the ground. The messages use the class's own log handle because the reporter's may
	// be null in this pass.
	if (context.isArmed() && fusing != _gps_was_fused) {
		// A change of fusion in flight is told at once, not with a report.
		if (fusing) {
			mavlink_log_info(&_mavlink_log_pub, "GNSS data fusion started\t");
			events::send(32069699, info_levels, "GNSS data fusion started");

		} else {
			mavlink_log_warning(&_mavlink_log_pub, "GNSS data fusion stopped\t");
			events::send(31476391, {LogLevel::Error, LogLevelInternal::Info}, "GNSS data fusion stopped");
		}
	}

	// Must be stored before the return below, as otherwise a change in flight would be announced
	// again on later passes.
	_gps_was_fused = fusing;

	if (context.isArmed() || status.gps_check_fail_flags == 0) {
		return;
	}

	const bool without_gps = _param_com_arm_wo_gps.get();
	const GpsCheckFailure *failure = fusing ? &gps_poor_quality : &gps_not_used;

	// For flags of 6, bits 1 and 2 are set and bit 1 wins: not enough satellites. For flags of
	// 1024 no entry matches, so the fallback chosen above stays.
	for (const GpsCheckFailure &f : gps_check_failures) {
		if (status.gps_check_fail_flags & (1u << (&f - gps_check_failures))) {
			failure = &f;
			break;
		}
	}

	// With COM_ARM_WO_GPS set, the failure becomes a warning that blocks no mode, and the text
	// begins with "Preflight:" instead of "Preflight Fail:".
	reporter.armingCheckFailure(without_gps ? NavModes::None : required, HC::gps, failure->event_id,
				    without_gps ? warning_levels : error_levels, failure->message);
	CHECK_TEXT(reporter, failure->text, without_gps ? "" : " Fail");
}

void EstimatorChecks::checkSensorBias(const Context &, Report &reporter, NavModes required)
{
	estimator_sensor_bias_s bias;

	// No message or an outdated one is not a failure here; estimator groups that publish no bias
	// estimates depend on that.
	if (!_estimator_sensor_bias_sub.copy(&bias) || olderThan(hrt_absolute_time(), bias.timestamp, bias_max_age)) {
		return;
	}

	// The first axis beyond 0.75 of the limit plus three standard deviations.
	const auto failing_axis = [](const float (&value)[3], const float (&variance)[3], float limit,
	float &allowed, float &sigma3) {
		// With a limit of 0.4, allowed is 0.3. A variance of 0.0001 gives a sigma3 of 0.03, so the
		// axis fails above 0.33. A less certain estimate gets more room.
		allowed = 0.75f * limit;

		for (uint8_t axis = 0; axis < 3; axis++) {
			// fmaxf keeps a negative or NaN variance from turning the threshold into NaN, against
			// which no bias would ever fail.
			sigma3 = 3.f * sqrtf(fmaxf(variance[axis], 0.f));

			if (fabsf(value[axis]) > allowed + sigma3) {
				return static_cast<int>(axis);
			}
		}

		return -1;
	};

	// The accelerometer first; the gyroscope only when that passes.
	const struct {
		bool valid;
		const float (&value)[3];
		const float (&variance)[3];
		float limit;
		uint32_t event_id;
		const char *message, *text;
	} sensors[] = {
		{bias.accel_bias_valid, bias.accel_bias, bias.accel_bias_variance, bias.accel_bias_limit, 20390844,
		 "High accelerometer bias", "Preflight Fail: High Accelerometer Bias"},
		{bias.gyro_bias_valid, bias.gyro_bias, bias.gyro_bias_variance, bias.gyro_bias_limit, 26084437,
		 "High gyro bias", "Preflight Fail: High Gyro Bias"},
	};

	for (const auto &sensor : sensors) {
		float allowed = 0.f;
		float sigma3 = 0.f;
		const int axis = sensor.valid ? failing_axis(sensor.value, sensor.variance, sensor.limit, allowed, sigma3) : -1;

		if (axis >= 0) {
			reporter.armingCheckFailure(required, HC::local_position_estimate, sensor.event_id, error_levels,
						    sensor.message, static_cast<uint8_t>(axis), sensor.value[axis], allowed, sigma3);
			CHECK_TEXT(reporter, "%s", sensor.text);
			return;
		}
	}
}

void EstimatorChecks::checkEstimatorStatusFlags(const Context &context, Report &reporter,
		const estimator_status_s &status, const vehicle_local_position_s &lpos)
{
	estimator_status_flags_s flags;

	if (_estimator_status_flags_sub.copy(&flags)) {
		// During dead reckoning the last decision is kept, so losing the aiding sources does not
		// by itself change which limit the relaxed position flag uses.
		if (!flags.cs_wind_dead_reckoning && !flags.cs_inertial_dead_reckoning) {
			_position_reliant_on_optical_flow = !flags.cs_gps && flags.cs_opt_flow && !flags.cs_ev_pos;
		}

		if (flags.cs_mag_fault) {
			reporter.armingCheckFailure(NavModes::All, HC::local_position_estimate, 20380425, critical_levels,
						    "Stopping compass use");
			CHECK_TEXT(reporter, "Compass needs calibration - Land now!\t");
		}

		if (flags.cs_gps_yaw_fault) {
			reporter.armingCheckFailure(NavModes::All, HC::local_position_estimate, 26743035, critical_levels,
						    "GNSS heading not reliable");
			CHECK_TEXT(reporter, "GNSS heading not reliable - Land now!\t");
		}
	}

	if (context.status().vehicle_type == vehicle_status_s::VEHICLE_TYPE_ROTARY_WING) {
		checkNavigationFailure(context, reporter, status, lpos);
	}
}

// Runs from arming until it has passed once. The velocity and position ratios must agree: both
// between zero and 1 is a good result, both at 1 or above a bad one, and a mix of the two moves
// neither time.
void EstimatorChecks::checkNavigationFailure(const Context &context, Report &reporter,
		const estimator_status_s &status, const vehicle_local_position_s &lpos)
{
	const hrt_abstime now = hrt_absolute_time();

	if (!context.isArmed()) {
		_nav_test_passed = false;
		_nav_test_failed = false;
		// A failure counts from arming on, not from some pass before it.
		_time_last_innov_pass = now;
		return;
	}

	if (_nav_test_passed) {
		return;
	}

	const float vel = status.vel_test_ratio;
	const float pos = status.pos_test_ratio;

	// A ratio of zero is no evidence of good data, so it does not count as a good result.
	if (vel < 1.f && pos < 1.f && vel > FLT_EPSILON && pos > FLT_EPSILON) {
		_time_last_innov_pass = now;
		const hrt_abstime takeoff = context.status().takeoff_time;
		const bool flown_long = takeoff != 0 && olderThan(now, takeoff, nav_pass_flight_time);
		// Comparing squares needs no square root: vx 4 and vy 4 give 32, above 25, while 3 and 4
		// give exactly 25 and are not yet fast.
		const bool fast = lpos.vx * lpos.vx + lpos.vy * lpos.vy > nav_pass_speed * nav_pass_speed;

		if (olderThan(now, _time_last_innov_fail, nav_pass_quiet_time) && (flown_long || fast)) {
			// Passing also lifts an earlier failure, so position and velocity may become valid
			// again. From here on the test is over until the vehicle is disarmed.
			_nav_test_passed = true;
			_nav_test_failed = false;
		}

	} else if (vel >= 1.f && pos >= 1.f) {
		_time_last_innov_fail = now;

		// The 2 s run from the last good result, not from the first bad one. Good at 10 s, mixed
		// until 13 s, then both bad: this fails at once.
		if (olderThan(now, _time_last_innov_pass, nav_fail_time)) {
			// The latch outlasts the report: it keeps position and velocity invalid in
			// setModeRequirementFlags even in passes where the ratios are mixed and nothing is
			// reported.
			_nav_test_failed = true;
			reporter.healthFailure(NavModes::All, HC::local_position_estimate, 25051573,
					       {LogLevel::Emergency, LogLevelInternal::Emergency}, "Navigation failure");
			CHECK_TEXT(reporter, "Navigation failure! Land and recalibrate sensors\t");
		}
	}
}

bool EstimatorChecks::checkPosVelValidity(hrt_abstime now, bool data_valid, float accuracy, float required_accuracy,
		hrt_abstime data_timestamp_us, hrt_abstime &last_fail_time_us, bool was_valid) const
{
	const hrt_abstime max_age = static_cast<hrt_abstime>(_param_com_pos_fs_delay.get()) * 1000000u;
	// With a required accuracy of 5, a valid quantity stays valid below 12.5, but once lost it
	// must come under 5 again and stay there for more than 1 s.
	const float limit = was_valid ? valid_accuracy_margin * required_accuracy : required_accuracy;
	// A timestamp of 0 needs its own test, because shortly after boot it would not yet be older
	// than max_age. A NaN accuracy fails the comparison and so counts as bad.
	const bool level_passes = data_valid && data_timestamp_us != 0 && !olderThan(now, data_timestamp_us, max_age)
				  && accuracy < limit;

	if (!level_passes) {
		last_fail_time_us = now;
		return false;
	}

	return was_valid || now - last_fail_time_us > pos_vel_recovery_time;
}

void EstimatorChecks::setModeRequirementFlags(const Context &context, bool pre_flt_fail_innov_heading,
		bool pre_flt_fail_innov_vel_horiz, const vehicle_local_position_s &lpos, Report &reporter)
{
	failsafe_flags_s &flags = reporter.failsafeFlags();
	const hrt_abstime now = hrt_absolute_time();

	const bool xy_valid = lpos.xy_valid && !_nav_test_failed;
	const bool v_xy_valid = lpos.v_xy_valid && !_nav_test_failed;
	bool position_valid = xy_valid;
	bool velocity_valid = v_xy_valid;

	if (!context.isArmed()) {
		// On the ground an unstable horizontal velocity invalidates position as well, while an
		// unstable heading alone leaves velocity as it was. Neither has an effect once armed.
		if (pre_flt_fail_innov_vel_horiz) {
			position_valid = false;
			velocity_valid = false;

		} else if (pre_flt_fail_innov_heading) {
			position_valid = false;
		}
	}

	vehicle_global_position_s gpos;

	if (!_vehicle_global_position_sub.copy(&gpos)) {
		gpos = {};
	}

	const float eph_limit = _param_com_pos_fs_eph.get();
	// The old flag is read as was_valid before the new value is assigned, so resetting the flag
	// earlier in the pass would remove the hysteresis.
	flags.global_position_invalid = !checkPosVelValidity(now, position_valid, gpos.eph, eph_limit, gpos.timestamp,
					_last_gpos_fail_time_us, !flags.global_position_invalid);
	flags.local_position_invalid = !checkPosVelValidity(now, position_valid, lpos.eph, eph_limit, lpos.timestamp,
				       _last_lpos_fail_time_us, !flags.local_position_invalid);
	// Differs from the flag above only in its limit: on optical flow the limit is infinite, so any
	// finite accuracy passes while the data is valid and fresh. It needs its own fail time,
	// because the two can fail at different moments.
	flags.local_position_invalid_relaxed = !checkPosVelValidity(now, position_valid, lpos.eph,
					       _position_reliant_on_optical_flow ? INFINITY : eph_limit, lpos.timestamp,
					       _last_lpos_relaxed_fail_time_us, !flags.local_position_invalid_relaxed);
	flags.local_velocity_invalid = !checkPosVelValidity(now, velocity_valid, lpos.evh, _param_com_vel_fs_evh.get(),
				       lpos.timestamp, _last_lvel_fail_time_us, !flags.local_velocity_invalid);

	const hrt_abstime max_age = static_cast<hrt_abstime>(_param_com_pos_fs_delay.get()) * 1000000u;
	flags.local_altitude_invalid = !lpos.z_valid || olderThan(now, lpos.timestamp, max_age);

	vehicle_attitude_s attitude;

	if (_vehicle_attitude_sub.copy(&attitude)) {
		const float *q = attitude.q;
		const float norm = sqrtf(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3]);
		// Written so that a quaternion with a non-finite element is invalid too.
		bool valid = fabsf(norm - 1.f) <= 1e-5f && !olderThan(now, attitude.timestamp, attitude_timeout)
			     && attitude.timestamp != 0;

		for (int i = 0; i < 4; i++) {
			valid = valid && fabsf(q[i]) <= 1.00001f;
		}

		flags.attitude_invalid = !valid;

	} else {
		flags.attitude_invalid = true;
	}

	checkAngularVelocity(flags, now);
	setLowAccuracyFlag(context, lpos, flags);
}

// Logs only when the flag turns invalid, so a lasting outage gives a single line. Having received
// no message at all counts as a timeout, through the timestamp of 0.
void EstimatorChecks::checkAngularVelocity(failsafe_flags_s &flags, hrt_abstime now)
{
	vehicle_angular_velocity_s rates;

	if (!_vehicle_angular_velocity_sub.copy(&rates)) {
		rates = {};
	}

	const bool timeout = rates.timestamp == 0 || olderThan(now, rates.timestamp, attitude_timeout);
	const bool finite = isfinite(rates.xyz[0]) && isfinite(rates.xyz[1]) && isfinite(rates.xyz[2]);
	const bool invalid = timeout || !finite;

	if (invalid && !flags.angular_velocity_invalid) {
		if (timeout) {
			TAV_ERR("%s (timeout)", "angular velocity no longer valid");

		} else {
			TAV_ERR("%s (non-finite values)", "angular velocity no longer valid");
		}
	}

	flags.angular_velocity_invalid = invalid;
}

// Low accuracy is a state within a valid local position, so local_position_invalid must already be
// set for this pass. A COM_POS_LOW_EPH of zero or less turns the test off.
void EstimatorChecks::setLowAccuracyFlag(const Context &context, const vehicle_local_position_s &lpos,
		failsafe_flags_s &flags)
{
	const float low_eph = _param_com_pos_low_eph.get();
	const bool low = !flags.local_position_invalid && low_eph > FLT_EPSILON && lpos.eph > low_eph;

	// Told once per change to low and only when armed; an accuracy that was already low before
	// arming brings no message.
	if (low && !flags.local_position_accuracy_low && context.isArmed()) {
		events::send(27737349, {LogLevel::Error, LogLevelInternal::Info}, "Local position estimate has low accuracy");
		mavlink_log_warning(&_mavlink_log_pub, "Local position estimate has low accuracy\t");
	}

	flags.local_position_accuracy_low = low;
}
