/*
 * Declares one object that owns all navigation modes by value and the state they share with it.
 * The task loop copies uORB inputs into members, picks one mode, and that mode reads the inputs
 * through const getters and fills the triplet and the mission result through mutable pointers.
 * Filling them sends nothing by itself: the matching updated flag must be set too, and the end of
 * the cycle publishes what is flagged. The speed and acceptance getters work out their answer at
 * each call from parameters, overrides, vehicle type and controller feedback.
 */
#pragma once

// The navigator: follows the commander's navigation state, runs the matching
// navigation mode and publishes the position setpoint triplet that mode
// fills, with the mission result, the geofence result and the completion of
// modes. Everything runs in the navigator's own task.

#include "geofence.h"
#include "land.h"
#include "loiter.h"
#include "mission.h"
#include "navigator_mode.h"
#include "precland.h"
#include "rtl.h"
#include "takeoff.h"
#include "vtol_takeoff.h"

#include <drivers/drv_hrt.h>
#include <parameters/module_params.h>
#include <perf/perf_counter.h>
#include <tav_platform_common/module.h>
#include <uORB/Publication.hpp>
#include <uORB/Subscription.hpp>
#include <uORB/SubscriptionData.hpp>
#include <uORB/SubscriptionInterval.hpp>
#include <uORB/topics/geofence_result.h>
#include <uORB/topics/home_position.h>
#include <uORB/topics/mission.h>
#include <uORB/topics/mission_result.h>
#include <uORB/topics/mode_completed.h>
#include <uORB/topics/parameter_update.h>
#include <uORB/topics/position_controller_landing_status.h>
#include <uORB/topics/position_controller_status.h>
#include <uORB/topics/position_setpoint_triplet.h>
#include <uORB/topics/sensor_gps.h>
#include <uORB/topics/transponder_report.h>
#include <uORB/topics/vehicle_command.h>
#include <uORB/topics/vehicle_command_ack.h>
#include <uORB/topics/vehicle_global_position.h>
#include <uORB/topics/vehicle_land_detected.h>
#include <uORB/topics/vehicle_local_position.h>
#include <uORB/topics/vehicle_roi.h>
#include <uORB/topics/vehicle_status.h>

class Navigator : public ModuleBase<Navigator>, public ModuleParams
{
public:
	Navigator();
	~Navigator() override;

	static int task_spawn(int argc, char *argv[]);
	static Navigator *instantiate(int argc, char *argv[]);
	static int custom_command(int argc, char *argv[]);
	static int print_usage(const char *reason = nullptr);

	int print_status() override;
	void run() override;

	// One cycle of the main loop after the poll: inputs, commands, checks,
	// mode selection, the modes, publication.
	void cycle();

	// Reads the navigator's parameters and those of other modules it uses.
	void params_update();

	// The shell verbs that call into the running navigator.
	void load_fence_from_file(const char *filename);
	void run_fake_traffic();

	// Latest inputs.
	const vehicle_global_position_s *get_global_position() const { return &_global_pos; }
	const vehicle_local_position_s *get_local_position() const { return &_local_pos; }
	const vehicle_status_s *get_vstatus() const { return &_vstatus; }
	const vehicle_land_detected_s *get_land_detected() const { return &_land_detected; }
	const home_position_s *get_home_position() const { return &_home_pos; }
	const sensor_gps_s *get_gps_position() const { return &_gps_pos; }

	// The triplets and the mission result the modes fill.
	position_setpoint_triplet_s *get_position_setpoint_triplet() { return &_pos_sp_triplet; }
	// The reposition and takeoff triplets are separate from the published one: reset_triplets()
	// and the publication leave both untouched.
	position_setpoint_triplet_s *get_reposition_triplet() { return &_reposition_triplet; }
	position_setpoint_triplet_s *get_takeoff_triplet() { return &_takeoff_triplet; }
	mission_result_s *get_mission_result() { return &_mission_result; }
	const geofence_result_s &get_geofence_result() const { return _geofence_result; }
	// Only raises a flag; cycle() publishes after the modes have run, so several calls by a mode
	// in one cycle give one message.
	void set_position_setpoint_triplet_updated() { _pos_sp_triplet_updated = true; }
	void set_mission_result_updated() { _mission_result_updated = true; }
	bool get_can_loiter_at_sp() const { return _can_loiter_at_sp; }
	void set_can_loiter_at_sp(bool can_loiter) { _can_loiter_at_sp = can_loiter; }

