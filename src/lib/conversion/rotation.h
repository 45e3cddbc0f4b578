/**
 * @file rotation.h
 *
 * The 41 standard orientations in which sensors and boards are mounted, and
 * their forms as rotation matrix, quaternion and in-place rotation of raw
 * samples. Each rotation takes a vector from the sensor frame to the board
 * frame: v_board = R * v_sensor.
 */

#pragma once

#include <cstdint>

#include <matrix/math.hpp>

// Value = index into rot_lookup. Parameters hold these values as integers;
// anything from ROTATION_MAX on (or a negative value) names no rotation.
enum Rotation : int32_t {
	ROTATION_NONE                      = 0,
	ROTATION_YAW_45                    = 1,
	ROTATION_YAW_90                    = 2,
	ROTATION_YAW_135                   = 3,
	ROTATION_YAW_180                   = 4,
	ROTATION_YAW_225                   = 5,
	ROTATION_YAW_270                   = 6,
	ROTATION_YAW_315                   = 7,
	ROTATION_ROLL_180                  = 8,
	ROTATION_ROLL_180_YAW_45           = 9,
	ROTATION_ROLL_180_YAW_90           = 10,
	ROTATION_ROLL_180_YAW_135          = 11,
	ROTATION_PITCH_180                 = 12,
	ROTATION_ROLL_180_YAW_225          = 13,
	ROTATION_ROLL_180_YAW_270          = 14,
	ROTATION_ROLL_180_YAW_315          = 15,
	ROTATION_ROLL_90                   = 16,
	ROTATION_ROLL_90_YAW_45            = 17,
	ROTATION_ROLL_90_YAW_90            = 18,
	ROTATION_ROLL_90_YAW_135           = 19,
	ROTATION_ROLL_270                  = 20,
	ROTATION_ROLL_270_YAW_45           = 21,
	ROTATION_ROLL_270_YAW_90           = 22,
	ROTATION_ROLL_270_YAW_135          = 23,
	ROTATION_PITCH_90                  = 24,
	ROTATION_PITCH_270                 = 25,
	ROTATION_PITCH_180_YAW_90          = 26,
	ROTATION_PITCH_180_YAW_270         = 27,
	ROTATION_ROLL_90_PITCH_90          = 28,
	ROTATION_ROLL_180_PITCH_90         = 29,
	ROTATION_ROLL_270_PITCH_90         = 30,
	ROTATION_ROLL_90_PITCH_180         = 31,
	ROTATION_ROLL_270_PITCH_180        = 32,
	ROTATION_ROLL_90_PITCH_270         = 33,
	ROTATION_ROLL_180_PITCH_270        = 34,
	ROTATION_ROLL_270_PITCH_270        = 35,
	ROTATION_ROLL_90_PITCH_180_YAW_90  = 36,
	ROTATION_ROLL_90_YAW_270           = 37,
	ROTATION_ROLL_90_PITCH_68_YAW_293  = 38,
	ROTATION_PITCH_315                 = 39,
	ROTATION_ROLL_90_PITCH_315         = 40,

	ROTATION_MAX
};

// Euler angles of one orientation, whole degrees.
struct rot_lookup_t {
	uint16_t roll;
	uint16_t pitch;
	uint16_t yaw;
};

extern const rot_lookup_t rot_lookup[ROTATION_MAX];

// The rotation as a matrix; the identity for a value that names no rotation.
matrix::Dcmf get_rot_matrix(enum Rotation rot);

// The rotation as a quaternion; the identity for a value that names no rotation.
matrix::Quatf get_rot_quaternion(enum Rotation rot);

/**
 * Rotates a raw 16-bit sample in place. Quarter-turn orientations exchange
 * and negate components exactly (the negation saturates: -32768 becomes
 * 32767 and 32767 becomes -32768); the others go through the rotation
 * matrix, rounded to the nearest count and clamped to [-32768, 32767]. A
 * value that names no rotation leaves the sample unchanged.
 */
void rotate_3i(enum Rotation rot, int16_t &x, int16_t &y, int16_t &z);

/**
 * Rotates a float vector in place: exact exchanges and sign changes for the
 * quarter-turn orientations, the rotation matrix for the others. A value that
 * names no rotation leaves it unchanged.
 */
void rotate_3f(enum Rotation rot, float &x, float &y, float &z);
