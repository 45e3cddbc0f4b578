#pragma once

// The output stage of every actuator output driver. Each channel is assigned
// an output function by its FUNC parameter; function providers read the
// topics carrying those values. Per cycle the mixing output collects one
// normalized value per channel, applies arming, lockdown, failsafe, actuator
// test and the output limit states (init, off, ramp, on), converts to the
// driver's unit with the per-channel disarmed, minimum, maximum and failsafe
// values, and hands the result to the driver's updateOutputs(). It also
// schedules the driver: on the motor or servo topic, or at a fixed rate; a
// driver that runs motors moves to the rate_ctrl queue.

#include "actuator_test.hpp"
#include "functions/FunctionProviderBase.hpp"
#include "output_functions.hpp"

#include <drivers/drv_hrt.h>
#include <parameters/module_params.h>
#include <parameters/param.h>
#include <perf/perf_counter.h>
#include <tav_platform_common/tav_work_queue/ScheduledWorkItem.hpp>
#include <uORB/PublicationMulti.hpp>
#include <uORB/Subscription.hpp>
#include <uORB/topics/actuator_armed.h>
#include <uORB/topics/actuator_outputs.h>

#include <semaphore.h>
#include <stdint.h>

// The base of every output driver: a work item with parameters that takes
// the mixing output's values.
class OutputModuleInterface : public tav::ScheduledWorkItem, public ModuleParams
{
public:
	static constexpr int MAX_ACTUATORS = 16;

	OutputModuleInterface(const char *name, const tav::wq_config_t &config) :
		tav::ScheduledWorkItem(name, config), ModuleParams(nullptr) {}

	// Writes `num_outputs` values in the driver's unit; true when they were
	// written (the mixing output then publishes actuator_outputs).
	virtual bool updateOutputs(bool stop_motors, uint16_t outputs[MAX_ACTUATORS], unsigned num_outputs,
				   unsigned num_control_groups_updated) = 0;

	// Called after every change of the channel functions.
	virtual void mixerChanged() {}
};

class MixingOutput : public ModuleParams
{
public:
	static constexpr int MAX_ACTUATORS = OutputModuleInterface::MAX_ACTUATORS;

	// The value a failsafe entry holds when no failsafe value is set.
	static constexpr uint16_t FAILSAFE_NOT_SET = UINT16_MAX;

	// `value` in [-1, 1] scaled to [lo, hi] and clamped there.
	static uint16_t scaleToOutputRange(float value, uint16_t lo, uint16_t hi);

	enum class SchedulingPolicy {
		Disabled = 0, // the driver schedules itself
		Auto = 1,     // on the provider topic's callback, else at a fixed rate
	};

	enum class OutputLimitState {
		OFF = 0,
		INIT = 1,
		RAMP = 2,
		ON = 3,
	};

	// `param_prefix` names the channel parameters ("PWM_MAIN" gives
	// PWM_MAIN_FUNC1, PWM_MAIN_DIS1, ...).
	MixingOutput(const char *param_prefix, uint8_t max_num_outputs, OutputModuleInterface &interface,
		     SchedulingPolicy scheduling_policy, bool support_esc_calibration, bool ramp_up = true);
	~MixingOutput() override;

	MixingOutput(const MixingOutput &) = delete;
	MixingOutput &operator=(const MixingOutput &) = delete;

	// Once per driver cycle: collects the values and calls updateOutputs().
	// False when no channel has a function (nothing is written).
	bool update();

	// Rebuilds the providers after a FUNC change, only while disarmed. With
	// `allow_wq_switch` a driver with a motor function moves to rate_ctrl.
	void updateSubscriptions(bool allow_wq_switch);

	// Stops the callback scheduling (before the driver is deleted).
	void unregister();

	void printStatus() const;

	void updateParams() override;

	// The minimum interval between callback schedulings.
	void setMaxTopicUpdateRate(unsigned max_topic_update_interval_us);

	// Set every channel's value and stop its parameter from overriding it.
	void setAllFailsafeValues(uint16_t value);
	void setAllDisarmedValues(uint16_t value);
	void setAllMinValues(uint16_t value);
	void setAllMaxValues(uint16_t value);

	// Hardware-in-the-loop: outputs follow the commands despite lockdown.
	void setIgnoreLockdown(bool ignore_lockdown) { _ignore_lockdown = ignore_lockdown; }

	// Disables the channel's function (its FUNC parameter is no longer read).
	void disableFunction(int index);

	// Whether the channel has a provider for its function.
	bool isFunctionSet(int index) const { return _functions[index] != nullptr; }

