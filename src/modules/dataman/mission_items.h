#pragma once

// The records kept in the mission item store, with the command and frame
// numbers a mission item carries. All records are little-endian and laid out
// exactly as stored: their sizes are part of the store's compatibility key.

#include <stdint.h>

// Commands of mission items (MAVLink numbering).
enum NAV_CMD {
	NAV_CMD_IDLE = 0,
	NAV_CMD_WAYPOINT = 16,
	NAV_CMD_LOITER_UNLIMITED = 17,
	NAV_CMD_LOITER_TIME_LIMIT = 19,
	NAV_CMD_RETURN_TO_LAUNCH = 20,
	NAV_CMD_LAND = 21,
	NAV_CMD_TAKEOFF = 22,
	NAV_CMD_LOITER_TO_ALT = 31,
	NAV_CMD_VTOL_TAKEOFF = 84,
	NAV_CMD_VTOL_LAND = 85,
	NAV_CMD_DELAY = 93,
	NAV_CMD_DO_JUMP = 177,
	NAV_CMD_DO_CHANGE_SPEED = 178,
	NAV_CMD_DO_SET_HOME = 179,
	NAV_CMD_DO_SET_ACTUATOR = 187,
	NAV_CMD_DO_LAND_START = 189,
	NAV_CMD_DO_SET_ROI_LOCATION = 195,
	NAV_CMD_DO_SET_ROI_WPNEXT_OFFSET = 196,
	NAV_CMD_DO_SET_ROI_NONE = 197,
	NAV_CMD_DO_CONTROL_VIDEO = 200,
	NAV_CMD_DO_SET_ROI = 201,
	NAV_CMD_DO_DIGICAM_CONTROL = 203,
	NAV_CMD_DO_MOUNT_CONFIGURE = 204,
	NAV_CMD_DO_MOUNT_CONTROL = 205,
	NAV_CMD_DO_SET_CAM_TRIGG_DIST = 206,
	NAV_CMD_DO_GRIPPER = 211,
	NAV_CMD_DO_SET_CAM_TRIGG_INTERVAL = 214,
	NAV_CMD_OBLIQUE_SURVEY = 260,
	NAV_CMD_SET_CAMERA_MODE = 530,
	NAV_CMD_SET_CAMERA_ZOOM = 531,
	NAV_CMD_SET_CAMERA_FOCUS = 532,
	NAV_CMD_DO_GIMBAL_MANAGER_PITCHYAW = 1000,
	NAV_CMD_DO_GIMBAL_MANAGER_CONFIGURE = 1001,
	NAV_CMD_IMAGE_START_CAPTURE = 2000,
	NAV_CMD_IMAGE_STOP_CAPTURE = 2001,
	NAV_CMD_DO_TRIGGER_CONTROL = 2003,
	NAV_CMD_VIDEO_START_CAPTURE = 2500,
	NAV_CMD_VIDEO_STOP_CAPTURE = 2501,
	NAV_CMD_DO_VTOL_TRANSITION = 3000,
	NAV_CMD_CONDITION_GATE = 4501,
	NAV_CMD_FENCE_RETURN_POINT = 5000,
	NAV_CMD_FENCE_POLYGON_VERTEX_INCLUSION = 5001,
	NAV_CMD_FENCE_POLYGON_VERTEX_EXCLUSION = 5002,
	NAV_CMD_FENCE_CIRCLE_INCLUSION = 5003,
	NAV_CMD_FENCE_CIRCLE_EXCLUSION = 5004,
	NAV_CMD_DO_WINCH = 42600,
	NAV_CMD_INVALID = 65535,
};

// Frames of positions (MAVLink numbering).
enum NAV_FRAME {
	NAV_FRAME_GLOBAL = 0,                  // altitude above mean sea level
	NAV_FRAME_LOCAL_NED = 1,
	NAV_FRAME_MISSION = 2,
	NAV_FRAME_GLOBAL_RELATIVE_ALT = 3,     // altitude above home
	NAV_FRAME_LOCAL_ENU = 4,
	NAV_FRAME_GLOBAL_INT = 5,
	NAV_FRAME_GLOBAL_RELATIVE_ALT_INT = 6,
	NAV_FRAME_LOCAL_OFFSET_NED = 7,
	NAV_FRAME_BODY_NED = 8,
	NAV_FRAME_BODY_OFFSET_NED = 9,
	NAV_FRAME_GLOBAL_TERRAIN_ALT = 10,
	NAV_FRAME_GLOBAL_TERRAIN_ALT_INT = 11,
};

// Who made a mission item.
enum ORIGIN {
	ORIGIN_MAVLINK = 0,
	ORIGIN_ONBOARD = 1,
};

// A stored mission item (56 bytes).
struct mission_item_s {
	double lat;                             // degrees
	double lon;                             // degrees
	union {
		struct {
			union {
				float time_inside;      // s: loiter time
				float circle_radius;    // m: fence circle
			};
			float acceptance_radius;        // m
			float loiter_radius;            // m, negative: counter-clockwise
			float yaw;                      // rad, NaN: none
			float ___lat_float;             // unused position of parameter 5
			float ___lon_float;             // unused position of parameter 6
			float altitude;                 // m
		};
		float params[7];                        // command parameters 1..7
	};
	uint16_t nav_cmd;                       // NAV_CMD
	int16_t do_jump_mission_index;          // target sequence number of a jump
	uint16_t do_jump_repeat_count;
	union {
		uint16_t do_jump_current_count;
		uint16_t vertex_count;                  // fence polygon
		uint16_t land_precision;                // 0 normal, 1 opportunistic, 2 required
	};
	uint16_t frame : 4,                     // NAV_FRAME
		 origin : 3,                    // ORIGIN
		 loiter_exit_xtrack : 1,
		 force_heading : 1,
		 altitude_is_relative : 1,
		 autocontinue : 1,
		 vtol_back_transition : 1,
		 _padding0 : 4;
	uint8_t _padding1[2];
};

// A geofence point (32 bytes).
struct mission_fence_point_s {
	double lat;
	double lon;
	float alt;
	union {
		uint16_t vertex_count;                  // polygon vertices, in every vertex of it
		float circle_radius;                    // m
	};
	uint16_t nav_cmd;                       // NAV_CMD_FENCE_*
	uint8_t frame;                          // NAV_FRAME
	uint8_t _padding0[5];
};

// A safe (rally) point (24 bytes).
struct mission_safe_point_s {
	double lat;
	double lon;
	float alt;
	uint8_t frame;                          // NAV_FRAME
	uint8_t _padding0[3];
};

// Slot 0 of the fence and the safe points: how many follow, and a counter
// that every writer of a new set increments so that readers reload (4 bytes).
struct mission_stats_entry_s {
	uint16_t num_items;
	uint16_t update_counter;
};

// The compatibility record of the store (8 bytes).
struct dataman_compat_s {
	uint64_t key;
};

static_assert(sizeof(mission_item_s) == 56, "mission item layout");
static_assert(sizeof(mission_fence_point_s) == 32, "fence point layout");
static_assert(sizeof(mission_safe_point_s) == 24, "safe point layout");
static_assert(sizeof(mission_stats_entry_s) == 4, "stats entry layout");
static_assert(sizeof(dataman_compat_s) == 8, "compatibility record layout");
