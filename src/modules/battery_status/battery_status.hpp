#pragma once

// The battery monitor module: on every adc_report it converts the battery's
// voltage and current channels and runs the battery estimate, which
// publishes battery_status. A work item on the hp_default queue.

#include "analog_battery.h"

#include <parameters/module_params.h>
#include <perf/perf_counter.h>
#include <tav_platform_common/module.h>
#include <tav_platform_common/tav_work_queue/ScheduledWorkItem.hpp>
#include <uORB/SubscriptionCallbackWorkItem.hpp>
#include <uORB/SubscriptionInterval.hpp>
#include <uORB/topics/adc_report.h>
#include <uORB/topics/parameter_update.h>

#include <stdint.h>

class BatteryStatus : public ModuleBase<BatteryStatus>, public ModuleParams, public tav::ScheduledWorkItem
{
public:
	BatteryStatus();
	~BatteryStatus() override;

	BatteryStatus(const BatteryStatus &) = delete;
	BatteryStatus &operator=(const BatteryStatus &) = delete;

	static int task_spawn(int argc, char *argv[]);
	static int custom_command(int argc, char *argv[]);
	static int print_usage(const char *reason = nullptr);

	// Registers the adc_report callback; false if that fails.
	bool init();

	int print_status() override;

	// Runs once more to see the request.
	void request_stop() override;

	static constexpr uint32_t SAMPLE_FREQUENCY_HZ = 100;
	static constexpr uint32_t SAMPLE_INTERVAL_US = 1000000 / SAMPLE_FREQUENCY_HZ;

private:
	static constexpr int BATTERY_COUNT = 1;

	// The last good reading of one ADC channel, in volts at the pin.
	struct ChannelReading {
		float volts{0.f};
		bool valid{false};
	};

	void Run() override;

	// Updates `reading` from the report's entry for `channel`: a timed-out
	// conversion keeps the previous value. False when the report does not
	// carry the channel.
	static bool read_channel(const adc_report_s &report, int channel, ChannelReading &reading);

	uORB::SubscriptionInterval _parameter_update_sub{ORB_ID(parameter_update), 1000000};
	uORB::SubscriptionCallbackWorkItem _adc_report_sub{this, ORB_ID(adc_report)};

	AnalogBattery _battery1;
	AnalogBattery *_analogBatteries[BATTERY_COUNT] {&_battery1};

	ChannelReading _voltage_readings[BATTERY_COUNT] {};
	ChannelReading _current_readings[BATTERY_COUNT] {};

	perf_counter_t _loop_perf;
};
