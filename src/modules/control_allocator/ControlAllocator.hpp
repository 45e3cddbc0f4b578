/*
 * Torque drives the allocation: a thrust setpoint arriving alone within a few milliseconds of the
 * last one only republishes the old commands, and after a longer gap it allocates by itself.
 * Parameter changes and motor failures act on the effectiveness matrix rather than on the
 * commands, so later setpoints are spread over whatever motors remain in it. Without an
 * effectiveness model, no motor commands are published.
 */
#pragma once

// The control allocator: turns the demanded body torque and thrust into
// normalized motor and servo commands through the airframe's effectiveness
// model and one allocator per effectiveness matrix. A work item on the
// rate_ctrl queue, woken by the torque and thrust setpoints.

#include <ActuatorEffectiveness.hpp>
#include <ControlAllocation.hpp>

#include <drivers/drv_hrt.h>
#include <matrix/math.hpp>
#include <parameters/module_params.h>
#include <parameters/param.h>
#include <perf/perf_counter.h>
#include <tav_platform_common/module.h>
#include <tav_platform_common/tav_work_queue/ScheduledWorkItem.hpp>
#include <uORB/Publication.hpp>
#include <uORB/PublicationMulti.hpp>
#include <uORB/Subscription.hpp>
#include <uORB/SubscriptionCallbackWorkItem.hpp>
#include <uORB/SubscriptionInterval.hpp>
#include <uORB/topics/actuator_motors.h>
#include <uORB/topics/actuator_servos.h>
#include <uORB/topics/actuator_servos_trim.h>
#include <uORB/topics/control_allocator_status.h>
#include <uORB/topics/failure_detector_status.h>
#include <uORB/topics/parameter_update.h>
#include <uORB/topics/vehicle_status.h>
#include <uORB/topics/vehicle_thrust_setpoint.h>
#include <uORB/topics/vehicle_torque_setpoint.h>

class ControlAllocator : public ModuleBase<ControlAllocator>, public ModuleParams, public tav::ScheduledWorkItem
{
public:
	static constexpr int NUM_ACTUATORS = ControlAllocation::NUM_ACTUATORS;
	static constexpr int NUM_AXES = ControlAllocation::NUM_AXES;

	// Array sizes of the output messages, so an index below these limits fits their control
	// fields.
	static constexpr int MAX_NUM_MOTORS = actuator_motors_s::NUM_CONTROLS;
	static constexpr int MAX_NUM_SERVOS = actuator_servos_s::NUM_CONTROLS;

	using ActuatorVector = ActuatorEffectiveness::ActuatorVector;

	ControlAllocator();
	~ControlAllocator() override;

	static int task_spawn(int argc, char *argv[]);
	static int custom_command(int argc, char *argv[]);
	static int print_usage(const char *reason = nullptr);

	int print_status() override;

	// Registers the setpoint callbacks and schedules a first run; false if
	// a registration fails.
	bool init();

private:
	// Values of CA_AIRFRAME, so the numbers must stay as they are. Having an entry does not mean
	// having a model: 2 and 10 are reported as unsupported, 11 as unknown, and a model already in
	// use is kept.
	enum class EffectivenessSource {
		NONE = -1,
		MULTIROTOR = 0,
		FIXED_WING = 1,
		STANDARD_VTOL = 2,
		TILTROTOR_VTOL = 3,
		TAILSITTER_VTOL = 4,
		ROVER_ACKERMANN = 5,
		ROVER_DIFFERENTIAL = 6,
		MOTORS_6DOF = 7,
		MULTIROTOR_WITH_TILT = 8,
		CUSTOM = 9,
		HELICOPTER = 10,
	};

	// Values of CA_FAILURE_MODE. In mode 1 a failure mask of 0b0100 takes out motor 2, while
	// 0b0110, two motors failing at once, removes none.
	enum class FailureMode {
		IGNORE = 0,
		REMOVE_FIRST_FAILING_MOTOR = 1,
	};

	void Run() override;

	void parameters_updated();

	// Builds the model CA_AIRFRAME names; true when the value changed.
	bool update_effectiveness_source();

	// Rebuilds the allocators when CA_METHOD changed or `force` is set.
	void update_allocation_method(bool force);

