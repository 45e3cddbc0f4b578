// The RC input driver: protocol scan, lock, decoding and publication.

#include "RCInput.hpp"

#include <board_config.h>
#include <lib/rc/crsf.h>
#include <lib/rc/dsm.h>
#include <lib/rc/ghst.h>
#include <lib/rc/sbus.h>
#include <lib/rc/st24.h>
#include <lib/rc/sumd.h>
#include <tav_arch/chip.h>
#include <tav_arch/stm32_gpio.h>
#include <tav_platform_common/getopt.h>
#include <tav_platform_common/module_usage.h>
#include <tav_platform_common/posix.h>
#include <tav_platform_common/serial.h>
#include <tav_platform_common/tav_work_queue/WorkQueueManager.hpp>

#include <inttypes.h>
#include <math.h>
#include <stdio.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

namespace
{
// Indexed by the numeric RC_SCAN state in state_name(), so the order here must follow the enum.
const char *const RC_SCAN_STRING[] = {"None", "PPM", "SBUS", "DSM", "SUMD", "ST24", "CRSF", "GHST"};

constexpr const char *DEFAULT_DEVICE = "/dev/ttyS0";
// Marks a channel that carries no value. fill_rc_in() counts the channels that differ from it, and
// a frame in which none differ is published as RC lost.
constexpr uint16_t NO_VALUE = 65535;

// The PPM pin released to a plain input while another protocol is tried.
constexpr uint32_t GPIO_PPM_IN_RELEASED = (GPIO_PPM_IN & ~(GPIO_MODE_MASK | GPIO_AF_MASK)) | GPIO_INPUT;

// The board's analog RSSI input.
constexpr int16_t ADC_RC_RSSI_CHANNEL = 0;
// The filtered voltage must rise above this once before the analog input is used as an RSSI
// source.
constexpr float ANALOG_RSSI_STABLE_V = 2.5f;

const char *state_name(uint8_t state)
{
	return state < sizeof(RC_SCAN_STRING) / sizeof(RC_SCAN_STRING[0]) ? RC_SCAN_STRING[state] : "None";
}
} // namespace

// A protocol number in the parameter that names a known state becomes the first state tried.
// Others, such as -1, leave _rc_scan_state at its initial value. The port is not touched here;
// that waits for init().
RCInput::RCInput(const char *device) :
	ModuleParams(nullptr),
	ScheduledWorkItem(MODULE_NAME, tav::serial_port_to_wq(device)),
	_cycle_perf(perf_alloc(PC_ELAPSED, MODULE_NAME ": cycle time")),
	_publish_interval_perf(perf_alloc(PC_INTERVAL, MODULE_NAME ": publish interval"))
{
	strncpy(_device, device, sizeof(_device) - 1);
	const int32_t proto = _param_rc_input_proto.get();

	if (proto >= RC_SCAN_NONE && proto <= RC_SCAN_GHST) {
		_rc_scan_state = static_cast<RC_SCAN>(proto);
	}

	// Start without values, so that a channel no decoder has written yet does not count as valid.
	for (uint16_t &v : _raw_rc_values) {
		v = NO_VALUE;
	}
}

RCInput::~RCInput()
{
	dsm_deinit();
	_rcs_fd = -1;
	perf_free(_cycle_perf);
	perf_free(_publish_interval_perf);
}

// Called from the first Run() rather than from task_spawn(), so the port is opened in the work
// queue's context. On -1, Run() unschedules the item and ends the module.
int RCInput::init()
{
	// The port opens at 115200 8N1 and is then set for the first protocol tried.
	_rcs_fd = dsm_init(_device);

	if (_rcs_fd < 0) {
		return -1;
	}

	sbus_config(_rcs_fd, false);
	stm32_configgpio(GPIO_PPM_IN_RELEASED);
	set_inversion(false);
	return 0;
}

