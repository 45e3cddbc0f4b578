/*
 * Each attitude estimate triggers one pass that picks up changed parameters, takes in a newer
 * external setpoint, shifts the stored setpoints after a heading reset, refreshes the vehicle
 * state and then computes body rates. In stick mode the pass builds its own attitude setpoint just
 * before the rate calculation, so it replaces an external one taken earlier in the same pass. Both
 * sources share the attitude control object, the thrust vector and the timestamp of the last
 * setpoint, which decides whether a received setpoint is still news. Rates are published only
 * while attitude control is enabled and the vehicle hovers or is a tailsitter in transition.
 */
#include "mc_att_control.hpp"

#include <AttitudeControlMath.hpp>

#include <mathlib/math/Limits.hpp>
#include <tav_platform_common/log.h>
#include <tav_platform_common/module_usage.h>

#include <float.h>
#include <math.h>
#include <new>
#include <string.h>

using matrix::Eulerf;
using matrix::Quatf;
using matrix::Vector2f;
using matrix::Vector3f;

namespace
{
constexpr float DT_MIN = 0.0002f;
// Also bounds the first run, where _last_run is still 0 and the raw difference would be the whole
// time since boot.
constexpr float DT_MAX = 0.02f;
// The yaw setpoint follows the vehicle below this throttle stick.
constexpr float YAW_HOLD_THROTTLE = -0.9f;
constexpr hrt_abstime AUTOTUNE_TIMEOUT_US = 1000000;
}

// The output topic is fixed here by the start argument, whereas _vtol is later overwritten from
// vehicle_status.
MulticopterAttitudeControl::MulticopterAttitudeControl(bool vtol) :
	ModuleParams(nullptr),
	WorkItem(MODULE_NAME, tav::wq_configurations::nav_and_controllers),
	_vehicle_attitude_setpoint_pub(vtol ? ORB_ID(mc_virtual_attitude_setpoint) : ORB_ID(vehicle_attitude_setpoint)),
	_loop_perf(perf_alloc(PC_ELAPSED, MODULE_NAME": cycle")),
	_vtol(vtol)
{
	// The cached parameter values must be refreshed before parameters_updated() reads them; Run()
	// keeps the same order.
	updateParams();
	parameters_updated();
}

MulticopterAttitudeControl::~MulticopterAttitudeControl()
{
	perf_free(_loop_perf);
}

bool MulticopterAttitudeControl::init()
{
	if (!_vehicle_attitude_sub.registerCallback()) {
		TAV_ERR("callback registration failed");
		return false;
	}

	return true;
}

void MulticopterAttitudeControl::request_stop()
{
	ModuleBase::request_stop();
	// Without attitude estimates no run would come to notice the request.
	ScheduleNow();
}

void MulticopterAttitudeControl::parameters_updated()
{
	_attitude_control.setProportionalGain(Vector3f(_param_mc_roll_p.get(), _param_mc_pitch_p.get(), _param_mc_yaw_p.get()),
					      _param_mc_yaw_weight.get());

	// The rate parameters are in degrees per second, the control law works in radians per second.
	_attitude_control.setRateLimit(Vector3f(math::radians(_param_mc_rollrate_max.get()),
						math::radians(_param_mc_pitchrate_max.get()),
						math::radians(_param_mc_yawrate_max.get())));

	_man_tilt_max = math::radians(_param_mpc_man_tilt_max.get());
}

// Both curves are piecewise linear and hold their end values outside the stick range. With thrusts
// of 0.08, 0.5 and 1.0 for minimum, hover and maximum, a stick of 0.75 gives position 1.5, segment
// 1 and fraction 0.5, hence 0.5 + 0.5 * 0.5 = 0.75.
float MulticopterAttitudeControl::throttle_curve(float throttle_stick_input)
{
	const float thr_min = _param_mpc_manthr_min.get();
	const float thr_max = _param_mpc_thr_max.get();

	if (_param_mpc_thr_curve.get() == 1) {
		// A straight line from the minimum to the maximum thrust.
		if (throttle_stick_input <= 0.f) {
			return thr_min;
		}

		if (throttle_stick_input > 1.f) {
			return thr_max;
		}

		return thr_min + throttle_stick_input * (thr_max - thr_min);
	}

	// Through the hover thrust at mid stick.
	const float points[3] = {thr_min, _param_mpc_thr_hover.get(), thr_max};

	if (throttle_stick_input <= 0.f) {
		return points[0];
	}

	if (throttle_stick_input >= 1.f) {
		return points[2];
	}

	const float position = 2.f * throttle_stick_input;
	// The limit to 0 or 1 keeps segment + 1 inside the three points.
	const int segment = math::constrain(static_cast<int>(position), 0, 1);
	const float fraction = position - static_cast<float>(segment);
	return points[segment] + fraction * (points[segment + 1] - points[segment]);
}

