/*
 * Turns one normalized value per channel into driver units each cycle, and keeps the providers and
 * the driver's schedule in step with the parameters. update() takes the arming state first, then
 * refreshes the providers, collects their values and passes them through the limit states to the
 * driver; NaN travels along as "no value" and ends as the disarmed value. updateParams() applies
 * limits at once but only flags a changed function. updateSubscriptions() acts on that flag,
 * rebuilding the providers and choosing what wakes the driver next.
 */
#include "mixer_module.hpp"

#include "function_providers.hpp"

#include <tav_platform_common/log.h>
#include <tav_platform_common/tav_work_queue/WorkQueueConfigs.hpp>

#include <inttypes.h>
#include <math.h>
#include <stdio.h>

namespace
{

// Channels count from 1 here. The buffer holds 16 characters and the terminator, enough for
// PWM_MAIN_FAIL16 with its 15; a longer name would be cut and no longer match its parameter.
param_t find_channel_param(const char *prefix, const char *suffix, int channel)
{
	char name[17];
	snprintf(name, sizeof(name), "%s_%s%d", prefix, suffix, channel);
	return param_find(name);
}

// An invalid handle gives false without a read, so callers keep the value they hold. setAll() and
// disableFunction() rely on this to detach a channel from its parameter.
bool read_int(param_t handle, int32_t &value)
{
	return handle != PARAM_INVALID && param_get(handle, &value) == 0;
}

} // namespace

// Maps -1 to lo, 0 to the middle and 1 to hi: with 1000 and 2000, a value of -0.268 gives 500 *
// -0.268 + 1500 = 1366. Needs lo <= hi, which updateParams() restores by swapping.
uint16_t MixingOutput::scaleToOutputRange(float value, uint16_t lo, uint16_t hi)
{
	const float out = static_cast<float>(hi - lo) / 2.f * value + static_cast<float>((hi + lo) / 2);
	// Negative results and NaN become 0 before the conversion to an integer, and the clamp below
	// then lifts them to lo.
	const int32_t whole = out > 0.f ? static_cast<int32_t>(out) : 0;

	if (whole < lo) {
		return lo;
	}

	if (whole > hi) {
		return hi;
	}

	return static_cast<uint16_t>(whole);
}

// A channel count above MAX_ACTUATORS is cut to the size of the arrays. The prefix is kept as a
// pointer, so the string must outlive this object.
MixingOutput::MixingOutput(const char *param_prefix, uint8_t max_num_outputs, OutputModuleInterface &interface,
			   SchedulingPolicy scheduling_policy, bool support_esc_calibration, bool ramp_up) :
	ModuleParams(&interface),
	_output_ramp_up(ramp_up),
	_scheduling_policy(scheduling_policy),
	_support_esc_calibration(support_esc_calibration),
	_max_num_outputs(max_num_outputs < MAX_ACTUATORS ? max_num_outputs : MAX_ACTUATORS),
	_interface(interface),
	_control_latency_perf(perf_alloc(PC_ELAPSED, "control latency")),
	_param_prefix(param_prefix)
{
	sem_init(&_lock, 0, 1);
	initParamHandles();

	// Done before updateParams(), so that a channel whose FAIL parameter cannot be read stays
	// marked as not set instead of holding 0.
	for (uint16_t &v : _failsafe_value) {
		v = FAILSAFE_NOT_SET;
	}

	updateParams();
	_outputs_pub.advertise();
}

MixingOutput::~MixingOutput()
{
	// The callback has to be unregistered while its provider still exists, and cleanupFunctions()
	// does both in that order.
	cleanupFunctions();
	perf_free(_control_latency_perf);
	sem_destroy(&_lock);
}

