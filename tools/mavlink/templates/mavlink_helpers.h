// The MAVLink frame layer: per-channel state, payload access, frame finalisation with
// version 1 or version 2 framing, output through the link hooks, and the frame parser.
#pragma once

#include <cstring>

#include "mavlink_crc.h"
#include "mavlink_msg_entries.h"
#include "mavlink_types.h"

// This system's identity, the sender of frames that go out through the link hooks.
inline mavlink_system_t mavlink_system = {1, 1};

// Link hooks, defined by the link layer. Every frame sent on a channel is handed over as one
// start call with the frame length, the bytes in one or more pieces, and one end call.
void mavlink_start_uart_send(mavlink_channel_t chan, uint16_t length);
void mavlink_send_uart_bytes(mavlink_channel_t chan, const uint8_t *bytes, uint16_t length);
void mavlink_end_uart_send(mavlink_channel_t chan, uint16_t length);

// Parser state and counters of a channel; null for a channel that does not exist.
inline mavlink_status_t *mavlink_get_channel_status(uint8_t chan)
{
	static mavlink_status_t statuses[MAVLINK_COMM_NUM_BUFFERS];
	return chan < MAVLINK_COMM_NUM_BUFFERS ? &statuses[chan] : nullptr;
}

// The frame being received on a channel; null for a channel that does not exist.
inline mavlink_message_t *mavlink_get_channel_buffer(uint8_t chan)
{
	static mavlink_message_t buffers[MAVLINK_COMM_NUM_BUFFERS];
	return chan < MAVLINK_COMM_NUM_BUFFERS ? &buffers[chan] : nullptr;
}

// Drops a partly received frame; the counters stay.
static inline void mavlink_reset_channel_status(uint8_t chan)
{
	mavlink_status_t *status = mavlink_get_channel_status(chan);

	if (status != nullptr) {
		status->parse_state = MAVLINK_PARSE_STATE_IDLE;
	}
}

// Selects the framing of frames sent on a channel: 1 for version 1, anything else for 2.
static inline void mavlink_set_proto_version(uint8_t chan, unsigned version)
{
	mavlink_status_t *status = mavlink_get_channel_status(chan);

	if (status == nullptr) {
		return;
	}

	if (version == 1) {
		status->flags |= MAVLINK_STATUS_FLAG_OUT_MAVLINK1;

	} else {
		status->flags &= static_cast<uint8_t>(~MAVLINK_STATUS_FLAG_OUT_MAVLINK1);
	}
}

static inline unsigned mavlink_get_proto_version(uint8_t chan)
{
	const mavlink_status_t *status = mavlink_get_channel_status(chan);
	return (status != nullptr && (status->flags & MAVLINK_STATUS_FLAG_OUT_MAVLINK1)) ? 1 : 2;
}

// ---- payload access (little-endian wire, any alignment) ----

template <typename T>
static inline void _mav_put(uint8_t *buf, uint8_t ofs, T value)
{
	memcpy(buf + ofs, &value, sizeof(T));
}

template <typename T>
static inline T _mav_get(const uint8_t *buf, uint8_t ofs)
{
	T value;
	memcpy(&value, buf + ofs, sizeof(T));
	return value;
}

// Copies count elements; a null source sends zeros.
template <typename T>
static inline void _mav_put_array(uint8_t *buf, uint8_t ofs, const T *src, uint8_t count)
{
	if (src != nullptr) {
		memcpy(buf + ofs, src, sizeof(T) * count);

	} else {
		memset(buf + ofs, 0, sizeof(T) * count);
	}
}

// Copies a text of at most count characters and zero-fills the rest, so a short string does
// not make the copy read past its end. A full-length text needs no terminator.
static inline void _mav_put_char_array(uint8_t *buf, uint8_t ofs, const char *src, uint8_t count)
{
	size_t n = 0;

	if (src != nullptr) {
		while (n < count && src[n] != '\0') {
			n++;
		}

		memcpy(buf + ofs, src, n);
	}

	memset(buf + ofs + n, 0, count - n);
}

// Copies count payload bytes from offset ofs; bytes beyond the received length (truncated on
// the wire because they were zero) read as zero.
static inline void _mav_copy_from_payload(const mavlink_message_t *msg, uint16_t ofs, void *dst, uint16_t count)
{
	uint16_t avail = msg->len > ofs ? static_cast<uint16_t>(msg->len - ofs) : 0;

	if (avail > count) {
		avail = count;
	}

	memcpy(dst, _MAV_PAYLOAD(msg) + ofs, avail);
	memset(static_cast<uint8_t *>(dst) + avail, 0, count - avail);
}

