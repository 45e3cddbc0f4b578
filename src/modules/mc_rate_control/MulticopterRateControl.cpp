/*
 * Turns gyro samples into torque and thrust setpoints. Run is woken by the callback that init
 * registers; it takes in changed parameters, mode, landing and vehicle state, then a rates
 * setpoint from its topic or the sticks, and hands measured and wanted rates to _rate_control. The
 * resulting torque and the stored thrust are scaled for the battery, published and, for the
 * torque, averaged by updateActuatorControlsStatus. Setpoints, flags and battery scale live in
 * members because a sample may come without news on their topics.
 */
#include "MulticopterRateControl.hpp"

#include <mathlib/math/Functions.hpp>
#include <mathlib/math/Limits.hpp>
#include <tav_platform_common/log.h>
#include <tav_platform_common/module_usage.h>

#include <float.h>
#include <math.h>
#include <new>
#include <string.h>

using matrix::Vector3f;

namespace
{
// Bounds in seconds on the step between samples: a repeated timestamp counts as 0.000125 s instead
// of zero, and a 50 ms gap as 0.02 s, so a dropout cannot cause one huge integrator step.
constexpr float DT_MIN = 0.000125f;
constexpr float DT_MAX = 0.02f;
constexpr float ENERGY_WINDOW_S = 0.5f;
}

MulticopterRateControl::MulticopterRateControl(bool vtol) :
	ModuleParams(nullptr),
	WorkItem(MODULE_NAME, tav::wq_configurations::rate_ctrl),
	_vehicle_torque_setpoint_pub(vtol ? ORB_ID(vehicle_torque_setpoint_virtual_mc) : ORB_ID(vehicle_torque_setpoint)),
	_vehicle_thrust_setpoint_pub(vtol ? ORB_ID(vehicle_thrust_setpoint_virtual_mc) : ORB_ID(vehicle_thrust_setpoint)),
	_loop_perf(perf_alloc(PC_ELAPSED, MODULE_NAME": cycle"))
{
	// Run resets the integrator unless the type is rotary wing, so this lets it work before the
	// first vehicle_status arrives.
	_vehicle_status.vehicle_type = vehicle_status_s::VEHICLE_TYPE_ROTARY_WING;

	// The parameter members must be refreshed first, since parameters_updated reads them to give
	// _rate_control its gains.
	updateParams();
	parameters_updated();
	_controller_status_pub.advertise();
}

MulticopterRateControl::~MulticopterRateControl()
{
	perf_free(_loop_perf);
}

bool MulticopterRateControl::init()
{
	if (!_vehicle_angular_velocity_sub.registerCallback()) {
		TAV_ERR("callback registration failed");
		return false;
	}

	return true;
}

void MulticopterRateControl::request_stop()
{
	// The request must be in place before the wake-up, or the run could pass should_exit without
	// noticing it.
	ModuleBase::request_stop();
	// Without gyro data no run would come to notice the request.
	ScheduleNow();
}

void MulticopterRateControl::parameters_updated()
{
	const Vector3f rate_k(_param_mc_rollrate_k.get(), _param_mc_pitchrate_k.get(), _param_mc_yawrate_k.get());

	_rate_control.setGains(
		rate_k.emult(Vector3f(_param_mc_rollrate_p.get(), _param_mc_pitchrate_p.get(), _param_mc_yawrate_p.get())),
		rate_k.emult(Vector3f(_param_mc_rollrate_i.get(), _param_mc_pitchrate_i.get(), _param_mc_yawrate_i.get())),
		rate_k.emult(Vector3f(_param_mc_rollrate_d.get(), _param_mc_pitchrate_d.get(), _param_mc_yawrate_d.get())));

	_rate_control.setIntegratorLimit(
		Vector3f(_param_mc_rr_int_lim.get(), _param_mc_pr_int_lim.get(), _param_mc_yr_int_lim.get()));

	_rate_control.setFeedForwardGain(
		Vector3f(_param_mc_rollrate_ff.get(), _param_mc_pitchrate_ff.get(), _param_mc_yawrate_ff.get()));

	// Configured in degrees per second, used in radians: 720 becomes about 12.57 rad/s.
	_acro_rate_max = Vector3f(math::radians(_param_mc_acro_r_max.get()), math::radians(_param_mc_acro_p_max.get()),
				  math::radians(_param_mc_acro_y_max.get()));
}

