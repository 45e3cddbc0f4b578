/*
 * Turns position estimates and trajectory setpoints into attitude setpoints for a multicopter, one
 * cycle of Run() for each new vehicle_local_position sample it reads. A cycle refreshes the
 * inputs, corrects the stored setpoint for estimator resets, builds the states, lets the take-off
 * state decide on thrust, tilt and climb limits, then runs _control and publishes. _setpoint and
 * _vehicle_constraints persist between cycles, so a setpoint stays in use until something replaces
 * it. The order matters: the time step and derivative resets must precede the states, and the
 * take-off state must precede the limits chosen from it. With position control off no attitude
 * setpoint goes out, but the take-off state is still kept current.
 */
#include "MulticopterPositionControl.hpp"

#include <mathlib/math/Limits.hpp>
#include <systemlib/mavlink_log.h>
#include <tav_platform_common/events.h>
#include <tav_platform_common/log.h>
#include <tav_platform_common/module_usage.h>

#include <float.h>
#include <math.h>
#include <new>
#include <string.h>

using matrix::Vector2f;
using matrix::Vector3f;

namespace
{
constexpr uint32_t BACKUP_RUN_INTERVAL_US = 100000;  // a run without positions
constexpr float DT_MIN = 0.002f;
constexpr float DT_MAX = 0.04f;
// At this rate opening the limit from 0 to 45 degrees (0.785 rad) takes about 3.9 s.
constexpr float TILT_LIMIT_SLEW_RATE = 0.2f;  // rad/s
constexpr hrt_abstime WARN_INTERVAL_US = 2000000;
constexpr hrt_abstime OFFBOARD_TAKEOFF_SETPOINT_AGE_US = 1000000;
// Downward acceleration of the blind descent (m/s^2).
constexpr float BLIND_DESCENT_ACCELERATION = 0.3f;
// Downward acceleration that asks for the least thrust (m/s^2).
constexpr float IDLE_ACCELERATION = 100.f;

float lerp(float a, float b, float r)
{
	// r = 0 gives a and r = 1 gives b; r is not clamped, so a value above 1 extrapolates beyond b.
	return a + (b - a) * r;
}

// Two tilt limits count as the same when within 0.0001 rad, or both NaN, or equal.
bool same_tilt(float a, float b)
{
	if (isnan(a) || isnan(b)) {
		return isnan(a) && isnan(b);
	}

	// The exact comparison covers equal infinities, whose difference would be NaN and fail the
	// tolerance test.
	return (a == b) || (fabsf(a - b) <= 0.0001f);
}

// No speed limits and no take-off wish.
vehicle_constraints_s unconstrained()
{
	vehicle_constraints_s c{};
	// NaN stands for "no limit given": Run() tests the speeds with isfinite() and falls back to
	// the MPC_Z_VEL_MAX parameters. The zero left by the initialiser would count as a real limit.
	c.speed_up = NAN;
	c.speed_down = NAN;
	c.want_takeoff = false;
	return c;
}
} // namespace

MulticopterPositionControl::MulticopterPositionControl(bool vtol) :
	SuperBlock(nullptr, "MPC"),
	ModuleParams(nullptr),
	ScheduledWorkItem(MODULE_NAME, tav::wq_configurations::nav_and_controllers),
	_vehicle_attitude_setpoint_pub(vtol ? ORB_ID(mc_virtual_attitude_setpoint) : ORB_ID(vehicle_attitude_setpoint)),
	_vel_x_deriv(this, "VELD"),
	_vel_y_deriv(this, "VELD"),
	_vel_z_deriv(this, "VELD"),
	_cycle_perf(perf_alloc(PC_ELAPSED, MODULE_NAME": cycle time"))
{
	// Replaces the zeroed member before the first run, since a speed_down of 0 is finite and would
	// forbid descending until a constraints message arrives.
	_vehicle_constraints = unconstrained();
	// Assume the vehicle is on the ground until the land detector reports otherwise.
	_vehicle_land_detected.ground_contact = true;
	_vehicle_land_detected.maybe_landed = true;
	_vehicle_land_detected.landed = true;

	_tilt_limit_slew_rate.setSlewRate(TILT_LIMIT_SLEW_RATE);
	// Starts the slewed limit at level, so the first updates open it gradually instead of jumping
	// to the full tilt.
	_tilt_limit_slew_rate.setForcedValue(0.f);

	// Forced, because the control law needs its gains, limits and first hover thrust before Run()
	// is called, whether or not a parameter update has been announced.
	parameters_update(true);
	_takeoff_status_pub.advertise();
}

