/*
 * Turns torque and thrust setpoints into motor and servo commands. Run wakes on a new setpoint or
 * a watchdog, may allocate through one allocator per effectiveness matrix, and then publishes the
 * stored outputs. The airframe model supplies the matrices and can adjust each result before slew
 * limiting and clipping. Parameter changes rebuild in a fixed order: model, allocators, then
 * matrices, since each step uses the one before. Matrix update and publishing share the selection
 * indexes and must walk the actuators in the same order, motors first. A failed motor loses its
 * column and its output until all motors are restored.
 */
#include "ControlAllocator.hpp"

#include <ActuatorEffectivenessCustom.hpp>
#include <ActuatorEffectivenessFixedWing.hpp>
#include <ActuatorEffectivenessMCTilt.hpp>
#include <ActuatorEffectivenessMultirotor.hpp>
#include <ActuatorEffectivenessRover.hpp>
#include <ActuatorEffectivenessUUV.hpp>
#include <ControlAllocationPseudoInverse.hpp>
#include <ControlAllocationSequentialDesaturation.hpp>

#include <tav_platform_common/log.h>
#include <tav_platform_common/module_usage.h>

#include <float.h>
#include <math.h>
#include <new>
#include <inttypes.h>
#include <stdio.h>
#include <string.h>

using matrix::Vector3f;

namespace
{
// The intervals are in microseconds, while THRUST_ONLY_MIN_DT is in seconds because it is compared
// with dt.
constexpr uint32_t WATCHDOG_US = 50000;
constexpr hrt_abstime EFFECTIVENESS_UPDATE_INTERVAL_US = 100000;
constexpr hrt_abstime STATUS_INTERVAL_US = 5000;
constexpr float THRUST_ONLY_MIN_DT = 0.005f;
constexpr float MARGINAL_AUTHORITY = 0.05f;

// Each pass clears the lowest set bit, so the loop runs once per set bit: 0x06 becomes 0x04, then
// 0, and the result is 2. A zero mask gives 0.
int popcount16(uint16_t mask)
{
	int n = 0;

	for (; mask != 0; mask &= (uint16_t)(mask - 1)) {
		++n;
	}

	return n;
}
}

ControlAllocator::ControlAllocator() :
	ModuleParams(nullptr),
	ScheduledWorkItem(MODULE_NAME, tav::wq_configurations::rate_ctrl),
	_loop_perf(perf_alloc(PC_ELAPSED, MODULE_NAME": cycle"))
{
	_control_allocator_status_pub[0].advertise();
	_control_allocator_status_pub[1].advertise();
	_actuator_motors_pub.advertise();
	_actuator_servos_pub.advertise();
	_actuator_servos_trim_pub.advertise();

	// Handles are looked up once here and read by index later. Motor slew parameters fill the
	// first MAX_NUM_MOTORS slots and servo ones follow, the layout that _params repeats.
	for (int i = 0; i < MAX_NUM_MOTORS; ++i) {
		char buffer[17];
		snprintf(buffer, sizeof(buffer), "CA_R%u_SLEW", i);
		_param_handles[i] = param_find(buffer);
	}

	for (int i = 0; i < MAX_NUM_SERVOS; ++i) {
		char buffer[17];
		snprintf(buffer, sizeof(buffer), "CA_SV%u_SLEW", i);
		_param_handles[MAX_NUM_MOTORS + i] = param_find(buffer);
	}

	// Comes last because it reads through the handles found above. It also builds the first model
	// and allocators, before init lets any callback trigger a cycle.
	parameters_updated();
}

ControlAllocator::~ControlAllocator()
{
	// Goes over every slot, not just the first _num_control_allocation: a failed creation sets
	// that count to 0 while an earlier slot can still hold an object. Deleting a null slot does
	// nothing.
	for (int i = 0; i < ActuatorEffectiveness::MAX_NUM_MATRICES; ++i) {
		delete _control_allocation[i];
	}

	delete _actuator_effectiveness;
	perf_free(_loop_perf);
}

bool ControlAllocator::init()
{
	if (!_vehicle_torque_setpoint_sub.registerCallback()) {
		TAV_ERR("callback registration failed");
		return false;
	}

	if (!_vehicle_thrust_setpoint_sub.registerCallback()) {
		TAV_ERR("callback registration failed");
		return false;
	}

	// Starts the first cycle even if no setpoint ever arrives; each Run then schedules the next
	// one.
	ScheduleDelayed(WATCHDOG_US);
	return true;
}

