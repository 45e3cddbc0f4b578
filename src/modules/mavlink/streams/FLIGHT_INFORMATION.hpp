// The times of arming and take-off and the flight's number.
#pragma once

#include "mavlink_main.h"
#include "mavlink_stream.h"

#include <parameters/param.h>
#include <uORB/Subscription.hpp>
#include <uORB/topics/vehicle_status.h>

// Sends the arming and take-off times of the latest vehicle status with a flight number read from
// a parameter. send() does not wait for news: it repeats the current record, and declines only
// when there is none or its timestamp is zero.
class MavlinkStreamFlightInformation : public MavlinkStreamOf<MavlinkStreamFlightInformation>
{
public:
	static constexpr const char *NAME = "FLIGHT_INFORMATION";
	static constexpr uint16_t ID = MAVLINK_MSG_ID_FLIGHT_INFORMATION;
	unsigned get_size() override { return MAVLINK_MSG_ID_FLIGHT_INFORMATION_LEN + MAVLINK_NUM_NON_PAYLOAD_BYTES; }

private:
	friend class MavlinkStreamOf<MavlinkStreamFlightInformation>;
	explicit MavlinkStreamFlightInformation(Mavlink *mavlink) : MavlinkStreamOf(mavlink) {}

	bool send() override
	{
		vehicle_status_s status;

		if (!_status_sub.copy(&status) || status.timestamp == 0) {
			return false;
		}

		mavlink_flight_information_t msg{};
		// Microseconds to milliseconds; the 32-bit field wraps after about 49.7 days.
		msg.time_boot_ms = (uint32_t)(hrt_absolute_time() / 1000);
		msg.arming_time_utc = status.armed_time;
		msg.takeoff_time_utc = status.takeoff_time;
		int32_t flight_uuid = 0;

		if (_param_flight_uuid == PARAM_INVALID || param_get(_param_flight_uuid, &flight_uuid) != 0) {
			flight_uuid = 0;
		}

		// A parameter of -1 thus becomes 0xFFFFFFFFFFFFFFFF, not 0x00000000FFFFFFFF.
		msg.flight_uuid = (uint64_t)(int64_t)flight_uuid;   // sign-extended
		mavlink_msg_flight_information_send_struct(_mavlink->get_channel(), &msg);
		return true;
	}

	uORB::Subscription _status_sub{ORB_ID(vehicle_status)};
	// The handle is looked up once, at construction; the value is read at each send, so a changed
	// parameter shows in the next message.
	const param_t _param_flight_uuid{param_find("COM_FLIGHT_UUID")};
};
