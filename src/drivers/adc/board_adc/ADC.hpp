#pragma once

// The board ADC driver: every 10 ms one conversion per channel of its table
// on the processor's converter, and the raw counts of all of them in one
// adc_report.

#include <drivers/drv_hrt.h>
#include <perf/perf_counter.h>
#include <tav_arch/adc.h>
#include <tav_platform_common/module.h>
#include <tav_platform_common/tav_work_queue/ScheduledWorkItem.hpp>
#include <uORB/Publication.hpp>
#include <uORB/topics/adc_report.h>
#include <uORB/topics/system_power.h>

#include <stdint.h>

class ADC : public ModuleBase<ADC>, public tav::ScheduledWorkItem
{
public:
	// Samples every channel of `channels` and the temperature sensor on the
	// converter at `base_address`; with `publish_adc_report` false it
	// samples without publishing.
	ADC(uint32_t base_address, uint32_t channels, bool publish_adc_report);
	~ADC() override;

	ADC(const ADC &) = delete;
	ADC &operator=(const ADC &) = delete;

	static int task_spawn(int argc, char *argv[]);
	static int custom_command(int argc, char *argv[]);
	static int print_usage(const char *reason = nullptr);

	// 0, or a negative error: no sample table, or no converter.
	int init();

	// Prints the reports of the running driver for 10 s: 0, or 1 when a
	// report does not arrive.
	int test();

private:
	static constexpr uint32_t kINTERVAL{10000};   // us

	void Run() override;

	// One conversion: the raw count, 0xFFFFFFFF on a time-out.
	uint32_t sample(unsigned channel);

	void update_adc_report(hrt_abstime now);

	const bool _publish_adc_report;
	perf_counter_t _sample_perf;
	uint32_t _channel_count{0};
	const uint32_t _base_address;
	tav_adc_msg_t *_samples{nullptr};

	uORB::Publication<adc_report_s, 1> _to_adc_report{ORB_ID(adc_report)};
	// This board measures no power rails: never published.
	uORB::Publication<system_power_s> _to_system_power{ORB_ID(system_power)};

	bool _first_run{true};
};