template <typename T>
static inline T _mav_get_field(const mavlink_message_t *msg, uint8_t ofs)
{
	uint8_t bytes[sizeof(T)];
	_mav_copy_from_payload(msg, ofs, bytes, sizeof(T));
	return _mav_get<T>(bytes, 0);
}

template <typename T>
static inline uint16_t _mav_get_array_field(const mavlink_message_t *msg, uint8_t ofs, T *dst, uint8_t count)
{
	_mav_copy_from_payload(msg, ofs, dst, static_cast<uint16_t>(sizeof(T) * count));
	return count;
}

// ---- framing ----

// Version 2 drops the zero bytes at the end of the payload; one byte always stays.
static inline uint8_t _mav_trim_payload(const uint8_t *payload, uint8_t length)
{
	while (length > 1 && payload[length - 1] == 0) {
		length--;
	}

	return length;
}

// Version 1 framing is used when the channel asks for it and the id fits its one byte;
// ids above 255 exist only in version 2 and go out as version 2 frames on any channel.
static inline bool _mav_use_mavlink1(const mavlink_status_t *status, uint32_t msgid)
{
	return (status->flags & MAVLINK_STATUS_FLAG_OUT_MAVLINK1) != 0 && msgid <= 0xFF;
}

// Length of the header with its start byte.
static inline uint8_t _mav_header_len(bool mavlink1)
{
	return mavlink1 ? MAVLINK_CORE_HEADER_MAVLINK1_LEN + 1 : MAVLINK_NUM_HEADER_BYTES;
}

// Writes the start byte and the header; returns the header length.
static inline uint8_t _mav_put_header(uint8_t *header, bool mavlink1, uint8_t len, uint8_t incompat_flags,
				      uint8_t compat_flags, uint8_t seq, uint8_t sysid, uint8_t compid, uint32_t msgid)
{
	if (mavlink1) {
		header[0] = MAVLINK_STX_MAVLINK1;
		header[1] = len;
		header[2] = seq;
		header[3] = sysid;
		header[4] = compid;
		header[5] = static_cast<uint8_t>(msgid & 0xFF);
		return MAVLINK_CORE_HEADER_MAVLINK1_LEN + 1;
	}

	header[0] = MAVLINK_STX;
	header[1] = len;
	header[2] = incompat_flags;
	header[3] = compat_flags;
	header[4] = seq;
	header[5] = sysid;
	header[6] = compid;
	header[7] = static_cast<uint8_t>(msgid & 0xFF);
	header[8] = static_cast<uint8_t>((msgid >> 8) & 0xFF);
	header[9] = static_cast<uint8_t>((msgid >> 16) & 0xFF);
	return MAVLINK_NUM_HEADER_BYTES;
}

// The checksum covers the header without its start byte, the payload and the message's
// CRC-extra byte.
static inline uint16_t _mav_frame_checksum(const uint8_t *header, uint8_t header_len, const uint8_t *payload,
		uint8_t len, uint8_t crc_extra)
{
	uint16_t crc;
	crc_init(&crc);
	crc_accumulate_buffer(&crc, header + 1, static_cast<uint16_t>(header_len - 1));
	crc_accumulate_buffer(&crc, payload, len);
	crc_accumulate(crc_extra, &crc);
	return crc;
}

static inline uint8_t _mav_header_of(const mavlink_message_t *msg, uint8_t *header)
{
	return _mav_put_header(header, msg->magic == MAVLINK_STX_MAVLINK1, msg->len, msg->incompat_flags,
			       msg->compat_flags, msg->seq, msg->sysid, msg->compid, msg->msgid);
}

