#pragma once

/**
 * @file VehicleAirData.hpp
 *
 * Barometric air data (vehicle_air_data): votes among up to four barometers,
 * averages the chosen one's corrected pressure over the publication interval
 * (SENS_BARO_RATE) and converts it to altitude (SENS_BARO_QNH) and air
 * density. Per-barometer health goes out as sensors_status_baro.
 *
 * A work item on the nav_and_controllers queue, woken by the chosen
 * barometer's sensor_baro and at least every 50 ms.
 */

#include "data_validator/DataValidatorGroup.hpp"
#include "sensor_failover.hpp"
#include "sensor_vote_support.hpp"

#include <lib/sensor_calibration/Barometer.hpp>
#include <drivers/drv_hrt.h>
#include <parameters/module_params.h>
#include <perf/perf_counter.h>
#include <tav_platform_common/tav_work_queue/ScheduledWorkItem.hpp>
#include <uORB/Publication.hpp>
#include <uORB/Subscription.hpp>
#include <uORB/SubscriptionCallbackWorkItem.hpp>
#include <uORB/SubscriptionInterval.hpp>
#include <uORB/topics/differential_pressure.h>
#include <uORB/topics/parameter_update.h>
#include <uORB/topics/sensor_baro.h>
#include <uORB/topics/sensors_status.h>
#include <uORB/topics/vehicle_air_data.h>

#include <stdint.h>

namespace sensors
{

class VehicleAirData : public ModuleParams, public tav::ScheduledWorkItem
{
public:
	static constexpr int MAX_SENSOR_COUNT = 4;

	VehicleAirData();
	~VehicleAirData() override;

	bool Start();
	void Stop();

	void PrintStatus();

	// Barometric altitude (m) of a pressure (Pa) under the standard
	// atmosphere, sea-level pressure `qnh_hpa`.
	static float PressureToAltitude(float pressure_pa, float qnh_hpa);

private:
	static constexpr uint32_t BACKUP_INTERVAL_US = 50000;
	static constexpr uint32_t VOTER_TIMEOUT_US = 300000;
	static constexpr hrt_abstime MAX_SAMPLE_AGE_US = 1000000;

	void Run() override;

	// Refreshes parameters and calibrations on a parameter change or `force`;
	// true when it did.
	bool ParametersUpdate(bool force = false);
	void AirTemperatureUpdate();
	void Publish(int instance, hrt_abstime timestamp_sample);
	void PublishStatus();

	uORB::Publication<sensors_status_s> _sensors_status_baro_pub{ORB_ID(sensors_status_baro)};
	uORB::Publication<vehicle_air_data_s> _vehicle_air_data_pub{ORB_ID(vehicle_air_data)};

	uORB::SubscriptionInterval _parameter_update_sub{ORB_ID(parameter_update), 1000000};
	uORB::Subscription _differential_pressure_sub{ORB_ID(differential_pressure)};

	uORB::SubscriptionCallbackWorkItem _sensor_sub[MAX_SENSOR_COUNT] {
		{this, ORB_ID(sensor_baro), 0},
		{this, ORB_ID(sensor_baro), 1},
		{this, ORB_ID(sensor_baro), 2},
		{this, ORB_ID(sensor_baro), 3},
	};

	calibration::Barometer _calibration[MAX_SENSOR_COUNT];

	perf_counter_t _cycle_perf{perf_alloc(PC_ELAPSED, "vehicle_air_data: cycle")};

	orb_advert_t _mavlink_log_pub{nullptr};

	DataValidatorGroup _voter{1};
	SensorFailover _failover{"BARO", 26198989, "Barometer #{1} failed: {2}"};

	uint64_t _timestamp_sample_sum[MAX_SENSOR_COUNT] {};
	float _data_sum[MAX_SENSOR_COUNT] {};
	float _temperature_sum[MAX_SENSOR_COUNT] {};
	int _data_sum_count[MAX_SENSOR_COUNT] {};
	hrt_abstime _last_publication_timestamp[MAX_SENSOR_COUNT] {};

	float _last_data[MAX_SENSOR_COUNT] {};
	bool _advertised[MAX_SENSOR_COUNT] {};
	bool _first_data_seen[MAX_SENSOR_COUNT] {};   // its validator exists
	hrt_abstime _last_advertised_check{0};

	float _sensor_diff[MAX_SENSOR_COUNT] {};
	uint8_t _priority[MAX_SENSOR_COUNT] {};

	int8_t _selected_sensor_sub_index{-1};

	float _air_temperature_celsius{20.f};

	DEFINE_PARAMETERS(
		(ParamFloat<tav::params::SENS_BARO_QNH>) _param_sens_baro_qnh,
		(ParamFloat<tav::params::SENS_BARO_RATE>) _param_sens_baro_rate
	)
};

} // namespace sensors