// Returns 0 as soon as the cycle is scheduled. A port that passes the access check but fails to
// open shows up later, in the first Run().
int RCInput::task_spawn(int argc, char *argv[])
{
	const char *device = DEFAULT_DEVICE;
	int myoptind = 1;
	const char *myoptarg = nullptr;
	int ch;

	while ((ch = tav_getopt(argc, argv, "d:", &myoptind, &myoptarg)) != EOF) {
		switch (ch) {
		case 'd':
			device = myoptarg;
			break;

		default:
			TAV_WARN("unrecognized flag");
			return -1;
		}
	}

	if (device == nullptr || device[0] == '\0') {
		TAV_ERR("valid device required");
		return -1;
	}

	if (tav_access(device, R_OK | W_OK) != 0) {
		TAV_ERR("invalid device (-d) %s", device);
		return -1;
	}

	RCInput *instance = new RCInput(device);

	if (instance == nullptr) {
		TAV_ERR("alloc failed");
		return -1;
	}

	// Registered before scheduling, so that a cycle that starts at once already finds the instance
	// and task id in place.
	_object.store(instance);
	_task_id = task_id_is_work_queue;
	instance->ScheduleOnInterval(CYCLE_US);
	return 0;
}

void RCInput::set_inversion(bool on)
{
	tav_ioctl(_rcs_fd, TIOCSINVERT, on ? (SER_INVERT_ENABLED_RX | SER_INVERT_ENABLED_TX) : 0);
}

// The scan order is a ring: SBUS, DSM, ST24, SUMD, PPM, CRSF, GHST and back to SBUS. RC_SCAN_NONE
// is outside the ring and leads only to itself.
RCInput::RC_SCAN RCInput::next_state(RC_SCAN state)
{
	switch (state) {
	case RC_SCAN_SBUS: return RC_SCAN_DSM;

	case RC_SCAN_DSM: return RC_SCAN_ST24;

	case RC_SCAN_ST24: return RC_SCAN_SUMD;

	case RC_SCAN_SUMD: return RC_SCAN_PPM;

	case RC_SCAN_PPM: return RC_SCAN_CRSF;

	case RC_SCAN_CRSF: return RC_SCAN_GHST;

	case RC_SCAN_GHST: return RC_SCAN_SBUS;

	case RC_SCAN_NONE: break;
	}

	return RC_SCAN_NONE;
}

// The parameter has priority over the requested state. A positive value pins the protocol: if it
// names SBUS and the scan asks for DSM, the state is SBUS again and the port is merely set up
// afresh. Zero, or a number above RC_SCAN_GHST, gives RC_SCAN_NONE, in which Run() neither scans
// nor decodes. Only a negative value lets new_state through.
void RCInput::set_rc_scan_state(RC_SCAN new_state)
{
	const int32_t proto = _param_rc_input_proto.get();

	if (proto > 0) {
		_rc_scan_state = proto <= RC_SCAN_GHST ? static_cast<RC_SCAN>(proto) : RC_SCAN_NONE;

	} else if (proto == 0) {
		_rc_scan_state = RC_SCAN_NONE;

	} else {
		_rc_scan_state = new_state;
	}

	// Zero means "not entered yet": the next Run() sees it and calls enter_state().
	_rc_scan_begin = 0;
	_rc_scan_locked = false;
}

// Undoes what enter_state() set up for SBUS or PPM. It reads the current state, so it must be
// called before set_rc_scan_state() replaces it; otherwise the line would stay inverted, or the
// PPM pin claimed, for the next protocol.
void RCInput::leave_state()
{
	if (_rc_scan_state == RC_SCAN_SBUS) {
		set_inversion(false);

	} else if (_rc_scan_state == RC_SCAN_PPM) {
		stm32_configgpio(GPIO_PPM_IN_RELEASED);
	}
}

void RCInput::enter_state(hrt_abstime now)
{
	_rc_scan_begin = now;

	switch (_rc_scan_state) {
	case RC_SCAN_SBUS:
		sbus_config(_rcs_fd, false);
		// SBUS is an inverted serial signal; leave_state() turns the inversion off again.
		set_inversion(true);
		break;

	// These three share one port setup and differ only in the decoder that decode() picks.
	case RC_SCAN_DSM:
	case RC_SCAN_ST24:
	case RC_SCAN_SUMD:
		dsm_config(_rcs_fd);
		break;

	case RC_SCAN_PPM:
		stm32_configgpio(GPIO_PPM_IN);
		break;

	case RC_SCAN_CRSF:
		crsf_config(_rcs_fd);
		break;

	case RC_SCAN_GHST:
		ghst_config(_rcs_fd);
		break;

	case RC_SCAN_NONE:
		break;
	}

	// Drop what arrived under the previous protocol's settings, so that the new decoder does not
	// start on those bytes.
	tcflush(_rcs_fd, TCIOFLUSH);
	memset(_rcs_buf, 0, sizeof(_rcs_buf));
}

