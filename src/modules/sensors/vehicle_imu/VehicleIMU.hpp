#pragma once

/**
 * @file VehicleIMU.hpp
 *
 * One inertial measurement unit: an accelerometer and a gyroscope instance
 * integrated into calibrated delta velocity and coning-corrected delta angle
 * over about 1 / IMU_INTEG_RATE (vehicle_imu), with the sensors' rates,
 * statistics, vibration, clipping and temperature (vehicle_imu_status).
 * While armed it collects the estimator's bias estimates of its sensors and
 * folds them into their calibration once disarmed.
 *
 * A work item on the queue it is given, woken by the gyroscope's sensor_gyro
 * publications.
 */

#include "Integrator.hpp"

#include <lib/mathlib/math/WelfordMean.hpp>
#include <lib/mathlib/math/WelfordMeanVector.hpp>
#include <lib/sensor_calibration/Accelerometer.hpp>
#include <lib/sensor_calibration/Gyroscope.hpp>
#include <matrix/math.hpp>
#include <parameters/module_params.h>
#include <perf/perf_counter.h>
#include <tav_platform_common/tav_work_queue/ScheduledWorkItem.hpp>
#include <uORB/PublicationMulti.hpp>
#include <uORB/Subscription.hpp>
#include <uORB/SubscriptionCallbackWorkItem.hpp>
#include <uORB/SubscriptionInterval.hpp>
#include <uORB/SubscriptionMultiArray.hpp>
#include <uORB/topics/estimator_sensor_bias.h>
#include <uORB/topics/parameter_update.h>
#include <uORB/topics/sensor_accel.h>
#include <uORB/topics/sensor_gyro.h>
#include <uORB/topics/vehicle_control_mode.h>
#include <uORB/topics/vehicle_imu.h>
#include <uORB/topics/vehicle_imu_status.h>

#include <stdint.h>

namespace sensors
{

class VehicleIMU : public ModuleParams, public tav::ScheduledWorkItem
{
public:
	VehicleIMU() = delete;
	// Serves sensor_accel instance accel_index and sensor_gyro instance
	// gyro_index as IMU `instance`, on the work queue of `config`.
	VehicleIMU(int instance, uint8_t accel_index, uint8_t gyro_index, const tav::wq_config_t &config);
	~VehicleIMU() override;

	bool Start();
	void Stop();

	void PrintStatus();

private:
	// A learned sensor offset from one estimator instance.
	struct InFlightCalibration {
		matrix::Vector3f offset{};
		matrix::Vector3f bias_variance{};
		bool valid{false};
	};

	static constexpr int MAX_SENSOR_COUNT = 4;
	static constexpr uint32_t kIMUStatusPublishingInterval = 100000;   // µs
	static constexpr hrt_abstime INFLIGHT_CALIBRATION_QUIET_PERIOD_US = 30000000;

	bool ParametersUpdate(bool force = false);
	bool Publish();
	void Run() override;

	bool UpdateAccel();
	bool UpdateGyro();
	void UpdateIntegratorConfiguration();

	void SensorCalibrationUpdate();
	void SensorCalibrationSaveAccel();
	void SensorCalibrationSaveGyro();

	// What taking one message touches, for the accelerometer or the gyroscope.
	struct SensorInput {
		const char *kind;                 // in log texts: "accel", "gyro"
		const char *name;                 // in operator texts: "Accel", "Gyro"
		uint32_t clipping_event_id;
		const char *clipping_event_text;
		unsigned &last_generation;
		hrt_abstime &timestamp_sample_last;
		math::WelfordMean<float> &mean_interval_us;
		math::WelfordMean<float> &fifo_mean_interval_us;
		const float &interval_us;         // the configured one
		perf_counter_t gap_perf;
		uint32_t &error_count;
		float &temperature_sum;
		int &temperature_sum_count;
		math::WelfordMeanVector<float, 3> &raw_mean;
		Integrator &integrator;
		uint8_t &clipping_mask;
		uint32_t (&clipping)[3];
		hrt_abstime &last_clipping_notify_time;
		uint64_t &last_clipping_notify_total_count;
	};

	// Takes one message of a sensor, alike for both: a generation gap marks
	// a data gap, otherwise the interval since the previous sample feeds the
	// interval statistics (and a mean that drifted beyond its spread marks
	// the configuration for an update); timestamp errors are logged but the
	// sample is used. Then the error count, temperature, raw statistics, the
	// integrator and the clipping counts, with a notice on heavy clipping.
	template<typename T, typename Calibration>
	void TakeMessage(const T &msg, unsigned generation, Calibration &calibration, const SensorInput &in);

	static void AddTemperature(float temperature, float &sum, int &count);
	// Adds the clipped samples, rotated into the body frame, to the per-axis
	// totals; returns the CLIPPING_* bits of the axes that clipped.
	static uint8_t AddClipping(const matrix::Dcmf &rotation, const uint8_t clip_counter[3], uint32_t clipping[3]);

	// Drops what was learned against a calibration that has since changed,
	// and restarts the collection from now.
	void DiscardLearnedCalibration(InFlightCalibration (&learned)[MAX_SENSOR_COUNT], bool &available);
	// Fuses the valid learned offsets (by their variances) and clears them;
	// false when none was valid.
	static bool FuseLearnedOffsets(InFlightCalibration (&learned)[MAX_SENSOR_COUNT], matrix::Vector3f &estimate);
	// Saves the fused learned offset into the calibration when it differs
	// enough (squared norm above threshold) or the sensor has no slot yet.
	template<typename Calibration>
	void SaveLearnedCalibration(Calibration &calibration, InFlightCalibration (&learned)[MAX_SENSOR_COUNT],
				    bool &available, float threshold);

