#pragma once

// The IMU vote: the vehicle_imu output of every IMU is fed to one validator
// per accelerometer and per gyroscope; the best of each by confidence and
// priority makes up sensor_combined. Failovers away from a failing sensor
// are reported to the operator (at most every 3 s) and demote it. The
// choice is published as sensor_selection and the health of every sensor as
// sensors_status_imu. Runs in the Sensors module's work item only.

#include "data_validator/DataValidatorGroup.hpp"

#include <drivers/drv_hrt.h>
#include <matrix/math.hpp>
#include <parameters/module_params.h>
#include <uORB/Publication.hpp>
#include <uORB/Subscription.hpp>
#include <uORB/SubscriptionCallbackWorkItem.hpp>
#include <uORB/topics/sensor_accel.h>
#include <uORB/topics/sensor_combined.h>
#include <uORB/topics/sensor_gyro.h>
#include <uORB/topics/sensor_selection.h>
#include <uORB/topics/sensors_status_imu.h>
#include <uORB/topics/vehicle_imu.h>
#include <uORB/topics/vehicle_imu_status.h>

#include <stdint.h>

namespace sensors
{

static constexpr uint8_t MAX_SENSOR_COUNT = 4;

class VotedSensorsUpdate : public ModuleParams
{
public:
	// `vehicle_imu_sub` are the owner's callbacks on vehicle_imu 0..3; the
	// vote moves the owner's wake-up to the chosen gyroscope's IMU.
	VotedSensorsUpdate(bool hil_enabled, uORB::SubscriptionCallbackWorkItem(&vehicle_imu_sub)[MAX_SENSOR_COUNT]);

	// Looks for newly advertised accelerometers and gyroscopes and gives
	// each a validator.
	void initializeSensors();

	// Takes the configured priorities of the IMUs' sensors.
	void parametersUpdate();

	// Feeds every new IMU sample to the vote and fills `raw` from the
	// chosen IMUs; publishes sensor_selection and sensors_status_imu.
	void sensorsPoll(sensor_combined_s &raw);

	// Sample time of the chosen accelerometer's latest data (0 = none yet).
	uint64_t selectedAccelTimestamp() const;

	void printStatus();

private:
	static constexpr int32_t DEFAULT_PRIORITY = 50;
	static constexpr hrt_abstime FAILOVER_MESSAGE_SPACING_US = 3000000;

	struct SensorData {
		SensorData() = delete;
		explicit SensorData(const orb_metadata *meta) :
			subscription{uORB::Subscription{meta, 0}, uORB::Subscription{meta, 1}, uORB::Subscription{meta, 2},
				     uORB::Subscription{meta, 3}} {}

		uORB::Subscription subscription[MAX_SENSOR_COUNT];
		DataValidatorGroup voter{1};
		unsigned last_failover_count{0};
		int32_t priority[MAX_SENSOR_COUNT] {};
		int32_t priority_configured[MAX_SENSOR_COUNT] {};
		uint8_t last_best_vote{0};
		uint8_t subscription_count{0};
		bool advertised[MAX_SENSOR_COUNT] {};
	};

	void initSensorClass(SensorData &sensor_data, const char *name);

	// Applies a changed configured priority ("PRIO" of the calibration slot).
	static void updatePriority(SensorData &sensor, unsigned instance, const char *sensor_type, uint32_t device_id);

	void imuPoll(sensor_combined_s &raw);

	// Reports a new failover of `sensor` and demotes the failed sensor.
	void checkFailover(SensorData &sensor, const char *sensor_name, uint8_t type);

	// Filtered deviation of each enabled sensor's latest value (`latest`
	// picks it from an IMU's sample) from the mean of them all.
	void calcInconsistency(const SensorData &sensor, const uint32_t (&device_id)[MAX_SENSOR_COUNT],
			       const float *(*latest)(const sensor_combined_s &), matrix::Vector3f (&diff)[MAX_SENSOR_COUNT]);

	SensorData _accel{ORB_ID(sensor_accel)};
	SensorData _gyro{ORB_ID(sensor_gyro)};

	hrt_abstime _last_error_message{0};
	orb_advert_t _mavlink_log_pub{nullptr};

	uORB::Publication<sensor_selection_s> _sensor_selection_pub{ORB_ID(sensor_selection)};
	uORB::Publication<sensors_status_imu_s> _sensors_status_imu_pub{ORB_ID(sensors_status_imu)};

	uORB::SubscriptionCallbackWorkItem(&_vehicle_imu_sub)[MAX_SENSOR_COUNT];
	uORB::Subscription _vehicle_imu_status_subs[MAX_SENSOR_COUNT] {
		uORB::Subscription{ORB_ID(vehicle_imu_status), 0}, uORB::Subscription{ORB_ID(vehicle_imu_status), 1},
		uORB::Subscription{ORB_ID(vehicle_imu_status), 2}, uORB::Subscription{ORB_ID(vehicle_imu_status), 3},
	};
	uORB::Subscription _sensor_selection_sub{ORB_ID(sensor_selection)};

	sensor_combined_s _last_sensor_data[MAX_SENSOR_COUNT] {};

	const bool _hil_enabled;
	bool _selection_changed{true};

	matrix::Vector3f _accel_diff[MAX_SENSOR_COUNT] {};
	matrix::Vector3f _gyro_diff[MAX_SENSOR_COUNT] {};

	uint32_t _accel_device_id[MAX_SENSOR_COUNT] {};
	uint32_t _gyro_device_id[MAX_SENSOR_COUNT] {};

	uint64_t _last_accel_timestamp[MAX_SENSOR_COUNT] {};

	sensor_selection_s _selection{};

	bool _parameter_update{false};

	DEFINE_PARAMETERS(
		(ParamBool<tav::params::SENS_IMU_MODE>) _param_sens_imu_mode
	)
};

} // namespace sensors
