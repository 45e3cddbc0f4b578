#pragma once

// A battery measured through the board ADC: the voltage through a divider,
// the current through a shunt amplifier, converted and handed to the
// battery estimate.

#include <battery/battery.h>

#include <stdint.h>

class AnalogBattery : public Battery
{
public:
	AnalogBattery(int index, ModuleParams *parent, uint32_t sample_interval_us, uint8_t source, uint8_t priority);

	void updateParams() override;

	// One measurement: the volts at the voltage and current pins.
	void updateBatteryStatusADC(hrt_abstime timestamp, float voltage_raw, float current_raw);

	bool is_valid() const { return true; }

	// The configured channels, or the board's battery channels when unset.
	int get_voltage_channel() const;
	int get_current_channel() const;

	// The board's battery inputs: voltage on channel 10, current on 15.
	static constexpr int DEFAULT_VOLTAGE_CHANNEL = 10;
	static constexpr int DEFAULT_CURRENT_CHANNEL = 15;

	// Above this voltage at the divider a battery is attached.
	static constexpr float CONNECTED_VOLTAGE = 1.5f;

private:
	struct AnalogParamHandles {
		param_t v_offs_cur;
		param_t v_div;
		param_t a_per_v;
		param_t v_channel;
		param_t i_channel;
	};

	struct AnalogParams {
		float v_offs_cur;
		float v_div;
		float a_per_v;
		int32_t v_channel;
		int32_t i_channel;
	};

	AnalogParamHandles _analog_param_handles{};
	AnalogParams _analog_params{};
};