	OutputFunction outputFunction(int index) const { return _function_assignment[index]; }

	uint16_t &failsafeValue(int index) { return _failsafe_value[index]; }
	uint16_t &disarmedValue(int index) { return _disarmed_value[index]; }
	uint16_t &minValue(int index) { return _min_value[index]; }
	uint16_t &maxValue(int index) { return _max_value[index]; }
	uint16_t reverseOutputMask() const { return _reverse_output_mask; }

	// The failsafe value the channel outputs (its FAIL value, else its
	// function's own failsafe value converted).
	uint16_t actualFailsafeValue(int index) const;

	const uint16_t *currentOutputValues() const { return _current_output_value; }
	uint32_t reversibleOutputs() const { return _reversible_mask; }
	const actuator_armed_s &armed() const { return _armed; }
	bool wqSwitched() const { return _wq_switched; }
	OutputLimitState outputLimitState() const { return _output_state; }

	sem_t &mutex() { return _lock; }
	void lock() { while (sem_wait(&_lock) != 0) {} }
	void unlock() { sem_post(&_lock); }

private:
	static constexpr hrt_abstime OUTPUT_INIT_TIME_US = 50000;
	static constexpr hrt_abstime OUTPUT_RAMP_TIME_US = 500000;
	static constexpr uint32_t BACKUP_SCHEDULE_US = 50000;
	static constexpr uint32_t MIN_FIXED_INTERVAL_US = 4000;

	struct ParamHandles {
		param_t function{PARAM_INVALID};
		param_t disarmed{PARAM_INVALID};
		param_t min{PARAM_INVALID};
		param_t max{PARAM_INVALID};
		param_t failsafe{PARAM_INVALID};
	};

	void initParamHandles();
	// Sets one value of every channel; its parameter no longer overrides it.
	void setAll(uint16_t (&values)[MAX_ACTUATORS], param_t ParamHandles::*handle, uint16_t value);
	void cleanupFunctions();
	bool updateFunctions(bool allow_wq_switch);
	void limitAndUpdateOutputs(float outputs[MAX_ACTUATORS], bool has_updates);
	void outputLimitCalc(bool armed, int num_channels, const float *output);
	uint16_t outputLimitCalcSingle(int i, float value) const;
	void setAndPublishActuatorOutputs(unsigned num_outputs, actuator_outputs_s &outputs);
	void publishOutputs();

	sem_t _lock;

	uint16_t _failsafe_value[MAX_ACTUATORS] {};
	uint16_t _disarmed_value[MAX_ACTUATORS] {};
	uint16_t _min_value[MAX_ACTUATORS] {};
	uint16_t _max_value[MAX_ACTUATORS] {};
	uint16_t _current_output_value[MAX_ACTUATORS] {};
	uint16_t _reverse_output_mask{0};

	OutputLimitState _output_state{OutputLimitState::INIT};
	hrt_abstime _output_time_armed{0};
	const bool _output_ramp_up;

	uORB::Subscription _armed_sub{ORB_ID(actuator_armed)};
	actuator_armed_s _armed{};

	uORB::PublicationMulti<actuator_outputs_s> _outputs_pub{ORB_ID(actuator_outputs)};

	uint32_t _max_topic_update_interval_us{0};
	bool _throttle_armed{false};
	bool _ignore_lockdown{false};

	const SchedulingPolicy _scheduling_policy;
	const bool _support_esc_calibration;
	bool _wq_switched{false};
	const uint8_t _max_num_outputs;

	OutputModuleInterface &_interface;

	perf_counter_t _control_latency_perf;

	FunctionProviderBase *_function_allocated[MAX_ACTUATORS] {};
	FunctionProviderBase *_functions[MAX_ACTUATORS] {};
	OutputFunction _function_assignment[MAX_ACTUATORS] {};
	bool _need_function_update{true};
	bool _functions_built{false};
	bool _has_backup_schedule{false};
	const char *const _param_prefix;
	ParamHandles _param_handles[MAX_ACTUATORS];
	param_t _param_handle_rev_range{PARAM_INVALID};

	const uint32_t _lowrate_schedule_interval{300000};
	ActuatorTest _actuator_test{_function_assignment};
	uint32_t _reversible_mask{0};
	uORB::SubscriptionCallbackWorkItem *_subscription_callback{nullptr};

	DEFINE_PARAMETERS(
		(ParamFloat<tav::params::THR_MDL_FAC>) _param_thr_mdl_fac
	)
};
