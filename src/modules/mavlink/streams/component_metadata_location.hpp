// Where a ground station finds this system's general component metadata, and the CRC-32
// of that document, both fixed when the system is built.
#pragma once

#include <romfs/component_metadata.h>

#include <stdint.h>

namespace component_metadata
{

constexpr const char *GENERAL_URI = TAV_COMPONENT_GENERAL_METADATA_URI;
constexpr uint32_t GENERAL_CRC = TAV_COMPONENT_GENERAL_METADATA_CRC;

} // namespace component_metadata