MulticopterPositionControl::~MulticopterPositionControl()
{
	perf_free(_cycle_perf);
}

bool MulticopterPositionControl::init()
{
	if (!_local_pos_sub.registerCallback()) {
		TAV_ERR("callback registration failed");
		return false;
	}

	// Gives the first run a recent time to measure its step from, instead of the zero the member
	// starts with.
	_time_stamp_last_loop = hrt_absolute_time();
	ScheduleNow();
	return true;
}

int MulticopterPositionControl::print_status()
{
	TAV_INFO("running");
	perf_print_counter(_cycle_perf);
	return 0;
}

void MulticopterPositionControl::request_stop()
{
	ModuleBase::request_stop();
	// Without this the exit flag would only be seen at the next position sample or backup run.
	ScheduleNow();
}

void MulticopterPositionControl::report_constrained(uint32_t event_id, const char *text, float new_limit)
{
	mavlink_log_critical(&_mavlink_log_pub, "%s", text);
	events::send<float>(event_id, {events::LogLevel::Warning, events::LogLevelInternal::Warning}, text, new_limit);
}

template<typename Param>
void MulticopterPositionControl::constrain_to_limit(Param &param, float limit, uint32_t event_id, const char *text)
{
	// A value equal to the limit is left alone, so once a parameter has been corrected later
	// refreshes do not store and report it again.
	if (param.get() > limit) {
		param.set(limit);
		param.commit();
		report_constrained(event_id, text, param.get());
	}
}