// Looks the names up once, so that updateParams() can read by handle. Channels beyond the output
// count keep invalid handles.
void MixingOutput::initParamHandles()
{
	for (int i = 0; i < _max_num_outputs; ++i) {
		_param_handles[i].function = find_channel_param(_param_prefix, "FUNC", i + 1);
		_param_handles[i].disarmed = find_channel_param(_param_prefix, "DIS", i + 1);
		_param_handles[i].min = find_channel_param(_param_prefix, "MIN", i + 1);
		_param_handles[i].max = find_channel_param(_param_prefix, "MAX", i + 1);
		_param_handles[i].failsafe = find_channel_param(_param_prefix, "FAIL", i + 1);
	}

	// Reversal is one bit mask for the whole prefix, so its name carries no channel number.
	char name[17];
	snprintf(name, sizeof(name), "%s_%s", _param_prefix, "REV");
	_param_handle_rev_range = param_find(name);
}

void MixingOutput::updateParams()
{
	ModuleParams::updateParams();

	for (int i = 0; i < _max_num_outputs; ++i) {
		const ParamHandles &h = _param_handles[i];
		int32_t v;

		// Only flags the change: the providers in use must stay until updateSubscriptions() may
		// replace them. Limits below take effect in the next cycle, even while armed.
		if (read_int(h.function, v) && v != static_cast<int32_t>(_function_assignment[i])) {
			_need_function_update = true;
		}

		if (read_int(h.disarmed, v)) {
			_disarmed_value[i] = static_cast<uint16_t>(v);
		}

		if (read_int(h.min, v)) {
			_min_value[i] = static_cast<uint16_t>(v);
		}

		if (read_int(h.max, v)) {
			_max_value[i] = static_cast<uint16_t>(v);
		}

		if (read_int(h.failsafe, v)) {
			_failsafe_value[i] = static_cast<uint16_t>(v); // -1 (not set) is FAILSAFE_NOT_SET
		}

		// The parameters keep their order, so the swap is repeated on each read: a minimum of 1900
		// with a maximum of 1100 is used as 1100 to 1900.
		if (_max_value[i] < _min_value[i]) {
			const uint16_t t = _min_value[i];
			_min_value[i] = _max_value[i];
			_max_value[i] = t;
		}
	}

	int32_t rev = 0;
	// Bit i reverses channel i, counted from 0; without a readable parameter nothing is reversed.
	_reverse_output_mask = read_int(_param_handle_rev_range, rev) ? static_cast<uint16_t>(rev) : 0;
}

// Dropping the handle is what makes the value last, since the next updateParams() would otherwise
// read the parameter over it.
void MixingOutput::setAll(uint16_t (&values)[MAX_ACTUATORS], param_t ParamHandles::*handle, uint16_t value)
{
	for (int i = 0; i < MAX_ACTUATORS; ++i) {
		_param_handles[i].*handle = PARAM_INVALID;
		values[i] = value;
	}
}

void MixingOutput::setAllFailsafeValues(uint16_t value) { setAll(_failsafe_value, &ParamHandles::failsafe, value); }
void MixingOutput::setAllDisarmedValues(uint16_t value) { setAll(_disarmed_value, &ParamHandles::disarmed, value); }
void MixingOutput::setAllMinValues(uint16_t value) { setAll(_min_value, &ParamHandles::min, value); }
void MixingOutput::setAllMaxValues(uint16_t value) { setAll(_max_value, &ParamHandles::max, value); }

void MixingOutput::disableFunction(int index)
{
	if (index >= 0 && index < MAX_ACTUATORS) {
		_param_handles[index].function = PARAM_INVALID;
		// The channel keeps its provider until the rebuild, where the invalid handle turns its
		// assignment into Disabled.
		_need_function_update = true;
	}
}

void MixingOutput::setMaxTopicUpdateRate(unsigned max_topic_update_interval_us)
{
	// Stored as well as applied, because updateFunctions() replaces the subscription and calls
	// this again for the new one.
	_max_topic_update_interval_us = max_topic_update_interval_us;

	if (_subscription_callback != nullptr) {
		_subscription_callback->set_interval_us(max_topic_update_interval_us);
	}
}

