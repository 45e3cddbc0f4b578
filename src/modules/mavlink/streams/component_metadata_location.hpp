// Where a ground station finds this system's general component metadata, the CRC-32 of
// that document (both fixed when the system is built), and the base of the two streams
// that tell them, only when asked.
#pragma once

#include "mavlink_main.h"
#include "mavlink_stream.h"

#include <romfs/component_metadata.h>

#include <stdint.h>

namespace component_metadata
{

constexpr const char *GENERAL_URI = TAV_COMPONENT_GENERAL_METADATA_URI;
constexpr uint32_t GENERAL_CRC = TAV_COMPONENT_GENERAL_METADATA_CRC;

} // namespace component_metadata

// T gives the library's send function SEND_MESSAGE and static Message content(time_boot_ms).
template<class T, class Message>
class MavlinkMetadataStream : public MavlinkStreamOf<T>
{
public:
	unsigned get_size() override { return 0; }   // never scheduled

	bool request_message(float, float, float, float, float, float) override
	{
		const Message msg = T::content((uint32_t)(hrt_absolute_time() / 1000));
		T::SEND_MESSAGE(this->_mavlink->get_channel(), &msg);
		return true;
	}

protected:
	explicit MavlinkMetadataStream(Mavlink *mavlink) : MavlinkStreamOf<T>(mavlink) {}

	bool send() override { return false; }   // only on request
};
