#pragma once
// The checks that judge the raw sensors: accelerometers, gyroscopes,
// barometers and magnetometers instance by instance, and the consistency
// between redundant IMUs.
#include "../HealthAndArmingChecks.hpp"

#include <uORB/Subscription.hpp>
#include <uORB/SubscriptionMultiArray.hpp>
#include <uORB/topics/estimator_status.h>
#include <uORB/topics/sensor_accel.h>
#include <uORB/topics/sensor_baro.h>
#include <uORB/topics/sensor_gyro.h>
#include <uORB/topics/sensor_mag.h>
#include <uORB/topics/sensor_preflight_mag.h>
#include <uORB/topics/sensors_status_imu.h>

namespace sensor_checks
{

// A sample is fresh when it is set and less than this old.
constexpr hrt_abstime fresh_age = 1000000;

// Copies the latest sample of one instance, whether it is new or not.
template<typename T>
bool latest(uORB::Subscription &sub, T &sample)
{
	if (!sub.copy(&sample)) {
		sample = T{};
		return false;
	}

	return true;
}

template<typename T>
bool isFresh(bool copied, const T &sample, hrt_abstime now)
{
	return copied && sample.device_id != 0 && sample.timestamp != 0 && now - sample.timestamp < fresh_age;
}

// Instance 0 is always checked; a higher one only when an estimator uses it.
// `estimator_index` is the estimator instance that uses it, or -1.
class EstimatorUse
{
public:
	// The estimator instance whose `field` is device_id; -1 when none.
	template<typename Field>
	int find(uint32_t device_id, Field field)
	{
		if (device_id == 0) {
			return -1;
		}

		for (int i = 0; i < _status.size(); i++) {
			estimator_status_s s;

			if (_status[i].copy(&s) && s.*field == device_id) {
				return i;
			}
		}

		return -1;
	}

	bool controlModeFlags(int estimator, uint64_t &flags)
	{
		estimator_status_s s;

		if (estimator < 0 || !_status[estimator].copy(&s)) {
			return false;
		}

		flags = s.control_mode_flags;
		return true;
	}

private:
	uORB::SubscriptionMultiArray<estimator_status_s> _status{ORB_ID::estimator_status};
};

} // namespace sensor_checks

class AccelerometerChecks : public HealthAndArmingCheckBase
{
public:
	void checkAndReport(const Context &context, Report &reporter) override;

private:
	uORB::SubscriptionMultiArray<sensor_accel_s> _sensor_accel{ORB_ID::sensor_accel};
	sensor_checks::EstimatorUse _estimators;
};

class GyroChecks : public HealthAndArmingCheckBase
{
public:
	void checkAndReport(const Context &context, Report &reporter) override;

private:
	uORB::SubscriptionMultiArray<sensor_gyro_s> _sensor_gyro{ORB_ID::sensor_gyro};
	sensor_checks::EstimatorUse _estimators;
};

class BaroChecks : public HealthAndArmingCheckBase
{
public:
	void checkAndReport(const Context &context, Report &reporter) override;

private:
	uORB::SubscriptionMultiArray<sensor_baro_s> _sensor_baro{ORB_ID::sensor_baro};
	sensor_checks::EstimatorUse _estimators;

	DEFINE_PARAMETERS(
		(ParamBool<tav::params::SYS_HAS_BARO>) _param_sys_has_baro
	)
};

class MagnetometerChecks : public HealthAndArmingCheckBase
{
public:
	void checkAndReport(const Context &context, Report &reporter) override;

private:
	// The magnetometer fault bit of an estimator's control_mode_flags.
	static constexpr uint64_t mag_fault_bit = 1ull << 18;

	void consistencyCheck(const Context &context, Report &reporter);

	uORB::SubscriptionMultiArray<sensor_mag_s> _sensor_mag{ORB_ID::sensor_mag};
	uORB::Subscription _sensor_preflight_mag{ORB_ID(sensor_preflight_mag)};
	sensor_checks::EstimatorUse _estimators;

	DEFINE_PARAMETERS(
		(ParamInt<tav::params::SYS_HAS_MAG>) _param_sys_has_mag,
		(ParamInt<tav::params::COM_ARM_MAG_ANG>) _param_com_arm_mag_ang
	)
};

class ImuConsistencyChecks : public HealthAndArmingCheckBase
{
public:
	void checkAndReport(const Context &context, Report &reporter) override;

private:
	uORB::Subscription _sensors_status_imu{ORB_ID(sensors_status_imu)};

	DEFINE_PARAMETERS(
		(ParamFloat<tav::params::COM_ARM_IMU_ACC>) _param_com_arm_imu_acc,
		(ParamFloat<tav::params::COM_ARM_IMU_GYR>) _param_com_arm_imu_gyr
	)
};
