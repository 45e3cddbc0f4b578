#pragma once

// RC channel mapping: raw receiver channels (input_rc) become calibrated
// values in [-1, 1], are assigned to their functions (sticks, flaps, aux,
// switches, mode buttons), and the signal is judged lost or good. Publishes
// rc_channels, the RC candidate for manual control (manual_control_input)
// and the switch positions (manual_control_switches); can also drive up to
// three parameters from RC channels. Runs on wq:hp_default at every input_rc.

#include <drivers/drv_hrt.h>
#include <hysteresis/hysteresis.h>
#include <parameters/module_params.h>
#include <perf/perf_counter.h>
#include <tav_platform_common/module.h>
#include <tav_platform_common/tav_work_queue/WorkItem.hpp>
#include <uORB/Publication.hpp>
#include <uORB/PublicationMulti.hpp>
#include <uORB/Subscription.hpp>
#include <uORB/SubscriptionCallbackWorkItem.hpp>
#include <uORB/SubscriptionInterval.hpp>
#include <uORB/topics/input_rc.h>
#include <uORB/topics/manual_control_setpoint.h>
#include <uORB/topics/manual_control_switches.h>
#include <uORB/topics/parameter_update.h>
#include <uORB/topics/rc_channels.h>
#include <uORB/topics/rc_parameter_map.h>

#include <stdint.h>

namespace rc_update
{

// One channel's calibration: raw value (us) to [-1, 1] through the points
// min, trim - dz, trim + dz, max; reversed channels are negated.
struct ChannelCalibration {
	uint16_t min;
	uint16_t trim;
	uint16_t max;
	uint16_t dz;
	bool rev;

	float apply(uint16_t value) const;
};

// Position of a two-position switch from its calibrated channel value.
uint8_t two_position_switch(float channel_value, float threshold);

// Mode slot (1..6) of a calibrated mode-channel value.
uint8_t mode_slot_of(float channel_value);

class RCUpdate : public ModuleBase<RCUpdate>, public ModuleParams, public tav::WorkItem
{
public:
	RCUpdate();
	~RCUpdate() override;

	static int task_spawn(int argc, char *argv[]);
	static int custom_command(int argc, char *argv[]);
	static int print_usage(const char *reason = nullptr);

	bool init();
	int print_status() override;
	void request_stop() override;

	static constexpr unsigned RC_MAX_CHAN_COUNT{input_rc_s::RC_INPUT_MAX_CHANNELS};
	static constexpr hrt_abstime VALID_DATA_MIN_INTERVAL_US{1000000 / 3};

private:
	static constexpr unsigned FUNCTION_COUNT{rc_channels_s::FUNCTION_COUNT};
	static constexpr unsigned PARAM_MAP_COUNT{rc_parameter_map_s::RC_PARAM_MAP_NCHAN};

	void Run() override;
	void updateParams() override;

	void update_rc_functions();
	void rc_parameter_map_poll(bool forced = false);
	void set_params_from_rc();

	bool signal_lost(const input_rc_s &input) const;
	void publish_manual_control_input(const input_rc_s &input, hrt_abstime now);
	void UpdateManualSwitches(hrt_abstime timestamp_sample);
	uint8_t mode_slot_from_buttons(hrt_abstime now);

	// The channel index of a function, or -1 when it is not mapped or its
	// channel is beyond the channels the receiver sends now.
	int channel_of(unsigned function) const;
	// The calibrated value of a function's channel (0 when unmapped).
	float function_value(unsigned function) const;
	uint8_t switch_position(unsigned function, float threshold) const;

	struct Parameters {
		ChannelCalibration channel[RC_MAX_CHAN_COUNT];
		int32_t rc_map_param[PARAM_MAP_COUNT];
	} _parameters{};

	struct ParameterHandles {
		param_t min[RC_MAX_CHAN_COUNT];
		param_t trim[RC_MAX_CHAN_COUNT];
		param_t max[RC_MAX_CHAN_COUNT];
		param_t rev[RC_MAX_CHAN_COUNT];
		param_t dz[RC_MAX_CHAN_COUNT];
		param_t rc_map_param[PARAM_MAP_COUNT];
		param_t rc_param[PARAM_MAP_COUNT];  // the parameters driven from RC
	} _parameter_handles{};

	uORB::SubscriptionCallbackWorkItem _input_rc_sub{this, ORB_ID(input_rc)};
	uORB::SubscriptionInterval _parameter_update_sub{ORB_ID(parameter_update), 1000000};
	uORB::Subscription _rc_parameter_map_sub{ORB_ID(rc_parameter_map)};