	void update_effectiveness_matrix_if_needed(EffectivenessUpdateReason reason);

	// A removed motor returns once the failure detector stops reporting the failure; all motors
	// are then restored together.
	void check_for_motor_failures();

	void publish_control_allocator_status(int matrix_index);

	// Motor channels without a configured motor, and a removed motor, are sent as NaN, not 0.
	// Servos are published only if some are configured.
	void publish_actuator_controls();

	AllocationMethod _allocation_method_id{AllocationMethod::NONE};
	ControlAllocation *_control_allocation[ActuatorEffectiveness::MAX_NUM_MATRICES] {};
	int _num_control_allocation{0};
	hrt_abstime _last_effectiveness_update{0};

	EffectivenessSource _effectiveness_source_id{EffectivenessSource::NONE};
	ActuatorEffectiveness *_actuator_effectiveness{nullptr};

	uint8_t _control_allocation_selection_indexes[NUM_ACTUATORS * 2] {};
	int _num_actuators[(int)ActuatorType::COUNT] {};

	uORB::SubscriptionCallbackWorkItem _vehicle_torque_setpoint_sub{this, ORB_ID(vehicle_torque_setpoint)};
	uORB::SubscriptionCallbackWorkItem _vehicle_thrust_setpoint_sub{this, ORB_ID(vehicle_thrust_setpoint)};

	// Plain subscriptions: a setpoint on instance 1 does not wake the work item, so it is seen
	// only when something else causes a run.
	uORB::Subscription _vehicle_torque_setpoint1_sub{ORB_ID(vehicle_torque_setpoint), 1};
	uORB::Subscription _vehicle_thrust_setpoint1_sub{ORB_ID(vehicle_thrust_setpoint), 1};

	uORB::PublicationMulti<control_allocator_status_s> _control_allocator_status_pub[2] {uORB::PublicationMulti<control_allocator_status_s>{ORB_ID(control_allocator_status)}, uORB::PublicationMulti<control_allocator_status_s>{ORB_ID(control_allocator_status)}};

	uORB::Publication<actuator_motors_s> _actuator_motors_pub{ORB_ID(actuator_motors)};
	uORB::Publication<actuator_servos_s> _actuator_servos_pub{ORB_ID(actuator_servos)};
	uORB::Publication<actuator_servos_trim_s> _actuator_servos_trim_pub{ORB_ID(actuator_servos_trim)};

	// Interval in microseconds: a burst of parameter changes is taken up at most once a second.
	uORB::SubscriptionInterval _parameter_update_sub{ORB_ID(parameter_update), 1000000};

	uORB::Subscription _vehicle_status_sub{ORB_ID(vehicle_status)};
	uORB::Subscription _failure_detector_status_sub{ORB_ID(failure_detector_status)};

	matrix::Vector3f _torque_sp;
	matrix::Vector3f _thrust_sp;

	// Bit i stands for motor i, so 0x4 is motor 2.
	uint16_t _handled_motor_failure_bitmask{0};

	perf_counter_t _loop_perf;

	// Holds back parameter changes: going from six to eight rotors while armed leaves six motors
	// running.
	bool _armed{false};
	hrt_abstime _last_run{0};
	hrt_abstime _timestamp_sample{0};
	hrt_abstime _last_status_pub{0};

	param_t _param_handles[MAX_NUM_MOTORS + MAX_NUM_SERVOS];
	float _params[MAX_NUM_MOTORS + MAX_NUM_SERVOS] {};
	// A slew time is the seconds for full range. With CA_R0_SLEW at 1, the first allocation counts
	// as 20 ms, the longest step, and moves motor 0 to 0.02; each run 1 ms later adds 0.001.
	bool _has_slew_rate{false};

	// CA_R_REV is a bit mask: 1 << 3 lets motor 3 go below zero, while the others are clipped at
	// 0.
	DEFINE_PARAMETERS(
		(ParamInt<tav::params::CA_AIRFRAME>) _param_ca_airframe,
		(ParamInt<tav::params::CA_METHOD>) _param_ca_method,
		(ParamInt<tav::params::CA_FAILURE_MODE>) _param_ca_failure_mode,
		(ParamInt<tav::params::CA_R_REV>) _param_r_rev
	)
};