void ControlAllocator::parameters_updated()
{
	// Cleared first so that the flag also drops back when the last nonzero slew parameter is set
	// to zero. One positive value is enough to turn on the slew step in Run for all matrices.
	_has_slew_rate = false;

	for (int i = 0; i < MAX_NUM_MOTORS + MAX_NUM_SERVOS; ++i) {
		param_get(_param_handles[i], &_params[i]);

		if (_params[i] > FLT_EPSILON) {
			_has_slew_rate = true;
		}
	}

	// The source is updated first, and its result forces new allocators, because the model decides
	// how many matrices there are and which methods AUTO selects.
	update_allocation_method(update_effectiveness_source());

	for (int i = 0; i < _num_control_allocation; ++i) {
		_control_allocation[i]->updateParameters();
	}

	// This reason skips the time limit on matrix updates, so allocators that were just created get
	// their matrix and limits at once.
	update_effectiveness_matrix_if_needed(EffectivenessUpdateReason::CONFIGURATION_UPDATE);
}

// Returns false only when the configured source is already in use. After a failed switch it still
// returns true, so the allocators are rebuilt around the model that was kept.
bool ControlAllocator::update_effectiveness_source()
{
	const EffectivenessSource source = (EffectivenessSource)_param_ca_airframe.get();

	if (_effectiveness_source_id == source) {
		return false;
	}

	ActuatorEffectiveness *model = nullptr;

	switch (source) {
	// NONE shares the multirotor model, so an unset airframe still gets a model.
	case EffectivenessSource::NONE:
	case EffectivenessSource::MULTIROTOR:
		model = new (std::nothrow) ActuatorEffectivenessMultirotor(this);
		break;

	case EffectivenessSource::FIXED_WING:
		model = new (std::nothrow) ActuatorEffectivenessFixedWing(this);
		break;

	case EffectivenessSource::ROVER_ACKERMANN:
		model = new (std::nothrow) ActuatorEffectivenessRoverAckermann();
		break;

	case EffectivenessSource::ROVER_DIFFERENTIAL:
		model = new (std::nothrow) ActuatorEffectivenessRoverDifferential();
		break;

	case EffectivenessSource::MOTORS_6DOF:
		model = new (std::nothrow) ActuatorEffectivenessUUV(this);
		break;

	case EffectivenessSource::MULTIROTOR_WITH_TILT:
		model = new (std::nothrow) ActuatorEffectivenessMCTilt(this);
		break;

	case EffectivenessSource::CUSTOM:
		model = new (std::nothrow) ActuatorEffectivenessCustom(this);
		break;

	case EffectivenessSource::STANDARD_VTOL:
	case EffectivenessSource::TILTROTOR_VTOL:
	case EffectivenessSource::TAILSITTER_VTOL:
	case EffectivenessSource::HELICOPTER:
		// A known airframe whose model this build does not contain.
		TAV_ERR("Airframe %" PRId32 " not supported", _param_ca_airframe.get());
		break;

	default:
		TAV_ERR("Unknown airframe");
		break;
	}

	// Every failure ends here: unsupported airframe, unknown value or no memory. The old model
	// stays in use, and the parameter is set back to the id of that model.
	if (model == nullptr) {
		TAV_ERR("Actuator effectiveness init failed");
		_param_ca_airframe.set((int32_t)_effectiveness_source_id);

	} else {
		// The old model is deleted only once its replacement exists, so a failed allocation never
		// leaves the module without the model it had.
		delete _actuator_effectiveness;
		_actuator_effectiveness = model;
		_effectiveness_source_id = source;
	}

	return true;
}

