#pragma once

// The sensors module: owns the sensor processing. It starts the angular
// velocity and acceleration processing, one per-IMU integrator for every
// advertised accelerometer/gyroscope pair, and runs the IMU vote, whose
// choice it publishes as sensor_combined. A work item on the
// nav_and_controllers queue, woken by the chosen IMU's vehicle_imu and at
// least every 10 ms; while disarmed it looks for new sensors every 500 ms.

#include "vehicle_acceleration/VehicleAcceleration.hpp"
#include "vehicle_angular_velocity/VehicleAngularVelocity.hpp"
#include "vehicle_gps_position/VehicleGPSPosition.hpp"
#include "vehicle_imu/VehicleIMU.hpp"
#include "voted_sensors_update.h"

#include <drivers/drv_hrt.h>
#include <parameters/module_params.h>
#include <perf/perf_counter.h>
#include <tav_platform_common/module.h>
#include <tav_platform_common/tav_work_queue/ScheduledWorkItem.hpp>
#include <uORB/Publication.hpp>
#include <uORB/Subscription.hpp>
#include <uORB/SubscriptionCallbackWorkItem.hpp>
#include <uORB/SubscriptionInterval.hpp>
#include <uORB/topics/parameter_update.h>
#include <uORB/topics/sensor_combined.h>
#include <uORB/topics/vehicle_control_mode.h>
#include <uORB/topics/vehicle_imu.h>

#include <stdint.h>

namespace sensors
{

class Sensors : public ModuleBase<Sensors>, public ModuleParams, public tav::ScheduledWorkItem
{
public:
	explicit Sensors(bool hil_enabled);
	~Sensors() override;

	static int task_spawn(int argc, char *argv[]);
	static int custom_command(int argc, char *argv[]);
	static int print_usage(const char *reason = nullptr);

	bool init();
	int print_status() override;
	void request_stop() override;

private:
	void Run() override;

	// Creates and starts an integrator for every new IMU (in instance order).
	void InitializeVehicleIMU();

	// Takes the configured sensor priorities and calibrations (disarmed only).
	void parameters_update();

	// Instance counts of the sensor topics; true when one changed.
	bool SensorCountsChanged();

	const bool _hil_enabled;

	perf_counter_t _loop_perf{perf_alloc(PC_ELAPSED, "sensors")};

	VehicleIMU *_vehicle_imu_list[MAX_SENSOR_COUNT] {};

	uORB::SubscriptionCallbackWorkItem _vehicle_imu_sub[MAX_SENSOR_COUNT] {
		{this, ORB_ID(vehicle_imu), 0},
		{this, ORB_ID(vehicle_imu), 1},
		{this, ORB_ID(vehicle_imu), 2},
		{this, ORB_ID(vehicle_imu), 3},
	};

	VotedSensorsUpdate _voted_sensors_update;

	sensor_combined_s _sensor_combined{};

	hrt_abstime _last_config_update{0};
	hrt_abstime _sensor_combined_prev_timestamp{0};

	uint8_t _n_accel{0};
	uint8_t _n_gyro{0};
	// Counted for the air-data, magnetometer and optical-flow processing,
	// which this module does not run yet.
	uint8_t _n_baro{0};
	uint8_t _n_mag{0};
	uint8_t _n_optical_flow{0};

	bool _armed{false};
	bool _config_checked{false};

	uORB::SubscriptionInterval _parameter_update_sub{ORB_ID(parameter_update), 1000000};
	uORB::Subscription _vcontrol_mode_sub{ORB_ID(vehicle_control_mode)};

	uORB::Publication<sensor_combined_s> _sensor_pub{ORB_ID(sensor_combined)};

	VehicleAcceleration _vehicle_acceleration;
	VehicleAngularVelocity _vehicle_angular_velocity;

	// GPS selection and blending, created once SYS_HAS_GPS asks for it.
	VehicleGPSPosition *_vehicle_gps_position{nullptr};
	uint8_t _n_gps{0};

	DEFINE_PARAMETERS(
		(ParamBool<tav::params::SYS_HAS_BARO>) _param_sys_has_baro,
		(ParamBool<tav::params::SYS_HAS_GPS>) _param_sys_has_gps,
		(ParamInt<tav::params::SYS_HAS_MAG>) _param_sys_has_mag,
		(ParamBool<tav::params::SENS_IMU_MODE>) _param_sens_imu_mode
	)
};

} // namespace sensors