// Completes the header and checksum of a packed message for the framing and the sequence
// counter of status. length is the full payload (with extension fields) and min_length that
// of the base fields; version 1 sends the base fields only, version 2 drops trailing zeros.
// Returns the frame length.
static inline uint16_t mavlink_finalize_message_buffer(mavlink_message_t *msg, uint8_t system_id,
		uint8_t component_id, mavlink_status_t *status, uint8_t min_length, uint8_t length, uint8_t crc_extra)
{
	const bool mavlink1 = _mav_use_mavlink1(status, msg->msgid);
	uint8_t *payload = _MAV_PAYLOAD_NON_CONST(msg);

	msg->magic = mavlink1 ? MAVLINK_STX_MAVLINK1 : MAVLINK_STX;
	msg->len = mavlink1 ? min_length : _mav_trim_payload(payload, length);
	msg->incompat_flags = 0;
	msg->compat_flags = 0;
	msg->seq = status->current_tx_seq++;
	msg->sysid = system_id;
	msg->compid = component_id;

	uint8_t header[MAVLINK_NUM_HEADER_BYTES];
	const uint8_t header_len = _mav_header_of(msg, header);
	msg->checksum = _mav_frame_checksum(header, header_len, payload, msg->len, crc_extra);
	msg->ck[0] = static_cast<uint8_t>(msg->checksum & 0xFF);
	msg->ck[1] = static_cast<uint8_t>(msg->checksum >> 8);
	return static_cast<uint16_t>(header_len + msg->len + MAVLINK_NUM_CHECKSUM_BYTES);
}

// As above on a channel; returns 0 (nothing finalised) for a channel that does not exist.
static inline uint16_t mavlink_finalize_message_chan(mavlink_message_t *msg, uint8_t system_id,
		uint8_t component_id, uint8_t chan, uint8_t min_length, uint8_t length, uint8_t crc_extra)
{
	mavlink_status_t *status = mavlink_get_channel_status(chan);

	if (status == nullptr) {
		return 0;
	}

	return mavlink_finalize_message_buffer(msg, system_id, component_id, status, min_length, length, crc_extra);
}

static inline uint16_t mavlink_finalize_message(mavlink_message_t *msg, uint8_t system_id, uint8_t component_id,
		uint8_t min_length, uint8_t length, uint8_t crc_extra)
{
	return mavlink_finalize_message_chan(msg, system_id, component_id, MAVLINK_COMM_0, min_length, length,
					     crc_extra);
}

static inline uint16_t mavlink_msg_get_send_buffer_length(const mavlink_message_t *msg)
{
	const uint16_t header_len = _mav_header_len(msg->magic == MAVLINK_STX_MAVLINK1);
	const bool signed_frame = msg->magic != MAVLINK_STX_MAVLINK1 && (msg->incompat_flags & MAVLINK_IFLAG_SIGNED);
	return static_cast<uint16_t>(header_len + msg->len + MAVLINK_NUM_CHECKSUM_BYTES +
				     (signed_frame ? MAVLINK_SIGNATURE_BLOCK_LEN : 0));
}

// Writes the frame of a finalised or received message into buf, which holds
// MAVLINK_MAX_PACKET_LEN bytes; a received signed frame keeps its signature. Returns the
// frame length.
static inline uint16_t mavlink_msg_to_send_buffer(uint8_t *buf, const mavlink_message_t *msg)
{
	uint16_t n = _mav_header_of(msg, buf);
	memcpy(buf + n, _MAV_PAYLOAD(msg), msg->len);
	n = static_cast<uint16_t>(n + msg->len);
	buf[n++] = msg->ck[0];
	buf[n++] = msg->ck[1];

	if (msg->magic != MAVLINK_STX_MAVLINK1 && (msg->incompat_flags & MAVLINK_IFLAG_SIGNED)) {
		memcpy(buf + n, msg->signature, MAVLINK_SIGNATURE_BLOCK_LEN);
		n = static_cast<uint16_t>(n + MAVLINK_SIGNATURE_BLOCK_LEN);
	}

	return n;
}

// Hands the rest of one frame to the link hooks of chan, after mavlink_start_uart_send.
static inline void _mav_send_frame_bytes(mavlink_channel_t chan, const uint8_t *header, uint8_t header_len,
		const uint8_t *payload, uint8_t len, uint16_t checksum)
{
	const uint8_t ck[2] = {static_cast<uint8_t>(checksum & 0xFF), static_cast<uint8_t>(checksum >> 8)};

	mavlink_send_uart_bytes(chan, header, header_len);
	mavlink_send_uart_bytes(chan, payload, len);
	mavlink_send_uart_bytes(chan, ck, MAVLINK_NUM_CHECKSUM_BYTES);
	mavlink_end_uart_send(chan, static_cast<uint16_t>(header_len + len + MAVLINK_NUM_CHECKSUM_BYTES));
}