void MulticopterRateControl::Run()
{
	if (should_exit()) {
		// Unregistering first keeps further gyro publications from scheduling this item during
		// cleanup.
		_vehicle_angular_velocity_sub.unregisterCallback();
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

	vehicle_angular_velocity_s angular_velocity;

	// A wake-up without a new sample ends here, leaving setpoints and _last_run untouched.
	if (!_vehicle_angular_velocity_sub.update(&angular_velocity)) {
		perf_end(_loop_perf);
		return;
	}

	// The first sample has no predecessor and runs with the longest step.
	const float dt = math::constrain(static_cast<float>(angular_velocity.timestamp_sample - _last_run) * 1e-6f,
					 DT_MIN, DT_MAX);
	// Sample times, not run times, set the step, so scheduling delay stays out of it: samples 1000
	// us apart give 0.001 s.
	_last_run = angular_velocity.timestamp_sample;

	const Vector3f rates{angular_velocity.xyz};
	const Vector3f angular_accel{angular_velocity.xyz_derivative};

	_vehicle_control_mode_sub.update(&_vehicle_control_mode);

	if (_vehicle_land_detected_sub.updated()) {
		vehicle_land_detected_s vehicle_land_detected;

		if (_vehicle_land_detected_sub.copy(&vehicle_land_detected)) {
			_landed = vehicle_land_detected.landed;
			_maybe_landed = vehicle_land_detected.maybe_landed;
		}
	}

	_vehicle_status_sub.update(&_vehicle_status);

	// Manual without attitude control is acro; other combinations take the rates setpoint from its
	// topic.
	if (!_vehicle_control_mode.flag_control_manual_enabled || _vehicle_control_mode.flag_control_attitude_enabled) {
		vehicle_rates_setpoint_s vehicle_rates_setpoint;

		if (_vehicle_rates_setpoint_sub.update(&vehicle_rates_setpoint)) {
			// An axis without a setpoint holds its current rate.
			const float sp[3] = {vehicle_rates_setpoint.roll, vehicle_rates_setpoint.pitch, vehicle_rates_setpoint.yaw};

			for (int i = 0; i < 3; i++) {
				// The measured rate is captured once, when the setpoint arrives, and stays the
				// target until the next setpoint.
				_rates_setpoint(i) = isfinite(sp[i]) ? sp[i] : rates(i);
			}

			_thrust_setpoint = Vector3f(vehicle_rates_setpoint.thrust_body);
		}

	} else {
		// Acro: the sticks set the body rates and the collective thrust.
		manual_control_setpoint_s manual_control_setpoint;

		if (_manual_control_setpoint_sub.update(&manual_control_setpoint)) {
			const Vector3f stick(
				math::superexpo(manual_control_setpoint.roll, _param_mc_acro_expo.get(), _param_mc_acro_supexpo.get()),
				math::superexpo(-manual_control_setpoint.pitch, _param_mc_acro_expo.get(), _param_mc_acro_supexpo.get()),
				math::superexpo(manual_control_setpoint.yaw, _param_mc_acro_expo_y.get(), _param_mc_acro_supexpoy.get()));

			_rates_setpoint = stick.emult(_acro_rate_max);
			// Maps throttle -1..1 to a body-z thrust of 0..-1: throttle 0 gives -0.5.
			_thrust_setpoint = Vector3f(0.f, 0.f, -(manual_control_setpoint.throttle + 1.f) * 0.5f);

			// Goes out even with rate control off. _vehicle_rates_setpoint_sub listens to the same
			// topic, so it can pick this message up after acro ends.
			vehicle_rates_setpoint_s vehicle_rates_setpoint{};
			vehicle_rates_setpoint.roll = _rates_setpoint(0);
			vehicle_rates_setpoint.pitch = _rates_setpoint(1);
			vehicle_rates_setpoint.yaw = _rates_setpoint(2);
			_thrust_setpoint.copyTo(vehicle_rates_setpoint.thrust_body);
			vehicle_rates_setpoint.reset_integral = false;
			vehicle_rates_setpoint.timestamp = hrt_absolute_time();
			_vehicle_rates_setpoint_pub.publish(vehicle_rates_setpoint);
		}
	}

	if (_vehicle_control_mode.flag_control_rates_enabled) {
		// No integrator while disarmed, nor for a VTOL flying as a plane.
		if (!_vehicle_control_mode.flag_armed
		    || _vehicle_status.vehicle_type != vehicle_status_s::VEHICLE_TYPE_ROTARY_WING) {
			// Comes before update, so this cycle's torque carries no integral part.
			_rate_control.resetIntegral();
		}

		control_allocator_status_s control_allocator_status;

		// Between allocator messages the controller keeps its previous flags. An achieved torque
		// leaves both vectors false, which clears them.
		if (_control_allocator_status_sub.update(&control_allocator_status)) {
			matrix::Vector3<bool> saturation_positive(false, false, false);
			matrix::Vector3<bool> saturation_negative(false, false, false);

			if (!control_allocator_status.torque_setpoint_achieved) {
				for (int i = 0; i < 3; i++) {
					if (control_allocator_status.unallocated_torque[i] > FLT_EPSILON) {
						saturation_positive(i) = true;

					} else if (control_allocator_status.unallocated_torque[i] < -FLT_EPSILON) {
						saturation_negative(i) = true;
					}
				}
			}

			_rate_control.setSaturationStatus(saturation_positive, saturation_negative);
		}

		// Possible ground contact is enough to hold the integrator; the other terms still act.
		const Vector3f torque = _rate_control.update(rates, _rates_setpoint, angular_accel, dt,
					_maybe_landed || _landed);

		rate_ctrl_status_s rate_ctrl_status{};
		_rate_control.getRateControlStatus(rate_ctrl_status);
		rate_ctrl_status.timestamp = hrt_absolute_time();
		_controller_status_pub.publish(rate_ctrl_status);

		vehicle_thrust_setpoint_s vehicle_thrust_setpoint{};
		vehicle_torque_setpoint_s vehicle_torque_setpoint{};

		_thrust_setpoint.copyTo(vehicle_thrust_setpoint.xyz);

		for (int i = 0; i < 3; i++) {
			// A non-finite torque goes out as zero and so cannot spread into the energy sums.
			vehicle_torque_setpoint.xyz[i] = isfinite(torque(i)) ? torque(i) : 0.f;
		}

		if (_param_mc_bat_scale_en.get()) {
			if (_battery_status_sub.updated()) {
				battery_status_s battery_status;

				if (_battery_status_sub.copy(&battery_status) && battery_status.connected && battery_status.scale > 0.f) {
					_battery_status_scale = battery_status.scale;
				}
			}

			// Still 0 until a usable battery message arrives; multiplying by that would remove all
			// thrust.
			if (_battery_status_scale > 0.f) {
				for (int i = 0; i < 3; i++) {
					// A thrust of -0.9 at scale 1.2 would be -1.08 and is limited to -1.
					vehicle_thrust_setpoint.xyz[i] = math::constrain(vehicle_thrust_setpoint.xyz[i] * _battery_status_scale,
									 -1.f, 1.f);
					vehicle_torque_setpoint.xyz[i] = math::constrain(vehicle_torque_setpoint.xyz[i] * _battery_status_scale,
									 -1.f, 1.f);
				}
			}
		}

		vehicle_thrust_setpoint.timestamp_sample = angular_velocity.timestamp_sample;
		vehicle_thrust_setpoint.timestamp = hrt_absolute_time();
		// Thrust precedes torque, so a reader woken by the torque topic finds this cycle's thrust
		// already there.
		_vehicle_thrust_setpoint_pub.publish(vehicle_thrust_setpoint);

		vehicle_torque_setpoint.timestamp_sample = angular_velocity.timestamp_sample;
		vehicle_torque_setpoint.timestamp = hrt_absolute_time();
		_vehicle_torque_setpoint_pub.publish(vehicle_torque_setpoint);

		updateActuatorControlsStatus(vehicle_torque_setpoint, dt);
	}

	perf_end(_loop_perf);
}

void MulticopterRateControl::updateActuatorControlsStatus(const vehicle_torque_setpoint_s &torque_setpoint, float dt)
{
	for (int i = 0; i < 3; i++) {
		_control_energy[i] += torque_setpoint.xyz[i] * torque_setpoint.xyz[i] * dt;
	}

	_energy_integration_time += dt;

	// The window closes on the first cycle past the limit. Dividing by the summed time, not by the
	// nominal 0.5 s, keeps that overshoot out of the mean: a steady torque of 0.5 gives 0.25.
	if (_energy_integration_time > ENERGY_WINDOW_S) {
		actuator_controls_status_s status{};
		status.timestamp = torque_setpoint.timestamp;

		for (int i = 0; i < 3; i++) {
			status.control_power[i] = _control_energy[i] / _energy_integration_time;
			_control_energy[i] = 0.f;
		}

		_actuator_controls_status_pub.publish(status);
		_energy_integration_time = 0.f;
	}
}

int MulticopterRateControl::task_spawn(int argc, char *argv[])
{
	// The argument count is tested first, so strcmp is not reached without an argument.
	const bool vtol = (argc > 1) && (strcmp(argv[1], "vtol") == 0);

	return start_work_item(new (std::nothrow) MulticopterRateControl(vtol));
}

int MulticopterRateControl::custom_command(int argc, char *argv[])
{
	(void)argc;
	(void)argv;
	return print_usage("unknown command");
}

int MulticopterRateControl::print_usage(const char *reason)
{
	if (reason != nullptr) {
		TAV_WARN("%s", reason);
	}

	PRINT_MODULE_USAGE_NAME("mc_rate_control", "controller");
	PRINT_MODULE_USAGE_COMMAND_DESCR("start", nullptr);
	PRINT_MODULE_USAGE_ARG("vtol", "VTOL mode", true);
	PRINT_MODULE_USAGE_COMMAND_DESCR("stop", nullptr);
	PRINT_MODULE_USAGE_COMMAND_DESCR("status", "print status info");

	return (reason == nullptr) ? 0 : 1;
}

extern "C" int mc_rate_control_main(int argc, char *argv[])
{
	return MulticopterRateControl::main(argc, argv);
}