	uORB::Publication<rc_channels_s> _rc_channels_pub{ORB_ID(rc_channels)};
	uORB::PublicationMulti<manual_control_setpoint_s> _manual_control_input_pub{ORB_ID(manual_control_input)};
	uORB::Publication<manual_control_switches_s> _manual_control_switches_pub{ORB_ID(manual_control_switches)};

	manual_control_switches_s _manual_switches_previous{};
	manual_control_switches_s _manual_switches_last_publish{};

	rc_channels_s _rc{};

	rc_parameter_map_s _rc_parameter_map{};
	float _param_rc_values[PARAM_MAP_COUNT] {};

	hrt_abstime _last_manual_control_input_publish{0};
	hrt_abstime _last_rc_to_param_map_time{0};
	hrt_abstime _last_timestamp_signal{0};

	uint16_t _rc_values_previous[RC_MAX_CHAN_COUNT] {};

	uint8_t _channel_count_previous{0};
	uint8_t _input_source_previous{input_rc_s::RC_INPUT_SOURCE_UNKNOWN};

	uint8_t _potential_button_press_slot{0};
	systemlib::Hysteresis _button_pressed_hysteresis{false};
	systemlib::Hysteresis _rc_signal_lost_hysteresis{true};

	uint8_t _channel_count_max{0};

	perf_counter_t _loop_perf{perf_alloc(PC_ELAPSED, "rc_update: cycle")};
	perf_counter_t _loop_interval_perf{perf_alloc(PC_INTERVAL, "rc_update: cycle interval")};
	perf_counter_t _valid_data_interval_perf{perf_alloc(PC_INTERVAL, "rc_update: valid data interval")};

	DEFINE_PARAMETERS(
		(ParamInt<tav::params::RC_MAP_ROLL>) _param_rc_map_roll,
		(ParamInt<tav::params::RC_MAP_PITCH>) _param_rc_map_pitch,
		(ParamInt<tav::params::RC_MAP_YAW>) _param_rc_map_yaw,
		(ParamInt<tav::params::RC_MAP_THROTTLE>) _param_rc_map_throttle,
		(ParamInt<tav::params::RC_MAP_FAILSAFE>) _param_rc_map_failsafe,

		(ParamInt<tav::params::RC_MAP_FLTMODE>) _param_rc_map_fltmode,
		(ParamInt<tav::params::RC_MAP_FLTM_BTN>) _param_rc_map_fltm_btn,

		(ParamInt<tav::params::RC_MAP_FLAPS>) _param_rc_map_flaps,

		(ParamInt<tav::params::RC_MAP_RETURN_SW>) _param_rc_map_return_sw,
		(ParamInt<tav::params::RC_MAP_LOITER_SW>) _param_rc_map_loiter_sw,
		(ParamInt<tav::params::RC_MAP_OFFB_SW>) _param_rc_map_offb_sw,
		(ParamInt<tav::params::RC_MAP_KILL_SW>) _param_rc_map_kill_sw,
		(ParamInt<tav::params::RC_MAP_ARM_SW>) _param_rc_map_arm_sw,
		(ParamInt<tav::params::RC_MAP_TRANS_SW>) _param_rc_map_trans_sw,
		(ParamInt<tav::params::RC_MAP_GEAR_SW>) _param_rc_map_gear_sw,
		(ParamInt<tav::params::RC_MAP_ENG_MOT>) _param_rc_map_eng_mot,

		(ParamInt<tav::params::RC_MAP_AUX1>) _param_rc_map_aux1,
		(ParamInt<tav::params::RC_MAP_AUX2>) _param_rc_map_aux2,
		(ParamInt<tav::params::RC_MAP_AUX3>) _param_rc_map_aux3,
		(ParamInt<tav::params::RC_MAP_AUX4>) _param_rc_map_aux4,
		(ParamInt<tav::params::RC_MAP_AUX5>) _param_rc_map_aux5,
		(ParamInt<tav::params::RC_MAP_AUX6>) _param_rc_map_aux6,

		(ParamInt<tav::params::RC_FAILS_THR>) _param_rc_fails_thr,

		(ParamFloat<tav::params::RC_RETURN_TH>) _param_rc_return_th,
		(ParamFloat<tav::params::RC_LOITER_TH>) _param_rc_loiter_th,
		(ParamFloat<tav::params::RC_OFFB_TH>) _param_rc_offb_th,
		(ParamFloat<tav::params::RC_KILLSWITCH_TH>) _param_rc_killswitch_th,
		(ParamFloat<tav::params::RC_ARMSWITCH_TH>) _param_rc_armswitch_th,
		(ParamFloat<tav::params::RC_TRANS_TH>) _param_rc_trans_th,
		(ParamFloat<tav::params::RC_GEAR_TH>) _param_rc_gear_th,
		(ParamFloat<tav::params::RC_ENG_MOT_TH>) _param_rc_eng_mot_th
	)
};

} // namespace rc_update
