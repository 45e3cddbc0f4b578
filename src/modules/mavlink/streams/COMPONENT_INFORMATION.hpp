// Where the general component metadata is, sent only when asked for.
#pragma once

#include "component_metadata_location.hpp"
#include "mavlink_main.h"
#include "mavlink_stream.h"

#include <string.h>

class MavlinkStreamComponentInformation : public MavlinkStreamOf<MavlinkStreamComponentInformation>
{
public:
	static constexpr const char *NAME = "COMPONENT_INFORMATION";
	static constexpr uint16_t ID = MAVLINK_MSG_ID_COMPONENT_INFORMATION;
	unsigned get_size() override { return 0; }

	bool request_message(float, float, float, float, float, float) override
	{
		mavlink_component_information_t msg{};
		msg.time_boot_ms = (uint32_t)(hrt_absolute_time() / 1000);
		msg.general_metadata_file_crc = component_metadata::GENERAL_CRC;
		strncpy(msg.general_metadata_uri, component_metadata::GENERAL_URI, sizeof(msg.general_metadata_uri) - 1);
		mavlink_msg_component_information_send_struct(_mavlink->get_channel(), &msg);
		return true;
	}

private:
	friend class MavlinkStreamOf<MavlinkStreamComponentInformation>;
	explicit MavlinkStreamComponentInformation(Mavlink *mavlink) : MavlinkStreamOf(mavlink) {}

	bool send() override { return false; }   // only on request
};
