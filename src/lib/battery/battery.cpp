/*
 * Turns voltage and current samples into the battery_status record. A caller feeds updateVoltage()
 * and updateCurrent(), then updateAndPublishBatteryStatus() runs one step, whose stages hand their
 * results on through members: connection timing, drawn charge, charge by voltage, fused charge,
 * scale, warning and remaining time. A state of charge of -1 means unknown and passes through the
 * later stages, which then give neutral results instead of a made-up level.
 */
#include "battery.h"

#include <mathlib/math/Limits.hpp>
#include <matrix/math.hpp>
#include <tav_platform_common/log.h>

#include <float.h>
#include <math.h>
#include <stdio.h>

namespace
{
constexpr float VOLTAGE_TIME_CONSTANT_S = 1.f;
constexpr float THROTTLE_TIME_CONSTANT_S = 1.f;
constexpr float CURRENT_TIME_CONSTANT_S = 0.5f;
constexpr float AVERAGE_CURRENT_TIME_CONSTANT_S = 50.f;
constexpr hrt_abstime INITIALIZATION_DELAY_US = 2000000;
// Weight of the voltage estimate in the fused state of charge per step, at
// an empty battery; the drawn charge carries the rest.
constexpr float VOLTAGE_FUSION_WEIGHT = 3e-4f;
constexpr float SCALE_MAX = 1.3f;
}

// The index becomes part of the parameter names, so an out-of-range one is replaced by 1 before
// any lookup; the error still reports the value received.
Battery::Battery(int index, ModuleParams *parent, uint32_t sample_interval_us, uint8_t source) :
	ModuleParams(parent),
	_index((index < 1 || index > 9) ? 1 : index),
	_source(source)
{
	if (index < 1 || index > 9) {
		TAV_ERR("Battery index must be between 1 and 9 (inclusive). Received %d. Defaulting to 1.", index);
	}

	// The filters get their step length once, here (10000 us gives 0.01 s), so their time
	// constants hold only if samples arrive at that interval.
	const float dt = static_cast<float>(sample_interval_us) * 1e-6f;
	_voltage_filter_v.setParameters(dt, VOLTAGE_TIME_CONSTANT_S);
	_current_filter_a.setParameters(dt, CURRENT_TIME_CONSTANT_S);
	_current_average_filter_a.setParameters(dt, AVERAGE_CURRENT_TIME_CONSTANT_S);
	_throttle_filter.setParameters(dt, THROTTLE_TIME_CONSTANT_S);

	_param_handles.v_empty = findIndexed("BAT%d_V_EMPTY");

	if (_param_handles.v_empty == PARAM_INVALID) {
		char name[17];
		snprintf(name, sizeof(name), "BAT%d_V_EMPTY", _index);
		TAV_ERR("Could not find parameter with name %s", name);
	}

	_param_handles.v_charged = findIndexed("BAT%d_V_CHARGED");
	_param_handles.n_cells = findIndexed("BAT%d_N_CELLS");
	_param_handles.capacity = findIndexed("BAT%d_CAPACITY");
	_param_handles.v_load_drop = findIndexed("BAT%d_V_LOAD_DROP");
	_param_handles.r_internal = findIndexed("BAT%d_R_INTERNAL");
	_param_handles.source = findIndexed("BAT%d_SOURCE");
	_param_handles.low_thr = param_find("BAT_LOW_THR");
	_param_handles.crit_thr = param_find("BAT_CRIT_THR");
	_param_handles.emergen_thr = param_find("BAT_EMERGEN_THR");
	_param_handles.bat_avrg_current = param_find("BAT_AVRG_CURRENT");

	// Needs the handles filled in above.
	updateParams();
}

param_t Battery::findIndexed(const char *format) const
{
	// Room for 16 characters and the terminator, which "BAT1_V_LOAD_DROP" uses up exactly; a
	// longer name would be cut off and not be found.
	char name[17];
	snprintf(name, sizeof(name), format, _index);
	return param_find(name);
}

void Battery::updateParams()
{
	param_get(_param_handles.v_empty, &_params.v_empty);
	param_get(_param_handles.v_charged, &_params.v_charged);
	param_get(_param_handles.n_cells, &_params.n_cells);
	param_get(_param_handles.capacity, &_params.capacity);
	param_get(_param_handles.v_load_drop, &_params.v_load_drop);
	param_get(_param_handles.r_internal, &_params.r_internal);
	param_get(_param_handles.source, &_params.source);
	param_get(_param_handles.low_thr, &_params.low_thr);
	param_get(_param_handles.crit_thr, &_params.crit_thr);
	param_get(_param_handles.emergen_thr, &_params.emergen_thr);
	param_get(_param_handles.bat_avrg_current, &_params.bat_avrg_current);

	ModuleParams::updateParams();
	_first_parameter_update = false;
}

