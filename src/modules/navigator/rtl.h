#pragma once

// The return mode: flies to the best destination (home, the nearest safe
// point or the mission landing) through climb, return, descend, loiter and
// land phases, and publishes once a second an estimate of the time the
// return takes from where the vehicle is, whether or not it is returning.

#include "mission_block.h"

#include <parameters/module_params.h>
#include <parameters/param.h>
#include <uORB/Publication.hpp>
#include <uORB/SubscriptionData.hpp>
#include <uORB/topics/rtl_time_estimate.h>
#include <uORB/topics/wind.h>

class RTL : public MissionBlock, public ModuleParams
{
public:
	enum RTLState {
		RTL_STATE_NONE = 0,
		RTL_STATE_CLIMB,
		RTL_STATE_RETURN,
		RTL_STATE_DESCEND,
		RTL_STATE_LOITER,
		RTL_STATE_TRANSITION_TO_MC,
		RTL_MOVE_TO_LAND_HOVER_VTOL,
		RTL_STATE_LAND,
		RTL_STATE_LANDED,
		RTL_STATE_HEAD_TO_CENTER,
	};

	enum RTLType {
		RTL_TYPE_HOME_OR_RALLY = 0,
		RTL_TYPE_MISSION_LANDING,
		RTL_TYPE_MISSION_LANDING_REVERSED,
		RTL_TYPE_CLOSEST,
	};

	enum RTLDestinationType {
		RTL_DESTINATION_HOME = 0,
		RTL_DESTINATION_MISSION_LANDING,
		RTL_DESTINATION_SAFE_POINT,
	};

	enum RTLHeadingMode {
		RTL_NAVIGATION_HEADING = 0,
		RTL_DESTINATION_HEADING,
		RTL_CURRENT_HEADING,
	};

	struct RTLPosition {
		double lat;
		double lon;
		float alt;   // m above mean sea level
		float yaw;
		uint8_t safe_point_index;
		RTLDestinationType type;
	};

	RTL(Navigator *navigator, ModuleParams *parent);

	void on_inactive() override;
	void on_activation() override;
	void on_inactivation() override;
	void on_active() override;

	void set_return_state(RTLState state) { _rtl_state = state; }
	RTLState get_rtl_state() const { return _rtl_state; }
	int32_t get_rtl_type() const { return _param_rtl_type.get(); }
	RTLDestinationType get_destination_type() const { return _destination.type; }
	const RTLPosition &get_destination() const { return _destination; }
	float get_rtl_alt() const { return _rtl_alt; }
	// The return climbs to its altitude first (traffic avoidance asks so).
	void set_rtl_alt_min(bool min) { _rtl_alt_min = min; }

	// Chooses the destination and the return altitude from where the vehicle is.
	void find_RTL_destination();

	// The return altitude (AMSL) inside the cone of the given half angle
	// (degrees) above the destination.
	float calculate_return_alt_from_cone_half_angle(float cone_half_angle_deg) const;

	// The return mode's parameters, then the rates and speeds of other modules.
	void updateParams() override;

private:
	void read_other_params();

	void set_rtl_item();
	void advance_rtl();

	// Squared flat-earth distance (degrees^2, longitude scaled by the
	// vehicle's latitude) from the vehicle to a position; for comparisons.
	double flat_distance_squared(double lat, double lon) const;

	// The destination's safe point nearer than `best` (squared flat-earth
	// distance), if any.
	void find_safe_point(double &best);

	// Publishes the time estimate at most once a second, the return starting
	// in `state`.
	void update_time_estimate(RTLState state);
	// The time (s) of the return from `state`; false when a speed it needs
	// cannot be reached.
	bool time_to_return(RTLState state, float &time_s);
	// The speed over ground toward the destination (m/s); false when the
	// wind does not let the vehicle make way toward it.
	bool cruise_ground_speed(float &speed) const;
	float climb_rate() const;
	float descend_rate() const;
	float cruise_speed() const;

	float destination_heading_for(RTLHeadingMode mode, bool far) const;
	float loiter_altitude() const;
	float landing_loiter_radius() const;
	bool vtol_in_fixed_wing() const;
	void announce_altitude(const char *format, uint32_t event_id, float altitude);

	RTLState _rtl_state{RTL_STATE_NONE};
	RTLPosition _destination{};
	hrt_abstime _destination_check_time{0};
	float _rtl_alt{0.f};
	bool _rtl_alt_min{false};

	// Rates and speeds of other modules (m/s), 1e6 where the parameter is absent.
	struct OtherParam {
		param_t handle;
		float value;
	};
	enum OtherParamIndex {
		MPC_Z_V_AUTO_UP, MPC_Z_V_AUTO_DN, MPC_LAND_SPEED, FW_T_CLMB_R_SP, FW_T_SINK_R_SP,
		FW_AIRSPD_TRIM, MPC_XY_CRUISE, GND_SPEED_THR_SC, OTHER_PARAM_COUNT
	};
	OtherParam _other[OTHER_PARAM_COUNT] {};

	uORB::SubscriptionData<wind_s> _wind_sub{ORB_ID(wind)};
	uORB::Publication<rtl_time_estimate_s> _rtl_time_estimate_pub{ORB_ID(rtl_time_estimate)};

	DEFINE_PARAMETERS(
		(ParamFloat<tav::params::RTL_RETURN_ALT>) _param_rtl_return_alt,
		(ParamFloat<tav::params::RTL_DESCEND_ALT>) _param_rtl_descend_alt,
		(ParamFloat<tav::params::RTL_LAND_DELAY>) _param_rtl_land_delay,
		(ParamFloat<tav::params::RTL_MIN_DIST>) _param_rtl_min_dist,
		(ParamInt<tav::params::RTL_TYPE>) _param_rtl_type,
		(ParamInt<tav::params::RTL_CONE_ANG>) _param_rtl_cone_half_angle_deg,
		(ParamInt<tav::params::RTL_PLD_MD>) _param_rtl_pld_md,
		(ParamFloat<tav::params::RTL_LOITER_RAD>) _param_rtl_loiter_rad,
		(ParamInt<tav::params::RTL_HDG_MD>) _param_rtl_hdg_md,
		(ParamFloat<tav::params::RTL_TIME_FACTOR>) _param_rtl_time_factor,
		(ParamInt<tav::params::RTL_TIME_MARGIN>) _param_rtl_time_margin
	)
};