	// The modes.
	Mission &mission() { return _mission; }
	Loiter &loiter() { return _loiter; }
	RTL &rtl() { return _rtl; }
	Takeoff &takeoff() { return _takeoff; }
	Land &land() { return _land; }
	PrecLand &precland() { return _precland; }
	VtolTakeoff &vtol_takeoff() { return _vtol_takeoff; }
	Geofence &geofence() { return _geofence; }
	NavigatorMode *get_navigation_mode() const { return _navigation_mode; }

	// Speed and throttle overrides of the modes.
	float get_cruising_speed() const;
	// Sets the override for the present vehicle type only. The default of -1 withdraws it for that
	// type; reset_cruising_speed() withdraws both.
	void set_cruising_speed(float speed = -1.f);
	void reset_cruising_speed();
	float get_cruising_throttle() const;
	// NAN withdraws the override. Zero or a negative value has the same effect, because
	// get_cruising_throttle() turns it into NAN.
	void set_cruising_throttle(float throttle = NAN) { _mission_throttle = throttle; }

	// Acceptance of positions, altitudes and headings.
	float get_loiter_radius() const { return _param_nav_loiter_rad.get(); }
	float get_default_acceptance_radius() const { return _param_nav_acc_rad.get(); }
	float get_acceptance_radius() const;
	float get_altitude_acceptance_radius() const;
	float get_yaw_acceptance(float mission_item_yaw) const;
	float get_yaw_timeout() const { return _param_mis_yaw_tmt.get(); }
	float get_yaw_threshold() const;
	float get_takeoff_min_alt() const { return _param_mis_takeoff_alt.get(); }
	float get_nav_min_loiter_alt() const { return _param_nav_min_ltr_alt.get(); }
	float get_land_detector_max_alt() const { return _param_lndmc_alt_max.get(); }
	float get_landing_abort_min_alt() const { return static_cast<float>(_param_mis_lnd_abrt_alt.get()); }
	float get_vtol_back_trans_deceleration() const { return _param_back_trans_dec_mss; }

	// Whether a VTOL must fly as multicopter to land or descend.
	bool force_vtol() const;
	// Whether the position controller aborted the landing being flown.
	bool abort_landing();

	// The point where a multicopter comes to a stop from its ground
	// velocity, and the heading it has.
	void calculate_breaking_stop(double &lat, double &lon, float &yaw) const;

	void reset_position_setpoint(position_setpoint_s &sp) const;
	void reset_triplets();

	// Vehicle commands of the navigator, and their answers.
	void publish_vehicle_cmd(vehicle_command_s *vcmd);
	void publish_vehicle_command_ack(const vehicle_command_s &cmd, uint8_t result);
	void acquire_gimbal_control();
	void release_gimbal_control();
	void stop_capturing_images();

	// A mode finished its job.
	void mode_completed(uint8_t nav_state, uint8_t result = mode_completed_s::RESULT_SUCCESS);

	// The mission fails once when a forced heading is not reached in time.
	void set_mission_failure_heading_timeout();

	bool geofence_allows_position(const vehicle_global_position_s &pos);
	bool on_mission_landing();

	void publish_position_setpoint_triplet();
	void publish_mission_result();

	orb_advert_t *get_mavlink_log_pub() { return &_mavlink_log_pub; }

private:
	// One slot more than the constructor fills: index 7 stays null, so loops over the array must
	// test each pointer.
	static constexpr int NAVIGATOR_MODE_ARRAY_SIZE = 8;
	// Bounds the time one cycle can spend on commands when they arrive in a burst.
	static constexpr unsigned MAX_COMMANDS_PER_CYCLE = 8;