// Fills _rc_in from one decoded frame; publishing is left to Run(). A negative rssi means that the
// decoder supplied none, and a substitute is looked for: first the configured RC channel, then the
// analog input, else 255.
void RCInput::fill_rc_in(uint16_t raw_rc_count, const uint16_t *values, hrt_abstime now, bool frame_drop,
			 bool failsafe, unsigned frame_drops, int rssi)
{
	(void)frame_drop;   // the receiver's own frame-lost flag is not passed on
	const unsigned count = raw_rc_count < input_rc_s::RC_INPUT_MAX_CHANNELS ? raw_rc_count
			       : input_rc_s::RC_INPUT_MAX_CHANNELS;
	_rc_in.channel_count = (uint8_t)count;
	unsigned valid_chans = 0;

	for (unsigned i = 0; i < count; i++) {
		_rc_in.values[i] = values[i];
		valid_chans += values[i] != NO_VALUE;

		// Values from the shared buffer are used up as they are copied, so a channel that the next
		// frame does not write counts as missing instead of repeating its old value. PPM passes
		// its own local copy, which needs no reset.
		if (values == _raw_rc_values) {
			_raw_rc_values[i] = NO_VALUE;
		}
	}

	_rc_in.timestamp = now;
	_rc_in.timestamp_last_signal = now;
	_rc_in.rc_ppm_frame_length = 0;

	if (rssi < 0) {
		const int32_t chan = _param_rc_rssi_pwm_chan.get();

		if (chan > 0 && chan <= (int32_t)count) {
			const int32_t min = _param_rc_rssi_pwm_min.get();
			const int32_t max = _param_rc_rssi_pwm_max.get();
			rssi = 0;

			// Equal limits would divide by zero, so the RSSI then stays 0.
			if (max != min) {
				// Scales the channel to percent: with limits 1000 and 2000, a value of 1750 gives
				// 750 * 100 / 1000 = 75, and 2100 gives 110, clipped to 100. Swapped limits
				// reverse the direction: min 2000, max 1000 and value 1250 also give 75.
				const int32_t r = ((int32_t)_rc_in.values[chan - 1] - min) * 100 / (max - min);
				rssi = r < 0 ? 0 : (r > 100 ? 100 : r);
			}

		} else if (_analog_rc_rssi_stable) {
			// Maps 0.2 V to 0 % and 3.2 V to 100 %, so 1.7 V is about 50 %. Voltages outside that
			// span are clipped.
			const float r = (_analog_rc_rssi_volt - 0.2f) / 3.0f * 100.0f;
			rssi = r < 0.0f ? 0 : (r > 100.0f ? 100 : (int)r);

		} else {
			rssi = 255;
		}
	}

	// Without a single valid channel the RSSI is 0, whichever source it came from. This also
	// covers a frame with no channels.
	if (valid_chans == 0) {
		rssi = 0;
	}

	_rc_in.rssi = rssi;
	_rc_in.rc_failsafe = failsafe;
	_rc_in.rc_lost_frame_count = (uint16_t)frame_drops;
	_rc_in.rc_lost = (valid_chans == 0);
	_rc_in.rc_total_frame_count = 0;
}

void RCInput::update_analog_rssi()
{
	adc_report_s adc;

	// A zero resolution would be the divisor in the voltage conversion below, so such a report is
	// skipped.
	if (!_adc_report_sub.update(&adc) || adc.resolution == 0) {
		return;
	}

	for (unsigned i = 0; i < sizeof(adc.channel_id) / sizeof(adc.channel_id[0]); i++) {
		if (adc.channel_id[i] != ADC_RC_RSSI_CHANNEL) {
			continue;
		}

		const float volt = (float)adc.raw_data[i] * adc.v_ref / (float)adc.resolution;

		// A negative voltage means no sample yet. The first one seeds the filter, which would
		// otherwise climb slowly from a meaningless start.
		if (_analog_rc_rssi_volt < 0.0f) {
			_analog_rc_rssi_volt = volt;
		}

		// Each sample weighs 0.5 %: at 1.0 V, a sample of 3.0 V moves the result only to 1.01 V.
		_analog_rc_rssi_volt = 0.995f * _analog_rc_rssi_volt + 0.005f * volt;

		// This only ever sets the flag, so a later drop in voltage is reported as a low RSSI and
		// does not disable the source.
		if (_analog_rc_rssi_volt > ANALOG_RSSI_STABLE_V) {
			_analog_rc_rssi_stable = true;
		}
	}
}

