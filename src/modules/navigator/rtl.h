#pragma once

// The return mode. The return flight and its time estimate are not built
// yet: it holds instead, and publishes an estimate marked invalid once a
// second, so that readers know none is available. The navigator reads its
// return type and state to choose between it and the mission.

#include "hold_stand_in.h"

#include <parameters/module_params.h>
#include <uORB/Publication.hpp>
#include <uORB/topics/rtl_time_estimate.h>

class RTL : public HoldStandIn, public ModuleParams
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

	RTL(Navigator *navigator, ModuleParams *parent);

	void set_return_state(RTLState state) { _rtl_state = state; }
	RTLState get_rtl_state() const { return _rtl_state; }
	int32_t get_rtl_type() const { return _param_rtl_type.get(); }
	RTLDestinationType get_destination_type() const { return RTL_DESTINATION_HOME; }
	// The return climbs to its altitude first (traffic avoidance asks so).
	void set_rtl_alt_min(bool min) { _rtl_alt_min = min; }

protected:
	void on_inactive() override;
	void on_active() override;

private:
	// Publishes the estimate at most once a second.
	void publish_time_estimate();

	RTLState _rtl_state{RTL_STATE_NONE};
	bool _rtl_alt_min{false};
	hrt_abstime _last_estimate{0};
	uORB::Publication<rtl_time_estimate_s> _rtl_time_estimate_pub{ORB_ID(rtl_time_estimate)};

	DEFINE_PARAMETERS(
		(ParamInt<tav::params::RTL_TYPE>) _param_rtl_type
	)
};