void MulticopterPositionControl::parameters_update(bool force)
{
	// The subscription passes on at most one change per second, so a burst of parameter edits is
	// handled together.
	if (!_parameter_update_sub.updated() && !force) {
		return;
	}

	parameter_update_s param_update;
	// Copying marks the update as seen; otherwise updated() would stay true and each run would
	// reload the parameters.
	_parameter_update_sub.copy(&param_update);

	// Two parameter systems are in use: ModuleParams refreshes the _param_ members, SuperBlock the
	// settings of the velocity derivative blocks.
	ModuleParams::updateParams();
	SuperBlock::updateParams();

	int num_changed = 0;

	// One responsiveness setting for the acceleration, jerk, yaw and tilt
	// limits of the flight tasks.
	if (_param_sys_vehicle_resp.get() >= 0.f) {
		// Squaring makes the lower end of the setting finer. For example 0.5 gives r = 0.25 and
		// MPC_ACC_HOR = 1 + 14 * 0.25 = 4.5, not the 8 of a linear scale. A negative setting
		// leaves the individual parameters as they are.
		const float r = _param_sys_vehicle_resp.get() * _param_sys_vehicle_resp.get();

		num_changed += _param_mpc_acc_hor.commit_no_notification(lerp(1.f, 15.f, r));
		num_changed += _param_mpc_acc_hor_max.commit_no_notification(lerp(2.f, 15.f, r));
		num_changed += _param_mpc_man_y_max.commit_no_notification(lerp(80.f, 450.f, r));

		if (r > 0.6f) {
			num_changed += _param_mpc_man_y_tau.commit_no_notification(0.f);

		} else {
			// Falls linearly from 0.5 at r = 0 to 0 at r = 0.6, so it meets the other branch
			// without a step; r = 0.3 gives 0.25.
			num_changed += _param_mpc_man_y_tau.commit_no_notification(lerp(0.5f, 0.f, r / 0.6f));
		}

		if (r < 0.5f) {
			num_changed += _param_mpc_tiltmax_air.commit_no_notification(45.f);

		} else {
			// Rescales the upper half of r to 0..1: r = 0.75 gives 57.5 degrees and r = 1 gives
			// 70.
			num_changed += _param_mpc_tiltmax_air.commit_no_notification(math::min(MAX_SAFE_TILT_DEG,
					lerp(45.f, 70.f, (r - 0.5f) * 2.f)));
		}

		num_changed += _param_mpc_acc_down_max.commit_no_notification(lerp(0.8f, 15.f, r));
		num_changed += _param_mpc_acc_up_max.commit_no_notification(lerp(1.f, 15.f, r));
		num_changed += _param_mpc_jerk_max.commit_no_notification(lerp(2.f, 50.f, r));
		num_changed += _param_mpc_jerk_auto.commit_no_notification(lerp(1.f, 25.f, r));
	}

	// One horizontal speed for every mode.
	if (_param_mpc_xy_vel_all.get() >= 0.f) {
		const float xy_vel = _param_mpc_xy_vel_all.get();
		num_changed += _param_mpc_vel_manual.commit_no_notification(xy_vel);
		// A negative value passes the later check against the forward speed untouched, as that
		// check only lowers values above the limit.
		num_changed += _param_mpc_vel_man_back.commit_no_notification(-1.f);
		num_changed += _param_mpc_vel_man_side.commit_no_notification(-1.f);
		num_changed += _param_mpc_xy_cruise.commit_no_notification(xy_vel);
		num_changed += _param_mpc_xy_vel_max.commit_no_notification(xy_vel);
	}

	// One vertical speed for every mode, descents and take-off slower.
	if (_param_mpc_z_vel_all.get() >= 0.f) {
		// With 4 m/s, for example, climbs get 4, descents 3, take-off 2.4 and landing 2 m/s.
		const float z_vel = _param_mpc_z_vel_all.get();
		num_changed += _param_mpc_z_v_auto_up.commit_no_notification(z_vel);
		num_changed += _param_mpc_z_vel_max_up.commit_no_notification(z_vel);
		num_changed += _param_mpc_z_v_auto_dn.commit_no_notification(z_vel * 0.75f);
		num_changed += _param_mpc_z_vel_max_dn.commit_no_notification(z_vel * 0.75f);
		num_changed += _param_mpc_tko_speed.commit_no_notification(z_vel * 0.6f);
		num_changed += _param_mpc_land_speed.commit_no_notification(z_vel * 0.5f);
	}

	// The commits above do not notify by themselves, so other modules hear of the whole batch once
	// instead of once per parameter.
	if (num_changed > 0) {
		param_notify_changes();
	}

	// The tilt limits before they are used, the speeds after.
	constrain_to_limit(_param_mpc_tiltmax_air, MAX_SAFE_TILT_DEG, 31358541, "Tilt constrained to safe value\t");
	// Must follow the check of the air limit, whose corrected value is the bound here: 95 in the
	// air and 92 for landing both end at 89 degrees.
	constrain_to_limit(_param_mpc_tiltmax_lnd, _param_mpc_tiltmax_air.get(), 20716921,
			   "Land tilt has been constrained by max tilt\t");

	_control.setPositionGains(Vector3f(_param_mpc_xy_p.get(), _param_mpc_xy_p.get(), _param_mpc_z_p.get()));
	_control.setVelocityGains(
		Vector3f(_param_mpc_xy_vel_p_acc.get(), _param_mpc_xy_vel_p_acc.get(), _param_mpc_z_vel_p_acc.get()),
		Vector3f(_param_mpc_xy_vel_i_acc.get(), _param_mpc_xy_vel_i_acc.get(), _param_mpc_z_vel_i_acc.get()),
		Vector3f(_param_mpc_xy_vel_d_acc.get(), _param_mpc_xy_vel_d_acc.get(), _param_mpc_z_vel_d_acc.get()));
	_control.setHorizontalThrustMargin(_param_mpc_thr_xy_marg.get());

	constrain_to_limit(_param_mpc_xy_cruise, _param_mpc_xy_vel_max.get(), 32686809,
			   "Cruise speed has been constrained by max speed\t");
	constrain_to_limit(_param_mpc_vel_manual, _param_mpc_xy_vel_max.get(), 30930440,
			   "Manual speed has been constrained by max speed\t");
	// Uses the manual speed already corrected above. With a maximum of 10, a manual speed of 12
	// and a backward speed of 11, both come out at 10.
	constrain_to_limit(_param_mpc_vel_man_back, _param_mpc_vel_manual.get(), 25483276,
			   "Manual backward speed has been constrained by forward speed\t");
	constrain_to_limit(_param_mpc_vel_man_side, _param_mpc_vel_manual.get(), 21843004,
			   "Manual sideways speed has been constrained by forward speed\t");
	constrain_to_limit(_param_mpc_z_v_auto_up, _param_mpc_z_vel_max_up.get(), 22592207,
			   "Ascent speed has been constrained by max speed\t");
	constrain_to_limit(_param_mpc_z_v_auto_dn, _param_mpc_z_vel_max_dn.get(), 30857910,
			   "Descent speed has been constrained by max speed\t");

	// The hover thrust has to lie between the minimum and maximum thrust; with a maximum of 0.8, a
	// value of 0.9 is stored as 0.8.
	if (_param_mpc_thr_hover.get() > _param_mpc_thr_max.get() || _param_mpc_thr_hover.get() < _param_mpc_thr_min.get()) {
		_param_mpc_thr_hover.set(math::constrain(_param_mpc_thr_hover.get(), _param_mpc_thr_min.get(),
					 _param_mpc_thr_max.get()));
		_param_mpc_thr_hover.commit();
		report_constrained(20557127, "Hover thrust has been constrained by min/max\t", _param_mpc_thr_hover.get());
	}

	// With the estimator in use the parameter only gives the first value.
	if (!_param_mpc_use_hte.get() || !_hover_thrust_initialized) {
		// A later parameter change must not overwrite the estimate in flight. Before flight Run()
		// applies the parameter again on its own.
		_control.setHoverThrust(_param_mpc_thr_hover.get());
		_hover_thrust_initialized = true;
	}

	// Take-off and landing never go faster than the vertical limits.
	_param_mpc_tko_speed.set(math::min(_param_mpc_tko_speed.get(), _param_mpc_z_vel_max_up.get()));
	// Set in memory only, without a commit, so the stored parameters keep the operator's values.
	// The failsafe descent uses this lowered landing speed.
	_param_mpc_land_speed.set(math::min(_param_mpc_land_speed.get(), _param_mpc_z_vel_max_dn.get()));

	_takeoff.setSpoolupTime(_param_com_spoolup_time.get());
	_takeoff.setTakeoffRampTime(_param_mpc_tko_ramp_t.get());
	_takeoff.generateInitialRampValue(_param_mpc_z_vel_p_acc.get());
}

