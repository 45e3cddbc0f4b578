// What this vehicle's HEARTBEAT says: type, mode bits, custom mode and system status.
#pragma once

#include "mavlink_bridge.h"

#include <uORB/topics/actuator_armed.h>
#include <uORB/topics/vehicle_control_mode.h>
#include <uORB/topics/vehicle_status.h>

// The main mode (bits 16..23) and sub mode (bits 24..31) of a navigation state.
uint32_t heartbeat_custom_mode(uint8_t nav_state);

mavlink_heartbeat_t heartbeat_content(const vehicle_status_s &status, const vehicle_control_mode_s &control_mode,
				      const actuator_armed_s &armed, uint8_t mav_type);
