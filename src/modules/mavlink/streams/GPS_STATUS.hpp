// The satellites the GPS receiver sees.
#pragma once

#include "record_stream.hpp"

#include <uORB/topics/satellite_info.h>

// Converts satellite_info records into GPS_STATUS messages on top of the shared
// MavlinkRecordStream base. The class supplies the topic, the message's length, its send function
// and the conversion in content(); it defines no send() or get_size() itself.
class MavlinkStreamGpsStatus :
	public MavlinkRecordStream<MavlinkStreamGpsStatus, satellite_info_s, mavlink_gps_status_t>
{
public:
	static constexpr const char *NAME = "GPS_STATUS";
	static constexpr uint16_t ID = MAVLINK_MSG_ID_GPS_STATUS;
	static constexpr unsigned LEN = MAVLINK_MSG_ID_GPS_STATUS_LEN;
	static constexpr auto SEND_MESSAGE = &mavlink_msg_gps_status_send_struct;
	static const orb_metadata *topic() { return ORB_ID(satellite_info); }

	// The first min(count, 20) satellites; an elevation below the horizon reads 0, as the
	// field has no sign.
	static mavlink_gps_status_t content(const satellite_info_s &sat)
	{
		mavlink_gps_status_t msg{};
		msg.satellites_visible = sat.count;
		// count can exceed the arrays, so the loop is bounded by their size: 25 satellites are
		// reported as 25 visible with 20 entries filled. With a count of 3, the entries from index
		// 3 on stay zero.
		const unsigned n = sat.count < satellite_info_s::SAT_INFO_MAX_SATELLITES ? sat.count
				   : satellite_info_s::SAT_INFO_MAX_SATELLITES;

		for (unsigned i = 0; i < n; i++) {
			msg.satellite_prn[i] = sat.prn[i];
			msg.satellite_used[i] = sat.used[i] ? 1 : 0;
			// The sign is tested before the cast, as -5 cast to uint8_t would read 251 degrees.
			msg.satellite_elevation[i] = sat.elevation[i] < 0 ? 0 : (uint8_t)sat.elevation[i];
			msg.satellite_azimuth[i] = sat.azimuth[i];
			msg.satellite_snr[i] = sat.snr[i];
		}

		return msg;
	}

private:
	friend class MavlinkStreamOf<MavlinkStreamGpsStatus>;
	explicit MavlinkStreamGpsStatus(Mavlink *mavlink) : MavlinkRecordStream(mavlink) {}
};