void Battery::updateVoltage(float voltage_v)
{
	_voltage_v = voltage_v;
	_voltage_filter_v.update(voltage_v);
}

void Battery::updateCurrent(float current_a)
{
	_current_a = current_a;
	_current_filter_a.update(current_a);
}

void Battery::updateAndPublishBatteryStatus(hrt_abstime timestamp)
{
	// The step runs whatever the configured source, so filters and drawn charge are up to date if
	// BAT<index>_SOURCE later selects this one.
	updateBatteryStatus(timestamp);

	if (_source == _params.source) {
		battery_status_s status = getBatteryStatus();
		// Replaces the time of the call, set by getBatteryStatus(), with the time of the step.
		status.timestamp = timestamp;
		_battery_status_pub.publish(status);
	}
}

void Battery::updateBatteryStatus(hrt_abstime timestamp)
{
	// Until initialised, the filters are held at the raw samples, so smoothing starts from a real
	// level and not from a plug-in transient.
	if (!_battery_initialized) {
		_voltage_filter_v.reset(_voltage_v);
		_current_filter_a.reset(_current_a);
	}

	// This can only clear the flag; setConnected() has to raise it again.
	if (_voltage_filter_v.getState() < LITHIUM_BATTERY_RECOGNITION_VOLTAGE) {
		_connected = false;
	}

	// The first step also starts the delay, even if the battery is already connected.
	if (!_connected || _last_unconnected_timestamp == 0) {
		_last_unconnected_timestamp = timestamp;
	}

	_battery_initialized = _connected && (timestamp > _last_unconnected_timestamp + INITIALIZATION_DELAY_US);

	// Must come before estimateStateOfCharge(), which subtracts the charge drawn in this step.
	sumDischarged(timestamp, _current_a);
	_state_of_charge_volt_based = calculateStateOfChargeVoltageBased(_voltage_filter_v.getState(),
				      _current_filter_a.getState());

	if (!_external_state_of_charge) {
		estimateStateOfCharge();
	}

	computeScale();

	// Otherwise the last warning stays, for example after unplugging.
	if (_connected && _battery_initialized && _state_of_charge >= 0.f) {
		_warning = determineWarning(_state_of_charge);
	}

	_time_remaining_s = computeRemainingTime(_current_a);
}

void Battery::sumDischarged(hrt_abstime timestamp, float current_a)
{
	// Cleared first, so that a step that integrates nothing doesn't leave the previous step's
	// charge to be subtracted again.
	_discharged_mah_loop = 0.f;

	// A negative current (charging, or not measured) is not integrated; the
	// next step starts afresh.
	if (current_a < 0.f) {
		_last_timestamp = 0;
		return;
	}

	if (_last_timestamp != 0 && timestamp > _last_timestamp) {
		const float dt_s = static_cast<float>(timestamp - _last_timestamp) * 1e-6f;
		// The current sample counts for the whole interval just ended: 36 A over 10 ms is 0.1 mAh.
		_discharged_mah_loop = dt_s / 3600.f * current_a * 1000.f;
		_discharged_mah += _discharged_mah_loop;
	}

	_last_timestamp = timestamp;
}

float Battery::calculateStateOfChargeVoltageBased(float voltage_v, float current_a)
{
	// The latest thrust setpoint; none yet counts as no thrust.
	vehicle_thrust_setpoint_s thrust{};
	(void)_vehicle_thrust_setpoint_0_sub.copy(&thrust);

	const float throttle = matrix::Vector3f(thrust.xyz).norm();

	// Updated before the returns below, so the filtered throttle is current whenever the load
	// compensation needs it.
	if (_battery_initialized) {
		_throttle_filter.update(throttle);

	} else {
		_throttle_filter.reset(throttle);
	}

	// Without a cell count there is no cell voltage to judge.
	if (!cellCountKnown()) {
		return -1.f;
	}

	float cell_voltage = voltage_v / static_cast<float>(_params.n_cells);

	// Adds back the sag under load, per cell: 0.005 ohm at 20 A gives 0.1 V. A negative
	// resistance, or no positive current, selects the thrust-based drop instead.
	if (_params.r_internal >= 0.f && current_a > FLT_EPSILON) {
		cell_voltage += _params.r_internal * current_a;

	} else {
		cell_voltage += _params.v_load_drop * _throttle_filter.getState();
	}

	const float range = _params.v_charged - _params.v_empty;

	// Tested before the range, so equal empty and charged voltages give 0 or 1 and never a
	// division by zero.
	if (cell_voltage <= _params.v_empty) {
		return 0.f;
	}

	if (cell_voltage > _params.v_charged || range <= FLT_EPSILON) {
		return 1.f;
	}

	// With 3.6 V empty and 4.05 V charged, 3.825 V gives 0.5.
	return math::constrain((cell_voltage - _params.v_empty) / range, 0.f, 1.f);
}

