// Where the general component metadata is, sent only when asked for.
#pragma once

#include "component_metadata_location.hpp"

#include <string.h>

// Carries the same CRC and URI constants as MavlinkStreamComponentInformation, but in the fields
// of its own message type, so the two have to be kept in step.
class MavlinkStreamComponentMetadata :
	public MavlinkMetadataStream<MavlinkStreamComponentMetadata, mavlink_component_metadata_t>
{
public:
	static constexpr const char *NAME = "COMPONENT_METADATA";
	static constexpr uint16_t ID = MAVLINK_MSG_ID_COMPONENT_METADATA;
	static constexpr auto SEND_MESSAGE = &mavlink_msg_component_metadata_send_struct;

	static mavlink_component_metadata_t content(uint32_t time_boot_ms)
	{
		mavlink_component_metadata_t msg{};
		msg.time_boot_ms = time_boot_ms;
		msg.file_crc = component_metadata::GENERAL_CRC;
		// The copy stops one byte short of the field, and the zeroed message provides the
		// terminator; a shorter URI is followed by zeros.
		strncpy(msg.uri, component_metadata::GENERAL_URI, sizeof(msg.uri) - 1);
		return msg;
	}

private:
	friend class MavlinkStreamOf<MavlinkStreamComponentMetadata>;
	explicit MavlinkStreamComponentMetadata(Mavlink *mavlink) : MavlinkMetadataStream(mavlink) {}
};
