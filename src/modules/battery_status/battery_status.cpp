/*
 * Runs on each ADC report, picks the voltage and current channels out of it and passes them to the
 * battery, which publishes its status. The report callback set up in init() schedules Run(), which
 * first looks for a stop request, then for changed parameters, then for a new report. The last
 * good reading of each channel is kept between runs, so a conversion that timed out can be bridged
 * with the previous value.
 */
#include "battery_status.hpp"

#include <tav_platform_common/log.h>
#include <tav_platform_common/module_usage.h>

#include <inttypes.h>
#include <math.h>
#include <new>

namespace
{
// Raw count of a conversion that did not finish.
constexpr int32_t ADC_TIMED_OUT = -1;

const char *warning_name(uint8_t warning)
{
	switch (warning) {
	case battery_status_s::BATTERY_WARNING_NONE: return "none";

	case battery_status_s::BATTERY_WARNING_LOW: return "low";

	case battery_status_s::BATTERY_WARNING_CRITICAL: return "critical";

	case battery_status_s::BATTERY_WARNING_EMERGENCY: return "emergency";

	default: return "other";
	}
}
}

BatteryStatus::BatteryStatus() :
	ModuleParams(nullptr),
	ScheduledWorkItem(MODULE_NAME, tav::wq_configurations::hp_default),
	_battery1(1, this, SAMPLE_INTERVAL_US, battery_status_s::BATTERY_SOURCE_POWER_MODULE, 0),
	_loop_perf(perf_alloc(PC_ELAPSED, MODULE_NAME))
{
	updateParams();
}

BatteryStatus::~BatteryStatus()
{
	perf_free(_loop_perf);
}

bool BatteryStatus::init()
{
	if (!_adc_report_sub.registerCallback()) {
		TAV_ERR("callback registration failed");
		return false;
	}

	return true;
}

void BatteryStatus::request_stop()
{
	ModuleBase::request_stop();
	// Without ADC reports no run would come to notice the request.
	ScheduleNow();
}

// The result says whether the channel is in the report, not whether this conversion succeeded;
// that is why the caller also looks at reading.valid for the voltage.
bool BatteryStatus::read_channel(const adc_report_s &report, int channel, ChannelReading &reading)
{
	for (unsigned i = 0; i < sizeof(report.channel_id) / sizeof(report.channel_id[0]); i++) {
		// Unused slots carry a negative id, so the first test keeps a negative `channel` from
		// matching one of them.
		if (report.channel_id[i] < 0 || report.channel_id[i] != channel) {
			continue;
		}

		// A timed-out conversion is not a measurement: the last one stands.
		if (report.raw_data[i] != ADC_TIMED_OUT && report.resolution > 0) {
			// Counts become volts at the pin: 2048 of 4096 counts with a 3.3 V reference gives
			// 1.65 V.
			reading.volts = static_cast<float>(report.raw_data[i]) * report.v_ref / static_cast<float>(report.resolution);
			reading.valid = true;
		}

		return true;
	}

	return false;
}

void BatteryStatus::Run()
{
	if (should_exit()) {
		// The callback goes first, so that new reports stop scheduling runs before the clean-up.
		_adc_report_sub.unregisterCallback();
		exit_and_cleanup();
		return;
	}

	perf_begin(_loop_perf);

	if (_parameter_update_sub.updated()) {
		parameter_update_s update;
		_parameter_update_sub.copy(&update);
		updateParams();
	}

	adc_report_s report;

	if (_adc_report_sub.update(&report)) {
		for (int b = 0; b < BATTERY_COUNT; b++) {
			AnalogBattery &battery = *_analogBatteries[b];
			ChannelReading &voltage = _voltage_readings[b];
			ChannelReading &current = _current_readings[b];
			const bool has_voltage = read_channel(report, battery.get_voltage_channel(), voltage);

			if (!read_channel(report, battery.get_current_channel(), current)) {
				// A report without the current channel drops the earlier reading, unlike a
				// timeout, which keeps it. An old current is therefore not carried on once the
				// channel is gone.
				current = ChannelReading{};
			}

			// Without a good voltage reading yet there is nothing to estimate.
			if (has_voltage && voltage.valid) {
				// Only the voltage decides whether the battery is updated: a current that was
				// never read goes in as 0 V at the pin.
				battery.updateBatteryStatusADC(hrt_absolute_time(), voltage.volts, current.volts);
			}
		}
	}

	perf_end(_loop_perf);
}

int BatteryStatus::print_status()
{
	for (AnalogBattery *battery : _analogBatteries) {
		const battery_status_s s = battery->getBatteryStatus();
		TAV_INFO("battery %d: %s, channels %d (voltage) and %d (current)", battery->index(),
			 s.connected ? "connected" : "not connected", battery->get_voltage_channel(),
			 battery->get_current_channel());
		TAV_INFO_RAW("voltage: %.2f V (filtered %.2f V)\n", static_cast<double>(s.voltage_v),
			     static_cast<double>(s.voltage_filtered_v));
		TAV_INFO_RAW("current: %.2f A (filtered %.2f A, average %.2f A)\n", static_cast<double>(s.current_a),
			     static_cast<double>(s.current_filtered_a), static_cast<double>(s.current_average_a));
		TAV_INFO_RAW("discharged: %.1f mAh\n", static_cast<double>(s.discharged_mah));

		// A negative value stands for an unknown charge, so it must not be printed as a
		// percentage.
		if (s.remaining >= 0.f) {
			TAV_INFO_RAW("remaining: %.1f %%\n", static_cast<double>(s.remaining * 100.f));

		} else {
			TAV_INFO_RAW("remaining: unknown (no cell count)\n");
		}

		if (isfinite(s.time_remaining_s)) {
			TAV_INFO_RAW("time remaining: %.0f s\n", static_cast<double>(s.time_remaining_s));
		}

		TAV_INFO_RAW("scale: %.3f\n", static_cast<double>(s.scale));
		TAV_INFO_RAW("warning: %s\n", warning_name(s.warning));
	}

	perf_print_counter(_loop_perf);
	return 0;
}

int BatteryStatus::task_spawn(int argc, char *argv[])
{
	(void)argc;
	(void)argv;
	// With nothrow, a failed allocation arrives here as a null pointer instead of an exception.
	return start_work_item(new (std::nothrow) BatteryStatus());
}

int BatteryStatus::custom_command(int argc, char *argv[])
{
	(void)argc;
	(void)argv;
	return print_usage("unknown command");
}

int BatteryStatus::print_usage(const char *reason)
{
	if (reason != nullptr) {
		TAV_WARN("%s", reason);
	}

	PRINT_MODULE_USAGE_NAME("battery_status", "system");
	PRINT_MODULE_USAGE_COMMAND_DESCR("start", nullptr);
	PRINT_MODULE_USAGE_COMMAND_DESCR("stop", nullptr);
	PRINT_MODULE_USAGE_COMMAND_DESCR("status", "print status info");
	// A given reason means wrong usage and returns 1; plain help returns 0.
	return (reason == nullptr) ? 0 : 1;
}

extern "C" int battery_status_main(int argc, char *argv[])
{
	return BatteryStatus::main(argc, argv);
}
