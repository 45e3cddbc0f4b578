// Types and wire constants of the MAVLink frame layer.
#pragma once

#include <cstddef>
#include <cstdint>

#include "mavlink_version.h"

// The payload is copied to and from the wire as little-endian memory.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the MAVLink library needs a little-endian target");

#define MAVLINK_STX 0xFD            // start of a version 2 frame
#define MAVLINK_STX_MAVLINK1 0xFE   // start of a version 1 frame

#define MAVLINK_MAX_PAYLOAD_LEN 255
#define MAVLINK_CORE_HEADER_LEN 9           // version 2 header after the start byte
#define MAVLINK_CORE_HEADER_MAVLINK1_LEN 5  // version 1 header after the start byte
#define MAVLINK_NUM_HEADER_BYTES (MAVLINK_CORE_HEADER_LEN + 1)
#define MAVLINK_NUM_CHECKSUM_BYTES 2
#define MAVLINK_NUM_NON_PAYLOAD_BYTES (MAVLINK_NUM_HEADER_BYTES + MAVLINK_NUM_CHECKSUM_BYTES)
#define MAVLINK_SIGNATURE_BLOCK_LEN 13
#define MAVLINK_MAX_PACKET_LEN (MAVLINK_MAX_PAYLOAD_LEN + MAVLINK_NUM_NON_PAYLOAD_BYTES + MAVLINK_SIGNATURE_BLOCK_LEN)

// Incompatibility flags of a version 2 header. Only the signature flag is known; a frame
// carrying any other one is dropped.
#define MAVLINK_IFLAG_SIGNED 0x01
#define MAVLINK_IFLAG_MASK 0x01

#ifndef MAVLINK_COMM_NUM_BUFFERS
#define MAVLINK_COMM_NUM_BUFFERS 4
#endif

// A link's channel: selects the parser state, the sequence counter and the framing version.
enum mavlink_channel_t : uint8_t {
	MAVLINK_COMM_0 = 0,
	MAVLINK_COMM_1 = 1,
	MAVLINK_COMM_2 = 2,
	MAVLINK_COMM_3 = 3,
};

// This system's own identity, used as the sender of frames sent through the link hooks.
struct mavlink_system_t {
	uint8_t sysid;
	uint8_t compid;
};

// One message: the header of the frame it came in (or will go out) with, and its payload.
// The record is byte-packed so that the header and the payload are contiguous: the header
// and the first len payload bytes are its first len + 12 bytes.
struct __attribute__((packed)) mavlink_message_t {
	uint16_t checksum;       // CRC of the frame (accumulated while parsing)
	uint8_t magic;           // start byte: version 1 or version 2 framing
	uint8_t len;             // payload bytes on the wire
	uint8_t incompat_flags;  // version 2 only
	uint8_t compat_flags;    // version 2 only
	uint8_t seq;
	uint8_t sysid;
	uint8_t compid;
	uint32_t msgid : 24;
	uint64_t payload64[(MAVLINK_MAX_PAYLOAD_LEN + MAVLINK_NUM_CHECKSUM_BYTES + 7) / 8];
	uint8_t ck[2];           // checksum bytes as sent
	uint8_t signature[MAVLINK_SIGNATURE_BLOCK_LEN];  // of a received signed frame, not verified
};

#define MAVLINK_MESSAGE_HEADER_LEN 12
static_assert(offsetof(mavlink_message_t, payload64) == MAVLINK_MESSAGE_HEADER_LEN, "message header layout");
static_assert(sizeof(mavlink_message_t) == 291, "message record layout");

#define _MAV_PAYLOAD(msg) (reinterpret_cast<const uint8_t *>(msg) + MAVLINK_MESSAGE_HEADER_LEN)
#define _MAV_PAYLOAD_NON_CONST(msg) (reinterpret_cast<uint8_t *>(msg) + MAVLINK_MESSAGE_HEADER_LEN)

// Parser states, in the order the bytes of a frame arrive.
enum mavlink_parse_state_t : uint8_t {
	MAVLINK_PARSE_STATE_UNINIT = 0,
	MAVLINK_PARSE_STATE_IDLE,
	MAVLINK_PARSE_STATE_GOT_STX,
	MAVLINK_PARSE_STATE_GOT_LENGTH,
	MAVLINK_PARSE_STATE_GOT_INCOMPAT_FLAGS,
	MAVLINK_PARSE_STATE_GOT_COMPAT_FLAGS,
	MAVLINK_PARSE_STATE_GOT_SEQ,
	MAVLINK_PARSE_STATE_GOT_SYSID,
	MAVLINK_PARSE_STATE_GOT_COMPID,
	MAVLINK_PARSE_STATE_GOT_MSGID1,
	MAVLINK_PARSE_STATE_GOT_MSGID2,
	MAVLINK_PARSE_STATE_GOT_MSGID3,
	MAVLINK_PARSE_STATE_GOT_PAYLOAD,
	MAVLINK_PARSE_STATE_GOT_CRC1,
	MAVLINK_PARSE_STATE_SIGNATURE_WAIT,
};

// Outcome of the last byte given to the parser.
enum mavlink_framing_t : uint8_t {
	MAVLINK_FRAMING_INCOMPLETE = 0,       // no frame ended with this byte
	MAVLINK_FRAMING_OK = 1,               // a good frame ended
	MAVLINK_FRAMING_BAD_CRC = 2,          // a frame ended and its checksum is wrong
	MAVLINK_FRAMING_UNKNOWN_MESSAGE = 3,  // its message id is not in the table: it cannot be checked
	MAVLINK_FRAMING_BAD_LENGTH = 4,       // a version 1 frame whose length does not fit its message
	MAVLINK_FRAMING_BAD_FLAGS = 5,        // a version 2 frame with an unknown incompatibility flag
};

#define MAVLINK_STATUS_FLAG_IN_MAVLINK1 0x01   // the last good frame was version 1
#define MAVLINK_STATUS_FLAG_OUT_MAVLINK1 0x02  // frames of this channel go out as version 1
#define MAVLINK_STATUS_FLAG_IN_SIGNED 0x04     // the last good frame carried a signature

// Per-channel parser state and counters.
struct mavlink_status_t {
	uint8_t msg_received;            // mavlink_framing_t of the last byte
	uint8_t buffer_overrun;          // frames lost for lack of buffer space (the record holds any frame)
	uint8_t parse_error;             // bytes outside any frame (wraps)
	uint8_t parse_state;             // mavlink_parse_state_t
	uint8_t packet_idx;              // payload bytes received of the current frame
	uint8_t current_rx_seq;          // sequence number of the last good frame
	uint8_t current_tx_seq;          // sequence number of the next frame sent on this channel
	uint16_t packet_rx_success_count;
	uint16_t packet_rx_drop_count;   // whole frames rejected (checksum, unknown id, length, flags)
	uint8_t flags;                   // MAVLINK_STATUS_FLAG_*
	uint8_t signature_wait;          // signature bytes still to come
};

// Per-message facts the frame layer needs: checksum seed, lengths and where the target ids are.
#define MAV_MSG_ENTRY_FLAG_HAVE_TARGET_SYSTEM 0x01
#define MAV_MSG_ENTRY_FLAG_HAVE_TARGET_COMPONENT 0x02

struct mavlink_msg_entry_t {
	uint32_t msgid;
	uint8_t crc_extra;
	uint8_t min_msg_len;   // base fields only
	uint8_t max_msg_len;   // with extension fields
	uint8_t flags;         // MAV_MSG_ENTRY_FLAG_*
	uint8_t target_system_ofs;
	uint8_t target_component_ofs;
};
