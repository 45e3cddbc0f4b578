// The VTOL state and the landed state.
#pragma once

#include "mavlink_main.h"
#include "mavlink_stream.h"

#include <uORB/Subscription.hpp>
#include <uORB/topics/position_setpoint_triplet.h>
#include <uORB/topics/vehicle_control_mode.h>
#include <uORB/topics/vehicle_land_detected.h>
#include <uORB/topics/vehicle_status.h>

// Reports the latest vehicle status and land-detector records whenever send() runs, whether or not
// they are new. send() gathers four records and content() derives the two states from them without
// touching the stream, so it can be called on its own. A state whose source is missing stays at
// zero, which MAVLink defines as undefined.
class MavlinkStreamExtendedSysState : public MavlinkStreamOf<MavlinkStreamExtendedSysState>
{
public:
	static constexpr const char *NAME = "EXTENDED_SYS_STATE";
	static constexpr uint16_t ID = MAVLINK_MSG_ID_EXTENDED_SYS_STATE;
	unsigned get_size() override { return MAVLINK_MSG_ID_EXTENDED_SYS_STATE_LEN + MAVLINK_NUM_NON_PAYLOAD_BYTES; }

	// Null for a source that has no record; in the air, an automatic take-off or landing
	// is told by the current setpoint.
	static mavlink_extended_sys_state_t content(const vehicle_status_s *status, const vehicle_land_detected_s *land,
			const vehicle_control_mode_s &control_mode, const position_setpoint_triplet_s &triplet)
	{
		mavlink_extended_sys_state_t msg{};

		// A vehicle that is not a VTOL also keeps the zero of the initialiser,
		// MAV_VTOL_STATE_UNDEFINED.
		if (status != nullptr && status->is_vtol) {
			// A running transition takes precedence; vehicle_type decides only outside one.
			if (status->in_transition_mode) {
				msg.vtol_state = status->in_transition_to_fw ? MAV_VTOL_STATE_TRANSITION_TO_FW : MAV_VTOL_STATE_TRANSITION_TO_MC;

			} else {
				msg.vtol_state = status->vehicle_type == vehicle_status_s::VEHICLE_TYPE_ROTARY_WING ? MAV_VTOL_STATE_MC
						 : MAV_VTOL_STATE_FW;
			}
		}

		if (land != nullptr) {
			msg.landed_state = land->landed ? MAV_LANDED_STATE_ON_GROUND : MAV_LANDED_STATE_IN_AIR;
			const position_setpoint_s &sp = triplet.current;

			// Refines the in-air state only. Airborne in an automatic mode, a valid take-off
			// setpoint turns IN_AIR into TAKEOFF; on the ground the same setpoint leaves
			// ON_GROUND.
			if (!land->landed && control_mode.flag_control_auto_enabled && sp.valid) {
				if (sp.type == position_setpoint_s::SETPOINT_TYPE_TAKEOFF) {
					msg.landed_state = MAV_LANDED_STATE_TAKEOFF;

				} else if (sp.type == position_setpoint_s::SETPOINT_TYPE_LAND) {
					msg.landed_state = MAV_LANDED_STATE_LANDING;
				}
			}
		}

		return msg;
	}

private:
	friend class MavlinkStreamOf<MavlinkStreamExtendedSysState>;
	explicit MavlinkStreamExtendedSysState(Mavlink *mavlink) : MavlinkStreamOf(mavlink) {}

	bool send() override
	{
		vehicle_status_s status;
		vehicle_land_detected_s land;
		// Zeroed because the results of their copies are not checked: without these records the
		// auto flag and the setpoint's valid flag read false, and content() keeps to on-ground or
		// in-air.
		vehicle_control_mode_s control_mode{};
		position_setpoint_triplet_s triplet{};
		const bool have_status = _status_sub.copy(&status);
		const bool have_land = _land_sub.copy(&land);

		// One of the two records is enough for a message; the other is passed as null.
		if (!have_status && !have_land) {
			return false;
		}

		_control_mode_sub.copy(&control_mode);
		_triplet_sub.copy(&triplet);
		const mavlink_extended_sys_state_t msg = content(have_status ? &status : nullptr, have_land ? &land : nullptr,
				control_mode, triplet);
		mavlink_msg_extended_sys_state_send_struct(_mavlink->get_channel(), &msg);
		return true;
	}

	uORB::Subscription _status_sub{ORB_ID(vehicle_status)};
	uORB::Subscription _land_sub{ORB_ID(vehicle_land_detected)};
	uORB::Subscription _control_mode_sub{ORB_ID(vehicle_control_mode)};
	uORB::Subscription _triplet_sub{ORB_ID(position_setpoint_triplet)};
};
