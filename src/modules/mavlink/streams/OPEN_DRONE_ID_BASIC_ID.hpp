// The remote identification's basic id: the board's serial number and the aircraft type.
#pragma once

#include "record_stream.hpp"

#include <tav_arch/board_identity.h>
#include <uORB/topics/vehicle_status.h>

#include <string.h>

// Maps a vehicle_status record to an identification message for the MavlinkRecordStream base. Only
// the system type comes from the record; the serial number is read from the board on each
// conversion, so content() depends on more than its argument.
class MavlinkStreamOpenDroneIdBasicId :
	public MavlinkRecordStream<MavlinkStreamOpenDroneIdBasicId, vehicle_status_s, mavlink_open_drone_id_basic_id_t>
{
public:
	static constexpr const char *NAME = "OPEN_DRONE_ID_BASIC_ID";
	static constexpr uint16_t ID = MAVLINK_MSG_ID_OPEN_DRONE_ID_BASIC_ID;
	static constexpr unsigned LEN = MAVLINK_MSG_ID_OPEN_DRONE_ID_BASIC_ID_LEN;
	static constexpr auto SEND_MESSAGE = &mavlink_msg_open_drone_id_basic_id_send_struct;
	static const orb_metadata *topic() { return ORB_ID(vehicle_status); }

	// The remote-id aircraft type of a MAVLink vehicle type (MAV_TYPE).
	static uint8_t ua_type_of(uint8_t mav_type)
	{
		switch (mav_type) {
		case 1: return MAV_ODID_UA_TYPE_AEROPLANE;

		case 2: case 3: case 4: case 13: case 14: case 15: case 29: return MAV_ODID_UA_TYPE_HELICOPTER_OR_MULTIROTOR;

		case 7: return MAV_ODID_UA_TYPE_AIRSHIP;

		case 8: return MAV_ODID_UA_TYPE_FREE_BALLOON;

		case 9: return MAV_ODID_UA_TYPE_ROCKET;

		case 10: return MAV_ODID_UA_TYPE_GROUND_OBSTACLE;

		case 11: case 12: return MAV_ODID_UA_TYPE_OTHER;

		case 16: return MAV_ODID_UA_TYPE_ORNITHOPTER;

		case 17: return MAV_ODID_UA_TYPE_KITE;

		case 19: case 20: case 21: case 22: case 23: case 24: case 25: return MAV_ODID_UA_TYPE_HYBRID_LIFT;

		case 28: case 37: return MAV_ODID_UA_TYPE_FREE_FALL_PARACHUTE;

		// Values from 1 to 42 without a case of their own, such as 5 or 18, give NONE; 0 and
		// values from 43 up give OTHER. A newly supported type therefore needs its own case above
		// this line.
		default: return mav_type >= 1 && mav_type <= 42 ? MAV_ODID_UA_TYPE_NONE : MAV_ODID_UA_TYPE_OTHER;
		}
	}

	static mavlink_open_drone_id_basic_id_t content(const vehicle_status_s &status)
	{
		mavlink_open_drone_id_basic_id_t msg{};
		msg.id_type = MAV_ODID_ID_TYPE_SERIAL_NUMBER;
		msg.ua_type = ua_type_of(status.system_type);
		// The last 10 bytes of the GUID as 20 hexadecimal digits fill the id.
		char guid[sizeof(msg.uas_id) + 1];
		// The buffer is one byte longer than the id, 21 for 20, which leaves room for a
		// terminating zero.
		board_get_tav_guid_formated(guid, sizeof(guid));
		// Copies exactly the length of the id, so the digits fill the field and no terminator is
		// sent.
		memcpy(msg.uas_id, guid, sizeof(msg.uas_id));
		return msg;
	}

private:
	friend class MavlinkStreamOf<MavlinkStreamOpenDroneIdBasicId>;
	explicit MavlinkStreamOpenDroneIdBasicId(Mavlink *mavlink) : MavlinkRecordStream(mavlink) {}
};