void MulticopterAttitudeControl::generate_attitude_setpoint(const Quatf &q, float dt, bool reset_yaw_sp)
{
	vehicle_attitude_setpoint_s attitude_setpoint{};
	const float yaw_rate = math::radians(_param_mpc_man_y_max.get()) * _manual_control_setpoint.yaw;

	if ((_manual_control_setpoint.throttle >= YAW_HOLD_THROTTLE || _param_mc_airmode.get() == 2) && !reset_yaw_sp) {
		_man_yaw_sp = matrix::wrap_pi(_man_yaw_sp + yaw_rate * dt);

	} else {
		// On the ground (or on entry) the yaw setpoint follows the vehicle.
		_man_yaw_sp = Eulerf(q).psi();
	}

	// The filter coefficients depend on dt, which varies between estimates, so they are set again
	// before each update.
	_man_roll_input_filter.setParameters(dt, _param_mc_man_tilt_tau.get());
	_man_pitch_input_filter.setParameters(dt, _param_mc_man_tilt_tau.get());

	// The stick vector sets the tilt direction and magnitude; the tilt is
	// limited as a whole, not per axis.
	Vector2f v(_man_roll_input_filter.update(_manual_control_setpoint.roll * _man_tilt_max),
		   -_man_pitch_input_filter.update(_manual_control_setpoint.pitch * _man_tilt_max));
	const float v_norm = v.norm();

	// With a limit of 35 deg, full roll and full pitch give a length of about 49.5 deg, scaled
	// back to 35 deg, or about 24.7 deg per axis. The direction of the tilt is kept.
	if (v_norm > _man_tilt_max) {
		v *= _man_tilt_max / v_norm;
	}

	// The direction of v is the rotation axis and its length the angle, so roll and pitch combine
	// into a single tilt without a yaw part.
	Quatf q_sp_rp = matrix::AxisAnglef(v(0), v(1), 0.f);
	const Quatf q_sp_yaw(cosf(_man_yaw_sp / 2.f), 0.f, 0.f, sinf(_man_yaw_sp / 2.f));

	if (_vtol) {
		// Has to come before the product below, which takes q_sp_rp as it then stands.
		AttitudeControlMath::correctTiltSetpointForYawError(q_sp_rp, q, q_sp_yaw);
	}

	// In this order the tilt is applied in the frame already turned to the yaw setpoint, so the
	// stick directions are relative to that heading.
	const Quatf q_sp = q_sp_yaw * q_sp_rp;
	q_sp.copyTo(attitude_setpoint.q_d);

	const Eulerf euler_sp(q_sp);
	attitude_setpoint.roll_body = euler_sp.phi();
	attitude_setpoint.pitch_body = euler_sp.theta();
	attitude_setpoint.yaw_body = euler_sp.psi();
	attitude_setpoint.yaw_sp_move_rate = yaw_rate;

	// The stick range of -1 to 1 is mapped to 0 to 1, for example 0.5 to 0.75. The sign is
	// negative because the body z axis points down.
	attitude_setpoint.thrust_body[2] = -throttle_curve((_manual_control_setpoint.throttle + 1.f) * 0.5f);
	attitude_setpoint.reset_integral = false;
	attitude_setpoint.fw_control_yaw_wheel = false;
	attitude_setpoint.timestamp = hrt_absolute_time();
	_vehicle_attitude_setpoint_pub.publish(attitude_setpoint);

	// Handing the setpoint over directly lets this same run act on it, without a round trip
	// through the topic.
	_attitude_control.setAttitudeSetpoint(q_sp, attitude_setpoint.yaw_sp_move_rate);
	_thrust_setpoint_body = Vector3f(attitude_setpoint.thrust_body);
	// When the published setpoint comes back through the subscription, its timestamp equals this
	// one, so Run() does not take it a second time.
	_last_attitude_setpoint = attitude_setpoint.timestamp;
}