void MixingOutput::cleanupFunctions()
{
	// The subscription lives inside a provider, so it is unregistered and its pointer cleared
	// before the providers are deleted.
	if (_subscription_callback != nullptr) {
		_subscription_callback->unregisterCallback();
		_subscription_callback = nullptr;
	}

	// Providers are owned through _function_allocated, one per row. _functions only borrows them,
	// and several channels may point to the same one, so it is cleared but never deleted from.
	for (int i = 0; i < MAX_ACTUATORS; ++i) {
		delete _function_allocated[i];
		_function_allocated[i] = nullptr;
		_functions[i] = nullptr;
	}
}

// Leaves the pointer and the providers in place, unlike cleanupFunctions(), so update() can still
// read them afterwards.
void MixingOutput::unregister()
{
	if (_subscription_callback != nullptr) {
		_subscription_callback->unregisterCallback();
	}
}

void MixingOutput::updateSubscriptions(bool allow_wq_switch)
{
	// While armed, function changes wait for disarming; the first build
	// does not, or a driver started (or moved to its queue) while armed
	// would never get outputs.
	if (!_need_function_update || (_armed.armed && _functions_built)) {
		return;
	}

	// updateFunctions() releases this lock on both of its return paths. mixerChanged() therefore
	// runs unlocked, and an override may take the lock itself.
	lock();

	if (updateFunctions(allow_wq_switch)) {
		_interface.mixerChanged();
	}
}

// Called with the lock held and returns with it released. False means only the queue was changed:
// the update flag stays set, so the next cycle comes back here to build.
bool MixingOutput::updateFunctions(bool allow_wq_switch)
{
	_has_backup_schedule = false;

	if (_scheduling_policy == SchedulingPolicy::Auto) {
		// Stops both wake-up sources first, so that neither an old callback nor an old interval
		// starts the driver during the change.
		unregister();
		_interface.ScheduleClear();

		bool switch_requested = false;

		for (int i = 0; i < _max_num_outputs; ++i) {
			int32_t f;
			// Reads the parameters, not _function_assignment, which still holds the assignments
			// from before this change.
			switch_requested |= read_int(_param_handles[i].function, f) && is_motor(static_cast<OutputFunction>(f));
		}

		if (allow_wq_switch && !_wq_switched && switch_requested) {
			if (_interface.Init(tav::wq_configurations::rate_ctrl)) {
				// The queue switch is done: the next cycle, on the new
				// queue, builds the functions. It is due a millisecond
				// later, not at once, so the new queue's thread does not
				// start it while this run is still ending on the old one.
				_wq_switched = true;
				_interface.ScheduleDelayed(1000);
				unlock();
				return false;
			}

			// The driver must keep running where drivers start.
			TAV_ERR("%s not available", tav::wq_configurations::rate_ctrl.name);
			// The build then goes on in this same call. _wq_switched stays false, so a later
			// rebuild with a motor function tries the switch again.
			_interface.Init(tav::wq_configurations::hp_default);
		}
	}

	cleanupFunctions();

	const FunctionProviderBase::Context context{_interface, _param_thr_mdl_fac.reference()};
	int subscription_callback_row = function_providers::NUM_ROWS;

	for (int i = 0; i < _max_num_outputs; ++i) {
		int32_t f = 0;
		_function_assignment[i] = read_int(_param_handles[i].function, f) ? static_cast<OutputFunction>(f)
					  : OutputFunction::Disabled;
		const int row = function_providers::find_row(_function_assignment[i]);

		if (row < 0) {
			continue;
		}

		// Channels whose functions fall in the same row share one provider, created for the first
		// of them.
		if (_function_allocated[row] == nullptr) {
			_function_allocated[row] = function_providers::allocate(row, context);

			if (_function_allocated[row] == nullptr) {
				TAV_ERR("function alloc failed");
				continue;
			}

			// The lowest row with a subscription wins, so the topic that wakes the driver does not
			// depend on the order of the channels.
			if (_function_allocated[row]->subscriptionCallback() != nullptr && row < subscription_callback_row) {
				subscription_callback_row = row;
				_subscription_callback = _function_allocated[row]->subscriptionCallback();
			}
		}

		_functions[i] = _function_allocated[row];
	}

	if (_scheduling_policy == SchedulingPolicy::Auto) {
		// The requested interval can slow the fixed rate but not raise it: 20000 us is used as it
		// is, while 0 gives 4000 us, or 250 Hz.
		const uint32_t fixed_interval = _max_topic_update_interval_us > MIN_FIXED_INTERVAL_US
						? _max_topic_update_interval_us : MIN_FIXED_INTERVAL_US;

		if (_subscription_callback != nullptr) {
			if (_subscription_callback->registerCallback()) {
				_has_backup_schedule = true;
				_interface.ScheduleDelayed(BACKUP_SCHEDULE_US);

			} else {
				TAV_ERR("registerCallback failed, scheduling at fixed rate");
				_interface.ScheduleOnInterval(fixed_interval);
			}

		} else {
			bool any_function = false;

			for (int i = 0; i < _max_num_outputs; ++i) {
				// Tests the assignment, not the provider: a function without a provider also keeps
				// the faster rate. Only when every channel is Disabled does the driver drop to one
				// run per 300 ms.
				any_function |= _function_assignment[i] != OutputFunction::Disabled;
			}

			_interface.ScheduleOnInterval(any_function ? fixed_interval : _lowrate_schedule_interval);
		}
	}

	setMaxTopicUpdateRate(_max_topic_update_interval_us);
	_need_function_update = false;
	_functions_built = true;
	// The test works on _function_assignment, which has just been rewritten, so state from the old
	// assignment must not carry over.
	_actuator_test.reset();
	unlock();
	return true;
}