// Replaces all allocators when the method parameter changed or the caller forces it, as after a
// model change. The last outputs are carried over into the new objects.
void ControlAllocator::update_allocation_method(bool force)
{
	if (_actuator_effectiveness == nullptr) {
		TAV_ERR("_actuator_effectiveness null");
		return;
	}

	const AllocationMethod configured_method = (AllocationMethod)_param_ca_method.get();

	if (_allocation_method_id == configured_method && !force) {
		return;
	}

	// Outputs are saved before the old allocators go, so the new ones start from the current
	// actuator positions and slew limiting does not begin from zero. A slot that had no allocator
	// hands on a zero vector.
	ActuatorVector actuator_sp[ActuatorEffectiveness::MAX_NUM_MATRICES];

	for (int i = 0; i < ActuatorEffectiveness::MAX_NUM_MATRICES; ++i) {
		if (_control_allocation[i] != nullptr) {
			actuator_sp[i] = _control_allocation[i]->getActuatorSetpoint();
		}

		delete _control_allocation[i];
		_control_allocation[i] = nullptr;
	}

	_num_control_allocation = _actuator_effectiveness->numMatrices();

	AllocationMethod desired_methods[ActuatorEffectiveness::MAX_NUM_MATRICES];
	_actuator_effectiveness->getDesiredAllocationMethod(desired_methods);

	bool normalize_rpy[ActuatorEffectiveness::MAX_NUM_MATRICES];
	_actuator_effectiveness->getNormalizeRPY(normalize_rpy);

	for (int i = 0; i < _num_control_allocation; ++i) {
		// With AUTO each matrix uses the method its model asks for; any other setting applies to
		// all matrices alike.
		const AllocationMethod method = configured_method == AllocationMethod::AUTO ? desired_methods[i] :
						configured_method;

		switch (method) {
		case AllocationMethod::PSEUDO_INVERSE:
			_control_allocation[i] = new (std::nothrow) ControlAllocationPseudoInverse();
			break;

		case AllocationMethod::SEQUENTIAL_DESATURATION:
			_control_allocation[i] = new (std::nothrow) ControlAllocationSequentialDesaturation();
			break;

		default:
			TAV_ERR("Unknown allocation method");
			break;
		}

		if (_control_allocation[i] == nullptr) {
			TAV_ERR("alloc failed");
			// A count of 0 ends this loop and makes Run return before it allocates or publishes,
			// so a null slot is never used.
			_num_control_allocation = 0;

		} else {
			_control_allocation[i]->setNormalizeRPY(normalize_rpy[i]);
			_control_allocation[i]->setActuatorSetpoint(actuator_sp[i]);
		}
	}

	// Stores the configured value and not the resolved one. AUTO thus stays AUTO, and the
	// comparison at the top matches on the next call.
	_allocation_method_id = configured_method;
}

