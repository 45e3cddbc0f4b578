#pragma once

/**
 * @file VehicleMagnetometer.hpp
 *
 * Calibrated magnetic field (vehicle_magnetometer) from up to four
 * magnetometers: each sample gets its calibration, the motor-interference
 * compensation and the learned bias; the samples are voted and averaged
 * over the publication interval (SENS_MAG_RATE). With SENS_MAG_MODE 1 the
 * chosen magnetometer goes out on instance 0, with 0 every magnetometer on
 * its own instance. Also publishes per-sensor health (sensors_status_mag),
 * the disagreement between magnetometers while disarmed
 * (sensor_preflight_mag), and folds bias estimates into the calibration.
 *
 * A work item on the nav_and_controllers queue, woken by the chosen
 * magnetometer's sensor_mag and at least every 50 ms.
 */

#include "data_validator/DataValidatorGroup.hpp"
#include "sensor_failover.hpp"
#include "sensor_vote_support.hpp"

#include <lib/sensor_calibration/Magnetometer.hpp>
#include <drivers/drv_hrt.h>
#include <matrix/math.hpp>
#include <parameters/module_params.h>
#include <perf/perf_counter.h>
#include <tav_platform_common/tav_work_queue/ScheduledWorkItem.hpp>
#include <uORB/Publication.hpp>
#include <uORB/PublicationMulti.hpp>
#include <uORB/Subscription.hpp>
#include <uORB/SubscriptionCallbackWorkItem.hpp>
#include <uORB/SubscriptionInterval.hpp>
#include <uORB/topics/battery_status.h>
#include <uORB/topics/estimator_sensor_bias.h>
#include <uORB/topics/magnetometer_bias_estimate.h>
#include <uORB/topics/parameter_update.h>
#include <uORB/topics/sensor_mag.h>
#include <uORB/topics/sensor_preflight_mag.h>
#include <uORB/topics/sensors_status.h>
#include <uORB/topics/vehicle_control_mode.h>
#include <uORB/topics/vehicle_magnetometer.h>
#include <uORB/topics/vehicle_thrust_setpoint.h>

#include <stdint.h>

namespace sensors
{

class VehicleMagnetometer : public ModuleParams, public tav::ScheduledWorkItem
{
public:
	static constexpr int MAX_SENSOR_COUNT = 4;

	VehicleMagnetometer();
	~VehicleMagnetometer() override;

	bool Start();
	void Stop();

	void PrintStatus();

private:
	static constexpr uint32_t BACKUP_INTERVAL_US = 50000;
	static constexpr uint32_t VOTER_TIMEOUT_US = 300000;
	static constexpr uint32_t EQUAL_VALUE_THRESHOLD = 1000;
	static constexpr hrt_abstime MAX_SAMPLE_AGE_US = 1000000;
	static constexpr hrt_abstime MAX_BIAS_AGE_US = 1000000;

	// Learned offsets are taken only when their variance lies in this range.
	static constexpr float MIN_BIAS_VARIANCE = 2.5e-9f;
	static constexpr float MAX_BIAS_VARIANCE = 1.25e-4f;
	// Initial variance of the stored offset when fusing learned ones.
	static constexpr float OFFSET_STATE_VARIANCE = 2.5e-7f;

	enum class MagCompensationType : int32_t {
		Disabled = 0,
		Throttle = 1,
		Current_inst0 = 2,
		Current_inst1 = 3,
	};

	void Run() override;

	// Refreshes parameters and calibrations on a parameter change or `force`;
	// true when it did.
	bool ParametersUpdate(bool force = false);
	void UpdatePowerCompensation();
	void UpdateMagBiasEstimate();
	void UpdateMagCalibration();
	void Publish(int instance, hrt_abstime timestamp_sample);
	void PublishPreflight();
	void PublishStatus();

	uORB::Publication<sensors_status_s> _sensors_status_mag_pub{ORB_ID(sensors_status_mag)};
	uORB::Publication<sensor_preflight_mag_s> _sensor_preflight_mag_pub{ORB_ID(sensor_preflight_mag)};
	uORB::PublicationMulti<vehicle_magnetometer_s> _vehicle_magnetometer_pub[MAX_SENSOR_COUNT] {
		uORB::PublicationMulti<vehicle_magnetometer_s>{ORB_ID(vehicle_magnetometer)},
		uORB::PublicationMulti<vehicle_magnetometer_s>{ORB_ID(vehicle_magnetometer)},
		uORB::PublicationMulti<vehicle_magnetometer_s>{ORB_ID(vehicle_magnetometer)},
		uORB::PublicationMulti<vehicle_magnetometer_s>{ORB_ID(vehicle_magnetometer)},
	};