bool MixingOutput::update()
{
	if (_armed_sub.update(&_armed)) {
		// Both overrides are applied to the stored copy before _throttle_armed is derived, so that
		// later steps, which read the same copy, agree with it.
		if (!_support_esc_calibration) {
			_armed.in_esc_calibration_mode = false;
		}

		if (_ignore_lockdown) {
			_armed.lockdown = false;
		}

		_throttle_armed = (_armed.armed && !_armed.lockdown) || _armed.in_esc_calibration_mode;
	}

	// Asked before the providers update, because taking the record there clears the subscription's
	// new-data state.
	const bool has_updates = _subscription_callback != nullptr && _subscription_callback->updated();

	for (FunctionProviderBase *provider : _function_allocated) {
		if (provider != nullptr) {
			provider->update();
		}
	}

	if (_has_backup_schedule) {
		// A watchdog while the callbacks run: the driver still runs when
		// the topic stops.
		_interface.ScheduleDelayed(BACKUP_SCHEDULE_US);
	}

	_actuator_test.update(_max_num_outputs, _param_thr_mdl_fac.get());

	float outputs[MAX_ACTUATORS];
	bool all_disabled = true;
	_reversible_mask = 0;

	for (int i = 0; i < _max_num_outputs; ++i) {
		FunctionProviderBase *provider = _functions[i];
		// Stays NaN unless a provider may speak below, and so ends as the disarmed value.
		outputs[i] = NAN;

		if (provider == nullptr) {
			continue;
		}

		all_disabled = false;

		// While only pre-armed, a provider that refuses pre-arm control is not asked, which keeps
		// its channels disarmed while others move.
		if (_armed.armed || (_armed.prearmed && provider->allowPrearmControl())) {
			outputs[i] = provider->value(_function_assignment[i]);
		}

		if (provider->reversible(_function_assignment[i])) {
			_reversible_mask |= 1u << i;
		}
	}

	// Leaves before the limit step, so the start-up time does not begin while no channel has a
	// provider.
	if (all_disabled) {
		return false;
	}

	// Test values replace the collected ones only while disarmed and without the kill switch; once
	// armed, the commands alone decide.
	if (!_armed.armed && !_armed.manual_lockdown) {
		_actuator_test.overrideValues(outputs, _max_num_outputs);
	}

	limitAndUpdateOutputs(outputs, has_updates);
	return true;
}