// Asks the model for its matrices and passes them on with limits, slew rates and trims. Only the
// periodic reason is held to one update per 100 ms; configuration and motor changes go through at
// once.
void ControlAllocator::update_effectiveness_matrix_if_needed(EffectivenessUpdateReason reason)
{
	const hrt_abstime now = hrt_absolute_time();

	if (reason == EffectivenessUpdateReason::NO_EXTERNAL_UPDATE
	    && now - _last_effectiveness_update < EFFECTIVENESS_UPDATE_INTERVAL_US) {
		return;
	}

	if (_actuator_effectiveness == nullptr) {
		return;
	}

	ActuatorEffectiveness::Configuration config{};

	if (!_actuator_effectiveness->getEffectivenessMatrix(config, reason)) {
		return;
	}

	// Set only after the model has delivered. If it declines, the next periodic call asks again
	// without waiting out the interval.
	_last_effectiveness_update = now;
	// Kept as a member because publish_actuator_controls needs the same mapping to find each
	// actuator's value again.
	memcpy(_control_allocation_selection_indexes, config.matrix_selection_indexes,
	       sizeof(_control_allocation_selection_indexes));

	ActuatorVector minimum[ActuatorEffectiveness::MAX_NUM_MATRICES];
	ActuatorVector maximum[ActuatorEffectiveness::MAX_NUM_MATRICES];
	ActuatorVector slew_rate[ActuatorEffectiveness::MAX_NUM_MATRICES];
	int actuator_idx = 0;
	// Next free column of each matrix. With four motors on matrix 0 and two servos on matrix 1,
	// the servos are actuators 4 and 5 overall but take columns 0 and 1 of matrix 1.
	int actuator_idx_matrix[ActuatorEffectiveness::MAX_NUM_MATRICES] {};

	actuator_servos_trim_s trims{};

	for (int actuator_type = 0; actuator_type < (int)ActuatorType::COUNT; ++actuator_type) {
		_num_actuators[actuator_type] = config.num_actuators[actuator_type];

		for (int actuator_type_idx = 0; actuator_type_idx < config.num_actuators[actuator_type]; ++actuator_type_idx) {
			// Checked before the selection index is read, as actuator_idx would otherwise run past
			// the arrays sized for NUM_ACTUATORS.
			if (actuator_idx >= NUM_ACTUATORS) {
				_num_actuators[actuator_type] = 0;
				TAV_ERR("Too many actuators");
				break;
			}

			const int selected_matrix = _control_allocation_selection_indexes[actuator_idx];
			const int col = actuator_idx_matrix[selected_matrix];

			if ((ActuatorType)actuator_type == ActuatorType::MOTORS) {
				if (actuator_type_idx >= MAX_NUM_MOTORS) {
					TAV_ERR("Too many motors");
					_num_actuators[actuator_type] = 0;
					break;
				}

				// One bit per motor marks it reversible: a value of 5 gives motors 0 and 2 a
				// minimum of -1 and leaves the others at 0.
				minimum[selected_matrix](col) = (_param_r_rev.get() & (1 << actuator_type_idx)) ? -1.f : 0.f;
				slew_rate[selected_matrix](col) = _params[actuator_type_idx];

			} else {
				if (actuator_type_idx >= MAX_NUM_SERVOS) {
					TAV_ERR("Too many servos");
					_num_actuators[actuator_type] = 0;
					break;
				}

				minimum[selected_matrix](col) = -1.f;
				slew_rate[selected_matrix](col) = _params[MAX_NUM_MOTORS + actuator_type_idx];
				// Trims are published by servo number, while the model stores them by matrix and
				// column.
				trims.trim[actuator_type_idx] = config.trim[selected_matrix](col);
			}

			maximum[selected_matrix](col) = 1.f;
			++actuator_idx_matrix[selected_matrix];
			++actuator_idx;
		}
	}

	// A removed motor's column is cleared so the others take its share.
	if (_handled_motor_failure_bitmask) {
		int motor_idx_matrix[ActuatorEffectiveness::MAX_NUM_MATRICES] {};

		// The motor number can index the selection table directly because motors are type 0 and so
		// come first among the actuators.
		for (int motor_idx = 0; motor_idx < _num_actuators[0] && motor_idx < MAX_NUM_MOTORS; ++motor_idx) {
			const int selected_matrix = _control_allocation_selection_indexes[motor_idx];

			if (_handled_motor_failure_bitmask & (1 << motor_idx)) {
				for (int row = 0; row < NUM_AXES; ++row) {
					config.effectiveness_matrices[selected_matrix](row, motor_idx_matrix[selected_matrix]) = 0.f;
				}
			}

			// Advances for a removed motor too. Columns are cleared in place, never closed up, so
			// the other motors keep theirs.
			++motor_idx_matrix[selected_matrix];
		}
	}

	for (int i = 0; i < _num_control_allocation; ++i) {
		_control_allocation[i]->setActuatorMin(minimum[i]);
		_control_allocation[i]->setActuatorMax(maximum[i]);
		_control_allocation[i]->setSlewRateLimit(slew_rate[i]);

		// Axes with only marginal authority are not controlled.
		ActuatorEffectiveness::EffectivenessMatrix &matrix = config.effectiveness_matrices[i];

		// Runs after a failed motor's column is cleared, so an axis that only this motor could
		// move is dropped as well. A row of 0.04 and -0.03 is zeroed; a row of 0.04 and 0.06 is
		// kept whole, small entry included.
		for (int n = 0; n < NUM_AXES; ++n) {
			bool all_entries_small = true;

			for (int m = 0; m < config.num_actuators_matrix[i]; ++m) {
				if (fabsf(matrix(n, m)) > MARGINAL_AUTHORITY) {
					all_entries_small = false;
				}
			}

			if (all_entries_small) {
				for (int m = 0; m < NUM_ACTUATORS; ++m) {
					matrix(n, m) = 0.f;
				}
			}
		}

		// The last argument is true only for a configuration update. Periodic and motor failure
		// updates pass false; the allocation test shows the control scales staying unchanged that
		// way after a motor is removed.
		_control_allocation[i]->setEffectivenessMatrix(config.effectiveness_matrices[i], config.trim[i],
				config.linearization_point[i], config.num_actuators_matrix[i],
				reason == EffectivenessUpdateReason::CONFIGURATION_UPDATE);
	}

	trims.timestamp = hrt_absolute_time();
	_actuator_servos_trim_pub.publish(trims);
}