	uORB::SubscriptionInterval _parameter_update_sub{ORB_ID(parameter_update), 1000000};
	uORB::Subscription _vehicle_thrust_setpoint_0_sub{ORB_ID(vehicle_thrust_setpoint), 0};
	uORB::Subscription _battery_status_sub{ORB_ID(battery_status), 0};
	uORB::Subscription _magnetometer_bias_estimate_sub{ORB_ID(magnetometer_bias_estimate)};
	uORB::Subscription _vehicle_control_mode_sub{ORB_ID(vehicle_control_mode)};
	uORB::Subscription _estimator_sensor_bias_subs[MAX_SENSOR_COUNT] {
		uORB::Subscription{ORB_ID(estimator_sensor_bias), 0},
		uORB::Subscription{ORB_ID(estimator_sensor_bias), 1},
		uORB::Subscription{ORB_ID(estimator_sensor_bias), 2},
		uORB::Subscription{ORB_ID(estimator_sensor_bias), 3},
	};

	// Offsets learned in flight, one entry per estimator instance.
	struct MagCal {
		uint32_t device_id{0};
		matrix::Vector3f offset{};
		matrix::Vector3f variance{};
	};

	bool _in_flight_mag_cal_available{false};
	MagCal _mag_cal[MAX_SENSOR_COUNT] {};

	uORB::SubscriptionCallbackWorkItem _sensor_sub[MAX_SENSOR_COUNT] {
		{this, ORB_ID(sensor_mag), 0},
		{this, ORB_ID(sensor_mag), 1},
		{this, ORB_ID(sensor_mag), 2},
		{this, ORB_ID(sensor_mag), 3},
	};

	hrt_abstime _last_calibration_update{0};

	matrix::Vector3f _calibration_estimator_bias[MAX_SENSOR_COUNT] {};

	calibration::Magnetometer _calibration[MAX_SENSOR_COUNT];

	MagCompensationType _mag_comp_type{MagCompensationType::Disabled};

	perf_counter_t _cycle_perf{perf_alloc(PC_ELAPSED, "vehicle_magnetometer: cycle")};

	orb_advert_t _mavlink_log_pub{nullptr};

	DataValidatorGroup _voter{1};
	SensorFailover _failover{"MAG", 22148870, "Magnetometer #{1} failed: {2}"};

	uint64_t _timestamp_sample_sum[MAX_SENSOR_COUNT] {};
	matrix::Vector3f _data_sum[MAX_SENSOR_COUNT] {};
	int _data_sum_count[MAX_SENSOR_COUNT] {};
	hrt_abstime _last_publication_timestamp[MAX_SENSOR_COUNT] {};

	matrix::Vector3f _last_data[MAX_SENSOR_COUNT] {};
	bool _advertised[MAX_SENSOR_COUNT] {};
	bool _first_data_seen[MAX_SENSOR_COUNT] {};   // its validator exists
	hrt_abstime _last_advertised_check{0};

	matrix::Vector3f _sensor_diff[MAX_SENSOR_COUNT] {};
	uint8_t _priority[MAX_SENSOR_COUNT] {};

	float _mag_angle_diff[2] {};

	int8_t _selected_sensor_sub_index{-1};

	bool _armed{false};

	DEFINE_PARAMETERS(
		(ParamInt<tav::params::CAL_MAG_COMP_TYP>) _param_mag_comp_typ,
		(ParamBool<tav::params::SENS_MAG_MODE>) _param_sens_mag_mode,
		(ParamFloat<tav::params::SENS_MAG_RATE>) _param_sens_mag_rate,
		(ParamBool<tav::params::SENS_MAG_AUTOCAL>) _param_sens_mag_autocal,
		(ParamInt<tav::params::CAL_MAG_SIDES>) _param_cal_mag_sides,
		(ParamInt<tav::params::SENS_MAG_SIDES>) _param_sens_mag_sides
	)
};

} // namespace sensors