void MulticopterAttitudeControl::Run()
{
	if (should_exit()) {
		// The callback goes first, so that no further attitude publication can schedule this item
		// while it is being cleaned up.
		_vehicle_attitude_sub.unregisterCallback();
		exit_and_cleanup();
		return;
	}

	perf_begin(_loop_perf);

	if (_parameter_update_sub.updated()) {
		parameter_update_s param_update;
		_parameter_update_sub.copy(&param_update);
		updateParams();
		parameters_updated();
	}

	vehicle_attitude_s v_att;

	// A run scheduled by other means than a new estimate ends here, with the perf counter closed.
	if (!_vehicle_attitude_sub.update(&v_att)) {
		perf_end(_loop_perf);
		return;
	}

	// The timestamps are unsigned microseconds, so a sample older than the last one wraps to a
	// huge difference and ends up at DT_MAX.
	const float dt = math::constrain(static_cast<float>(v_att.timestamp_sample - _last_run) * 1e-6f, DT_MIN, DT_MAX);
	_last_run = v_att.timestamp_sample;

	const Quatf q{v_att.q};

	// An external setpoint is taken once, and only when newer than the one in use.
	if (_vehicle_attitude_setpoint_sub.updated()) {
		vehicle_attitude_setpoint_s vehicle_attitude_setpoint;

		if (_vehicle_attitude_setpoint_sub.copy(&vehicle_attitude_setpoint)
		    && (vehicle_attitude_setpoint.timestamp > _last_attitude_setpoint)) {
			_attitude_control.setAttitudeSetpoint(Quatf(vehicle_attitude_setpoint.q_d),
							      vehicle_attitude_setpoint.yaw_sp_move_rate);
			_thrust_setpoint_body = Vector3f(vehicle_attitude_setpoint.thrust_body);
			_last_attitude_setpoint = vehicle_attitude_setpoint.timestamp;
		}
	}

	// The estimator moved its heading: move the setpoints with it.
	if (v_att.quat_reset_counter != _quat_reset_counter) {
		const Quatf delta_q_reset(v_att.delta_q_reset);
		_man_yaw_sp = matrix::wrap_pi(_man_yaw_sp + Eulerf(delta_q_reset).psi());

		// A setpoint stamped at or after this estimate is left as it is; only an older one is
		// rotated into the new heading.
		if (v_att.timestamp > _last_attitude_setpoint) {
			_attitude_control.adaptAttitudeSetpoint(delta_q_reset);
		}

		_quat_reset_counter = v_att.quat_reset_counter;
	}

	_manual_control_setpoint_sub.update(&_manual_control_setpoint);
	_vehicle_control_mode_sub.update(&_vehicle_control_mode);

	if (_vehicle_status_sub.updated()) {
		vehicle_status_s vehicle_status;

		if (_vehicle_status_sub.copy(&vehicle_status)) {
			_vehicle_type_rotary_wing = vehicle_status.vehicle_type == vehicle_status_s::VEHICLE_TYPE_ROTARY_WING;
			_vtol = vehicle_status.is_vtol;
			_vtol_in_transition_mode = vehicle_status.in_transition_mode;
			_vtol_tailsitter = vehicle_status.is_vtol_tailsitter;
		}
	}

	if (_vehicle_local_position_sub.updated()) {
		vehicle_local_position_s vehicle_local_position;

		if (_vehicle_local_position_sub.copy(&vehicle_local_position)) {
			_heading_good_for_control = vehicle_local_position.heading_good_for_control;
		}
	}

	bool attitude_setpoint_generated = false;

	const bool is_hovering = _vehicle_type_rotary_wing && !_vtol_in_transition_mode;
	// A tailsitter keeps attitude control during the transition, while other VTOL types stop
	// publishing rates from here.
	const bool is_tailsitter_transition = _vtol_tailsitter && _vtol_in_transition_mode;
	const bool run_att_ctrl = _vehicle_control_mode.flag_control_attitude_enabled
				  && (is_hovering || is_tailsitter_transition);

	if (run_att_ctrl) {
		// Stabilized: the sticks set the attitude.
		if (_vehicle_control_mode.flag_control_manual_enabled
		    && !_vehicle_control_mode.flag_control_altitude_enabled
		    && !_vehicle_control_mode.flag_control_velocity_enabled
		    && !_vehicle_control_mode.flag_control_position_enabled) {

			// _reset_yaw_sp still holds the result of the previous run, so the first run in this
			// mode starts from the vehicle's heading.
			generate_attitude_setpoint(q, dt, _reset_yaw_sp);
			attitude_setpoint_generated = true;

		} else {
			// Clears the old stick tilt, so that a return to stick mode ramps up from level.
			_man_roll_input_filter.reset(0.f);
			_man_pitch_input_filter.reset(0.f);
		}

		Vector3f rates_sp = _attitude_control.update(q);

		// An attitude autotune adds its excitation to the rates.
		autotune_attitude_control_status_s autotune{};

		// copy() also returns a record that was read before, so the excitation is added on every
		// run until it is a second old.
		if (_autotune_attitude_control_status_sub.copy(&autotune)) {
			const bool exciting = (autotune.state == autotune_attitude_control_status_s::STATE_ROLL)
					      || (autotune.state == autotune_attitude_control_status_s::STATE_PITCH)
					      || (autotune.state == autotune_attitude_control_status_s::STATE_YAW)
					      || (autotune.state == autotune_attitude_control_status_s::STATE_TEST);

			if (exciting && (hrt_elapsed_time(&autotune.timestamp) < AUTOTUNE_TIMEOUT_US)) {
				rates_sp += Vector3f(autotune.rate_sp);
			}
		}

		vehicle_rates_setpoint_s rates_setpoint{};
		rates_setpoint.roll = rates_sp(0);
		rates_setpoint.pitch = rates_sp(1);
		rates_setpoint.yaw = rates_sp(2);
		// The thrust is the one stored with the latest setpoint, repeated unchanged until another
		// arrives.
		_thrust_setpoint_body.copyTo(rates_setpoint.thrust_body);
		rates_setpoint.reset_integral = false;
		rates_setpoint.timestamp = hrt_absolute_time();
		_vehicle_rates_setpoint_pub.publish(rates_setpoint);
	}

	// Leaving the stabilized mode, losing the heading or a transition: the
	// next stick setpoint starts from the current heading.
	_reset_yaw_sp = !run_att_ctrl || !attitude_setpoint_generated || !_heading_good_for_control
			|| (_vtol && _vtol_in_transition_mode);

	perf_end(_loop_perf);
}