	uORB::PublicationMulti<vehicle_imu_s, 1> _vehicle_imu_pub{ORB_ID(vehicle_imu)};
	uORB::PublicationMulti<vehicle_imu_status_s, 1> _vehicle_imu_status_pub{ORB_ID(vehicle_imu_status)};

	uORB::SubscriptionInterval _parameter_update_sub{ORB_ID(parameter_update), 1000000};
	uORB::SubscriptionMultiArray<estimator_sensor_bias_s> _estimator_sensor_bias_subs{ORB_ID::estimator_sensor_bias};
	uORB::Subscription _sensor_accel_sub;
	uORB::SubscriptionCallbackWorkItem _sensor_gyro_sub;
	uORB::Subscription _vehicle_control_mode_sub{ORB_ID(vehicle_control_mode)};

	calibration::Accelerometer _accel_calibration{};
	calibration::Gyroscope _gyro_calibration{};

	Integrator _accel_integrator{};
	IntegratorConing _gyro_integrator{};

	uint32_t _imu_integration_interval_us{5000};

	hrt_abstime _accel_timestamp_sample_last{0};
	hrt_abstime _gyro_timestamp_sample_last{0};
	hrt_abstime _gyro_timestamp_last{0};

	math::WelfordMeanVector<float, 3> _raw_accel_mean{};
	math::WelfordMeanVector<float, 3> _raw_gyro_mean{};

	math::WelfordMean<float> _accel_mean_interval_us{};
	math::WelfordMean<float> _accel_fifo_mean_interval_us{};
	math::WelfordMean<float> _gyro_mean_interval_us{};
	math::WelfordMean<float> _gyro_fifo_mean_interval_us{};

	math::WelfordMean<float> _gyro_update_latency_mean_us{};
	math::WelfordMean<float> _gyro_publish_latency_mean_us{};

	float _accel_interval_us{NAN};
	float _gyro_interval_us{NAN};

	unsigned _accel_last_generation{0};
	unsigned _gyro_last_generation{0};

	float _accel_temperature_sum{NAN};
	float _gyro_temperature_sum{NAN};
	int _accel_temperature_sum_count{0};
	int _gyro_temperature_sum_count{0};

	matrix::Vector3f _acceleration_prev{};
	matrix::Vector3f _angular_velocity_prev{};

	vehicle_imu_status_s _status{};

	float _coning_norm_accum{0.f};
	float _coning_norm_accum_total_time_s{0.f};

	uint8_t _delta_angle_clipping{0};
	uint8_t _delta_velocity_clipping{0};

	hrt_abstime _last_accel_clipping_notify_time{0};
	hrt_abstime _last_gyro_clipping_notify_time{0};
	uint64_t _last_accel_clipping_notify_total_count{0};
	uint64_t _last_gyro_clipping_notify_total_count{0};

	orb_advert_t _mavlink_log_pub{nullptr};

	uint32_t _backup_schedule_timeout_us{20000};

	bool _data_gap{false};
	bool _update_integrator_config{true};
	bool _intervals_configured{false};
	bool _publish_status{false};

	const uint8_t _instance;

	bool _armed{false};

	bool _accel_cal_available{false};
	bool _gyro_cal_available{false};

	InFlightCalibration _accel_learned_calibration[MAX_SENSOR_COUNT] {};
	InFlightCalibration _gyro_learned_calibration[MAX_SENSOR_COUNT] {};

	hrt_abstime _in_flight_calibration_check_timestamp_last{0};

	perf_counter_t _accel_generation_gap_perf{perf_alloc(PC_COUNT, "vehicle_imu: accel data gap")};
	perf_counter_t _gyro_generation_gap_perf{perf_alloc(PC_COUNT, "vehicle_imu: gyro data gap")};

	const SensorInput _accel_input{
		"accel", "Accel", 32233829, "Accel {1} clipping, not safe to fly!",
		_accel_last_generation, _accel_timestamp_sample_last, _accel_mean_interval_us, _accel_fifo_mean_interval_us,
		_accel_interval_us, _accel_generation_gap_perf, _status.accel_error_count, _accel_temperature_sum,
		_accel_temperature_sum_count, _raw_accel_mean, _accel_integrator, _delta_velocity_clipping, _status.accel_clipping,
		_last_accel_clipping_notify_time, _last_accel_clipping_notify_total_count};

	const SensorInput _gyro_input{
		"gyro", "Gyro", 21712140, "Gyro {1} clipping, not safe to fly!",
		_gyro_last_generation, _gyro_timestamp_sample_last, _gyro_mean_interval_us, _gyro_fifo_mean_interval_us,
		_gyro_interval_us, _gyro_generation_gap_perf, _status.gyro_error_count, _gyro_temperature_sum,
		_gyro_temperature_sum_count, _raw_gyro_mean, _gyro_integrator, _delta_angle_clipping, _status.gyro_clipping,
		_last_gyro_clipping_notify_time, _last_gyro_clipping_notify_total_count};

	DEFINE_PARAMETERS(
		(ParamInt<tav::params::IMU_INTEG_RATE>) _param_imu_integ_rate,
		(ParamBool<tav::params::SENS_IMU_AUTOCAL>) _param_sens_imu_autocal
	)
};

} // namespace sensors