// Call once per sample and after setDt(): each call advances the derivative filters by one time
// step. The horizontal axes are valid or NaN as a pair, while height and vertical speed are judged
// separately.
PositionControlStates MulticopterPositionControl::set_vehicle_states(const vehicle_local_position_s &lpos)
{
	PositionControlStates states;

	if (lpos.xy_valid && isfinite(lpos.x) && isfinite(lpos.y)) {
		states.position.xy() = Vector2f(lpos.x, lpos.y);

	} else {
		states.position(0) = states.position(1) = NAN;
	}

	states.position(2) = (isfinite(lpos.z) && lpos.z_valid) ? lpos.z : NAN;

	if (lpos.v_xy_valid && isfinite(lpos.vx) && isfinite(lpos.vy)) {
		states.velocity(0) = lpos.vx;
		states.velocity(1) = lpos.vy;
		states.acceleration(0) = _vel_x_deriv.update(lpos.vx);
		states.acceleration(1) = _vel_y_deriv.update(lpos.vy);

	} else {
		states.velocity(0) = states.velocity(1) = NAN;
		states.acceleration(0) = states.acceleration(1) = NAN;
		// Forget the old velocity, so that the first valid sample after a gap is not
		// differentiated against one from before it.
		_vel_x_deriv.reset();
		_vel_y_deriv.reset();
	}

	if (isfinite(lpos.vz) && lpos.v_z_valid) {
		states.velocity(2) = lpos.vz;
		states.acceleration(2) = _vel_z_deriv.update(lpos.vz);

	} else {
		states.velocity(2) = NAN;
		states.acceleration(2) = NAN;
		_vel_z_deriv.reset();
	}

	states.yaw = lpos.heading;

	return states;
}

