#pragma once
// The check that judges the state estimate: the estimator's status and
// innovation test ratios, its sensor bias estimates, GNSS quality, jamming
// and spoofing, and the in-flight navigation failure test. It also decides
// which of attitude, angular velocity, position, velocity and altitude the
// modes may rely on (the validity flags of failsafe_flags).
#include "../HealthAndArmingChecks.hpp"

#include <uORB/Subscription.hpp>
#include <uORB/topics/estimator_selector_status.h>
#include <uORB/topics/estimator_sensor_bias.h>
#include <uORB/topics/estimator_status.h>
#include <uORB/topics/estimator_status_flags.h>
#include <uORB/topics/sensor_gps.h>
#include <uORB/topics/vehicle_angular_velocity.h>
#include <uORB/topics/vehicle_attitude.h>
#include <uORB/topics/vehicle_global_position.h>
#include <uORB/topics/vehicle_local_position.h>

class EstimatorChecks : public HealthAndArmingCheckBase
{
public:
	EstimatorChecks();

	void checkAndReport(const Context &context, Report &reporter) override;

	// A quantity that was invalid turns valid after good data for this long.
	static constexpr hrt_abstime pos_vel_recovery_time = 1000000;
	// While valid, the accuracy may grow to this multiple of the limit.
	static constexpr float valid_accuracy_margin = 2.5f;
	// Attitude and angular velocity older than this are invalid.
	static constexpr hrt_abstime attitude_timeout = 1000000;

private:
	void checkEstimatorStatus(const Context &context, Report &reporter, const estimator_status_s &status,
				  NavModes required);
	void checkGnss(const Context &context, Report &reporter, const estimator_status_s &status, NavModes required);
	void checkSensorBias(const Context &context, Report &reporter, NavModes required);
	void checkEstimatorStatusFlags(const Context &context, Report &reporter, const estimator_status_s &status,
				       const vehicle_local_position_s &lpos);
	void checkNavigationFailure(const Context &context, Report &reporter, const estimator_status_s &status,
				    const vehicle_local_position_s &lpos);
	void checkGps(const Context &context, Report &reporter);
	void setModeRequirementFlags(const Context &context, bool pre_flt_fail_innov_heading,
				     bool pre_flt_fail_innov_vel_horiz, const vehicle_local_position_s &lpos, Report &reporter);
	void checkAngularVelocity(failsafe_flags_s &flags, hrt_abstime now);
	void setLowAccuracyFlag(const Context &context, const vehicle_local_position_s &lpos, failsafe_flags_s &flags);

	// Whether data is usable now, with hysteresis: it must be valid, fresh and
	// accurate, and after a failure good for pos_vel_recovery_time.
	bool checkPosVelValidity(hrt_abstime now, bool data_valid, float accuracy, float required_accuracy,
				 hrt_abstime data_timestamp_us, hrt_abstime &last_fail_time_us, bool was_valid) const;

	// The mavlink log handle for the messages that go out at once, not with a report.
	orb_advert_t _mavlink_log_pub{nullptr};

	uORB::Subscription _estimator_selector_status_sub{ORB_ID(estimator_selector_status)};
	uORB::Subscription _estimator_status_sub{ORB_ID(estimator_status)};
	uORB::Subscription _estimator_status_flags_sub{ORB_ID(estimator_status_flags)};
	uORB::Subscription _estimator_sensor_bias_sub{ORB_ID(estimator_sensor_bias)};
	uORB::Subscription _vehicle_global_position_sub{ORB_ID(vehicle_global_position)};
	uORB::Subscription _vehicle_local_position_sub{ORB_ID(vehicle_local_position)};
	uORB::Subscription _vehicle_angular_velocity_sub{ORB_ID(vehicle_angular_velocity)};
	uORB::Subscription _vehicle_attitude_sub{ORB_ID(vehicle_attitude)};
	uORB::Subscription _vehicle_gps_position_sub{ORB_ID(vehicle_gps_position)};

	hrt_abstime _last_gpos_fail_time_us;
	hrt_abstime _last_lpos_fail_time_us;
	hrt_abstime _last_lpos_relaxed_fail_time_us;
	hrt_abstime _last_lvel_fail_time_us;
	hrt_abstime _time_last_innov_pass{0};
	hrt_abstime _time_last_innov_fail{0};

	bool _nav_test_passed{false};
	bool _nav_test_failed{false};
	bool _position_reliant_on_optical_flow{false};
	bool _gps_was_fused{false};

	DEFINE_PARAMETERS(
		(ParamInt<tav::params::SYS_MC_EST_GROUP>) _param_sys_mc_est_group,
		(ParamInt<tav::params::SENS_IMU_MODE>) _param_sens_imu_mode,
		(ParamInt<tav::params::COM_ARM_MAG_STR>) _param_com_arm_mag_str,
		(ParamFloat<tav::params::COM_ARM_EKF_HGT>) _param_com_arm_ekf_hgt,
		(ParamFloat<tav::params::COM_ARM_EKF_VEL>) _param_com_arm_ekf_vel,
		(ParamFloat<tav::params::COM_ARM_EKF_POS>) _param_com_arm_ekf_pos,
		(ParamFloat<tav::params::COM_ARM_EKF_YAW>) _param_com_arm_ekf_yaw,
		(ParamBool<tav::params::COM_ARM_WO_GPS>) _param_com_arm_wo_gps,
		(ParamBool<tav::params::SYS_HAS_GPS>) _param_sys_has_gps,
		(ParamFloat<tav::params::COM_POS_FS_EPH>) _param_com_pos_fs_eph,
		(ParamFloat<tav::params::COM_VEL_FS_EVH>) _param_com_vel_fs_evh,
		(ParamInt<tav::params::COM_POS_FS_DELAY>) _param_com_pos_fs_delay,
		(ParamFloat<tav::params::COM_POS_LOW_EPH>) _param_com_pos_low_eph
	)
};