// One cycle of the work item. The order matters: parameters and vehicle status come first, then
// allocation if a setpoint calls for it, then publishing from the stored results.
void ControlAllocator::Run()
{
	if (should_exit()) {
		_vehicle_torque_setpoint_sub.unregisterCallback();
		_vehicle_thrust_setpoint_sub.unregisterCallback();
		exit_and_cleanup();
		return;
	}

	perf_begin(_loop_perf);

	// Keeps the module running when no setpoints arrive.
	ScheduleDelayed(WATCHDOG_US);

	// While armed the update is left unread, so it stays pending and is picked up in a cycle after
	// disarming.
	if (_parameter_update_sub.updated() && !_armed) {
		parameter_update_s param_update;
		_parameter_update_sub.copy(&param_update);

		// A removed motor keeps the allocation as it is until restored.
		if (_handled_motor_failure_bitmask == 0) {
			// Refreshes the parameter members that parameters_updated then reads.
			updateParams();
			parameters_updated();
		}
	}

	// Everything below, including the publishing methods, uses the model and the allocators
	// without checking them for null.
	if (_num_control_allocation == 0 || _actuator_effectiveness == nullptr) {
		perf_end(_loop_perf);
		return;
	}

	vehicle_status_s vehicle_status;

	if (_vehicle_status_sub.update(&vehicle_status)) {
		_armed = vehicle_status.arming_state == vehicle_status_s::ARMING_STATE_ARMED;

		ActuatorEffectiveness::FlightPhase flight_phase =
			vehicle_status.vehicle_type == vehicle_status_s::VEHICLE_TYPE_ROTARY_WING ?
			ActuatorEffectiveness::FlightPhase::HOVER_FLIGHT : ActuatorEffectiveness::FlightPhase::FORWARD_FLIGHT;

		// Transition phases apply to VTOLs only and replace the phase chosen from the vehicle
		// type.
		if (vehicle_status.is_vtol && vehicle_status.in_transition_mode) {
			flight_phase = vehicle_status.in_transition_to_fw ? ActuatorEffectiveness::FlightPhase::TRANSITION_HF_TO_FF :
				       ActuatorEffectiveness::FlightPhase::TRANSITION_FF_TO_HF;
		}

		_actuator_effectiveness->setFlightPhase(flight_phase);
	}

	const hrt_abstime now = hrt_absolute_time();
	// Time since the last allocation, not since the last wakeup, because _last_run moves only when
	// setpoints are allocated. It is held between 0.2 ms and 20 ms, so a 50 ms gap counts as 0.02
	// and cannot cause a large slew step.
	float dt = (now - _last_run) * 1e-6f;
	dt = dt < 0.0002f ? 0.0002f : (dt > 0.02f ? 0.02f : dt);

	bool do_update = false;
	vehicle_torque_setpoint_s vehicle_torque_setpoint;
	vehicle_thrust_setpoint_s vehicle_thrust_setpoint;

	if (_vehicle_torque_setpoint_sub.update(&vehicle_torque_setpoint)) {
		_torque_sp = Vector3f(vehicle_torque_setpoint.xyz);
		do_update = true;
		_timestamp_sample = vehicle_torque_setpoint.timestamp_sample;
	}

	// A thrust setpoint alone allocates only when no torque came for a while.
	if (_vehicle_thrust_setpoint_sub.update(&vehicle_thrust_setpoint)) {
		// Always stored, even when it does not trigger an allocation. With torque arriving every
		// millisecond, dt stays near 0.001 and the new thrust is used together with the next
		// torque.
		_thrust_sp = Vector3f(vehicle_thrust_setpoint.xyz);

		if (dt > THRUST_ONLY_MIN_DT) {
			do_update = true;
			_timestamp_sample = vehicle_thrust_setpoint.timestamp_sample;
		}
	}

	if (do_update) {
		_last_run = now;

		// Comes before the periodic update and the allocation, so a newly removed motor already
		// gets no share in this cycle. Its own matrix update also restarts the 100 ms interval.
		check_for_motor_failures();

		update_effectiveness_matrix_if_needed(EffectivenessUpdateReason::NO_EXTERNAL_UPDATE);

		// Rows hold torque about x, y and z, then thrust along x, y and z, the same order as the
		// effectiveness rows.
		matrix::Vector<float, NUM_AXES> c[ActuatorEffectiveness::MAX_NUM_MATRICES];
		c[0](0) = _torque_sp(0);
		c[0](1) = _torque_sp(1);
		c[0](2) = _torque_sp(2);
		c[0](3) = _thrust_sp(0);
		c[0](4) = _thrust_sp(1);
		c[0](5) = _thrust_sp(2);

		if (_num_control_allocation > 1) {
			// The second instance does not trigger allocation, so its latest message is copied
			// whether new or not; without one, c[1] stays zero. Reusing the local messages is fine
			// because the first instance's values are already in c[0].
			if (_vehicle_torque_setpoint1_sub.copy(&vehicle_torque_setpoint)) {
				c[1](0) = vehicle_torque_setpoint.xyz[0];
				c[1](1) = vehicle_torque_setpoint.xyz[1];
				c[1](2) = vehicle_torque_setpoint.xyz[2];
			}

			if (_vehicle_thrust_setpoint1_sub.copy(&vehicle_thrust_setpoint)) {
				c[1](3) = vehicle_thrust_setpoint.xyz[0];
				c[1](4) = vehicle_thrust_setpoint.xyz[1];
				c[1](5) = vehicle_thrust_setpoint.xyz[2];
			}
		}

		for (int i = 0; i < _num_control_allocation; ++i) {
			_control_allocation[i]->setControlSetpoint(c[i]);
			_control_allocation[i]->allocate();

			ActuatorVector actuator_sp = _control_allocation[i]->getActuatorSetpoint();
			// The model changes a copy of the result, which must be written back before the slew
			// step because that works on the setpoint held by the allocator.
			_actuator_effectiveness->allocateAuxilaryControls(dt, i, actuator_sp);
			_actuator_effectiveness->updateSetpoint(c[i], i, actuator_sp, _control_allocation[i]->getActuatorMin(),
								_control_allocation[i]->getActuatorMax());
			_control_allocation[i]->setActuatorSetpoint(actuator_sp);

			if (_has_slew_rate) {
				// A slew time of 0.5 s lets a motor with range 0 to 1 move by at most 0.04 in a
				// step at the longest dt of 0.02.
				_control_allocation[i]->applySlewRateLimit(dt);
			}

			actuator_sp = _control_allocation[i]->getActuatorSetpoint();
			// Clipping comes last since the model's adjustments can push a value past its limits.
			_control_allocation[i]->clipActuatorSetpoint(actuator_sp);
			_control_allocation[i]->setActuatorSetpoint(actuator_sp);
		}
	}

	// Runs in watchdog cycles too, so the last outputs are repeated and newly stopped motors take
	// effect without a new setpoint.
	publish_actuator_controls();

	if (now - _last_status_pub >= STATUS_INTERVAL_US) {
		for (int i = 0; i < _num_control_allocation; ++i) {
			publish_control_allocator_status(i);
		}

		_last_status_pub = now;
	}

	perf_end(_loop_perf);
}

