/*
 * Samples a fixed table of converter channels on a work queue and publishes the raw counts. The
 * constructor builds the table in ascending channel order, init() sets up the converter and starts
 * the interval, and Run() then refills the same table each cycle and hands it to
 * update_adc_report(). A requested stop takes effect at the start of a Run() cycle. The console
 * test reads only the published topic, not the table.
 */
#include "ADC.hpp"

#include <board_config.h>
#include <tav_platform_common/log.h>
#include <tav_platform_common/module_usage.h>
#include <uORB/Subscription.hpp>

#include <errno.h>
#include <inttypes.h>
#include <new>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

ADC::ADC(uint32_t base_address, uint32_t channels, bool publish_adc_report) :
	ScheduledWorkItem(MODULE_NAME, tav::wq_configurations::hp_default),
	_publish_adc_report(publish_adc_report),
	_sample_perf(perf_alloc(PC_ELAPSED, MODULE_NAME ": sample")),
	_base_address(base_address)
{
	channels |= tav_arch_adc_temp_sensor_mask();

	// Counts first, so that the table can be allocated at its exact size: bits 0, 10, 11, 12, 15
	// and 18 give six entries.
	for (unsigned i = 0; i < 32; i++) {
		if ((channels & (1u << i)) != 0) {
			_channel_count++;
		}
	}

	// Only logs: the whole table is still sampled, and update_adc_report() leaves out the entries
	// that do not fit.
	if (_channel_count > TAV_MAX_ADC_CHANNELS) {
		TAV_ERR("TAV_MAX_ADC_CHANNELS is too small (%zu, %u)", static_cast<size_t>(TAV_MAX_ADC_CHANNELS),
			static_cast<unsigned>(_channel_count));
	}

	// A constructor cannot return an error, so a failed allocation stays null here and init()
	// reports it.
	_samples = new (std::nothrow) tav_adc_msg_t[_channel_count];

	if (_samples != nullptr) {
		unsigned index = 0;

		for (unsigned i = 0; i < 32; i++) {
			if ((channels & (1u << i)) != 0) {
				_samples[index].am_channel = static_cast<uint8_t>(i);
				_samples[index].am_data = 0;
				index++;
			}
		}
	}
}

ADC::~ADC()
{
	// Clear the schedule before the table goes, because Run() writes to it.
	ScheduleClear();
	delete[] _samples;
	perf_free(_sample_perf);
	tav_arch_adc_uninit(_base_address);
}

int ADC::init()
{
	if (_samples == nullptr) {
		TAV_ERR("alloc failed");
		return -ENOMEM;
	}

	const int ret = tav_arch_adc_init(_base_address);

	if (ret < 0) {
		TAV_ERR("arch adc init failed");
		return ret;
	}

	// Scheduled last, so no cycle is started on a converter whose set-up failed.
	ScheduleOnInterval(kINTERVAL, kINTERVAL);
	return 0;
}

uint32_t ADC::sample(unsigned channel)
{
	perf_begin(_sample_perf);
	const uint32_t result = tav_arch_adc_sample(_base_address, channel);
	perf_end(_sample_perf);

	if (result == UINT32_MAX) {
		TAV_ERR("sample timeout");
	}

	return result;
}

void ADC::Run()
{
	if (should_exit()) {
		ScheduleClear();
		exit_and_cleanup();
		return;
	}

	_first_run = false;

	// Taken once before the conversions, so the timestamp marks the start of the cycle, not its
	// end.
	const hrt_abstime now = hrt_absolute_time();

	for (unsigned i = 0; i < _channel_count; i++) {
		// A time-out is kept as -1.
		_samples[i].am_data = static_cast<int32_t>(sample(_samples[i].am_channel));
	}

	if (_publish_adc_report) {
		update_adc_report(now);
	}
}