void Battery::estimateStateOfCharge()
{
	if (_state_of_charge_volt_based < 0.f) {
		_state_of_charge = -1.f;
		return;
	}

	if (_params.capacity > 0.f && _battery_initialized && _state_of_charge >= 0.f) {
		// The pull towards the voltage estimate grows as that estimate falls: none at 1, 1.5e-4
		// per step at 0.5. Being per step, its speed depends on the call rate.
		const float w = VOLTAGE_FUSION_WEIGHT * (1.f - _state_of_charge_volt_based);
		const float fused = (1.f - w) * _state_of_charge + w * _state_of_charge_volt_based
				    - _discharged_mah_loop / _params.capacity;
		// Upper limit, counted from a full battery: a recovering voltage can't lift the result
		// above what the drawn charge leaves.
		const float coulomb = 1.f - _discharged_mah / _params.capacity;
		_state_of_charge = math::min(math::max(fused, 0.f), math::max(coulomb, 0.f));

	} else {
		// Voltage alone decides without a capacity or before initialisation; this is also the
		// starting value for the fusion.
		_state_of_charge = _state_of_charge_volt_based;
	}
}

uint8_t Battery::determineWarning(float state_of_charge) const
{
	// Most severe first, so the thresholds must rise from emergency to low for each level to be
	// reachable. A charge equal to a threshold gets the milder level.
	if (state_of_charge < _params.emergen_thr) {
		return battery_status_s::BATTERY_WARNING_EMERGENCY;
	}

	if (state_of_charge < _params.crit_thr) {
		return battery_status_s::BATTERY_WARNING_CRITICAL;
	}

	if (state_of_charge < _params.low_thr) {
		return battery_status_s::BATTERY_WARNING_LOW;
	}

	return battery_status_s::BATTERY_WARNING_NONE;
}

void Battery::computeScale()
{
	if (_state_of_charge_volt_based < 0.f) {
		_scale = 1.f;
		return;
	}

	const float voltage_range = _params.v_charged - _params.v_empty;
	// Charged voltage over the cell voltage the estimate stands for: with 3.6 V and 4.05 V, a
	// charge of 0.5 gives 4.05 / 3.825, about 1.06. A division by zero falls back to 1.
	const float scale = _params.v_charged / (_state_of_charge_volt_based * voltage_range + _params.v_empty);
	_scale = isfinite(scale) ? math::constrain(scale, 1.f, SCALE_MAX) : 1.f;
}

float Battery::computeRemainingTime(float current_a)
{
	vehicle_status_s status;

	// Without a new record the last known arming state stays in force.
	if (_vehicle_status_sub.update(&status)) {
		_armed = status.arming_state == vehicle_status_s::ARMING_STATE_ARMED;
	}

	const float average = _current_average_filter_a.getState();

	// An unusable or practically zero average restarts from the configured current, before the
	// armed update blends in the new sample.
	if (!isfinite(average) || average < FLT_EPSILON) {
		_current_average_filter_a.reset(_params.bat_avrg_current);
	}

	if (_armed) {
		_current_average_filter_a.update(math::max(current_a, 0.f));
	}

	if (_params.capacity > 0.f && _state_of_charge >= 0.f) {
		// 2000 mAh at full charge and 15 A average gives 2000 / 15000 * 3600 = 480 s. The lower
		// limit keeps the divisor above zero.
		return _params.capacity * _state_of_charge
		       / math::max(_current_average_filter_a.getState() * 1000.f, FLT_EPSILON) * 3600.f;
	}

	return NAN;
}

battery_status_s Battery::getBatteryStatus() const
{
	battery_status_s status{};
	status.timestamp = hrt_absolute_time();
	status.voltage_v = _voltage_v;
	status.voltage_filtered_v = _voltage_filter_v.getState();
	status.current_a = _current_a;
	status.current_filtered_a = _current_filter_a.getState();
	status.current_average_a = _current_average_filter_a.getState();
	status.discharged_mah = _discharged_mah;
	status.remaining = _state_of_charge;
	status.scale = _scale;
	status.time_remaining_s = _time_remaining_s;
	status.temperature = NAN;
	// Limited before the cast, which would otherwise wrap 256 cells to 0.
	status.cell_count = static_cast<uint8_t>(math::constrain(_params.n_cells, int32_t{0}, int32_t{255}));
	status.connected = _connected;
	status.source = _source;
	status.priority = _priority;
	// 0 stands for an unknown capacity; larger ones saturate at the field's 65535.
	status.capacity = (_params.capacity > 0.f) ? static_cast<uint16_t>(math::min(_params.capacity, 65535.f)) : 0;
	status.id = static_cast<uint8_t>(_index);
	status.warning = _warning;
	return status;
}
