/*
 * Runs the sensor processing as a work item that turns the voted IMU data into one sensor_combined
 * stream. Each cycle of Run() follows the arming state, looks for new sensors or changed
 * parameters, lets the voter fill the record and publishes it if its timestamp moved. The
 * acceleration, angular velocity, GPS and per-IMU processing are objects started and stopped here,
 * which do their own work. Setup is tied to being disarmed: neither the sensor search nor the
 * calibration reload happens in flight.
 */
#include "sensors.h"

#include <lib/sensor_calibration/Accelerometer.hpp>
#include <lib/sensor_calibration/Gyroscope.hpp>
#include <lib/sensor_calibration/Magnetometer.hpp>
#include <lib/sensor_calibration/Utilities.hpp>
#include <tav_platform_common/getopt.h>
#include <tav_platform_common/log.h>
#include <tav_platform_common/module_usage.h>
#include <uORB/topics/sensor_accel.h>
#include <uORB/topics/sensor_baro.h>
#include <uORB/topics/sensor_gps.h>
#include <uORB/topics/sensor_gyro.h>
#include <uORB/topics/sensor_mag.h>
#include <uORB/topics/sensor_optical_flow.h>

#include <new>

namespace sensors
{

namespace
{

constexpr hrt_abstime CONFIG_CHECK_INTERVAL_US = 500000;   // new sensors are looked for this often while disarmed
constexpr uint32_t BACKUP_INTERVAL_US = 10000;             // a cycle at least this often

uint8_t instance_count(const orb_metadata *meta)
{
	const int n = orb_group_count(meta);
	return static_cast<uint8_t>(n > 0 ? n : 0);
}

// Loads the calibration set of each configured id and of each present
// sensor instance, so that their calibration parameters count as used.
template<typename Calibration, typename Sample>
void touch_calibrations(const char *sensor_type, const orb_metadata *meta)
{
	for (uint8_t i = 0; i < MAX_SENSOR_COUNT; i++) {
		const int32_t device_id = calibration::GetCalibrationParamInt32(sensor_type, "ID", i);

		if (device_id != 0) {
			// The object is dropped at once; constructing it is the whole purpose. The same holds
			// for the one below.
			Calibration configured(static_cast<uint32_t>(device_id));
		}

		uORB::Subscription sub{meta, i};
		Sample sample{};

		if (sub.advertised() && sub.copy(&sample) && sample.device_id != 0) {
			Calibration present(sample.device_id);
		}
	}
}

} // namespace

Sensors::Sensors(bool hil_enabled) :
	ModuleParams(nullptr),
	ScheduledWorkItem(MODULE_NAME, tav::wq_configurations::nav_and_controllers),
	_hil_enabled(hil_enabled),
	_voted_sensors_update(hil_enabled, _vehicle_imu_sub)
{
	_sensor_pub.advertise();

	_vehicle_acceleration.Start();
	_vehicle_angular_velocity.Start();

	// Used by the calibration commands; looked up so that they count as used.
	param_find("SYS_FAC_CAL_MODE");
	param_find("SYS_CAL_TDEL");
	param_find("SYS_CAL_TMAX");
	param_find("SYS_CAL_TMIN");

	parameters_update();
	InitializeVehicleIMU();
}

Sensors::~Sensors()
{
	// Callbacks go first, so that no IMU publication can schedule this work item while its members
	// are being torn down. The child objects are likewise stopped before they are deleted.
	for (auto &sub : _vehicle_imu_sub) {
		sub.unregisterCallback();
	}

	_vehicle_acceleration.Stop();
	_vehicle_angular_velocity.Stop();

	if (_vehicle_gps_position != nullptr) {
		_vehicle_gps_position->Stop();
		delete _vehicle_gps_position;
	}

	for (auto &imu : _vehicle_imu_list) {
		if (imu != nullptr) {
			imu->Stop();
			delete imu;
			imu = nullptr;
		}
	}

	perf_free(_loop_perf);
}

bool Sensors::init()
{
	_vehicle_imu_sub[0].registerCallback();
	// The first cycle must not wait for an IMU, which may not exist yet. From then on Run()
	// reschedules itself.
	ScheduleNow();
	return true;
}

void Sensors::request_stop()
{
	// The exit flag has to be set before the wake-up, so that the cycle scheduled here sees it and
	// leaves.
	ModuleBase::request_stop();
	ScheduleNow();
}

void Sensors::parameters_update()
{
	if (_armed) {
		return;
	}

	_voted_sensors_update.parametersUpdate();

	touch_calibrations<calibration::Accelerometer, sensor_accel_s>("ACC", ORB_ID(sensor_accel));
	touch_calibrations<calibration::Gyroscope, sensor_gyro_s>("GYRO", ORB_ID(sensor_gyro));
	touch_calibrations<calibration::Magnetometer, sensor_mag_s>("MAG", ORB_ID(sensor_mag));

	// Runs on each reload, so the null check prevents a second instance. A failed start leaves the
	// pointer null, and the next reload tries again.
	if (_param_sys_has_gps.get() && _vehicle_gps_position == nullptr) {
		_vehicle_gps_position = new (std::nothrow) VehicleGPSPosition();

		if (_vehicle_gps_position == nullptr) {
			TAV_ERR("alloc failed");

		} else if (!_vehicle_gps_position->Start()) {
			delete _vehicle_gps_position;
			_vehicle_gps_position = nullptr;
		}
	}

	// The air-data (SYS_HAS_BARO), magnetometer (SYS_HAS_MAG) and
	// optical-flow processing are created here once this system has them.
}

// May be called repeatedly: filled slots are skipped, and a slot whose start failed stays null and
// is tried again next time.
void Sensors::InitializeVehicleIMU()
{
	for (uint8_t i = 0; i < MAX_SENSOR_COUNT; i++) {
		if (_vehicle_imu_list[i] != nullptr) {
			continue;
		}

		uORB::Subscription accel_sub{ORB_ID(sensor_accel), i};
		uORB::Subscription gyro_sub{ORB_ID(sensor_gyro), i};

		// Instances are taken in order, and the first one lacking either half ends the search.
		// With accelerometers 0 to 2 but gyroscopes 0 and 1, only IMUs 0 and 1 are created.
		if (!accel_sub.advertised() || !gyro_sub.advertised()) {
			return;
		}

		// SENS_IMU_MODE 1 (one estimator on the vote's choice): all
		// integrators share one queue.
		const tav::wq_config_t &queue = _param_sens_imu_mode.get() ? tav::wq_configurations::INS0
						: tav::ins_instance_to_wq(i);
		VehicleIMU *imu = new (std::nothrow) VehicleIMU(i, i, i, queue);

		if (imu == nullptr) {
			TAV_ERR("alloc failed");
			return;
		}

		if (imu->Start()) {
			_vehicle_imu_list[i] = imu;

		} else {
			delete imu;
		}
	}
}

bool Sensors::SensorCountsChanged()
{
	bool changed = false;

	// Called separately for each kind rather than in a short-circuit chain, so that all counts are
	// refreshed in one pass and one change does not trigger several reloads.
	const auto update = [&changed](uint8_t & count, const orb_metadata * meta) {
		const uint8_t n = instance_count(meta);

		if (n != count) {
			count = n;
			changed = true;
		}
	};

	update(_n_baro, ORB_ID(sensor_baro));
	update(_n_gps, ORB_ID(sensor_gps));
	update(_n_mag, ORB_ID(sensor_mag));
	update(_n_optical_flow, ORB_ID(sensor_optical_flow));
	update(_n_accel, ORB_ID(sensor_accel));
	update(_n_gyro, ORB_ID(sensor_gyro));
	return changed;
}

void Sensors::Run()
{
	if (should_exit()) {
		for (auto &sub : _vehicle_imu_sub) {
			sub.unregisterCallback();
		}

		// This ends the module, so the return follows directly and no member is used after it.
		exit_and_cleanup();
		return;
	}

	perf_begin(_loop_perf);

	vehicle_control_mode_s vcontrol_mode;

	// Without a new message _armed keeps its last value; the local struct is filled only when
	// update() succeeds.
	if (_vcontrol_mode_sub.update(&vcontrol_mode)) {
		_armed = vcontrol_mode.flag_armed;
	}

	const hrt_abstime now = hrt_absolute_time();

	// _config_checked lets the very first cycle search at once, even within 500 ms of boot. A
	// parameter update arriving in a search cycle stays pending and is taken up by a later one.
	if (!_armed && (!_config_checked || now >= _last_config_update + CONFIG_CHECK_INTERVAL_US)) {
		if (SensorCountsChanged()) {
			parameters_update();
		}

		_voted_sensors_update.initializeSensors();
		InitializeVehicleIMU();
		_last_config_update = now;
		_config_checked = true;

	} else if (_parameter_update_sub.updated()) {
		parameter_update_s update;
		// The copy marks the update as seen. Without it updated() would stay true and each cycle
		// would reload.
		_parameter_update_sub.copy(&update);
		parameters_update();
		updateParams();
	}

	_voted_sensors_update.sensorsPoll(_sensor_combined);

	// A cycle that brought no new IMU data leaves the timestamp as it was, and the old record is
	// not published again.
	if (_sensor_combined.timestamp != _sensor_combined_prev_timestamp) {
		const uint64_t accel_timestamp = _voted_sensors_update.selectedAccelTimestamp();

		if (accel_timestamp != 0) {
			// The accelerometer sample may be older than the record, so the difference is taken in
			// signed arithmetic: 1000500 against 1002000 gives -1500, where unsigned values would
			// wrap.
			_sensor_combined.accelerometer_timestamp_relative = static_cast<int32_t>(
						static_cast<int64_t>(accel_timestamp) - static_cast<int64_t>(_sensor_combined.timestamp));

		} else {
			_sensor_combined.accelerometer_timestamp_relative = sensor_combined_s::RELATIVE_TIMESTAMP_INVALID;
		}

		_sensor_pub.publish(_sensor_combined);
		_sensor_combined_prev_timestamp = _sensor_combined.timestamp;
	}

	// Keeps the cycle going when no IMU publishes, so that arming, parameters, new sensors and
	// stop requests are still noticed.
	ScheduleDelayed(BACKUP_INTERVAL_US);
	perf_end(_loop_perf);
}

int Sensors::task_spawn(int argc, char *argv[])
{
	bool hil_enabled = false;
	bool error_flag = false;

	int myoptind = 1;
	int ch;
	const char *myoptarg = nullptr;

	while ((ch = tav_getopt(argc, argv, "h", &myoptind, &myoptarg)) != EOF) {
		switch (ch) {
		case 'h':
			hil_enabled = true;
			break;

		default:
			error_flag = true;
			break;
		}
	}

	// Options are judged before anything is allocated, so a bad flag leaves no object behind.
	if (error_flag) {
		TAV_WARN("unrecognized flag");
		return -1;
	}

	return start_work_item(new (std::nothrow) Sensors(hil_enabled));
}

int Sensors::print_status()
{
	_voted_sensors_update.printStatus();

	// Magnetometer, air-data and optical-flow processing print here once they run.

	TAV_INFO_RAW("\n");
	_vehicle_acceleration.PrintStatus();

	TAV_INFO_RAW("\n");
	_vehicle_angular_velocity.PrintStatus();

	if (_vehicle_gps_position != nullptr) {
		TAV_INFO_RAW("\n");
		_vehicle_gps_position->PrintStatus();
	}

	for (auto *imu : _vehicle_imu_list) {
		if (imu != nullptr) {
			TAV_INFO_RAW("\n");
			imu->PrintStatus();
		}
	}

	return 0;
}

int Sensors::custom_command(int argc, char *argv[])
{
	(void)argc;
	(void)argv;
	return print_usage("unknown command");
}

int Sensors::print_usage(const char *reason)
{
	if (reason != nullptr) {
		TAV_WARN("%s", reason);
	}

	PRINT_MODULE_USAGE_NAME("sensors", "system");
	PRINT_MODULE_USAGE_COMMAND_DESCR("start", "Start the module");
	PRINT_MODULE_USAGE_PARAM_FLAG('h', "Start in HIL mode", true);
	PRINT_MODULE_USAGE_COMMAND_DESCR("stop", "Stop the module");
	PRINT_MODULE_USAGE_COMMAND_DESCR("status", "print status info");
	return 0;
}

} // namespace sensors

// C linkage keeps the symbol name unmangled, so that it can be found as sensors_main from outside
// C++.
extern "C" int sensors_main(int argc, char *argv[])
{
	return sensors::Sensors::main(argc, argv);
}