// Frames a packed payload as a message of this system (mavlink_system) and sends it on chan.
// The sequence number is taken after mavlink_start_uart_send, inside the window in which the
// link serialises its frames, so that senders in several threads do not race for it.
static inline void _mav_finalize_message_chan_send(mavlink_channel_t chan, uint32_t msgid, const uint8_t *packet,
		uint8_t min_length, uint8_t length, uint8_t crc_extra)
{
	mavlink_status_t *status = mavlink_get_channel_status(chan);

	if (status == nullptr) {
		return;
	}

	const bool mavlink1 = _mav_use_mavlink1(status, msgid);
	const uint8_t len = mavlink1 ? min_length : _mav_trim_payload(packet, length);
	mavlink_start_uart_send(chan, static_cast<uint16_t>(_mav_header_len(mavlink1) + len + MAVLINK_NUM_CHECKSUM_BYTES));

	uint8_t header[MAVLINK_NUM_HEADER_BYTES];
	const uint8_t header_len = _mav_put_header(header, mavlink1, len, 0, 0, status->current_tx_seq++,
				   mavlink_system.sysid, mavlink_system.compid, msgid);
	_mav_send_frame_bytes(chan, header, header_len, packet, len,
			      _mav_frame_checksum(header, header_len, packet, len, crc_extra));
}

// Sends a received message on another channel (forwarding): sender ids and sequence number
// stay, the frame is built anew with the framing of chan and without a signature. Messages
// whose id is not in the table are not sent.
static inline void _mavlink_resend_uart(mavlink_channel_t chan, const mavlink_message_t *msg)
{
	mavlink_status_t *status = mavlink_get_channel_status(chan);
	const mavlink_msg_entry_t *entry = mavlink_get_msg_entry(msg->msgid);

	if (status == nullptr || entry == nullptr) {
		return;
	}

	const bool mavlink1 = _mav_use_mavlink1(status, msg->msgid);
	uint8_t padded[MAVLINK_MAX_PAYLOAD_LEN];
	const uint8_t *payload = _MAV_PAYLOAD(msg);
	uint8_t len;

	if (mavlink1) {
		// The base fields, with those truncated away on a version 2 wire restored as zeros.
		len = entry->min_msg_len;
		_mav_copy_from_payload(msg, 0, padded, len);
		payload = padded;

	} else {
		len = msg->len > 0 ? _mav_trim_payload(payload, msg->len) : 0;
	}

	uint8_t header[MAVLINK_NUM_HEADER_BYTES];
	const uint8_t header_len = _mav_put_header(header, mavlink1, len, 0, 0, msg->seq, msg->sysid, msg->compid,
				   msg->msgid);
	mavlink_start_uart_send(chan, static_cast<uint16_t>(header_len + len + MAVLINK_NUM_CHECKSUM_BYTES));
	_mav_send_frame_bytes(chan, header, header_len, payload, len,
			      _mav_frame_checksum(header, header_len, payload, len, entry->crc_extra));
}

// ---- parsing ----

// Folds a received byte into the checksum kept in the frame record.
static inline void _mav_parse_crc(mavlink_message_t *rxmsg, uint8_t c)
{
	uint16_t crc = rxmsg->checksum;
	crc_accumulate(c, &crc);
	rxmsg->checksum = crc;
}

// Checks a completely received frame.
static inline uint8_t _mav_check_frame(const mavlink_message_t *rxmsg)
{
	const mavlink_msg_entry_t *entry = mavlink_get_msg_entry(rxmsg->msgid);

	if (entry == nullptr) {
		return MAVLINK_FRAMING_UNKNOWN_MESSAGE;
	}

	const uint16_t received = static_cast<uint16_t>(rxmsg->ck[0] | (rxmsg->ck[1] << 8));

	if (received != rxmsg->checksum) {
		return MAVLINK_FRAMING_BAD_CRC;
	}

	if (rxmsg->magic == MAVLINK_STX_MAVLINK1) {
		// Version 1 never truncates; a longer payload carries extension fields.
		if (rxmsg->len < entry->min_msg_len) {
			return MAVLINK_FRAMING_BAD_LENGTH;
		}

	} else if (rxmsg->incompat_flags & ~MAVLINK_IFLAG_MASK) {
		return MAVLINK_FRAMING_BAD_FLAGS;
	}

	return MAVLINK_FRAMING_OK;
}