void RCInput::answer_commands()
{
	vehicle_command_s cmd;

	// Empties the queue in one cycle. Only pairing requests are answered; other commands are
	// passed over without an acknowledgement.
	while (_vehicle_cmd_sub.update(&cmd)) {
		if (cmd.command != vehicle_command_s::VEHICLE_CMD_START_RX_PAIR) {
			continue;
		}

		// Pairing a receiver from here is not supported.
		vehicle_command_ack_s ack{};
		ack.command = cmd.command;
		ack.result = vehicle_command_ack_s::VEHICLE_CMD_RESULT_UNSUPPORTED;
		ack.target_system = cmd.source_system;
		ack.target_component = cmd.source_component;
		ack.timestamp = hrt_absolute_time();
		_command_ack_pub.publish(ack);
	}
}

bool RCInput::decode_ppm(hrt_abstime now)
{
	// The timer interrupt writes the decoder's state; copy it in one piece.
	uint16_t values[PPM_MAX_CHANNELS];
	const irqstate_t flags = up_irq_save();
	const hrt_abstime last_decode = ppm_last_valid_decode;
	const unsigned channels = ppm_decoded_channels;
	const uint16_t frame_length = ppm_frame_length;
	memcpy(values, ppm_buffer, sizeof(values));
	up_irq_restore(flags);

	// timestamp_last_signal holds the decode time of the last PPM frame taken, so an equal time
	// means nothing new. Frames with fewer than four channels are refused.
	if (last_decode == _rc_in.timestamp_last_signal || channels < 4) {
		return false;
	}

	fill_rc_in((uint16_t)(channels < PPM_MAX_CHANNELS ? channels : PPM_MAX_CHANNELS), values, now, false, false, 0,
		   -1);
	// These must follow fill_rc_in(), which zeroes the frame length and sets the signal time to
	// now. Without the decode time stored here, the check above would not recognise the frame and
	// it would be published again every cycle.
	_rc_in.rc_ppm_frame_length = frame_length;
	_rc_in.timestamp_last_signal = last_decode;
	_rc_in.input_source = input_rc_s::RC_INPUT_SOURCE_TAVFMU_PPM;
	return true;
}

