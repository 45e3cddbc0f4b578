/*
 * Turns raw receiver channel counts into calibrated values and publishes them as channels, stick
 * setpoints and switch positions. A new input_rc message drives Run(), which reloads changed
 * parameters, judges whether the signal is lost, scales the channels into _rc and publishes that.
 * Sticks, switches and channel-tuned parameters are handled only while the signal is good and the
 * source and channel count match the last good input. _rc is the shared state: its function table
 * maps a function to a channel index, with -1 for none, and the helpers read values through it.
 * Calibration and the function table have to be loaded before the parameter map is resolved,
 * because that step looks up the channel assignments.
 */
#include "rc_update.h"

#include <tav_platform_common/module_usage.h>

#include <float.h>
#include <new>
#include <math.h>
#include <stdio.h>
#include <string.h>

namespace rc_update
{

// Scales the two sides of the trim separately, so an off-centre trim still reaches -1 and 1 at the
// ends, and anything inside the dead zone gives 0. With min 1000, trim 1500, max 2000 and dz 10, a
// raw 1755 gives (1755 - 1510) / (2000 - 1510) = 0.5.
float ChannelCalibration::apply(uint16_t value) const
{
	const float v = value;
	const float lo = static_cast<float>(trim) - static_cast<float>(dz);
	const float hi = static_cast<float>(trim) + static_cast<float>(dz);
	float out = 0.f;

	// The end points are tested first. The later branches then run only for values strictly
	// between min and max, which keeps both divisors above zero even when the trim sits on an end.
	if (v <= static_cast<float>(min)) {
		out = -1.f;

	} else if (v >= static_cast<float>(max)) {
		out = 1.f;

	} else if (v > hi) {
		out = (v - hi) / (static_cast<float>(max) - hi);

	} else if (v < lo) {
		out = (v - lo) / (lo - static_cast<float>(min));
	}

	// Reversal comes last, so min, max and trim always refer to raw counts; on a reversed channel
	// the raw minimum yields 1.
	if (rev) {
		out = -out;
	}

	return isfinite(out) ? out : 0.f;
}

// Rescales -1..1 to 0..1 before comparing. The sign of the threshold picks the direction: with
// 0.75 a channel at 0.6 becomes 0.8 and is on, while with -0.25 the switch is on below 0.25, so a
// channel at -0.6, which becomes 0.2, is on. A value equal to the threshold counts as off either
// way.
uint8_t two_position_switch(float channel_value, float threshold)
{
	const float v = 0.5f * channel_value + 0.5f;

	if (threshold >= 0.f) {
		return (v > threshold) ? manual_control_switches_s::SWITCH_POS_ON : manual_control_switches_s::SWITCH_POS_OFF;
	}

	return (v < -threshold) ? manual_control_switches_s::SWITCH_POS_ON : manual_control_switches_s::SWITCH_POS_OFF;
}

uint8_t mode_slot_of(float channel_value)
{
	// The range -1.05 .. 1.05 split into six slots.
	const float slot_width = 2.1f;
	const float x = (channel_value + 1.05f) * 6.f + 1.f / 6.f;
	// A channel at -1 gives 0.39, hence slot 1; 0 gives 3.25, hence slot 4; 1 gives 6.10, which
	// would be slot 7 and is why the result is capped at MODE_SLOT_NUM below.
	const int slot = static_cast<int>(x / slot_width + 1.f / 6.f) + 1;
	return static_cast<uint8_t>((slot > manual_control_switches_s::MODE_SLOT_NUM) ? manual_control_switches_s::MODE_SLOT_NUM
				    : ((slot < 1) ? 1 : slot));
}

namespace
{

// Mapping parameters of former switch-per-mode setups.
const char *const DEPRECATED_MAPPINGS[] = {
	"RC_MAP_MODE_SW", "RC_MAP_RATT_SW", "RC_MAP_POSCTL_SW", "RC_MAP_ACRO_SW", "RC_MAP_STAB_SW", "RC_MAP_MAN_SW",
};

// A mapping parameter (1-based channel, 0 = none) as a channel index; values
// outside the channels a receiver can send give -1.
int8_t channel_index(int32_t mapping)
{
	// The range is checked on the full 32-bit value before narrowing; otherwise a mapping of 257
	// would wrap to channel index 0 in int8_t.
	return (mapping >= 1 && mapping <= static_cast<int32_t>(RCUpdate::RC_MAX_CHAN_COUNT))
	       ? static_cast<int8_t>(mapping - 1) : -1;
}

float limit_unit(float v)
{
	return (v < -1.f) ? -1.f : ((v > 1.f) ? 1.f : v);
}

// Compares positions only. The timestamps and switch_changes are left out on purpose, since they
// differ between samples whose switches have not moved. A switch added to the message has to be
// added here too, or its movement goes unnoticed.
bool switches_equal(const manual_control_switches_s &a, const manual_control_switches_s &b)
{
	return a.mode_slot == b.mode_slot && a.arm_switch == b.arm_switch && a.return_switch == b.return_switch
	       && a.loiter_switch == b.loiter_switch && a.offboard_switch == b.offboard_switch
	       && a.kill_switch == b.kill_switch && a.gear_switch == b.gear_switch
	       && a.transition_switch == b.transition_switch && a.photo_switch == b.photo_switch
	       && a.video_switch == b.video_switch && a.engage_main_motor_switch == b.engage_main_motor_switch;
}

} // namespace

RCUpdate::RCUpdate() :
	ModuleParams(nullptr),
	WorkItem(MODULE_NAME, tav::wq_configurations::hp_default)
{
	// The longest name built here is RC_MAP_PARAM plus its number, 12 characters and the digits,
	// which has to fit with the terminator.
	char name[17];

	for (unsigned i = 0; i < RC_MAX_CHAN_COUNT; i++) {
		const unsigned n = i + 1;
		snprintf(name, sizeof(name), "RC%u_MIN", n);
		_parameter_handles.min[i] = param_find(name);
		snprintf(name, sizeof(name), "RC%u_TRIM", n);
		_parameter_handles.trim[i] = param_find(name);
		snprintf(name, sizeof(name), "RC%u_MAX", n);
		_parameter_handles.max[i] = param_find(name);
		snprintf(name, sizeof(name), "RC%u_REV", n);
		_parameter_handles.rev[i] = param_find(name);
		snprintf(name, sizeof(name), "RC%u_DZ", n);
		_parameter_handles.dz[i] = param_find(name);
	}

	for (unsigned i = 0; i < PARAM_MAP_COUNT; i++) {
		snprintf(name, sizeof(name), "RC_MAP_PARAM%u", i + 1);
		_parameter_handles.rc_map_param[i] = param_find(name);
		// No target parameter is known until a parameter map has been received and resolved in
		// rc_parameter_map_poll().
		_parameter_handles.rc_param[i] = PARAM_INVALID;
	}

	for (unsigned f = 0; f < FUNCTION_COUNT; f++) {
		// Zero is a valid channel index, so an unassigned function has to be marked with -1.
		_rc.function[f] = -1;
	}

	// Times are in microseconds: a lost signal has to stay good for 100 ms before it counts as
	// regained, and a mode button has to be held consistently for 50 ms before it counts as
	// pressed.
	_rc_signal_lost_hysteresis.set_hysteresis_time_from(true, 100000);
	_button_pressed_hysteresis.set_hysteresis_time_from(false, 50000);

	// Has to follow the lookups above, because it reads the calibration through those handles.
	updateParams();
}

RCUpdate::~RCUpdate()
{
	perf_free(_loop_perf);
	perf_free(_loop_interval_perf);
	perf_free(_valid_data_interval_perf);
}

bool RCUpdate::init()
{
	if (!_input_rc_sub.registerCallback()) {
		TAV_ERR("callback registration failed");
		return false;
	}

	return true;
}

void RCUpdate::request_stop()
{
	ModuleBase::request_stop();
	// Run() is otherwise woken by receiver input. Scheduling it here lets it see the stop request
	// even when no receiver is sending.
	ScheduleNow();
}

// Reloads everything derived from parameters. The base class call comes first because
// update_rc_functions() reads the refreshed members, and update_rc_functions() comes last because
// it also needs the calibration and mapping values loaded in between.
void RCUpdate::updateParams()
{
	ModuleParams::updateParams();

	for (unsigned i = 0; i < RC_MAX_CHAN_COUNT; i++) {
		float v = 0.f;
		ChannelCalibration &c = _parameters.channel[i];
		param_get(_parameter_handles.min[i], &v);
		c.min = static_cast<uint16_t>(v);
		param_get(_parameter_handles.trim[i], &v);
		c.trim = static_cast<uint16_t>(v);
		param_get(_parameter_handles.max[i], &v);
		c.max = static_cast<uint16_t>(v);
		param_get(_parameter_handles.rev[i], &v);
		// The parameter holds a sign rather than a flag: any negative value means reversed.
		c.rev = (v < 0.f);
		param_get(_parameter_handles.dz[i], &v);
		c.dz = static_cast<uint16_t>(v);
	}

	for (unsigned i = 0; i < PARAM_MAP_COUNT; i++) {
		param_get(_parameter_handles.rc_map_param[i], &_parameters.rc_map_param[i]);
	}

	for (const char *name : DEPRECATED_MAPPINGS) {
		const param_t handle = param_find(name);
		int32_t value = 0;

		// A name that does not exist gives PARAM_INVALID and is passed over; an existing one is
		// reported and reset only if it is still set to something other than zero.
		if (handle != PARAM_INVALID && param_get(handle, &value) == 0 && value != 0) {
			TAV_WARN("%s deprecated", name);
			param_reset(handle);
		}
	}

	update_rc_functions();
}

// Rebuilds the function table from the mapping parameters. It may also change the throttle trim,
// but only in the working copy: the stored parameter stays as it is, and updateParams() reloads
// the trim before each call.
void RCUpdate::update_rc_functions()
{
	int8_t *const fn = _rc.function;
	fn[rc_channels_s::FUNCTION_THROTTLE] = channel_index(_param_rc_map_throttle.get());
	fn[rc_channels_s::FUNCTION_ROLL] = channel_index(_param_rc_map_roll.get());
	fn[rc_channels_s::FUNCTION_PITCH] = channel_index(_param_rc_map_pitch.get());
	fn[rc_channels_s::FUNCTION_YAW] = channel_index(_param_rc_map_yaw.get());
	fn[rc_channels_s::FUNCTION_RETURN] = channel_index(_param_rc_map_return_sw.get());
	fn[rc_channels_s::FUNCTION_LOITER] = channel_index(_param_rc_map_loiter_sw.get());
	fn[rc_channels_s::FUNCTION_OFFBOARD] = channel_index(_param_rc_map_offb_sw.get());
	fn[rc_channels_s::FUNCTION_FLAPS] = channel_index(_param_rc_map_flaps.get());
	fn[rc_channels_s::FUNCTION_AUX_1] = channel_index(_param_rc_map_aux1.get());
	fn[rc_channels_s::FUNCTION_AUX_2] = channel_index(_param_rc_map_aux2.get());
	fn[rc_channels_s::FUNCTION_AUX_3] = channel_index(_param_rc_map_aux3.get());
	fn[rc_channels_s::FUNCTION_AUX_4] = channel_index(_param_rc_map_aux4.get());
	fn[rc_channels_s::FUNCTION_AUX_5] = channel_index(_param_rc_map_aux5.get());
	fn[rc_channels_s::FUNCTION_AUX_6] = channel_index(_param_rc_map_aux6.get());
	fn[rc_channels_s::FUNCTION_KILLSWITCH] = channel_index(_param_rc_map_kill_sw.get());
	fn[rc_channels_s::FUNCTION_TRANSITION] = channel_index(_param_rc_map_trans_sw.get());
	fn[rc_channels_s::FUNCTION_GEAR] = channel_index(_param_rc_map_gear_sw.get());
	fn[rc_channels_s::FUNCTION_ARMSWITCH] = channel_index(_param_rc_map_arm_sw.get());
	fn[rc_channels_s::FUNCTION_ENGAGE_MAIN_MOTOR] = channel_index(_param_rc_map_eng_mot.get());

	for (unsigned i = 0; i < PARAM_MAP_COUNT; i++) {
		// Relies on the FUNCTION_PARAM_ constants being consecutive; the button slots below rely
		// on the same for theirs.
		fn[rc_channels_s::FUNCTION_PARAM_1 + i] = channel_index(_parameters.rc_map_param[i]);
	}

	// Mode buttons: the channels whose bit is set, in channel order, at most
	// one per slot; bits above the last channel mean nothing.
	for (unsigned s = 0; s < rc_channels_s::FUNCTION_FLTBTN_SLOT_COUNT; s++) {
		// Cleared first so that a button removed from the mask does not keep its old channel.
		fn[rc_channels_s::FUNCTION_FLTBTN_SLOT_1 + s] = -1;
	}

	const uint32_t buttons = static_cast<uint32_t>(_param_rc_map_fltm_btn.get());
	unsigned slot = 0;

	// With bits 4 and 6 set (a mask of 80), slot 1 gets channel index 4 and slot 2 gets channel
	// index 6; the remaining slots stay at -1.
	for (unsigned ch = 0; ch < RC_MAX_CHAN_COUNT && slot < rc_channels_s::FUNCTION_FLTBTN_SLOT_COUNT; ch++) {
		if (buttons & (1u << ch)) {
			fn[rc_channels_s::FUNCTION_FLTBTN_SLOT_1 + slot] = static_cast<int8_t>(ch);
			slot++;
		}
	}

	// A throttle trim at the low end makes the whole stick travel one half:
	// centre it.
	const int throttle = fn[rc_channels_s::FUNCTION_THROTTLE];

	if (throttle >= 0) {
		ChannelCalibration &c = _parameters.channel[throttle];
		// On a reversed channel the low end of the stick is the raw maximum. For example, min
		// 1000, max 2000 and trim 1000 without reversal gives a trim of 1500, so a raw 1250 with
		// no dead zone reads -0.5 instead of 0.25.
		const uint16_t low_end = c.rev ? c.max : c.min;

		if (c.trim == low_end) {
			c.trim = static_cast<uint16_t>((c.min + c.max) / 2);
		}
	}
}

// Resolves the received map into parameter handles, by index if one is given and by name
// otherwise. The forced call is for changed channel assignments, which can make entries usable or
// unusable although the map itself is the same.
void RCUpdate::rc_parameter_map_poll(bool forced)
{
	// update() stands first in the condition so that a waiting map is fetched on forced calls as
	// well.
	if (!_rc_parameter_map_sub.update(&_rc_parameter_map) && !forced) {
		return;
	}

	for (unsigned i = 0; i < PARAM_MAP_COUNT; i++) {
		_parameter_handles.rc_param[i] = PARAM_INVALID;

		if (!_rc_parameter_map.valid[i] || _rc.function[rc_channels_s::FUNCTION_PARAM_1 + i] < 0) {
			continue;
		}

		if (_rc_parameter_map.param_index[i] >= 0) {
			_parameter_handles.rc_param[i] = param_for_used_index(static_cast<unsigned>(_rc_parameter_map.param_index[i]));

		} else {
			const unsigned len = rc_parameter_map_s::PARAM_ID_LEN;
			char name[len + 1];
			// The names lie in one array at a stride of len + 1. The terminator is written here
			// rather than taken from the message, so the lookup always gets a terminated string.
			memcpy(name, &_rc_parameter_map.param_id[i * (len + 1)], len);
			name[len] = '\0';
			_parameter_handles.rc_param[i] = param_find(name);
		}
	}
}

// Writes the tuning channels to their parameters as scale * v + value0, limited to the range in
// the map. With scale 0.5 and value0 1, a channel at 0.6 sets 1.3. Run() calls this at most about
// once a second.
void RCUpdate::set_params_from_rc()
{
	for (unsigned i = 0; i < PARAM_MAP_COUNT; i++) {
		const param_t handle = _parameter_handles.rc_param[i];

		if (channel_of(rc_channels_s::FUNCTION_PARAM_1 + i) < 0 || !_rc_parameter_map.valid[i]
		    || handle == PARAM_INVALID) {
			continue;
		}

		const float v = function_value(rc_channels_s::FUNCTION_PARAM_1 + i);

		// The comparison is with the last channel value used, not with the parameter. A parameter
		// set from elsewhere therefore keeps its value until the channel moves again.
		if (fabsf(v - _param_rc_values[i]) > FLT_EPSILON) {
			_param_rc_values[i] = v;
			float value = _rc_parameter_map.scale[i] * v + _rc_parameter_map.value0[i];
			value = (value < _rc_parameter_map.value_min[i]) ? _rc_parameter_map.value_min[i] : value;
			value = (value > _rc_parameter_map.value_max[i]) ? _rc_parameter_map.value_max[i] : value;

			// An integer parameter gets the nearest whole number, never the
			// bits of a float.
			if (param_type(handle) == PARAM_TYPE_INT32) {
				const int32_t whole = static_cast<int32_t>(lroundf(value));
				param_set(handle, &whole);

			} else {
				param_set(handle, &value);
			}
		}
	}
}

// Checks the assignment against the channels in the latest input as well, because a mapping may
// point past what the receiver sends and _rc.channels would then hold an old value. The function
// argument itself is not range checked.
int RCUpdate::channel_of(unsigned function) const
{
	const int ch = _rc.function[function];
	return (ch >= 0 && ch < _rc.channel_count) ? ch : -1;
}

// An unassigned or absent channel reads as 0, the same as a centred stick; callers that must tell
// the two apart ask channel_of() first.
float RCUpdate::function_value(unsigned function) const
{
	const int ch = channel_of(function);
	return (ch >= 0) ? _rc.channels[ch] : 0.f;
}

// A switch without a channel is reported as NONE rather than OFF, so consumers can tell a missing
// switch from one that is released.
uint8_t RCUpdate::switch_position(unsigned function, float threshold) const
{
	if (channel_of(function) < 0) {
		return manual_control_switches_s::SWITCH_POS_NONE;
	}

	return two_position_switch(function_value(function), threshold);
}

// Judges a single input without any filtering; Run() applies the hysteresis. It works on raw
// counts, so it does not depend on the scaled channels.
bool RCUpdate::signal_lost(const input_rc_s &input) const
{
	if (input.rc_lost || input.rc_failsafe || input.channel_count < 4) {
		return true;
	}

	// Some radio modems keep sending PPM after losing the link: channels
	// 1..12 at (about) their lowest and 13..16 at zero.
	if ((input.input_source == input_rc_s::RC_INPUT_SOURCE_TAVFMU_PPM
	     || input.input_source == input_rc_s::RC_INPUT_SOURCE_TAVIO_PPM) && input.channel_count == 16) {
		bool pattern = true;

		for (unsigned i = 0; i < 12; i++) {
			const uint16_t v = input.values[i];
			// One channel outside these values is enough to rule the pattern out, so an ordinary
			// stick position above 1004 keeps the signal valid.
			pattern = pattern && (v == 0 || (v >= 1000 && v <= 1004));
		}

		for (unsigned i = 12; i < 16; i++) {
			pattern = pattern && (input.values[i] == 0);
		}

		if (pattern) {
			return true;
		}
	}

	const int32_t threshold = _param_rc_fails_thr.get();

	if (threshold > 0) {
		const int mapped = channel_index(_param_rc_map_failsafe.get());
		// Without a dedicated failsafe channel the throttle channel is watched.
		const int ch = (mapped >= 0) ? mapped : _rc.function[rc_channels_s::FUNCTION_THROTTLE];

		if (ch >= 0 && ch < input.channel_count) {
			const ChannelCalibration &c = _parameters.channel[ch];
			const int32_t raw = input.values[ch];

			// The threshold takes effect only outside the calibrated range: with min 1000 and a
			// threshold of 950, a raw 940 means lost. A threshold between min and max never
			// triggers, since normal stick travel would cross it.
			if ((threshold < c.min && raw < threshold) || (threshold > c.max && raw > threshold)) {
				return true;
			}
		}
	}

	return false;
}

void RCUpdate::Run()
{
	// The callback is removed before cleanup so that new input cannot schedule this item again,
	// and the return keeps members from being used after exit_and_cleanup().
	if (should_exit()) {
		_input_rc_sub.unregisterCallback();
		exit_and_cleanup();
		return;
	}

	perf_begin(_loop_perf);
	perf_count(_loop_interval_perf);

	if (_parameter_update_sub.updated()) {
		parameter_update_s update;
		_parameter_update_sub.copy(&update);
		updateParams();
		// Comes after updateParams(), because the handles are resolved against the new channel
		// assignments.
		rc_parameter_map_poll(true);
	}

	rc_parameter_map_poll();

	input_rc_s input;

	// Run() can also be entered without new input, for example through ScheduleNow(); nothing is
	// published then.
	if (!_input_rc_sub.update(&input)) {
		perf_end(_loop_perf);
		return;
	}

	const hrt_abstime now = hrt_absolute_time();
	// Both comparisons are with the last input not flagged rc_lost. After a change of receiver,
	// one input is therefore held back from the sticks and switches until the next one confirms
	// it.
	const bool input_source_stable = (input.input_source == _input_source_previous);
	const bool channel_count_stable = (input.channel_count == _channel_count_previous);

	if (!input.rc_lost) {
		if (_channel_count_previous != 0 && !channel_count_stable) {
			TAV_WARN("channel count changed %d -> %d", _channel_count_previous, input.channel_count);
		}

		if (_input_source_previous != 0 && !input_source_stable) {
			TAV_WARN("input source changed %d -> %d", _input_source_previous, input.input_source);
		}

		_input_source_previous = input.input_source;
		_channel_count_previous = input.channel_count;
	}

	// Limits the count to the size of the channel arrays, which bounds the loops below.
	const uint8_t channels = (input.channel_count < RC_MAX_CHAN_COUNT) ? input.channel_count
				 : static_cast<uint8_t>(RC_MAX_CHAN_COUNT);

	if (channels > _channel_count_max) {
		_channel_count_max = channels;
	}

	// The channel count first: the failsafe-channel check reads it.
	_rc.channel_count = channels;
	const bool lost = signal_lost(input);

	// Channels are converted and published even while the signal is lost; consumers have to look
	// at signal_lost.
	for (unsigned i = 0; i < channels; i++) {
		_rc.channels[i] = _parameters.channel[i].apply(input.values[i]);
	}

	_rc_signal_lost_hysteresis.set_state_and_update(lost, now);

	_rc.rssi = static_cast<uint8_t>(input.rssi);
	_rc.signal_lost = _rc_signal_lost_hysteresis.get_state();
	_rc.timestamp = input.timestamp_last_signal;
	_rc.frame_drop_count = input.rc_lost_frame_count;
	_rc_channels_pub.publish(_rc);

	if (input_source_stable && channel_count_stable && !_rc.signal_lost) {
		// The first test guards the unsigned subtraction, which would wrap to a huge interval if
		// the timestamp went backwards.
		if (input.timestamp_last_signal > _last_timestamp_signal
		    && input.timestamp_last_signal - _last_timestamp_signal < VALID_DATA_MIN_INTERVAL_US) {
			perf_count(_valid_data_interval_perf);
		}

		bool changed = false;

		for (unsigned i = 0; i < channels; i++) {
			changed = changed || (input.values[i] != _rc_values_previous[i]);
		}

		// The first valid input goes out at once, whatever the time since start.
		if (changed || _last_manual_control_input_publish == 0 || now - _last_manual_control_input_publish > 300000) {
			publish_manual_control_input(input, now);
		}

		UpdateManualSwitches(input.timestamp_last_signal);

		if (now - _last_rc_to_param_map_time > 1000000) {
			set_params_from_rc();
			_last_rc_to_param_map_time = now;
		}

	} else if (_manual_switches_last_publish.timestamp_sample != 0) {
		// Clearing the last publication makes the first confirmed switch state after the
		// interruption go out at once. It also restarts switch_changes from zero.
		_manual_switches_last_publish = {};
	}

	_last_timestamp_signal = input.timestamp_last_signal;

	// Done for every input, including lost ones, so the change check above always compares with
	// the input directly before.
	memcpy(_rc_values_previous, input.values, sizeof(_rc_values_previous));

	perf_end(_loop_perf);
}

// Builds the stick setpoint from the scaled channels; a function without a channel contributes 0.
// The time remembered for the 300 ms repeat is the caller's now, not the slightly later
// publication stamp.
void RCUpdate::publish_manual_control_input(const input_rc_s &input, hrt_abstime now)
{
	manual_control_setpoint_s m{};
	m.timestamp_sample = input.timestamp_last_signal;
	m.data_source = manual_control_setpoint_s::SOURCE_RC;
	m.roll = limit_unit(function_value(rc_channels_s::FUNCTION_ROLL));
	m.pitch = limit_unit(function_value(rc_channels_s::FUNCTION_PITCH));
	m.yaw = limit_unit(function_value(rc_channels_s::FUNCTION_YAW));
	m.throttle = limit_unit(function_value(rc_channels_s::FUNCTION_THROTTLE));
	m.flaps = limit_unit(function_value(rc_channels_s::FUNCTION_FLAPS));
	m.aux1 = limit_unit(function_value(rc_channels_s::FUNCTION_AUX_1));
	m.aux2 = limit_unit(function_value(rc_channels_s::FUNCTION_AUX_2));
	m.aux3 = limit_unit(function_value(rc_channels_s::FUNCTION_AUX_3));
	m.aux4 = limit_unit(function_value(rc_channels_s::FUNCTION_AUX_4));
	m.aux5 = limit_unit(function_value(rc_channels_s::FUNCTION_AUX_5));
	m.aux6 = limit_unit(function_value(rc_channels_s::FUNCTION_AUX_6));
	m.timestamp = hrt_absolute_time();
	_manual_control_input_pub.publish(m);
	_last_manual_control_input_publish = now;
}

// Reports the slot of the pressed mode button once it has been held long enough. It needs a call
// for each good input, since both the slot remembered from the last call and the hysteresis
// advance here.
uint8_t RCUpdate::mode_slot_from_buttons(hrt_abstime now)
{
	uint8_t found = manual_control_switches_s::MODE_SLOT_NONE;

	for (unsigned s = 0; s < rc_channels_s::FUNCTION_FLTBTN_SLOT_COUNT; s++) {
		const unsigned function = rc_channels_s::FUNCTION_FLTBTN_SLOT_1 + s;

		// Above 0.5 means the upper quarter of the channel's travel. With several buttons pressed,
		// the lowest slot wins.
		if (channel_of(function) >= 0 && function_value(function) > 0.5f) {
			found = static_cast<uint8_t>(s + 1);
			break;
		}
	}

	// Switching straight from one button to another makes this false for one call, so the hold
	// time is not simply carried over to the new button.
	const bool consistent = (found != manual_control_switches_s::MODE_SLOT_NONE)
				&& (found == _potential_button_press_slot);
	_potential_button_press_slot = found;
	_button_pressed_hysteresis.set_state_and_update(consistent, now);

	return _button_pressed_hysteresis.get_state() ? found : manual_control_switches_s::MODE_SLOT_NONE;
}

// Derives the switch positions and publishes them after two matching samples, on a change or at
// least about once a second. This keeps a single corrupted sample from flipping a switch.
void RCUpdate::UpdateManualSwitches(hrt_abstime timestamp_sample)
{
	const hrt_abstime now = hrt_absolute_time();
	manual_control_switches_s s{};
	s.timestamp_sample = timestamp_sample;

	// A mode channel takes precedence over mode buttons. It has no entry in the function table, so
	// its index is checked against the channel count here.
	if (_param_rc_map_fltmode.get() > 0) {
		const int ch = channel_index(_param_rc_map_fltmode.get());

		if (ch >= 0 && ch < _rc.channel_count) {
			s.mode_slot = mode_slot_of(_rc.channels[ch]);
		}

	} else if (_param_rc_map_fltm_btn.get() != 0) {
		s.mode_slot = mode_slot_from_buttons(now);
	}

	s.return_switch = switch_position(rc_channels_s::FUNCTION_RETURN, _param_rc_return_th.get());
	s.loiter_switch = switch_position(rc_channels_s::FUNCTION_LOITER, _param_rc_loiter_th.get());
	s.offboard_switch = switch_position(rc_channels_s::FUNCTION_OFFBOARD, _param_rc_offb_th.get());
	s.kill_switch = switch_position(rc_channels_s::FUNCTION_KILLSWITCH, _param_rc_killswitch_th.get());
	s.arm_switch = switch_position(rc_channels_s::FUNCTION_ARMSWITCH, _param_rc_armswitch_th.get());
	s.transition_switch = switch_position(rc_channels_s::FUNCTION_TRANSITION, _param_rc_trans_th.get());
	s.gear_switch = switch_position(rc_channels_s::FUNCTION_GEAR, _param_rc_gear_th.get());
	s.engage_main_motor_switch = switch_position(rc_channels_s::FUNCTION_ENGAGE_MAIN_MOTOR, _param_rc_eng_mot_th.get());

	// Two equal samples in a row before anything is published.
	if (switches_equal(s, _manual_switches_previous)
	    && s.timestamp_sample - _manual_switches_previous.timestamp_sample < VALID_DATA_MIN_INTERVAL_US) {
		const bool changed = !switches_equal(s, _manual_switches_last_publish);

		// Nothing published yet (or since the signal came back): at once.
		if (changed || _manual_switches_last_publish.timestamp == 0
		    || now - _manual_switches_last_publish.timestamp >= 1000000) {
			manual_control_switches_s out = s;
			// The counter moves only when a position differs from the last publication; the
			// one-second repeats leave it alone.
			out.switch_changes = _manual_switches_last_publish.switch_changes + (changed ? 1 : 0);
			// Uses the earlier of the two matching samples, which is when the position was first
			// seen.
			out.timestamp_sample = _manual_switches_previous.timestamp_sample;
			out.timestamp = now;
			_manual_control_switches_pub.publish(out);
			_manual_switches_last_publish = out;
		}
	}

	// Stored whether or not anything was published, as the next sample has to be compared with
	// this one.
	_manual_switches_previous = s;
}

int RCUpdate::task_spawn(int argc, char *argv[])
{
	(void)argc;
	(void)argv;
	// With nothrow, running out of memory yields a null pointer here instead of an exception.
	return start_work_item(new (std::nothrow) RCUpdate());
}

int RCUpdate::custom_command(int argc, char *argv[])
{
	(void)argc;
	(void)argv;
	return print_usage("unknown command");
}

int RCUpdate::print_status()
{
	TAV_INFO("Running");

	// The table appears once an input with channels has been seen and covers the largest count so
	// far. It shows the calibration in use, so a centred throttle trim can differ from the stored
	// parameter.
	if (_channel_count_max > 0) {
		printf(" #  MIN  MAX TRIM  DZ REV\n");

		for (unsigned i = 0; i < _channel_count_max; i++) {
			const ChannelCalibration &c = _parameters.channel[i];
			printf("%2d %4d %4d %4d %3d %3d\n", static_cast<int>(i + 1), c.min, c.max, c.trim, c.dz, c.rev ? 1 : 0);
		}
	}

	perf_print_counter(_loop_perf);
	perf_print_counter(_loop_interval_perf);
	perf_print_counter(_valid_data_interval_perf);
	return 0;
}

int RCUpdate::print_usage(const char *reason)
{
	if (reason != nullptr) {
		TAV_WARN("%s", reason);
	}

	PRINT_MODULE_USAGE_NAME("rc_update", "system");
	PRINT_MODULE_USAGE_COMMAND_DESCR("start", "Start the module");
	PRINT_MODULE_USAGE_COMMAND_DESCR("stop", "Stop the module");
	PRINT_MODULE_USAGE_COMMAND_DESCR("status", "print status info");
	return 0;
}

} // namespace rc_update

// C linkage keeps the name unmangled, so the entry point can be found by its plain name.
extern "C" int rc_update_main(int argc, char *argv[])
{
	return rc_update::RCUpdate::main(argc, argv);
}
