#pragma once

// The body rates the rate controller runs on: every raw sample of the
// selected gyroscope (a FIFO batch, or single samples) passes two optional
// notch filters and a second-order low-pass; the derivative of the raw
// samples passes a first-order low-pass. The newest filtered values are
// calibrated and published as vehicle_angular_velocity, no more often than
// IMU_GYRO_RATEMAX. A work item on the rate_ctrl queue, woken by the
// gyroscope's publications; it runs on that queue's thread only.

#include <drivers/drv_hrt.h>
#include <lib/sensor_calibration/Gyroscope.hpp>
#include <mathlib/math/filter/AlphaFilter.hpp>
#include <mathlib/math/filter/LowPassFilter2p.hpp>
#include <mathlib/math/filter/NotchFilter.hpp>
#include <matrix/math.hpp>
#include <parameters/module_params.h>
#include <perf/perf_counter.h>
#include <tav_platform_common/tav_work_queue/ScheduledWorkItem.hpp>
#include <uORB/Publication.hpp>
#include <uORB/Subscription.hpp>
#include <uORB/SubscriptionCallbackWorkItem.hpp>
#include <uORB/SubscriptionInterval.hpp>
#include <uORB/topics/estimator_selector_status.h>
#include <uORB/topics/estimator_sensor_bias.h>
#include <uORB/topics/parameter_update.h>
#include <uORB/topics/sensor_gyro.h>
#include <uORB/topics/sensor_gyro_fifo.h>
#include <uORB/topics/sensor_selection.h>
#include <uORB/topics/vehicle_angular_velocity.h>

#include <math.h>
#include <stdint.h>

namespace sensors
{

class VehicleAngularVelocity : public ModuleParams, public tav::ScheduledWorkItem
{
public:
	VehicleAngularVelocity();
	~VehicleAngularVelocity() override;

	VehicleAngularVelocity(const VehicleAngularVelocity &) = delete;
	VehicleAngularVelocity &operator=(const VehicleAngularVelocity &) = delete;

	// Reads the parameters, follows sensor_selection and selects a
	// gyroscope; false if the selection callback cannot be registered.
	bool Start();

	// Unregisters every callback and leaves the queue.
	void Stop();

	void PrintStatus();

private:
	static constexpr int MAX_SENSOR_COUNT = 4;
	static constexpr int AXES = 3;
	static constexpr int FIFO_SAMPLES_MAX = 32;

	void Run() override;

	// Publishes the calibrated rates unless the last publication is less
	// than the minimum interval older; true if published.
	bool CalibrateAndPublish(const hrt_abstime &timestamp_sample, const matrix::Vector3f &angular_velocity,
				 const matrix::Vector3f &angular_acceleration);

	// Filters N raw samples of one axis in place; the newest filtered value.
	float FilterAngularVelocity(int axis, float data[], int N);

	// The filtered derivative of N raw samples of one axis, inverse_dt_s apart.
	float FilterAngularAcceleration(int axis, float inverse_dt_s, const float data[], int N);

	void ParametersUpdate(bool force = false);

	// Restarts the filters from the last output in raw sensor units (needs a known sample rate).
	void ResetFilters();

	void SensorBiasUpdate(bool force = false);

	// Follows sensor_selection (or picks the first live gyroscope); true when
	// the selected gyroscope changed. Sensors count as live while younger
	// than 1 s at time_now_us.
	bool SensorSelectionUpdate(const hrt_abstime &time_now_us, bool force = false);

	// Finds the live record of the wanted gyroscope (of any, which becomes
	// the wanted one, when none is wanted) among instances 0..3 of a topic
	// and moves `sub` to it, registered; false if there is none.
	template<typename T>
	bool SelectSensor(const orb_metadata *meta, uORB::SubscriptionCallbackWorkItem &sub, uint32_t &device_id,
			  bool device_id_wanted, const hrt_abstime &time_now_us, T &record);

	// Takes the selected gyroscope's rates from vehicle_imu_status and paces
	// the wake-ups and publications; true with a usable sample rate.
	bool UpdateSampleRate();

	uORB::Publication<vehicle_angular_velocity_s> _vehicle_angular_velocity_pub{ORB_ID(vehicle_angular_velocity)};

	uORB::Subscription _estimator_selector_status_sub{ORB_ID(estimator_selector_status)};
	uORB::Subscription _estimator_sensor_bias_sub{ORB_ID(estimator_sensor_bias)};

	uORB::SubscriptionInterval _parameter_update_sub{ORB_ID(parameter_update), 1000000};

	uORB::SubscriptionCallbackWorkItem _sensor_selection_sub{this, ORB_ID(sensor_selection)};
	uORB::SubscriptionCallbackWorkItem _sensor_sub{this, ORB_ID(sensor_gyro)};
	uORB::SubscriptionCallbackWorkItem _sensor_gyro_fifo_sub{this, ORB_ID(sensor_gyro_fifo)};

	calibration::Gyroscope _calibration{};

	matrix::Vector3f _bias{};
	matrix::Vector3f _angular_velocity{};
	matrix::Vector3f _angular_acceleration{};
	matrix::Vector3f _angular_velocity_raw_prev{};

	hrt_abstime _timestamp_sample_last{0};
	hrt_abstime _publish_interval_min_us{0};
	hrt_abstime _last_publish{0};

	float _filter_sample_rate_hz{NAN};

	math::LowPassFilter2p<float> _lp_filter_velocity[AXES] {};
	math::NotchFilter<float> _notch_filter0_velocity[AXES] {};
	math::NotchFilter<float> _notch_filter1_velocity[AXES] {};
	AlphaFilter<float> _lp_filter_acceleration[AXES] {};

	uint32_t _selected_sensor_device_id{0};

	bool _reset_filters{true};
	bool _fifo_available{false};
	bool _update_sample_rate{true};
	bool _published{false};

	perf_counter_t _filter_reset_perf{perf_alloc(PC_COUNT, "vehicle_angular_velocity: gyro filter reset")};
	perf_counter_t _selection_changed_perf{perf_alloc(PC_COUNT, "vehicle_angular_velocity: gyro selection changed")};
	perf_counter_t _cycle_perf{perf_alloc(PC_ELAPSED, "vehicle_angular_velocity: gyro filter")};

	DEFINE_PARAMETERS(
		(ParamFloat<tav::params::IMU_GYRO_CUTOFF>) _param_imu_gyro_cutoff,
		(ParamFloat<tav::params::IMU_GYRO_NF0_FRQ>) _param_imu_gyro_nf0_frq,
		(ParamFloat<tav::params::IMU_GYRO_NF0_BW>) _param_imu_gyro_nf0_bw,
		(ParamFloat<tav::params::IMU_GYRO_NF1_FRQ>) _param_imu_gyro_nf1_frq,
		(ParamFloat<tav::params::IMU_GYRO_NF1_BW>) _param_imu_gyro_nf1_bw,
		(ParamInt<tav::params::IMU_GYRO_RATEMAX>) _param_imu_gyro_ratemax,
		(ParamFloat<tav::params::IMU_DGYRO_CUTOFF>) _param_imu_dgyro_cutoff
	)
};

} // namespace sensors