// Returns true when _rc_in is ready to publish, which Run() also takes as proof that the protocol
// is the right one. The serial protocols work on the new_bytes just read into _rcs_buf; PPM
// ignores them and looks at the interrupt's results.
bool RCInput::decode(hrt_abstime now, int new_bytes)
{
	const unsigned n = new_bytes > 0 ? (unsigned)new_bytes : 0;
	const uint16_t max = input_rc_s::RC_INPUT_MAX_CHANNELS;

	switch (_rc_scan_state) {
	case RC_SCAN_SBUS: {
			bool failsafe = false, frame_drop = false;
			unsigned frame_drops = 0;

			if (n == 0 || !sbus_parse(now, _rcs_buf, n, _raw_rc_values, &_raw_rc_count, &failsafe, &frame_drop,
						  &frame_drops, max)) {
				return false;
			}

			fill_rc_in(_raw_rc_count, _raw_rc_values, now, frame_drop, failsafe, frame_drops, -1);
			_rc_in.input_source = input_rc_s::RC_INPUT_SOURCE_TAVFMU_SBUS;
			return true;
		}

	case RC_SCAN_DSM: {
			bool dsm_11_bit = false;
			unsigned frame_drops = 0;
			// Stays negative unless the parser sets it, in which case fill_rc_in() uses its own
			// RSSI sources.
			int8_t rssi = -1;

			if (n == 0 || !dsm_parse(now, _rcs_buf, n, _raw_rc_values, &_raw_rc_count, &dsm_11_bit, &frame_drops,
						 &rssi, max)) {
				return false;
			}

			fill_rc_in(_raw_rc_count, _raw_rc_values, now, false, false, frame_drops, rssi);
			_rc_in.input_source = input_rc_s::RC_INPUT_SOURCE_TAVFMU_DSM;
			return true;
		}

	case RC_SCAN_ST24: {
			uint8_t rssi = 0, lost_count = 0;
			bool complete = false;

			// All bytes are fed even after a packet completes, so the start of a following packet
			// in the same read is not lost.
			for (unsigned i = 0; i < n; i++) {
				complete |= st24_decode(_rcs_buf[i], &rssi, &lost_count, &_raw_rc_count, _raw_rc_values, max)
					    == ST24_PACKET_COMPLETE;
			}

			if (!complete) {
				return false;
			}

			// With lost packets fill_rc_in() is skipped, so the channel values and timestamps in
			// _rc_in stay as they were.
			if (lost_count == 0) {
				fill_rc_in(_raw_rc_count, _raw_rc_values, now, false, false, 0, rssi);
				_rc_in.input_source = input_rc_s::RC_INPUT_SOURCE_TAVFMU_ST24;

			} else {
				// The receiver lost packets: the last values go out again, marked lost.
				_rc_in.rc_lost = true;
			}

			return true;
		}

	case RC_SCAN_SUMD: {
			// The RSSI is unsigned here, so it is never negative and the substitute sources in
			// fill_rc_in() are not used.
			uint8_t rssi = 0, rx_count = 0;
			bool failsafe = false, complete = false;

			for (unsigned i = 0; i < n; i++) {
				complete |= sumd_decode(_rcs_buf[i], &rssi, &rx_count, &_raw_rc_count, _raw_rc_values, max,
							&failsafe) == SUMD_PACKET_COMPLETE;
			}

			if (!complete) {
				return false;
			}

			fill_rc_in(_raw_rc_count, _raw_rc_values, now, false, failsafe, 0, rssi);
			_rc_in.input_source = input_rc_s::RC_INPUT_SOURCE_TAVFMU_SUMD;
			return true;
		}

	case RC_SCAN_PPM:
		return decode_ppm(now);

	case RC_SCAN_CRSF:
		if (n == 0 || !crsf_parse(now, _rcs_buf, n, _raw_rc_values, &_raw_rc_count, max)) {
			return false;
		}

		fill_rc_in(_raw_rc_count, _raw_rc_values, now, false, false, 0, -1);
		_rc_in.input_source = input_rc_s::RC_INPUT_SOURCE_TAVFMU_CRSF;
		return true;

	case RC_SCAN_GHST: {
			int8_t rssi = -1;

			if (n == 0 || !ghst_parse(now, _rcs_buf, n, _raw_rc_values, &rssi, &_raw_rc_count, max)) {
				return false;
			}

			fill_rc_in(_raw_rc_count, _raw_rc_values, now, false, false, 0, rssi);
			_rc_in.input_source = input_rc_s::RC_INPUT_SOURCE_TAVFMU_GHST;
			return true;
		}

	case RC_SCAN_NONE:
		break;
	}

	return false;
}

