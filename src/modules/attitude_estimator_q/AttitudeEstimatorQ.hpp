#pragma once

// Attitude estimation with a nonlinear complementary filter on the unit
// quaternion: the gyroscope rates are integrated, and small correction rates
// pull the estimate toward the gravity direction of the accelerometer and
// toward the heading of the magnetometer (or of an external vision or
// motion-capture system). A slowly varying gyroscope bias is learned while
// the vehicle turns slowly. Magnetic headings are turned into true ones with
// the declination (set by hand or from the magnetic model at the GPS fix).
// Runs on the nav_and_controllers queue at every sensor_combined and
// publishes vehicle_attitude.

#include <drivers/drv_hrt.h>
#include <matrix/math.hpp>
#include <parameters/module_params.h>
#include <tav_platform_common/module.h>
#include <tav_platform_common/tav_work_queue/WorkItem.hpp>
#include <uORB/Publication.hpp>
#include <uORB/Subscription.hpp>
#include <uORB/SubscriptionCallbackWorkItem.hpp>
#include <uORB/SubscriptionInterval.hpp>
#include <uORB/topics/parameter_update.h>
#include <uORB/topics/sensor_combined.h>
#include <uORB/topics/sensor_gps.h>
#include <uORB/topics/vehicle_attitude.h>
#include <uORB/topics/vehicle_local_position.h>
#include <uORB/topics/vehicle_magnetometer.h>
#include <uORB/topics/vehicle_odometry.h>

class AttitudeEstimatorQ : public ModuleBase<AttitudeEstimatorQ>, public ModuleParams, public tav::WorkItem
{
public:
	AttitudeEstimatorQ();
	~AttitudeEstimatorQ() override = default;

	static int task_spawn(int argc, char *argv[]);
	static int custom_command(int argc, char *argv[]);
	static int print_usage(const char *reason = nullptr);

	bool init();
	int print_status() override;
	void request_stop() override;

private:
	void Run() override;

	void update_parameters(bool force = false);
	void update_sensors();
	void update_magnetometer();
	void update_visual_odometry();
	void update_motion_capture_odometry();
	void update_gps_position();
	void update_vehicle_local_position();
	void update_vehicle_attitude();

	// One filter step of dt seconds (initialises first); false when nothing
	// is to be published.
	bool update(float dt);

	// Sets the estimate from the accelerometer and magnetometer vectors.
	bool init_attitude_q();

	// Changes the declination in use; an initialised heading jumps with it.
	void update_mag_declination(float new_declination);

	// Heading reference of an external orientation: its rotation applied
	// inversely to (1, 0, 0.4); false when the message is not usable.
	bool external_heading(const vehicle_odometry_s &odom, matrix::Vector3f &heading) const;

	const float _eo_max_std_dev = 100.f;
	const float _dt_min = 0.00001f;
	const float _dt_max = 0.02f;

	uORB::SubscriptionCallbackWorkItem _sensors_sub{this, ORB_ID(sensor_combined)};

	uORB::SubscriptionInterval _parameter_update_sub{ORB_ID(parameter_update), 1000000};

	uORB::Subscription _vehicle_attitude_sub{ORB_ID(vehicle_attitude)};
	uORB::Subscription _vehicle_gps_position_sub{ORB_ID(vehicle_gps_position)};
	uORB::Subscription _vehicle_local_position_sub{ORB_ID(vehicle_local_position)};
	uORB::Subscription _vehicle_magnetometer_sub{ORB_ID(vehicle_magnetometer)};
	uORB::Subscription _vehicle_mocap_odometry_sub{ORB_ID(vehicle_mocap_odometry)};
	uORB::Subscription _vehicle_visual_odometry_sub{ORB_ID(vehicle_visual_odometry)};

	uORB::Publication<vehicle_attitude_s> _vehicle_attitude_pub{ORB_ID(vehicle_attitude)};

	matrix::Vector3f _accel{};
	matrix::Vector3f _gyro{};
	matrix::Vector3f _gyro_bias{};
	matrix::Vector3f _rates{};
	matrix::Vector3f _mag{};
	matrix::Vector3f _mocap_hdg{};
	matrix::Vector3f _vision_hdg{};
	matrix::Vector3f _pos_acc{};
	matrix::Vector3f _vel_prev{};

	matrix::Quatf _q{1.f, 0.f, 0.f, 0.f};

	hrt_abstime _imu_timestamp{0};
	hrt_abstime _imu_prev_timestamp{0};
	hrt_abstime _vel_prev_timestamp{0};

	float _bias_max{};
	float _mag_decl{};

	bool _data_good{false};
	bool _ext_hdg_good{false};
	bool _initialized{false};

	DEFINE_PARAMETERS(
		(ParamFloat<tav::params::ATT_W_ACC>) _param_att_w_acc,
		(ParamFloat<tav::params::ATT_W_MAG>) _param_att_w_mag,
		(ParamFloat<tav::params::ATT_W_EXT_HDG>) _param_att_w_ext_hdg,
		(ParamFloat<tav::params::ATT_W_GYRO_BIAS>) _param_att_w_gyro_bias,
		(ParamFloat<tav::params::ATT_MAG_DECL>) _param_att_mag_decl,
		(ParamBool<tav::params::ATT_MAG_DECL_A>) _param_att_mag_decl_a,
		(ParamInt<tav::params::ATT_EXT_HDG_M>) _param_att_ext_hdg_m,
		(ParamBool<tav::params::ATT_ACC_COMP>) _param_att_acc_comp,
		(ParamFloat<tav::params::ATT_BIAS_MAX>) _param_att_bias_max,
		(ParamInt<tav::params::SYS_HAS_MAG>) _param_sys_has_mag
	)
};