void MixingOutput::limitAndUpdateOutputs(float outputs[MAX_ACTUATORS], bool has_updates)
{
	bool stop_motors = !_throttle_armed && !_actuator_test.inTestMode();

	// Lockdown comes first and wins over failsafe. Neither of these two branches runs
	// outputLimitCalc(), so the limit state stands still while they last.
	if (_armed.lockdown || _armed.manual_lockdown) {
		for (int i = 0; i < _max_num_outputs; ++i) {
			_current_output_value[i] = _disarmed_value[i];
		}

		stop_motors = true;

	} else if (_armed.force_failsafe) {
		for (int i = 0; i < _max_num_outputs; ++i) {
			_current_output_value[i] = actualFailsafeValue(i);
		}

	} else {
		outputLimitCalc(_throttle_armed || _actuator_test.inTestMode(), _max_num_outputs, outputs);
	}

	if (_armed.in_esc_calibration_mode) {
		// ESCs always learn the range 1000..2000.
		for (int i = 0; i < _max_num_outputs; ++i) {
			// Only channels exactly at a limit are moved: with limits 1100 and 1900, 1100 becomes
			// 1000 and 1900 becomes 2000, while a servo at 1500 stays.
			if (_current_output_value[i] == _min_value[i]) {
				_current_output_value[i] = 1000;

			} else if (_current_output_value[i] == _max_value[i]) {
				_current_output_value[i] = 2000;
			}
		}
	}

	if (_interface.updateOutputs(stop_motors, _current_output_value, _max_num_outputs, has_updates)) {
		publishOutputs();
	}
}

void MixingOutput::publishOutputs()
{
	actuator_outputs_s outputs{};
	outputs.noutputs = _max_num_outputs;

	for (int i = 0; i < _max_num_outputs; ++i) {
		outputs.output[i] = static_cast<float>(_current_output_value[i]);
	}

	outputs.timestamp = hrt_absolute_time();
	_outputs_pub.publish(outputs);

	// Latency is measured against the first provider that knows its sample time, giving at most
	// one measurement per write.
	for (const FunctionProviderBase *provider : _function_allocated) {
		hrt_abstime sample;

		if (provider != nullptr && provider->getLatestSampleTimestamp(sample)) {
			perf_set_elapsed(_control_latency_perf, static_cast<int64_t>(outputs.timestamp - sample));
			break;
		}
	}
}

// The NaN test comes first, so a channel without a value gets its disarmed value whether reversed
// or not. Reversal flips the sign before scaling: 0.5 on 1000 to 2000 gives 1250 instead of 1750.
uint16_t MixingOutput::outputLimitCalcSingle(int i, float value) const
{
	if (!isfinite(value)) {
		return _disarmed_value[i];
	}

	if (_reverse_output_mask & (1u << i)) {
		value = -value;
	}

	return scaleToOutputRange(value, _min_value[i], _max_value[i]);
}