// Feeds one received byte to the parser with its frame record and status. When a frame ends
// with this byte, the result says whether it is good; a good one is copied to r_message
// (if given), its payload zero-filled past the received length. The status is copied to
// r_mavlink_status (if given) after every byte.
// Rejected frames are skipped whole and counted in packet_rx_drop_count; bytes outside any
// frame count in parse_error. A signed frame is accepted without checking its signature.
static inline uint8_t mavlink_frame_char_buffer(mavlink_message_t *rxmsg, mavlink_status_t *status, uint8_t c,
		mavlink_message_t *r_message, mavlink_status_t *r_mavlink_status)
{
	bool complete = false;
	status->msg_received = MAVLINK_FRAMING_INCOMPLETE;

	switch (status->parse_state) {
	case MAVLINK_PARSE_STATE_UNINIT:
	case MAVLINK_PARSE_STATE_IDLE:
		if (c == MAVLINK_STX || c == MAVLINK_STX_MAVLINK1) {
			rxmsg->magic = c;
			rxmsg->len = 0;
			rxmsg->incompat_flags = 0;
			rxmsg->compat_flags = 0;
			rxmsg->msgid = 0;
			rxmsg->checksum = X25_INIT_CRC;
			status->packet_idx = 0;
			status->signature_wait = 0;
			status->parse_state = MAVLINK_PARSE_STATE_GOT_STX;

		} else {
			status->parse_error++;
		}

		break;

	case MAVLINK_PARSE_STATE_GOT_STX:
		rxmsg->len = c;
		_mav_parse_crc(rxmsg, c);
		// A version 1 header has no flag bytes: go on with the sequence number.
		status->parse_state = rxmsg->magic == MAVLINK_STX_MAVLINK1 ? MAVLINK_PARSE_STATE_GOT_COMPAT_FLAGS :
				      MAVLINK_PARSE_STATE_GOT_LENGTH;
		break;

	case MAVLINK_PARSE_STATE_GOT_LENGTH:
		rxmsg->incompat_flags = c;
		_mav_parse_crc(rxmsg, c);
		status->parse_state = MAVLINK_PARSE_STATE_GOT_INCOMPAT_FLAGS;
		break;

	case MAVLINK_PARSE_STATE_GOT_INCOMPAT_FLAGS:
		rxmsg->compat_flags = c;
		_mav_parse_crc(rxmsg, c);
		status->parse_state = MAVLINK_PARSE_STATE_GOT_COMPAT_FLAGS;
		break;

	case MAVLINK_PARSE_STATE_GOT_COMPAT_FLAGS:
		rxmsg->seq = c;
		_mav_parse_crc(rxmsg, c);
		status->parse_state = MAVLINK_PARSE_STATE_GOT_SEQ;
		break;

	case MAVLINK_PARSE_STATE_GOT_SEQ:
		rxmsg->sysid = c;
		_mav_parse_crc(rxmsg, c);
		status->parse_state = MAVLINK_PARSE_STATE_GOT_SYSID;
		break;

	case MAVLINK_PARSE_STATE_GOT_SYSID:
		rxmsg->compid = c;
		_mav_parse_crc(rxmsg, c);
		status->parse_state = MAVLINK_PARSE_STATE_GOT_COMPID;
		break;

	case MAVLINK_PARSE_STATE_GOT_COMPID:
		rxmsg->msgid = c;
		_mav_parse_crc(rxmsg, c);

		if (rxmsg->magic == MAVLINK_STX_MAVLINK1) {
			status->parse_state = rxmsg->len > 0 ? MAVLINK_PARSE_STATE_GOT_MSGID3 : MAVLINK_PARSE_STATE_GOT_PAYLOAD;

		} else {
			status->parse_state = MAVLINK_PARSE_STATE_GOT_MSGID1;
		}

		break;

	case MAVLINK_PARSE_STATE_GOT_MSGID1:
		rxmsg->msgid = rxmsg->msgid | (static_cast<uint32_t>(c) << 8);
		_mav_parse_crc(rxmsg, c);
		status->parse_state = MAVLINK_PARSE_STATE_GOT_MSGID2;
		break;

	case MAVLINK_PARSE_STATE_GOT_MSGID2:
		rxmsg->msgid = rxmsg->msgid | (static_cast<uint32_t>(c) << 16);
		_mav_parse_crc(rxmsg, c);
		status->parse_state = rxmsg->len > 0 ? MAVLINK_PARSE_STATE_GOT_MSGID3 : MAVLINK_PARSE_STATE_GOT_PAYLOAD;
		break;

	case MAVLINK_PARSE_STATE_GOT_MSGID3:
		_MAV_PAYLOAD_NON_CONST(rxmsg)[status->packet_idx++] = c;
		_mav_parse_crc(rxmsg, c);

		if (status->packet_idx == rxmsg->len) {
			status->parse_state = MAVLINK_PARSE_STATE_GOT_PAYLOAD;
		}

		break;

	case MAVLINK_PARSE_STATE_GOT_PAYLOAD: {
			// The first checksum byte: close the expected checksum with the CRC-extra byte.
			const mavlink_msg_entry_t *entry = mavlink_get_msg_entry(rxmsg->msgid);

			if (entry != nullptr) {
				_mav_parse_crc(rxmsg, entry->crc_extra);
			}

			rxmsg->ck[0] = c;
			status->parse_state = MAVLINK_PARSE_STATE_GOT_CRC1;
			break;
		}

	case MAVLINK_PARSE_STATE_GOT_CRC1:
		rxmsg->ck[1] = c;

		if (rxmsg->magic != MAVLINK_STX_MAVLINK1 && (rxmsg->incompat_flags & MAVLINK_IFLAG_SIGNED)) {
			status->signature_wait = MAVLINK_SIGNATURE_BLOCK_LEN;
			status->parse_state = MAVLINK_PARSE_STATE_SIGNATURE_WAIT;

		} else {
			complete = true;
		}

		break;

	case MAVLINK_PARSE_STATE_SIGNATURE_WAIT:
		rxmsg->signature[MAVLINK_SIGNATURE_BLOCK_LEN - status->signature_wait] = c;
		status->signature_wait--;
		complete = status->signature_wait == 0;
		break;

	default:
		status->parse_state = MAVLINK_PARSE_STATE_IDLE;
		break;
	}

	if (complete) {
		const uint8_t result = _mav_check_frame(rxmsg);
		status->msg_received = result;
		status->parse_state = MAVLINK_PARSE_STATE_IDLE;

		if (result == MAVLINK_FRAMING_OK) {
			// Bytes truncated on the wire read as zero also through _MAV_PAYLOAD.
			memset(_MAV_PAYLOAD_NON_CONST(rxmsg) + rxmsg->len, 0, MAVLINK_MAX_PAYLOAD_LEN - rxmsg->len);
			status->packet_rx_success_count++;
			status->current_rx_seq = rxmsg->seq;
			uint8_t flags = static_cast<uint8_t>(status->flags & ~(MAVLINK_STATUS_FLAG_IN_MAVLINK1 |
							     MAVLINK_STATUS_FLAG_IN_SIGNED));

			if (rxmsg->magic == MAVLINK_STX_MAVLINK1) {
				flags |= MAVLINK_STATUS_FLAG_IN_MAVLINK1;

			} else if (rxmsg->incompat_flags & MAVLINK_IFLAG_SIGNED) {
				flags |= MAVLINK_STATUS_FLAG_IN_SIGNED;
			}

			// The byte also holds the output version that senders read: written only on change.
			if (flags != status->flags) {
				status->flags = flags;
			}

			if (r_message != nullptr && r_message != rxmsg) {
				memcpy(static_cast<void *>(r_message), rxmsg, sizeof(mavlink_message_t));
			}

		} else {
			status->packet_rx_drop_count++;
		}
	}

	if (r_mavlink_status != nullptr && r_mavlink_status != status) {
		*r_mavlink_status = *status;
	}

	return status->msg_received;
}

// The same with the frame record and status of a channel. Returns the framing result, or
// MAVLINK_FRAMING_INCOMPLETE for a channel that does not exist.
static inline uint8_t mavlink_frame_char(uint8_t chan, uint8_t c, mavlink_message_t *r_message,
		mavlink_status_t *r_mavlink_status)
{
	mavlink_message_t *rxmsg = mavlink_get_channel_buffer(chan);
	mavlink_status_t *status = mavlink_get_channel_status(chan);

	if (rxmsg == nullptr || status == nullptr) {
		return MAVLINK_FRAMING_INCOMPLETE;
	}

	return mavlink_frame_char_buffer(rxmsg, status, c, r_message, r_mavlink_status);
}

// Returns 1 when c ends a good frame on chan (copied to r_message), else 0.
static inline uint8_t mavlink_parse_char(uint8_t chan, uint8_t c, mavlink_message_t *r_message,
		mavlink_status_t *r_mavlink_status)
{
	return mavlink_frame_char(chan, c, r_message, r_mavlink_status) == MAVLINK_FRAMING_OK ? 1 : 0;
}
