/*
 * Turns ADC pin voltages into battery volts and amps and hands them to the Battery base class,
 * which updates and publishes the estimate. The constructor looks up the parameter handles once;
 * updateParams() then refreshes the cached values that the conversion and the channel getters
 * read.
 */
#include "analog_battery.h"

AnalogBattery::AnalogBattery(int index, ModuleParams *parent, uint32_t sample_interval_us, uint8_t source,
			     uint8_t priority) :
	Battery(index, parent, sample_interval_us, source)
{
	setPriority(priority);
	_analog_param_handles.v_offs_cur = param_find("BAT_V_OFFS_CURR");
	_analog_param_handles.v_div = findIndexed("BAT%d_V_DIV");
	_analog_param_handles.a_per_v = findIndexed("BAT%d_A_PER_V");
	_analog_param_handles.v_channel = findIndexed("BAT%d_V_CHANNEL");
	_analog_param_handles.i_channel = findIndexed("BAT%d_I_CHANNEL");
	// Must come after the lookups above, because it reads through those handles.
	updateParams();
}

void AnalogBattery::updateParams()
{
	param_get(_analog_param_handles.v_offs_cur, &_analog_params.v_offs_cur);
	param_get(_analog_param_handles.v_div, &_analog_params.v_div);
	param_get(_analog_param_handles.a_per_v, &_analog_params.a_per_v);
	param_get(_analog_param_handles.v_channel, &_analog_params.v_channel);
	param_get(_analog_param_handles.i_channel, &_analog_params.i_channel);

	Battery::updateParams();
}

void AnalogBattery::updateBatteryStatusADC(hrt_abstime timestamp, float voltage_raw, float current_raw)
{
	const float voltage_v = voltage_raw * _analog_params.v_div;
	setConnected(voltage_v > CONNECTED_VOLTAGE);
	updateVoltage(voltage_v);
	// The offset is in volts at the pin, so it comes off before scaling: 0.5 V raw with a 0.1 V
	// offset and 31 A/V gives 12.4 A.
	updateCurrent((current_raw - _analog_params.v_offs_cur) * _analog_params.a_per_v);
	updateAndPublishBatteryStatus(timestamp);
}

int AnalogBattery::get_voltage_channel() const
{
	return _analog_params.v_channel >= 0 ? static_cast<int>(_analog_params.v_channel) : DEFAULT_VOLTAGE_CHANNEL;
}

int AnalogBattery::get_current_channel() const
{
	return _analog_params.i_channel >= 0 ? static_cast<int>(_analog_params.i_channel) : DEFAULT_CURRENT_CHANNEL;
}
