#pragma once

// The acceleration of the accelerometer chosen by the IMU vote: every raw
// sample is calibrated, corrected by the estimator's bias and low-pass
// filtered; the newest value of each wake-up is published as
// vehicle_acceleration. A work item on the nav_and_controllers queue, woken
// by the chosen accelerometer's publications (about IMU_INTEG_RATE times a
// second) and by selection changes.

#include <drivers/drv_hrt.h>
#include <lib/sensor_calibration/Accelerometer.hpp>
#include <mathlib/math/filter/LowPassFilter2p.hpp>
#include <matrix/math.hpp>
#include <parameters/module_params.h>
#include <tav_platform_common/tav_work_queue/ScheduledWorkItem.hpp>
#include <uORB/Publication.hpp>
#include <uORB/Subscription.hpp>
#include <uORB/SubscriptionCallbackWorkItem.hpp>
#include <uORB/SubscriptionInterval.hpp>
#include <uORB/topics/estimator_selector_status.h>
#include <uORB/topics/estimator_sensor_bias.h>
#include <uORB/topics/parameter_update.h>
#include <uORB/topics/sensor_accel.h>
#include <uORB/topics/sensor_selection.h>
#include <uORB/topics/vehicle_acceleration.h>

#include <math.h>
#include <stdint.h>

namespace sensors
{

class VehicleAcceleration : public ModuleParams, public tav::ScheduledWorkItem
{
public:
	VehicleAcceleration();
	~VehicleAcceleration() override;

	VehicleAcceleration(const VehicleAcceleration &) = delete;
	VehicleAcceleration &operator=(const VehicleAcceleration &) = delete;

	// Reads the parameters and follows sensor_selection; false if the
	// selection callback cannot be registered.
	bool Start();

	// Unregisters both callbacks and leaves the queue.
	void Stop();

	void PrintStatus();

private:
	static constexpr int MAX_SENSOR_COUNT = 4;

	void Run() override;

	// Takes the bound accelerometer's message rate from vehicle_imu_status,
	// paces the wake-ups and sets up the filter when rate or cut-off changed.
	void CheckAndUpdateFilters();

	void ParametersUpdate(bool force = false);
	void SensorBiasUpdate(bool force = false);

	// Binds the accelerometer named by sensor_selection; true when it changed.
	bool SensorSelectionUpdate(bool force = false);

	uORB::Publication<vehicle_acceleration_s> _vehicle_acceleration_pub{ORB_ID(vehicle_acceleration)};

	uORB::Subscription _estimator_selector_status_sub{ORB_ID(estimator_selector_status)};
	uORB::Subscription _estimator_sensor_bias_sub{ORB_ID(estimator_sensor_bias)};

	uORB::SubscriptionInterval _parameter_update_sub{ORB_ID(parameter_update), 1000000};

	uORB::SubscriptionCallbackWorkItem _sensor_selection_sub{this, ORB_ID(sensor_selection)};
	uORB::SubscriptionCallbackWorkItem _sensor_sub{this, ORB_ID(sensor_accel)};

	calibration::Accelerometer _calibration{};

	matrix::Vector3f _bias{};
	matrix::Vector3f _acceleration_prev{};

	float _filter_sample_rate{NAN};

	math::LowPassFilter2p<matrix::Vector3f> _lp_filter{};

	DEFINE_PARAMETERS(
		(ParamFloat<tav::params::IMU_ACCEL_CUTOFF>) _param_imu_accel_cutoff,
		(ParamInt<tav::params::IMU_INTEG_RATE>) _param_imu_integ_rate
	)
};

} // namespace sensors
