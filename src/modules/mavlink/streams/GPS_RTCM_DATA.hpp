// RTCM correction data for other receivers, as it is published.
#pragma once

#include "mavlink_main.h"
#include "mavlink_stream.h"

#include <uORB/Subscription.hpp>
#include <uORB/topics/gps_inject_data.h>

#include <string.h>

class MavlinkStreamGpsRtcmData : public MavlinkStreamOf<MavlinkStreamGpsRtcmData>
{
public:
	static constexpr const char *NAME = "GPS_RTCM_DATA";
	static constexpr uint16_t ID = MAVLINK_MSG_ID_GPS_RTCM_DATA;
	static constexpr unsigned MAX_DATA = sizeof(mavlink_gps_rtcm_data_t::data);
	unsigned get_size() override
	{
		return _inject_sub.advertised() ? MAVLINK_MSG_ID_GPS_RTCM_DATA_LEN + MAVLINK_NUM_NON_PAYLOAD_BYTES : 0;
	}

	// The messages of one record. A record of up to 180 bytes is one message with the
	// record's flags. A longer one (the receiver's own corrections come in records of up
	// to 300 bytes) is cut into fragments with the fragment flags: bit 0 set, the
	// fragment's number in bits 1-2 and `sequence` (5 bits) in bits 3-7; a last fragment
	// of exactly 180 bytes is followed by an empty one, so that the end is known.
	// Returns the number of messages written into out (at most 4).
	static unsigned content(const gps_inject_data_s &record, uint8_t sequence, mavlink_gps_rtcm_data_t out[4])
	{
		const unsigned len = record.len < sizeof(record.data) ? record.len : sizeof(record.data);

		if (len <= MAX_DATA) {
			out[0] = {};
			out[0].len = (uint8_t)len;
			out[0].flags = record.flags;
			memcpy(out[0].data, record.data, len);
			return 1;
		}

		unsigned n = 0;

		for (unsigned offset = 0; offset <= len && n < 4; offset += MAX_DATA) {
			const unsigned chunk = len - offset < MAX_DATA ? len - offset : MAX_DATA;
			out[n] = {};
			out[n].len = (uint8_t)chunk;
			out[n].flags = (uint8_t)(1u | (n << 1) | ((sequence & 0x1Fu) << 3));
			memcpy(out[n].data, record.data + offset, chunk);
			n++;

			if (chunk < MAX_DATA) {
				break;
			}
		}

		return n;
	}

private:
	friend class MavlinkStreamOf<MavlinkStreamGpsRtcmData>;
	explicit MavlinkStreamGpsRtcmData(Mavlink *mavlink) : MavlinkStreamOf(mavlink) {}

	bool send() override
	{
		bool sent = false;
		const unsigned message_size = MAVLINK_MSG_ID_GPS_RTCM_DATA_LEN + MAVLINK_NUM_NON_PAYLOAD_BYTES;

		// Room for the two messages of the longest record, so no record goes out in part.
		while (_mavlink->get_free_tx_buf() >= 2 * message_size && _inject_sub.updated()) {
			gps_inject_data_s record;

			if (!_inject_sub.update(&record)) {
				break;
			}

			mavlink_gps_rtcm_data_t msgs[4];
			const unsigned n = content(record, _sequence, msgs);
			_sequence = n > 1 ? (uint8_t)((_sequence + 1) & 0x1F) : _sequence;

			for (unsigned i = 0; i < n; i++) {
				mavlink_msg_gps_rtcm_data_send_struct(_mavlink->get_channel(), &msgs[i]);
			}

			sent = true;
		}

		return sent;
	}

	uORB::Subscription _inject_sub{ORB_ID(gps_inject_data)};
	uint8_t _sequence{0};
};