	void update_inputs();
	void handle_commands();
	void handle_vehicle_command(const vehicle_command_s &cmd);
	void check_traffic();
	// Takes the flag by reference because it clears it once the position has been checked, and
	// leaves it set when the check is put off.
	void geofence_breach_check(bool &have_geofence_position_data);
	NavigatorMode *select_mode();
	NavigatorMode *select_return_mode();
	void announce_return(const char *text, uint32_t event_id, const char *event_text);

	// Poll handles.
	int _local_pos_sub{-1};
	int _mission_sub{-1};
	int _vstatus_sub{-1};

	// Keeps the last message, so the const acceptance getters can read it with get();
	// update_inputs() refreshes it once per cycle.
	uORB::SubscriptionData<position_controller_status_s> _position_controller_status_sub{ORB_ID(position_controller_status)};
	// The interval is in microseconds: parameters are read again at most once a second, however
	// often they change.
	uORB::SubscriptionInterval _parameter_update_sub{ORB_ID(parameter_update), 1000000};
	uORB::Subscription _global_pos_sub{ORB_ID(vehicle_global_position)};
	uORB::Subscription _gps_pos_sub{ORB_ID(vehicle_gps_position)};
	uORB::Subscription _home_pos_sub{ORB_ID(home_position)};
	uORB::Subscription _land_detected_sub{ORB_ID(vehicle_land_detected)};
	uORB::Subscription _pos_ctrl_landing_status_sub{ORB_ID(position_controller_landing_status)};
	uORB::Subscription _traffic_sub{ORB_ID(transponder_report)};
	uORB::Subscription _vehicle_command_sub{ORB_ID(vehicle_command)};

	uORB::Publication<geofence_result_s> _geofence_result_pub{ORB_ID(geofence_result)};
	uORB::Publication<mission_result_s> _mission_result_pub{ORB_ID(mission_result)};
	uORB::Publication<position_setpoint_triplet_s> _pos_sp_triplet_pub{ORB_ID(position_setpoint_triplet)};
	uORB::Publication<vehicle_command_ack_s> _vehicle_cmd_ack_pub{ORB_ID(vehicle_command_ack)};
	uORB::Publication<vehicle_command_s> _vehicle_cmd_pub{ORB_ID(vehicle_command)};
	uORB::Publication<vehicle_roi_s> _vehicle_roi_pub{ORB_ID(vehicle_roi)};
	uORB::Publication<mode_completed_s> _mode_completed_pub{ORB_ID(mode_completed)};
	orb_advert_t _mavlink_log_pub{nullptr};

	home_position_s _home_pos{};
	mission_result_s _mission_result{};
	vehicle_global_position_s _global_pos{};
	sensor_gps_s _gps_pos{};
	vehicle_land_detected_s _land_detected{};
	vehicle_local_position_s _local_pos{};
	vehicle_status_s _vstatus{};
	geofence_result_s _geofence_result{};
	vehicle_roi_s _vroi{};

	// Its timestamp is the time of the last publication. The altitude, heading and landing abort
	// checks compare controller feedback with it, so that feedback about an earlier setpoint is
	// ignored.
	position_setpoint_triplet_s _pos_sp_triplet{};
	position_setpoint_triplet_s _reposition_triplet{};
	position_setpoint_triplet_s _takeoff_triplet{};

	// False only until the first selection of a return is done; this limits announcements and
	// one-time decisions to that cycle. cycle() clears it when the state is no longer AUTO_RTL.
	bool _rtl_activated{false};
	// Cleared by select_mode() when the navigation state belongs to no mode.
	bool _can_loiter_at_sp{false};
	bool _pos_sp_triplet_updated{false};
	// Keeps an idle navigator from sending an invalid triplet in every cycle: one is enough until
	// a mode has run again.
	bool _pos_sp_triplet_published_invalid_once{false};
	bool _mission_result_updated{false};
	// Decided in the first cycle of a return and then kept, so a later change of destination or
	// vehicle type does not switch between return mode and mission.
	bool _shouldEngageMissionForLanding{false};
	bool _geofence_violation_warning_sent{false};
	// Follows the capture commands that pass through publish_vehicle_cmd(). A single image does
	// not set it, since there is nothing to stop afterwards.
	bool _is_capturing_images{false};
	// Set when a position arrives from the source the geofence is configured for, cleared when a
	// check has used it.
	bool _have_geofence_position_data{false};
	bool _traffic_not_checked_sent{false};
	// Start time of the last completed check, not of the last attempt.
	hrt_abstime _last_geofence_check{0};

