#pragma once

/**
 * @file VehicleGPSPosition.hpp
 *
 * The vehicle's GPS solution (vehicle_gps_position) from up to two receivers
 * (sensor_gps instances 0 and 1): blended by their accuracies when
 * SENS_GPS_MASK enables it and both have a fix, otherwise one of them.
 *
 * A work item on the nav_and_controllers queue, woken by sensor_gps
 * publications and at least every 300 ms.
 */

#include "gps_blending.hpp"

#include <parameters/module_params.h>
#include <perf/perf_counter.h>
#include <tav_platform_common/tav_work_queue/ScheduledWorkItem.hpp>
#include <uORB/Publication.hpp>
#include <uORB/SubscriptionCallbackWorkItem.hpp>
#include <uORB/SubscriptionInterval.hpp>
#include <uORB/topics/parameter_update.h>
#include <uORB/topics/sensor_gps.h>

#include <stdint.h>

namespace sensors
{

class VehicleGPSPosition : public ModuleParams, public tav::ScheduledWorkItem
{
public:
	VehicleGPSPosition();
	~VehicleGPSPosition() override;

	bool Start();
	void Stop();

	void PrintStatus();

private:
	static constexpr int GPS_MAX_RECEIVERS = 2;

	// SENS_GPS_MASK bits: the accuracies that weight the receivers.
	static constexpr int32_t BLEND_MASK_USE_SPD_ACC = 1;
	static constexpr int32_t BLEND_MASK_USE_HPOS_ACC = 2;
	static constexpr int32_t BLEND_MASK_USE_VPOS_ACC = 4;

	static constexpr uint32_t BACKUP_INTERVAL_US = 300000;

	void Run() override;
	void ParametersUpdate(bool force = false);

	uORB::Publication<sensor_gps_s> _vehicle_gps_position_pub{ORB_ID(vehicle_gps_position)};

	uORB::SubscriptionInterval _parameter_update_sub{ORB_ID(parameter_update), 1000000};

	uORB::SubscriptionCallbackWorkItem _sensor_gps_sub[GPS_MAX_RECEIVERS] {
		{this, ORB_ID(sensor_gps), 0},
		{this, ORB_ID(sensor_gps), 1},
	};

	perf_counter_t _cycle_perf{perf_alloc(PC_ELAPSED, "vehicle_gps_position: cycle")};

	GpsBlending _gps_blending;

	DEFINE_PARAMETERS(
		(ParamInt<tav::params::SENS_GPS_MASK>) _param_sens_gps_mask,
		(ParamFloat<tav::params::SENS_GPS_TAU>) _param_sens_gps_tau,
		(ParamInt<tav::params::SENS_GPS_PRIME>) _param_sens_gps_prime
	)
};

} // namespace sensors