// One cycle of the driver. Each cycle takes at most one scan step: set up a newly chosen protocol,
// give up on one whose time has run out, or try to decode. The first decoded frame locks the
// protocol, and a locked protocol no longer times out.
void RCInput::Run()
{
	if (should_exit()) {
		ScheduleClear();
		exit_and_cleanup();
		return;
	}

	if (!_initialized) {
		if (init() != 0) {
			TAV_ERR("init failed");
			ScheduleClear();
			exit_and_cleanup();
			return;
		}

		_initialized = true;
	}

	perf_begin(_cycle_perf);

	if (_parameter_update_sub.updated()) {
		parameter_update_s update;
		_parameter_update_sub.copy(&update);
		updateParams();
	}

	vehicle_status_s status;

	if (_vehicle_status_sub.update(&status)) {
		_armed = status.arming_state == vehicle_status_s::ARMING_STATE_ARMED;
	}

	answer_commands();
	update_analog_rssi();

	const hrt_abstime now = hrt_absolute_time();
	const ssize_t got = tav_read(_rcs_fd, _rcs_buf, sizeof(_rcs_buf));
	const int new_bytes = got > 0 ? (int)got : 0;
	_bytes_rx += (uint32_t)new_bytes;

	const bool was_locked = _rc_scan_locked;
	bool rc_updated = false;

	if (_rc_scan_state != RC_SCAN_NONE) {
		// Bytes read in this same cycle are discarded, because enter_state() clears the buffer.
		if (_rc_scan_begin == 0) {
			enter_state(now);

		} else if (!_rc_scan_locked && now - _rc_scan_begin > SCAN_STATE_US) {
			// The order matters: leave_state() needs the old state, and set_rc_scan_state() clears
			// the start time so that the next cycle enters the new one.
			leave_state();
			set_rc_scan_state(next_state(_rc_scan_state));

		} else if (decode(now, new_bytes)) {
			_rc_scan_locked = true;
			rc_updated = true;
		}
	}

	if (rc_updated) {
		_rc_in.link_quality = -1;
		_rc_in.rssi_dbm = NAN;
		_to_input_rc.publish(_rc_in);
		perf_count(_publish_interval_perf);

	} else if (!_armed && now - _rc_in.timestamp_last_signal > SIGNAL_LOST_US) {
		_rc_scan_locked = false;
	}

	if (_rc_scan_locked && !was_locked) {
		TAV_INFO("RC scan: %s RC input locked", state_name(_rc_scan_state));
	}

	// Remember a protocol that has held for a while, so later boots start with it.
	if (!_armed && rc_updated && _rc_scan_locked && now - _rc_scan_begin > REMEMBER_AFTER_US
	    && _param_rc_input_proto.get() == -1) {
		_param_rc_input_proto.set(_rc_scan_state);
		_param_rc_input_proto.commit();
	}

	perf_end(_cycle_perf);
}

int RCInput::custom_command(int argc, char *argv[])
{
	(void)argc;
	(void)argv;

	// Starts the driver with the default device if it is not running. The usage text follows in
	// either case, and the result is 1.
	if (!is_running()) {
		char start[] = "start";
		char *args[] = {start, nullptr};
		task_spawn(1, args);
	}

	return print_usage("unknown command");
}

int RCInput::print_status()
{
	TAV_INFO("Max update rate: %u Hz", (unsigned)(1000000 / CYCLE_US));
	TAV_INFO("UART device: %s", _device);
	TAV_INFO("UART RX bytes: %" PRIu32, _bytes_rx);
	TAV_INFO("RC state: %s: %s", _rc_scan_locked ? "found" : "searching for signal", state_name(_rc_scan_state));

	if (_rc_scan_locked) {
		if (_rc_scan_state == RC_SCAN_CRSF) {
			TAV_INFO("CRSF Telemetry: %s", "no");

		} else if (_rc_scan_state == RC_SCAN_GHST) {
			TAV_INFO("GHST Telemetry: %s", "no");

		} else if (_rc_scan_state == RC_SCAN_SBUS) {
			TAV_INFO("SBUS frame drops: %u", sbus_dropped_frames());
		}
	}

	perf_print_counter(_cycle_perf);
	perf_print_counter(_publish_interval_perf);

	// The last message is printed only if one was filled in and it is less than a second old.
	if (_rc_in.timestamp != 0 && hrt_elapsed_time(&_rc_in.timestamp) < 1000000) {
		print_message(ORB_ID(input_rc), _rc_in);
	}

	return 0;
}

// The result serves as the command's exit code: 0 for plain help, 1 when a reason is given.
int RCInput::print_usage(const char *reason)
{
	if (reason) {
		TAV_WARN("%s", reason);
	}

	PRINT_MODULE_USAGE_NAME("rc_input", "driver");
	PRINT_MODULE_USAGE_COMMAND_DESCR("start", "Start the driver");
	PRINT_MODULE_USAGE_PARAM_STRING('d', "/dev/ttyS3", "<file:dev>", "RC device", true);
	PRINT_MODULE_USAGE_COMMAND_DESCR("stop", "Stop the driver");
	PRINT_MODULE_USAGE_COMMAND_DESCR("status", "print status info");
	return reason == nullptr ? 0 : 1;
}

extern "C" int rc_input_main(int argc, char *argv[])
{
	return RCInput::main(argc, argv);
}
