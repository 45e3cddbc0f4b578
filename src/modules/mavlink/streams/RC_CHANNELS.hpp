// The RC receiver's channels as they arrive.
#pragma once

#include "field_conversions.hpp"
#include "record_stream.hpp"

#include <uORB/topics/input_rc.h>

// Supplies MavlinkRecordStream with what is particular to this message: the topic, the payload
// length, the send function and the conversion in content(). The conversion is static and depends
// on the record alone, so it needs neither a link nor a subscription.
class MavlinkStreamRcChannels :
	public MavlinkRecordStream<MavlinkStreamRcChannels, input_rc_s, mavlink_rc_channels_t>
{
public:
	static constexpr const char *NAME = "RC_CHANNELS";
	static constexpr uint16_t ID = MAVLINK_MSG_ID_RC_CHANNELS;
	static constexpr unsigned LEN = MAVLINK_MSG_ID_RC_CHANNELS_LEN;
	static constexpr auto SEND_MESSAGE = &mavlink_msg_rc_channels_send_struct;
	static const orb_metadata *topic() { return ORB_ID(input_rc); }

	// Channels at or above the count read UINT16_MAX (no value); rssi only with a channel.
	static mavlink_rc_channels_t content(const input_rc_s &rc)
	{
		mavlink_rc_channels_t msg{};
		msg.time_boot_ms = mavlink_fields::time_boot_ms(rc.timestamp);
		msg.chancount = rc.channel_count;
		// The order is the channel mapping: entry 0 is chan1_raw and takes rc.values[0].
		uint16_t *const chan[18] = {&msg.chan1_raw, &msg.chan2_raw, &msg.chan3_raw, &msg.chan4_raw, &msg.chan5_raw,
					    &msg.chan6_raw, &msg.chan7_raw, &msg.chan8_raw, &msg.chan9_raw, &msg.chan10_raw,
					    &msg.chan11_raw, &msg.chan12_raw, &msg.chan13_raw, &msg.chan14_raw, &msg.chan15_raw,
					    &msg.chan16_raw, &msg.chan17_raw, &msg.chan18_raw
					   };

		// With a count of 8, chan1 to chan8 carry values and chan9 to chan18 read 65535. A count
		// above 18 fills all the fields, while chancount still reports the full number.
		for (unsigned i = 0; i < 18; i++) {
			*chan[i] = i < rc.channel_count ? rc.values[i] : UINT16_MAX;
		}

		if (rc.channel_count > 0) {
			// Clamped before the narrowing cast, which would otherwise wrap: -1 becomes 0 and 300
			// becomes 255.
			msg.rssi = rc.rssi < 0 ? 0 : (rc.rssi > UINT8_MAX ? UINT8_MAX : (uint8_t)rc.rssi);
		}

		return msg;
	}

private:
	friend class MavlinkStreamOf<MavlinkStreamRcChannels>;
	explicit MavlinkStreamRcChannels(Mavlink *mavlink) : MavlinkRecordStream(mavlink) {}
};