// Advances the limit state by at most one step per call, then computes the values for the state
// reached. `armed` is also true during an actuator test, so a test passes through the same
// start-up and ramp.
void MixingOutput::outputLimitCalc(bool armed, int num_channels, const float *output)
{
	const hrt_abstime now = hrt_absolute_time();

	switch (_output_state) {
	case OutputLimitState::INIT:
		// Zero means never armed. The 50 ms run from the first armed call and are not restarted by
		// disarming; INIT is not entered again afterwards.
		if (armed && _output_time_armed == 0) {
			_output_time_armed = now;
		}

		if (_output_time_armed != 0 && now - _output_time_armed >= OUTPUT_INIT_TIME_US) {
			_output_state = OutputLimitState::OFF;
		}

		break;

	case OutputLimitState::OFF:
		if (armed) {
			// Restarts the clock, which from here on measures the ramp; the first ramp call
			// therefore has a progress of 0.
			_output_time_armed = now;
			_output_state = _output_ramp_up ? OutputLimitState::RAMP : OutputLimitState::ON;
		}

		break;

	case OutputLimitState::RAMP:
		if (!armed) {
			_output_state = OutputLimitState::OFF;

		} else if (now - _output_time_armed >= OUTPUT_RAMP_TIME_US) {
			_output_state = OutputLimitState::ON;
		}

		break;

	case OutputLimitState::ON:
		if (!armed) {
			_output_state = OutputLimitState::OFF;
		}

		break;
	}

	// Both cases bypass the start-up delay and the ramp. Motors held back during pre-arm arrive
	// here as NaN and still get their disarmed value.
	const bool prearmed = (_armed.prearmed && !_armed.armed) || _armed.in_esc_calibration_mode;

	if (prearmed || _output_state == OutputLimitState::ON) {
		for (int i = 0; i < num_channels; ++i) {
			_current_output_value[i] = outputLimitCalcSingle(i, output[i]);
		}

	} else if (_output_state == OutputLimitState::RAMP) {
		// Progress runs in steps of 1/10000, so the lower end can be computed in integers; 250 ms
		// into the 500 ms ramp gives 5000.
		hrt_abstime progress = (now - _output_time_armed) * 10000 / OUTPUT_RAMP_TIME_US;

		if (progress > 10000) {
			progress = 10000;
		}

		for (int i = 0; i < num_channels; ++i) {
			float value = output[i];

			if (!isfinite(value)) {
				_current_output_value[i] = _disarmed_value[i];
				continue;
			}

			// Only the lower end moves; the maximum applies from the start. With disarmed 900 and
			// minimum 1000, progress 5000 gives 900 + 100 * 5000 / 10000 = 950. A disarmed value
			// of 0 skips the climb and starts at the minimum.
			uint16_t ramp_min = _min_value[i];

			if (_disarmed_value[i] > 0) {
				// A disarmed value above the minimum is cut to it, which keeps the unsigned
				// difference below from wrapping.
				const uint16_t d = _disarmed_value[i] < _min_value[i] ? _disarmed_value[i] : _min_value[i];
				ramp_min = static_cast<uint16_t>(d + (_min_value[i] - d) * progress / 10000);
			}

			if (_reverse_output_mask & (1u << i)) {
				value = -value;
			}

			_current_output_value[i] = scaleToOutputRange(value, ramp_min, _max_value[i]);
		}

	} else {
		// INIT and OFF both end here, whatever was commanded.
		for (int i = 0; i < num_channels; ++i) {
			_current_output_value[i] = _disarmed_value[i];
		}
	}
}

uint16_t MixingOutput::actualFailsafeValue(int index) const
{
	// A set value goes out as it is, with neither reversal nor clamping to the limits.
	if (_failsafe_value[index] != FAILSAFE_NOT_SET) {
		return _failsafe_value[index];
	}

	const FunctionProviderBase *provider = _functions[index];
	// The function's own value is normalized and takes the usual conversion: a servo's 0 becomes
	// the middle of its range, and NaN the disarmed value.
	const float value = provider != nullptr ? provider->defaultFailsafeValue(_function_assignment[index]) : NAN;
	return outputLimitCalcSingle(index, value);
}

void MixingOutput::printStatus() const
{
	TAV_INFO("Param prefix: %s", _param_prefix);
	perf_print_counter(_control_latency_perf);

	if (_wq_switched) {
		TAV_INFO("Switched to rate_ctrl work queue");
	}

	TAV_INFO_RAW("Channel Configuration:\n");

	for (int i = 0; i < _max_num_outputs; ++i) {
		TAV_INFO_RAW("Channel %i: func: %3i, value: %i, failsafe: %d, disarmed: %d, min: %d, max: %d\n", i,
			     static_cast<int>(_function_assignment[i]), _current_output_value[i], actualFailsafeValue(i),
			     _disarmed_value[i], _min_value[i], _max_value[i]);
	}
}
