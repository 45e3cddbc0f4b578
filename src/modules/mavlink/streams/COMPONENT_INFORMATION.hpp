// Where the general component metadata is, sent only when asked for.
#pragma once

#include "component_metadata_location.hpp"

#include <string.h>

// Supplies its base template with a message id, a send function and a static content() that builds
// the message from constants and the given boot time.
class MavlinkStreamComponentInformation :
	public MavlinkMetadataStream<MavlinkStreamComponentInformation, mavlink_component_information_t>
{
public:
	static constexpr const char *NAME = "COMPONENT_INFORMATION";
	static constexpr uint16_t ID = MAVLINK_MSG_ID_COMPONENT_INFORMATION;
	static constexpr auto SEND_MESSAGE = &mavlink_msg_component_information_send_struct;

	static mavlink_component_information_t content(uint32_t time_boot_ms)
	{
		mavlink_component_information_t msg{};
		msg.time_boot_ms = time_boot_ms;
		msg.general_metadata_file_crc = component_metadata::GENERAL_CRC;
		// At most size - 1 characters are copied into the zeroed field, so its last byte stays 0
		// and the URI is terminated even when it has to be cut.
		strncpy(msg.general_metadata_uri, component_metadata::GENERAL_URI, sizeof(msg.general_metadata_uri) - 1);
		return msg;
	}

private:
	friend class MavlinkStreamOf<MavlinkStreamComponentInformation>;
	explicit MavlinkStreamComponentInformation(Mavlink *mavlink) : MavlinkMetadataStream(mavlink) {}
};