trajectory_setpoint_s MulticopterPositionControl::generateFailsafeSetpoint(const hrt_abstime now,
		const PositionControlStates &states, bool warn)
{
	// At most one report every two seconds.
	warn = warn && (_last_warn == 0 || (now - _last_warn) > WARN_INTERVAL_US);

	if (warn) {
		TAV_WARN("invalid setpoints");
		// Only moved on when a report is made; a quiet call leaves the interval running.
		_last_warn = now;
	}

	trajectory_setpoint_s failsafe_setpoint = PositionControl::empty_trajectory_setpoint;
	failsafe_setpoint.timestamp = now;

	if (isfinite(states.velocity(0)) && isfinite(states.velocity(1))) {
		failsafe_setpoint.velocity[0] = failsafe_setpoint.velocity[1] = 0.f;

		if (warn) {
			TAV_WARN("Failsafe: stop and wait");
		}

	} else {
		// Level, sinking at the landing speed.
		failsafe_setpoint.acceleration[0] = failsafe_setpoint.acceleration[1] = 0.f;
		// Positive is down in this frame, so the landing speed can be used with its own sign.
		failsafe_setpoint.velocity[2] = _param_mpc_land_speed.get();

		if (warn) {
			TAV_WARN("Failsafe: blind land");
		}
	}

	if (isfinite(states.velocity(2))) {
		// Zero vertical speed only if none was chosen: the landing speed set above has to survive.
		if (!isfinite(failsafe_setpoint.velocity[2])) {
			failsafe_setpoint.velocity[2] = 0.f;
		}

	} else {
		// Without a vertical velocity only an acceleration can be asked for.
		failsafe_setpoint.velocity[2] = NAN;
		failsafe_setpoint.acceleration[2] = BLIND_DESCENT_ACCELERATION;

		if (warn) {
			TAV_WARN("Failsafe: blind descent");
		}
	}

	return failsafe_setpoint;
}

