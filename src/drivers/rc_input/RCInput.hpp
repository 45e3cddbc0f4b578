#pragma once

// rc_input: reads an RC receiver on one serial port (or the PPM signal the
// timer decodes), finds its protocol by trying each in turn, locks onto it
// and publishes the channels as input_rc. Runs every 4 ms on the work queue
// of its serial port.

#include <drivers/drv_hrt.h>
#include <parameters/module_params.h>
#include <perf/perf_counter.h>
#include <tav_platform_common/module.h>
#include <tav_platform_common/tav_work_queue/ScheduledWorkItem.hpp>
#include <uORB/Publication.hpp>
#include <uORB/PublicationMulti.hpp>
#include <uORB/Subscription.hpp>
#include <uORB/SubscriptionInterval.hpp>
#include <uORB/topics/adc_report.h>
#include <uORB/topics/input_rc.h>
#include <uORB/topics/parameter_update.h>
#include <uORB/topics/vehicle_command.h>
#include <uORB/topics/vehicle_command_ack.h>
#include <uORB/topics/vehicle_status.h>

#include <stdint.h>

class RCInput : public ModuleBase<RCInput>, public ModuleParams, public tav::ScheduledWorkItem
{
public:
	explicit RCInput(const char *device);
	~RCInput() override;

	static int task_spawn(int argc, char *argv[]);
	static int custom_command(int argc, char *argv[]);
	static int print_usage(const char *reason = nullptr);

	int print_status() override;

	// The protocol states, also the values of RC_INPUT_PROTO (-1: scan).
	enum RC_SCAN : uint8_t {
		RC_SCAN_NONE = 0,
		RC_SCAN_PPM = 1,
		RC_SCAN_SBUS = 2,
		RC_SCAN_DSM = 3,
		RC_SCAN_SUMD = 4,
		RC_SCAN_ST24 = 5,
		RC_SCAN_CRSF = 6,
		RC_SCAN_GHST = 7,
	};

	static constexpr uint32_t CYCLE_US = 4000;

private:
	static constexpr unsigned RC_MAX_BUFFER_SIZE = 37;
	static constexpr uint64_t SCAN_STATE_US = 500000;      // per protocol while searching
	static constexpr uint64_t SIGNAL_LOST_US = 1000000;    // disarmed: unlock after this
	static constexpr uint64_t REMEMBER_AFTER_US = 3000000; // lock held this long: store the protocol

	void Run() override;
	int init();

	void set_rc_scan_state(RC_SCAN new_state);
	static RC_SCAN next_state(RC_SCAN state);
	// Leaves the current state's port or pin set-up.
	void leave_state();
	// Entering a state: its set-up, empty queues and buffer.
	void enter_state(hrt_abstime now);
	// Decodes this cycle's bytes in the current state; true if a frame came.
	bool decode(hrt_abstime now, int new_bytes);
	bool decode_ppm(hrt_abstime now);

	void fill_rc_in(uint16_t raw_rc_count, const uint16_t *values, hrt_abstime now, bool frame_drop,
			bool failsafe, unsigned frame_drops, int rssi);
	void update_analog_rssi();
	void answer_commands();
	void set_inversion(bool on);

	RC_SCAN _rc_scan_state{RC_SCAN_SBUS};
	hrt_abstime _rc_scan_begin{0};
	bool _initialized{false};
	bool _rc_scan_locked{false};

	uORB::SubscriptionInterval _parameter_update_sub{ORB_ID(parameter_update), 1000000};
	uORB::Subscription _adc_report_sub{ORB_ID(adc_report)};
	uORB::Subscription _vehicle_cmd_sub{ORB_ID(vehicle_command)};
	uORB::Subscription _vehicle_status_sub{ORB_ID(vehicle_status)};

	input_rc_s _rc_in{};
	float _analog_rc_rssi_volt{-1.0f};
	bool _analog_rc_rssi_stable{false};
	bool _armed{false};

	uORB::PublicationMulti<input_rc_s> _to_input_rc{ORB_ID(input_rc)};
	uORB::Publication<vehicle_command_ack_s> _command_ack_pub{ORB_ID(vehicle_command_ack)};

	int _rcs_fd{-1};
	char _device[20] {};
	uint8_t _rcs_buf[RC_MAX_BUFFER_SIZE] {};
	uint16_t _raw_rc_values[input_rc_s::RC_INPUT_MAX_CHANNELS] {};
	uint16_t _raw_rc_count{0};

	perf_counter_t _cycle_perf;
	perf_counter_t _publish_interval_perf;
	uint32_t _bytes_rx{0};

	DEFINE_PARAMETERS(
		(ParamInt<tav::params::RC_RSSI_PWM_CHAN>) _param_rc_rssi_pwm_chan,
		(ParamInt<tav::params::RC_RSSI_PWM_MIN>) _param_rc_rssi_pwm_min,
		(ParamInt<tav::params::RC_RSSI_PWM_MAX>) _param_rc_rssi_pwm_max,
		(ParamInt<tav::params::RC_INPUT_PROTO>) _param_rc_input_proto
	)
};