// Removes at most one motor, and only when the report names exactly one. With 0x04 handled, a
// later 0x06 changes nothing; the removed motor returns once fd_motor is false.
void ControlAllocator::check_for_motor_failures()
{
	failure_detector_status_s failure_detector_status;

	if ((FailureMode)_param_ca_failure_mode.get() == FailureMode::IGNORE
	    || !_failure_detector_status_sub.update(&failure_detector_status)) {
		return;
	}

	if (failure_detector_status.fd_motor) {
		const uint16_t mask = failure_detector_status.motor_failure_mask;

		if ((FailureMode)_param_ca_failure_mode.get() == FailureMode::REMOVE_FIRST_FAILING_MOTOR
		    && _handled_motor_failure_bitmask != mask && _handled_motor_failure_bitmask == 0
		    && popcount16(mask) == 1) {
			_handled_motor_failure_bitmask = mask;
			TAV_WARN("Removing motor from allocation (0x%x)", (unsigned)mask);

			for (int i = 0; i < _num_control_allocation; ++i) {
				// Set before the matrix update so that the allocators hold their scales when the
				// matrix with the cleared column arrives.
				_control_allocation[i]->setHadActuatorFailure(true);
			}

			update_effectiveness_matrix_if_needed(EffectivenessUpdateReason::MOTOR_ACTIVATION_UPDATE);
		}

	} else if (_handled_motor_failure_bitmask != 0) {
		TAV_INFO("Restoring all motors");
		// Must be zero before the update below, which would otherwise clear the motor's column
		// again.
		_handled_motor_failure_bitmask = 0;

		for (int i = 0; i < _num_control_allocation; ++i) {
			_control_allocation[i]->setHadActuatorFailure(false);
		}

		update_effectiveness_matrix_if_needed(EffectivenessUpdateReason::MOTOR_ACTIVATION_UPDATE);
	}
}