void MulticopterPositionControl::Run()
{
	// Checked before the next run is scheduled. The callback goes first so that new samples no
	// longer wake the item, and the return keeps this run from touching members after the cleanup.
	if (should_exit()) {
		_local_pos_sub.unregisterCallback();
		exit_and_cleanup();
		return;
	}

	// A backup run in case no position estimate arrives.
	ScheduleDelayed(BACKUP_RUN_INTERVAL_US);

	// Done before looking for a position, so parameter changes take effect even while no estimate
	// arrives.
	parameters_update(false);

	perf_begin(_cycle_perf);
	vehicle_local_position_s vehicle_local_position;

	// A backup run without a new sample ends here: nothing is computed or published from an old
	// position.
	if (!_local_pos_sub.update(&vehicle_local_position)) {
		perf_end(_cycle_perf);
		return;
	}

	const hrt_abstime timestamp_sample = vehicle_local_position.timestamp_sample;
	// The difference is taken as signed because the first sample can be older than the stamp from
	// init(). Such a negative step becomes 0.002 s; unsigned it would wrap to a huge value and
	// become 0.04 s. A normal 8 ms step passes unchanged, and a gap of 100 ms counts as 0.04 s.
	const float dt = math::constrain(static_cast<float>(static_cast<int64_t>(timestamp_sample - _time_stamp_last_loop))
					 * 1e-6f, DT_MIN, DT_MAX);
	_time_stamp_last_loop = timestamp_sample;
	// The derivative blocks take their time step from here, so this has to come before
	// set_vehicle_states().
	setDt(dt);

	if (_vehicle_control_mode_sub.updated()) {
		// Read before copy() overwrites it, since the switch is found by comparing the old flag
		// with the new one.
		const bool previous_position_control_enabled = _vehicle_control_mode.flag_multicopter_position_control_enabled;

		if (_vehicle_control_mode_sub.copy(&_vehicle_control_mode)) {
			const bool enabled = _vehicle_control_mode.flag_multicopter_position_control_enabled;

			if (!previous_position_control_enabled && enabled) {
				// The time of the mode message, not of this run: setpoints stamped earlier than
				// this are not accepted for the new episode.
				_time_position_control_enabled = _vehicle_control_mode.timestamp;

			} else if (previous_position_control_enabled && !enabled) {
				// A setpoint of an earlier episode is never flown again.
				_setpoint = PositionControl::empty_trajectory_setpoint;
			}
		}
	}

	_vehicle_land_detected_sub.update(&_vehicle_land_detected);

	if (_param_mpc_use_hte.get()) {
		hover_thrust_estimate_s hte;

		// Before flight this value does not last, as the configured hover thrust is set again
		// further down in the same run.
		if (_hover_thrust_estimate_sub.update(&hte) && hte.valid) {
			_control.updateHoverThrust(hte.hover_thrust);
		}
	}

	// Without a new message the stored setpoint remains, including changes made to it in earlier
	// runs.
	_trajectory_setpoint_sub.update(&_setpoint);

	// The estimator moved its frame: a setpoint made before moves with it.
	if ((_setpoint.timestamp != 0) && (_setpoint.timestamp < vehicle_local_position.timestamp)) {
		// Counters are compared for inequality, so wrapping from 255 to 0 also counts as a reset.
		// An axis without a setpoint holds NaN and stays NaN after the addition.
		if (vehicle_local_position.vxy_reset_counter != _vxy_reset_counter) {
			_setpoint.velocity[0] += vehicle_local_position.delta_vxy[0];
			_setpoint.velocity[1] += vehicle_local_position.delta_vxy[1];
		}

		if (vehicle_local_position.vz_reset_counter != _vz_reset_counter) {
			_setpoint.velocity[2] += vehicle_local_position.delta_vz;
		}

		if (vehicle_local_position.xy_reset_counter != _xy_reset_counter) {
			_setpoint.position[0] += vehicle_local_position.delta_xy[0];
			_setpoint.position[1] += vehicle_local_position.delta_xy[1];
		}

		if (vehicle_local_position.z_reset_counter != _z_reset_counter) {
			_setpoint.position[2] += vehicle_local_position.delta_z;
		}

		if (vehicle_local_position.heading_reset_counter != _heading_reset_counter) {
			// Keeps the yaw within plus and minus pi: 3.0 + 0.5 = 3.5 rad becomes about -2.78 rad.
			_setpoint.yaw = matrix::wrap_pi(_setpoint.yaw + vehicle_local_position.delta_heading);
		}
	}

	// A velocity step is no acceleration.
	if (vehicle_local_position.vxy_reset_counter != _vxy_reset_counter) {
		_vel_x_deriv.reset();
		_vel_y_deriv.reset();
	}

	if (vehicle_local_position.vz_reset_counter != _vz_reset_counter) {
		_vel_z_deriv.reset();
	}

	// Stored only after both the setpoint and the derivatives have used the old values. This also
	// happens with position control off, so a reset from that time is not applied to a later
	// setpoint.
	_vxy_reset_counter = vehicle_local_position.vxy_reset_counter;
	_vz_reset_counter = vehicle_local_position.vz_reset_counter;
	_xy_reset_counter = vehicle_local_position.xy_reset_counter;
	_z_reset_counter = vehicle_local_position.z_reset_counter;
	_heading_reset_counter = vehicle_local_position.heading_reset_counter;

	PositionControlStates states{set_vehicle_states(vehicle_local_position)};

	const bool position_control_enabled = _vehicle_control_mode.flag_multicopter_position_control_enabled;

	// No setpoint has come since position control started: hold what the states allow.
	if (position_control_enabled && (_setpoint.timestamp < _time_position_control_enabled)
	    && (_time_position_control_enabled < timestamp_sample)) {
		// Stamped with the sample time, which is later than the switch, so it passes the next
		// check and is flown in this very run. For a switch at 5.00 s, a sample from 4.99 s is not
		// controlled at all, while one from 5.01 s gets this setpoint.
		_setpoint = generateFailsafeSetpoint(timestamp_sample, states, false);
	}

	if (position_control_enabled && (_setpoint.timestamp >= _time_position_control_enabled)) {
		_vehicle_constraints_sub.update(&_vehicle_constraints);

		// The stored constraints outlive the message, so the climb limit is brought into range on
		// each controlled run, also after a failsafe has set it to NaN.
		if (!isfinite(_vehicle_constraints.speed_up) || (_vehicle_constraints.speed_up > _param_mpc_z_vel_max_up.get())) {
			_vehicle_constraints.speed_up = _param_mpc_z_vel_max_up.get();
		}

		if (_vehicle_control_mode.flag_control_offboard_enabled) {
			// A fresh offboard setpoint that climbs is a take-off request.
			const bool climbs = (isfinite(_setpoint.position[2]) && (_setpoint.position[2] < vehicle_local_position.z))
					    || (isfinite(_setpoint.velocity[2]) && (_setpoint.velocity[2] < 0.f))
					    || (isfinite(_setpoint.acceleration[2]) && (_setpoint.acceleration[2] < 0.f));
			// The vertical axis points down, so climbing means a smaller z: at z = -2 a position
			// setpoint of -5 climbs and one of -1 does not. The age limit of one second keeps an
			// abandoned setpoint from starting a take-off.
			_vehicle_constraints.want_takeoff = _vehicle_control_mode.flag_armed
							    && (timestamp_sample < _setpoint.timestamp + OFFBOARD_TAKEOFF_SETPOINT_AGE_US)
							    && climbs;
			_vehicle_constraints.speed_up = _param_mpc_z_vel_max_up.get();
			_vehicle_constraints.speed_down = _param_mpc_z_vel_max_dn.get();
		}

		_takeoff.updateTakeoffState(_vehicle_control_mode.flag_armed, _vehicle_land_detected.landed,
					    _vehicle_constraints.want_takeoff, _vehicle_constraints.speed_up, false, timestamp_sample);

		// The comparisons here and below rely on the order of TakeoffState: rampup has to come
		// before flight, and the states on the ground before rampup.
		const bool flying = (_takeoff.getTakeoffState() >= TakeoffState::flight);

		if (!flying) {
			// Until airborne the hover thrust is the configured one.
			_control.setHoverThrust(_param_mpc_thr_hover.get());
		}

		// The ramp alone sets the climb: no feed-forward meanwhile.
		if ((_takeoff.getTakeoffState() == TakeoffState::rampup) && isfinite(_setpoint.velocity[2])) {
			// Only dropped when a velocity is there to follow; a setpoint with acceleration alone
			// keeps it.
			_setpoint.acceleration[2] = NAN;
		}

		// On the ground: the least thrust, nothing integrated.
		if ((_takeoff.getTakeoffState() < TakeoffState::rampup)
		    || ((_takeoff.getTakeoffState() == TakeoffState::flight) && _vehicle_land_detected.ground_contact)) {
			_setpoint = PositionControl::empty_trajectory_setpoint;
			// A current stamp keeps this setpoint valid for the episode, so the next run does not
			// take it for a missing one.
			_setpoint.timestamp = timestamp_sample;
			_setpoint.acceleration[0] = 0.f;
			_setpoint.acceleration[1] = 0.f;
			// Far more than gravity, so the demanded thrust ends at the lower thrust limit.
			_setpoint.acceleration[2] = IDLE_ACCELERATION;
			// Repeated on each run on the ground, so that no error built up there is carried into
			// the take-off.
			_control.resetIntegral();
		}

		// The landing tilt limit also holds during the ramp-up; the change to the air limit is
		// then spread out by the slew rate.
		const float tilt_limit_deg = (_takeoff.getTakeoffState() < TakeoffState::flight)
					     ? _param_mpc_tiltmax_lnd.get() : _param_mpc_tiltmax_air.get();
		_control.setTiltLimit(_tilt_limit_slew_rate.update(math::radians(tilt_limit_deg), dt));

		// This is how the ramp takes hold: the setpoint itself stays, while the climb limit passed
		// to setVelocityLimits() follows the ramp.
		const float speed_up = _takeoff.updateRamp(dt, isfinite(_vehicle_constraints.speed_up)
				       ? _vehicle_constraints.speed_up : _param_mpc_z_vel_max_up.get());
		const float speed_down = isfinite(_vehicle_constraints.speed_down)
					 ? _vehicle_constraints.speed_down : _param_mpc_z_vel_max_dn.get();

		// Below the minimum only before take-off, so the motors can idle.
		_control.setThrustLimits(flying ? _param_mpc_thr_min.get() : 0.f, _param_mpc_thr_max.get());

		float max_speed_xy = _param_mpc_xy_vel_max.get();

		// The estimator can ask for a lower horizontal speed; a value that is not finite means it
		// sets no limit.
		if (isfinite(vehicle_local_position.vxy_max)) {
			max_speed_xy = math::min(max_speed_xy, vehicle_local_position.vxy_max);
		}

		_control.setVelocityLimits(max_speed_xy, math::min(speed_up, _param_mpc_z_vel_max_up.get()),
					   math::max(speed_down, 0.f));
		_control.setInputSetpoint(_setpoint);

		// A slow climb or descent follows the derivative of the height,
		// which agrees with the height; faster ones the velocity estimate.
		if (!isfinite(_setpoint.position[2])
		    && isfinite(_setpoint.velocity[2]) && (fabsf(_setpoint.velocity[2]) > FLT_EPSILON)
		    && isfinite(vehicle_local_position.z_deriv) && vehicle_local_position.z_valid
		    && vehicle_local_position.v_z_valid) {
			// The weight of the height derivative grows with the demanded speed. At a landing
			// speed of 0.8 m/s, a demand of 0.2 counts z_deriv for a quarter and vz for three
			// quarters, and from 0.8 on z_deriv counts alone.
			const float weighting = fminf(fabsf(_setpoint.velocity[2]) / _param_mpc_land_speed.get(), 1.f);
			states.velocity(2) = vehicle_local_position.z_deriv * weighting
					     + vehicle_local_position.vz * (1.f - weighting);
		}

		// After the blending, so that the control law sees the adjusted vertical velocity.
		_control.setState(states);

		if (!_control.update(dt)) {
			// The setpoint cannot be flown with these states.
			_vehicle_constraints = unconstrained();
			// Only the input and the velocity limits are replaced; tilt and thrust limits from
			// above stay in force. _setpoint is not touched, so the next run tries it again.
			_control.setInputSetpoint(generateFailsafeSetpoint(timestamp_sample, states, true));
			_control.setVelocityLimits(_param_mpc_xy_vel_max.get(), _param_mpc_z_vel_max_up.get(),
						   _param_mpc_z_vel_max_dn.get());
			_control.update(dt);
		}

		vehicle_local_position_setpoint_s local_pos_sp{};
		// Read after a possible failsafe, so the published setpoint is the one the attitude is
		// computed from.
		_control.getLocalPositionSetpoint(local_pos_sp);
		local_pos_sp.timestamp = hrt_absolute_time();
		_local_pos_sp_pub.publish(local_pos_sp);

		vehicle_attitude_setpoint_s attitude_setpoint{};
		_control.getAttitudeSetpoint(attitude_setpoint);
		attitude_setpoint.timestamp = hrt_absolute_time();
		_vehicle_attitude_setpoint_pub.publish(attitude_setpoint);

	} else {
		// Not in control: without a take-off to handle the state follows arming.
		_takeoff.updateTakeoffState(_vehicle_control_mode.flag_armed, _vehicle_land_detected.landed, false, 10.f,
					    true, timestamp_sample);
	}

	const uint8_t takeoff_state = static_cast<uint8_t>(_takeoff.getTakeoffState());
	const float tilt_limit = _tilt_limit_slew_rate.getState();
	takeoff_status_s &takeoff_status = _takeoff_status_pub.get();

	// Publishes on change only, compared with the last published values. While the tilt limit is
	// moving, a full step is at least 0.2 * 0.002 = 0.0004 rad, above the tolerance of
	// same_tilt(), so the movement is reported as it happens.
	if ((takeoff_state != takeoff_status.takeoff_state) || !same_tilt(tilt_limit, takeoff_status.tilt_limit)) {
		takeoff_status.takeoff_state = takeoff_state;
		takeoff_status.tilt_limit = tilt_limit;
		takeoff_status.timestamp = hrt_absolute_time();
		_takeoff_status_pub.update();
	}

	perf_end(_cycle_perf);
}