void ADC::update_adc_report(hrt_abstime now)
{
	adc_report_s adc_report{};
	adc_report.timestamp = now;
	adc_report.device_id = 0xFFFFFFFF;

	const unsigned reported = _channel_count < TAV_MAX_ADC_CHANNELS ? _channel_count : TAV_MAX_ADC_CHANNELS;

	// Channel 0 is a real channel, so unused entries need -1 to be told apart; test() skips them
	// by that sign.
	for (unsigned i = 0; i < TAV_MAX_ADC_CHANNELS; i++) {
		adc_report.channel_id[i] = -1;
	}

	for (unsigned i = 0; i < reported; i++) {
		adc_report.channel_id[i] = _samples[i].am_channel;
		adc_report.raw_data[i] = _samples[i].am_data;
	}

	// With these two a subscriber can turn counts into volts: 124 * 3.3 / 4096 is about 0.1 V.
	adc_report.resolution = tav_arch_adc_dn_fullcount();
	adc_report.v_ref = tav_arch_adc_reference_v();
	_to_adc_report.publish(adc_report);
}

int ADC::test()
{
	uORB::Subscription adc_sub{ORB_ID(adc_report)};
	adc_report_s adc{};
	// Two sampling intervals, which gives a fresh report time to arrive.
	usleep(20000);

	if (!adc_sub.copy(&adc)) {
		return 1;
	}

	printf("DeviceID: %" PRId32 "\n", static_cast<int32_t>(adc.device_id));
	printf("Resolution: %" PRId32 "\n", static_cast<int32_t>(adc.resolution));
	printf("Voltage Reference: %f\n", static_cast<double>(adc.v_ref));

	// Each pass prints the report fetched before it, then waits 500 ms for the next: 20 passes
	// make 10 s.
	for (int pass = 0; pass < 20; pass++) {
		for (unsigned i = 0; i < TAV_MAX_ADC_CHANNELS; i++) {
			if (adc.channel_id[i] >= 0) {
				printf("% 2d :% 6" PRId32, static_cast<int>(adc.channel_id[i]), adc.raw_data[i]);
			}
		}

		printf("\n");
		usleep(500000);

		// A pass without a new report ends the test.
		if (!adc_sub.update(&adc)) {
			printf("\t ADC test failed.\n");
			return 1;
		}
	}

	printf("\t ADC test successful.\n");
	return 0;
}

int ADC::task_spawn(int argc, char *argv[])
{
	// The flag counts only as the first argument after argv[0].
	const bool publish_adc_report = !(argc > 1 && strcmp(argv[1], "-n") == 0);

	ADC *instance = new (std::nothrow) ADC(BOARD_ADC_BASE, BOARD_ADC_CHANNELS, publish_adc_report);

	if (instance == nullptr) {
		TAV_ERR("alloc failed");
		return -1;
	}

	// The object and task id are set before init() starts the schedule; if init() fails, both are
	// reset below.
	_object.store(instance);
	_task_id = task_id_is_work_queue;

	const int ret = instance->init();

	if (ret == 0) {
		return 0;
	}

	delete instance;
	_object.store(nullptr);
	_task_id = -1;
	return ret;
}

int ADC::custom_command(int argc, char *argv[])
{
	if (argc > 0 && strcmp(argv[0], "test") == 0) {
		ADC *instance = get_instance();

		if (!is_running() || instance == nullptr) {
			return -1;
		}

		return instance->test();
	}

	return print_usage("unknown command");
}

int ADC::print_usage(const char *reason)
{
	if (reason != nullptr) {
		TAV_WARN("%s", reason);
	}

	PRINT_MODULE_USAGE_NAME("adc", "driver");
	PRINT_MODULE_USAGE_COMMAND_DESCR("start", "Start the driver");
	PRINT_MODULE_USAGE_PARAM_FLAG('n', "Do not publish ADC report, only system power", true);
	PRINT_MODULE_USAGE_COMMAND_DESCR("test", "Print the reports for 10 s");
	PRINT_MODULE_USAGE_COMMAND_DESCR("stop", "Stop the driver");
	PRINT_MODULE_USAGE_COMMAND_DESCR("status", "print status info");
	return 0;
}

extern "C" int board_adc_main(int argc, char *argv[])
{
	return ADC::main(argc, argv);
}