int MulticopterAttitudeControl::task_spawn(int argc, char *argv[])
{
	// Only the exact word "vtol" after the verb selects the virtual setpoint topic; any other
	// argument is ignored.
	const bool vtol = (argc > 1) && (strcmp(argv[1], "vtol") == 0);

	return start_work_item(new (std::nothrow) MulticopterAttitudeControl(vtol));
}

int MulticopterAttitudeControl::custom_command(int argc, char *argv[])
{
	(void)argc;
	(void)argv;
	return print_usage("unknown command");
}

int MulticopterAttitudeControl::print_usage(const char *reason)
{
	if (reason != nullptr) {
		TAV_WARN("%s", reason);
	}

	PRINT_MODULE_USAGE_NAME("mc_att_control", "controller");
	PRINT_MODULE_USAGE_COMMAND_DESCR("start", nullptr);
	PRINT_MODULE_USAGE_ARG("vtol", "VTOL mode", true);
	PRINT_MODULE_USAGE_COMMAND_DESCR("stop", nullptr);
	PRINT_MODULE_USAGE_COMMAND_DESCR("status", "print status info");

	// Plain help counts as success, while a call with a reason reports an error to the shell.
	return (reason == nullptr) ? 0 : 1;
}

extern "C" int mc_att_control_main(int argc, char *argv[])
{
	return MulticopterAttitudeControl::main(argc, argv);
}