int MulticopterPositionControl::task_spawn(int argc, char *argv[])
{
	// argv[0] is the start command itself, so the option is looked for in argv[1].
	const bool vtol = (argc > 1) && (strcmp(argv[1], "vtol") == 0);

	// With nothrow a failed allocation yields a null pointer for start_work_item() instead of an
	// exception.
	return start_work_item(new (std::nothrow) MulticopterPositionControl(vtol));
}

int MulticopterPositionControl::custom_command(int argc, char *argv[])
{
	(void)argc;
	(void)argv;
	return print_usage("unknown command");
}

int MulticopterPositionControl::print_usage(const char *reason)
{
	if (reason != nullptr) {
		TAV_WARN("%s", reason);
	}

	PRINT_MODULE_USAGE_NAME("mc_pos_control", "controller");
	PRINT_MODULE_USAGE_COMMAND_DESCR("start", nullptr);
	PRINT_MODULE_USAGE_ARG("vtol", "VTOL mode", true);
	PRINT_MODULE_USAGE_COMMAND_DESCR("stop", nullptr);
	PRINT_MODULE_USAGE_COMMAND_DESCR("status", "print status info");

	// A call with a reason reports an error, so an unknown command returns 1 while a plain request
	// for help returns 0.
	return (reason == nullptr) ? 0 : 1;
}

// C linkage keeps the name unmangled, so the shell can find the entry point by it.
extern "C" int mc_pos_control_main(int argc, char *argv[])
{
	return MulticopterPositionControl::main(argc, argv);
}