void ControlAllocator::publish_control_allocator_status(int matrix_index)
{
	control_allocator_status_s status{};
	status.timestamp = hrt_absolute_time();

	const ControlAllocation &allocation = *_control_allocation[matrix_index];
	// What was asked minus what the actuators deliver: a thrust demand of -0.8 with -0.7 achieved
	// leaves -0.1 unallocated.
	const matrix::Vector<float, NUM_AXES> unallocated = allocation.getControlSetpoint() -
			allocation.getAllocatedControl();

	for (int i = 0; i < 3; ++i) {
		status.unallocated_torque[i] = unallocated(i);
		status.unallocated_thrust[i] = unallocated(i + 3);
	}

	// The model may change the unallocated values, so this has to come before the achieved flags
	// are derived from them.
	_actuator_effectiveness->getUnallocatedControl(matrix_index, status);

	// The squared norm limit of 1e-6 means the remainder must be shorter than 0.001.
	status.torque_setpoint_achieved = Vector3f(status.unallocated_torque).norm_squared() < 1e-6f;
	status.thrust_setpoint_achieved = Vector3f(status.unallocated_thrust).norm_squared() < 1e-6f;

	const ActuatorVector &actuator_sp = allocation.getActuatorSetpoint();
	const ActuatorVector &actuator_min = allocation.getActuatorMin();
	const ActuatorVector &actuator_max = allocation.getActuatorMax();

	for (int i = 0; i < NUM_ACTUATORS; ++i) {
		// A clipped setpoint equals its limit, and the small margin makes that equality count as
		// saturated.
		if (actuator_sp(i) > actuator_max(i) - FLT_EPSILON) {
			status.actuator_saturation[i] = control_allocator_status_s::ACTUATOR_SATURATION_UPPER;

		} else if (actuator_sp(i) < actuator_min(i) + FLT_EPSILON) {
			status.actuator_saturation[i] = control_allocator_status_s::ACTUATOR_SATURATION_LOWER;
		}
	}

	status.handled_motor_failure_mask = _handled_motor_failure_bitmask;
	_control_allocator_status_pub[matrix_index].publish(status);
}