	// Members are constructed in the order declared. The inputs and triplets above are initialized
	// when the mode constructors receive the navigator, while the members below, parameters
	// included, are not.
	Geofence _geofence;
	Mission _mission;
	Loiter _loiter;
	Takeoff _takeoff;
	VtolTakeoff _vtol_takeoff;
	Land _land;
	PrecLand _precland;
	RTL _rtl;

	// Null when disarmed or when the state has no mode. While a new mode is being selected it
	// still holds the one of the previous cycle.
	NavigatorMode *_navigation_mode{nullptr};
	NavigatorMode *_navigation_mode_array[NAVIGATOR_MODE_ARRAY_SIZE] {};

	// Kept apart by airframe state, so that a VTOL does not carry its fixed-wing speed into hover
	// or the reverse. Zero or less means no override.
	float _mission_cruising_speed_mc{-1.f};
	float _mission_cruising_speed_fw{-1.f};
	float _mission_throttle{NAN};

	// Handles of parameters that belong to other modules. One that is not found stays
	// PARAM_INVALID, and its value below keeps the default.
	param_t _handle_back_trans_dec_mss{PARAM_INVALID};
	param_t _handle_mpc_jerk_auto{PARAM_INVALID};
	param_t _handle_mpc_acc_hor{PARAM_INVALID};
	float _param_back_trans_dec_mss{0.f};
	float _param_mpc_jerk_auto{4.f};
	float _param_mpc_acc_hor{3.f};

	perf_counter_t _loop_perf;

	DEFINE_PARAMETERS(
		(ParamFloat<tav::params::NAV_LOITER_RAD>) _param_nav_loiter_rad,
		(ParamFloat<tav::params::NAV_ACC_RAD>) _param_nav_acc_rad,
		(ParamFloat<tav::params::NAV_FW_ALT_RAD>) _param_nav_fw_alt_rad,
		(ParamFloat<tav::params::NAV_FW_ALTL_RAD>) _param_nav_fw_altl_rad,
		(ParamFloat<tav::params::NAV_MC_ALT_RAD>) _param_nav_mc_alt_rad,
		(ParamBool<tav::params::NAV_FORCE_VT>) _param_nav_force_vt,
		(ParamInt<tav::params::NAV_TRAFF_AVOID>) _param_nav_traff_avoid,
		(ParamFloat<tav::params::NAV_TRAFF_A_HOR>) _param_nav_traff_a_hor,
		(ParamFloat<tav::params::NAV_TRAFF_A_VER>) _param_nav_traff_a_ver,
		(ParamInt<tav::params::NAV_TRAFF_COLL_T>) _param_nav_traff_coll_t,
		(ParamFloat<tav::params::NAV_MIN_LTR_ALT>) _param_nav_min_ltr_alt,
		(ParamFloat<tav::params::MIS_TAKEOFF_ALT>) _param_mis_takeoff_alt,
		(ParamInt<tav::params::MIS_TKO_LAND_REQ>) _param_mis_takeoff_land_req,
		(ParamFloat<tav::params::MIS_YAW_TMT>) _param_mis_yaw_tmt,
		(ParamFloat<tav::params::MIS_YAW_ERR>) _param_mis_yaw_err,
		(ParamFloat<tav::params::MIS_PD_TO>) _param_mis_payload_delivery_timeout,
		(ParamFloat<tav::params::LNDMC_ALT_MAX>) _param_lndmc_alt_max,
		(ParamInt<tav::params::MIS_LND_ABRT_ALT>) _param_mis_lnd_abrt_alt
	)
};

extern "C" int navigator_main(int argc, char *argv[]);