void ControlAllocator::publish_actuator_controls()
{
	actuator_motors_s actuator_motors;
	actuator_motors.timestamp = hrt_absolute_time();
	actuator_motors.timestamp_sample = _timestamp_sample;

	actuator_servos_s actuator_servos;
	actuator_servos.timestamp = actuator_motors.timestamp;
	actuator_servos.timestamp_sample = _timestamp_sample;

	actuator_motors.reversible_flags = (uint16_t)_param_r_rev.get();

	int actuator_idx = 0;
	int actuator_idx_matrix[ActuatorEffectiveness::MAX_NUM_MATRICES] {};

	// A removed motor is stopped here as well, since clearing its column only takes away its share
	// of the allocation.
	const uint32_t stopped_motors = _actuator_effectiveness->getStoppedMotors() | _handled_motor_failure_bitmask;

	// Values of the next actuator of its matrix; NaN stops it.
	auto next_value = [&]() {
		const int selected_matrix = _control_allocation_selection_indexes[actuator_idx];
		const float value = _control_allocation[selected_matrix]->getActuatorSetpoint()(actuator_idx_matrix[selected_matrix]);
		++actuator_idx_matrix[selected_matrix];
		++actuator_idx;
		return isfinite(value) ? value : NAN;
	};

	int motors_idx;

	for (motors_idx = 0; motors_idx < _num_actuators[0] && motors_idx < MAX_NUM_MOTORS; motors_idx++) {
		// Called for stopped motors as well; skipping it would shift every later motor and servo
		// to the wrong column.
		const float value = next_value();
		actuator_motors.control[motors_idx] = (stopped_motors & (1u << motors_idx)) ? NAN : value;
	}

	// The message is not initialized when declared, so unused slots must be filled explicitly.
	for (int i = motors_idx; i < MAX_NUM_MOTORS; i++) {
		actuator_motors.control[i] = NAN;
	}

	_actuator_motors_pub.publish(actuator_motors);

	if (_num_actuators[1] > 0) {
		int servos_idx;

		for (servos_idx = 0; servos_idx < _num_actuators[1] && servos_idx < MAX_NUM_SERVOS; servos_idx++) {
			// Continues from the counters the motor loop left behind, which is why motors have to
			// be read first.
			actuator_servos.control[servos_idx] = next_value();
		}

		for (int i = servos_idx; i < MAX_NUM_SERVOS; i++) {
			actuator_servos.control[i] = NAN;
		}

		_actuator_servos_pub.publish(actuator_servos);
	}
}

int ControlAllocator::print_status()
{
	TAV_INFO("Running");

	// Shows the configured method, so AUTO is printed as such and not as the method each matrix
	// ended up with.
	switch (_allocation_method_id) {
	case AllocationMethod::NONE:
		TAV_INFO("Method: None");
		break;

	case AllocationMethod::PSEUDO_INVERSE:
		TAV_INFO("Method: Pseudo-inverse");
		break;

	case AllocationMethod::SEQUENTIAL_DESATURATION:
		TAV_INFO("Method: Sequential desaturation");
		break;

	case AllocationMethod::AUTO:
		TAV_INFO("Method: Auto");
		break;
	}

	if (_actuator_effectiveness != nullptr) {
		TAV_INFO("Effectiveness Source: %s", _actuator_effectiveness->name());
	}

	for (int i = 0; i < _num_control_allocation; ++i) {
		const ControlAllocation &allocation = *_control_allocation[i];

		if (_num_control_allocation > 1) {
			TAV_INFO("Instance: %i", i);
		}

		TAV_INFO_RAW("  Effectiveness.T =\n");
		// Transposed so that each actuator prints as a row with its six axes as columns.
		allocation.getEffectivenessMatrix().T().print();
		TAV_INFO_RAW("  minimum =\n");
		allocation.getActuatorMin().T().print();
		TAV_INFO_RAW("  maximum =\n");
		allocation.getActuatorMax().T().print();
		TAV_INFO_RAW("  Configured actuators: %i\n", allocation.numConfiguredActuators());
	}

	if (_handled_motor_failure_bitmask) {
		TAV_INFO("Failed motors: %i (0x%x)", popcount16(_handled_motor_failure_bitmask),
			 (unsigned)_handled_motor_failure_bitmask);
	}

	perf_print_counter(_loop_perf);
	return 0;
}

int ControlAllocator::task_spawn(int argc, char *argv[])
{
	(void)argc;
	(void)argv;
	return start_work_item(new (std::nothrow) ControlAllocator());
}

int ControlAllocator::custom_command(int argc, char *argv[])
{
	(void)argc;
	(void)argv;
	return print_usage("unknown command");
}

int ControlAllocator::print_usage(const char *reason)
{
	if (reason != nullptr) {
		TAV_WARN("%s", reason);
	}

	PRINT_MODULE_USAGE_NAME("control_allocator", "controller");
	PRINT_MODULE_USAGE_COMMAND_DESCR("start", nullptr);
	PRINT_MODULE_USAGE_COMMAND_DESCR("stop", nullptr);
	PRINT_MODULE_USAGE_COMMAND_DESCR("status", "print status info");

	// Returns 0 when help was asked for without a reason and 1 after an error, which
	// custom_command passes on for an unknown command.
	return (reason == nullptr) ? 0 : 1;
}

// C linkage keeps the name unmangled, so the command can be found by its plain symbol name.
extern "C" int control_allocator_main(int argc, char *argv[])
{
	return ControlAllocator::main(argc, argv);
}
