// The frame layer of the generated MAVLink library: checksum, packing and decoding,
// version 1 and version 2 framing, the link hooks, forwarding and the per-channel parser.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include <mavlink/mavlink.h>
#include <mavlink/mavlink_msg_info.h>

namespace
{

using Bytes = std::vector<uint8_t>;

// Frames handed to the link hooks, per channel, checked for a consistent start/bytes/end.
struct HookCapture {
	std::vector<std::pair<mavlink_channel_t, Bytes>> frames;
	Bytes current;
	int open_length{-1};
	bool consistent{true};
};

HookCapture hooks;

} // namespace

void mavlink_start_uart_send(mavlink_channel_t, uint16_t length)
{
	hooks.consistent = hooks.consistent && hooks.open_length < 0;
	hooks.open_length = length;
	hooks.current.clear();
}

void mavlink_send_uart_bytes(mavlink_channel_t, const uint8_t *bytes, uint16_t length)
{
	hooks.consistent = hooks.consistent && hooks.open_length >= 0;
	hooks.current.insert(hooks.current.end(), bytes, bytes + length);
}

void mavlink_end_uart_send(mavlink_channel_t chan, uint16_t length)
{
	hooks.consistent = hooks.consistent && hooks.open_length == length && hooks.current.size() == length;
	hooks.frames.emplace_back(chan, hooks.current);
	hooks.open_length = -1;
}

namespace
{

class MavlinkFrame : public ::testing::Test
{
protected:
	void SetUp() override
	{
		for (uint8_t chan = 0; chan < MAVLINK_COMM_NUM_BUFFERS; chan++) {
			*mavlink_get_channel_status(chan) = mavlink_status_t{};
			*mavlink_get_channel_buffer(chan) = mavlink_message_t{};
		}

		hooks = HookCapture{};
		mavlink_system = {1, 1};
	}

	static Bytes frame_of(const mavlink_message_t &msg)
	{
		Bytes buf(MAVLINK_MAX_PACKET_LEN);
		buf.resize(mavlink_msg_to_send_buffer(buf.data(), &msg));
		return buf;
	}

	// Feeds bytes to a channel's parser; returns the framing result of every frame that ended.
	static std::vector<uint8_t> feed(uint8_t chan, const Bytes &bytes, std::vector<mavlink_message_t> *good = nullptr)
	{
		std::vector<uint8_t> results;
		mavlink_message_t msg{};
		mavlink_status_t status{};

		for (uint8_t b : bytes) {
			const uint8_t r = mavlink_frame_char(chan, b, &msg, &status);

			if (r != MAVLINK_FRAMING_INCOMPLETE) {
				results.push_back(r);

				if (r == MAVLINK_FRAMING_OK && good != nullptr) {
					good->push_back(msg);
				}
			}
		}

		return results;
	}

	// A frame assembled by hand, for headers the library itself never sends.
	static Bytes raw_frame(bool v1, uint8_t incompat, uint32_t msgid, const Bytes &payload, uint8_t crc_extra)
	{
		uint8_t header[MAVLINK_NUM_HEADER_BYTES];
		const uint8_t n = _mav_put_header(header, v1, static_cast<uint8_t>(payload.size()), incompat, 0, 9, 5, 6,
						  msgid);
		const uint16_t crc = _mav_frame_checksum(header, n, payload.data(), static_cast<uint8_t>(payload.size()),
				     crc_extra);
		Bytes frame(header, header + n);
		frame.insert(frame.end(), payload.begin(), payload.end());
		frame.push_back(static_cast<uint8_t>(crc & 0xFF));
		frame.push_back(static_cast<uint8_t>(crc >> 8));
		return frame;
	}

	static Bytes attitude_frame(uint8_t chan)
	{
		mavlink_message_t msg{};
		mavlink_msg_attitude_pack_chan(3, 4, chan, &msg, 1000, 0.5f, -0.25f, 1.75f, 0.f, 0.f, 2.f);
		return frame_of(msg);
	}
};

TEST_F(MavlinkFrame, ChecksumIsCrc16Mcrf4xx)
{
	const uint8_t check[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
	EXPECT_EQ(crc_calculate(check, sizeof(check)), 0x6F91);
	EXPECT_EQ(crc_calculate(check, 0), 0xFFFF);
}

TEST_F(MavlinkFrame, PackAndDecodeRoundTrip)
{
	mavlink_message_t msg{};
	const uint16_t n = mavlink_msg_heartbeat_pack(7, 8, &msg, 2, 12, 81, 0x40000, 4);
	EXPECT_EQ(n, MAVLINK_NUM_NON_PAYLOAD_BYTES + 9);
	EXPECT_EQ(msg.magic, MAVLINK_STX);
	EXPECT_EQ(msg.msgid, MAVLINK_MSG_ID_HEARTBEAT);
	EXPECT_EQ(msg.sysid, 7);
	EXPECT_EQ(msg.compid, 8);

	mavlink_heartbeat_t hb{};
	mavlink_msg_heartbeat_decode(&msg, &hb);
	EXPECT_EQ(hb.type, 2);
	EXPECT_EQ(hb.autopilot, 12);
	EXPECT_EQ(hb.base_mode, 81);
	EXPECT_EQ(hb.custom_mode, 0x40000u);
	EXPECT_EQ(hb.system_status, 4);
	EXPECT_EQ(hb.mavlink_version, MAVLINK_VERSION);
	EXPECT_EQ(mavlink_msg_heartbeat_get_custom_mode(&msg), 0x40000u);

	// Encoding the decoded struct gives the same payload.
	mavlink_message_t again{};
	mavlink_msg_heartbeat_encode(7, 8, &again, &hb);
	EXPECT_EQ(again.len, msg.len);
	EXPECT_EQ(0, memcmp(_MAV_PAYLOAD(&again), _MAV_PAYLOAD(&msg), msg.len));

	// Array fields.
	mavlink_attitude_target_t at{};
	at.q[0] = 1.f;
	at.q[3] = -0.5f;
	at.thrust = 0.25f;
	at.type_mask = 7;
	mavlink_msg_attitude_target_encode(1, 1, &msg, &at);
	float q[4];
	EXPECT_EQ(mavlink_msg_attitude_target_get_q(&msg, q), 4);
	EXPECT_EQ(q[3], -0.5f);
	mavlink_attitude_target_t out{};
	mavlink_msg_attitude_target_decode(&msg, &out);
	EXPECT_EQ(0, memcmp(out.q, at.q, sizeof(at.q)));
	EXPECT_EQ(out.thrust, 0.25f);
	EXPECT_EQ(out.type_mask, 7);
}

// Version 2 drops trailing zero bytes (one byte always stays); decoding restores them as zeros.
TEST_F(MavlinkFrame, Version2TruncatesTrailingZeros)
{
	struct Case {
		float yawspeed;
		float roll;
		uint32_t time;
		uint8_t expected_len;
	};
	const Case cases[] = {
		{2.f, 0.f, 0, 28},      // last field set: nothing to drop
		{0.f, 0.5f, 0, 8},      // up to roll
		{0.f, 0.f, 0x10, 1},    // one byte of the first field
		{0.f, 0.f, 0, 1},       // all zero: one byte stays
	};

	for (const Case &c : cases) {
		mavlink_message_t msg{};
		mavlink_msg_attitude_pack(1, 1, &msg, c.time, c.roll, 0.f, 0.f, 0.f, 0.f, c.yawspeed);
		EXPECT_EQ(msg.len, c.expected_len);

		// A record with stale bytes past the length must still decode them as zero.
		memset(_MAV_PAYLOAD_NON_CONST(&msg) + msg.len, 0xAA, MAVLINK_MAX_PAYLOAD_LEN - msg.len);
		mavlink_attitude_t att;
		memset(&att, 0x55, sizeof(att));
		mavlink_msg_attitude_decode(&msg, &att);
		EXPECT_EQ(att.time_boot_ms, c.time);
		EXPECT_EQ(att.roll, c.roll);
		EXPECT_EQ(att.pitch, 0.f);
		EXPECT_EQ(att.yawspeed, c.yawspeed);
		EXPECT_EQ(mavlink_msg_attitude_get_yaw(&msg), 0.f);
	}
}

TEST_F(MavlinkFrame, Version1SendsTheBaseFieldsWithoutTruncation)
{
	mavlink_set_proto_version(MAVLINK_COMM_1, 1);
	EXPECT_EQ(mavlink_get_proto_version(MAVLINK_COMM_1), 1u);
	EXPECT_EQ(mavlink_get_proto_version(MAVLINK_COMM_0), 2u);

	mavlink_message_t msg{};
	mavlink_msg_sys_status_pack_chan(1, 1, MAVLINK_COMM_1, &msg, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7, 8, 9);
	EXPECT_EQ(msg.magic, MAVLINK_STX_MAVLINK1);
	EXPECT_EQ(msg.len, MAVLINK_MSG_ID_SYS_STATUS_MIN_LEN);
	EXPECT_EQ(frame_of(msg).size(), 6u + MAVLINK_MSG_ID_SYS_STATUS_MIN_LEN + 2u);

	// The same on a version 2 channel keeps the extension fields.
	mavlink_msg_sys_status_pack_chan(1, 1, MAVLINK_COMM_0, &msg, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7, 8,
					 0x90000000);
	EXPECT_EQ(msg.magic, MAVLINK_STX);
	EXPECT_EQ(msg.len, MAVLINK_MSG_ID_SYS_STATUS_LEN);
	mavlink_sys_status_t s{};
	mavlink_msg_sys_status_decode(&msg, &s);
	EXPECT_EQ(s.onboard_control_sensors_enabled_extended, 8u);
	EXPECT_EQ(s.onboard_control_sensors_health_extended, 0x90000000u);

	// Ids above 255 do not fit a version 1 header: they go out as version 2 on any channel.
	const uint8_t hash[8] = {};
	mavlink_msg_protocol_version_pack_chan(1, 1, MAVLINK_COMM_1, &msg, 100, 100, 200, hash, hash);
	EXPECT_EQ(msg.magic, MAVLINK_STX);
	mavlink_set_proto_version(MAVLINK_COMM_1, 2);
	EXPECT_EQ(mavlink_get_proto_version(MAVLINK_COMM_1), 2u);
}

TEST_F(MavlinkFrame, SequenceNumbersCountPerChannelAndWrap)
{
	mavlink_message_t msg{};
	mavlink_get_channel_status(MAVLINK_COMM_2)->current_tx_seq = 254;
	const uint8_t expected[] = {254, 255, 0};

	for (uint8_t seq : expected) {
		mavlink_msg_heartbeat_pack_chan(1, 1, MAVLINK_COMM_2, &msg, 0, 0, 0, 0, 0);
		EXPECT_EQ(msg.seq, seq);
	}

	mavlink_msg_heartbeat_pack_chan(1, 1, MAVLINK_COMM_0, &msg, 0, 0, 0, 0, 0);
	EXPECT_EQ(msg.seq, 0);
}

TEST_F(MavlinkFrame, TextAndArrayArgumentsAreCopiedSafely)
{
	mavlink_message_t msg{};
	// A short literal: the copy stops at its end and zero-fills the field.
	mavlink_msg_param_value_pack(1, 1, &msg, "ab", 1.f, 6, 1, 0);
	char id[16];
	mavlink_msg_param_value_get_param_id(&msg, id);
	EXPECT_EQ(std::string(id, 2), "ab");

	for (int i = 2; i < 16; i++) {
		EXPECT_EQ(id[i], 0) << i;
	}

	// A full-length name has no terminator and keeps all 16 characters.
	const char full[16] = {'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H', 'I', 'J', 'K', 'L', 'M', 'N', 'O', 'P'};
	mavlink_msg_param_value_pack(1, 1, &msg, full, 1.f, 6, 1, 0);
	mavlink_msg_param_value_get_param_id(&msg, id);
	EXPECT_EQ(0, memcmp(id, full, 16));

	// A null array sends zeros.
	mavlink_msg_attitude_quaternion_pack(1, 1, &msg, 5, 1.f, 0.f, 0.f, 0.f, 0.f, 0.f, 0.f, nullptr);
	float offset[4] = {1.f, 1.f, 1.f, 1.f};
	mavlink_msg_attitude_quaternion_get_repr_offset_q(&msg, offset);
	EXPECT_EQ(offset[0], 0.f);
	EXPECT_EQ(offset[3], 0.f);
}

TEST_F(MavlinkFrame, MessageEntriesGiveTargetOffsets)
{
	struct Case {
		uint32_t msgid;
		uint8_t flags;
		uint8_t system_ofs;
		uint8_t component_ofs;
	};
	const Case cases[] = {
		{MAVLINK_MSG_ID_HEARTBEAT, 0, 0, 0},
		{MAVLINK_MSG_ID_COMMAND_LONG, MAV_MSG_ENTRY_FLAG_HAVE_TARGET_SYSTEM | MAV_MSG_ENTRY_FLAG_HAVE_TARGET_COMPONENT, 30, 31},
		// targets among the extension fields
		{MAVLINK_MSG_ID_COMMAND_ACK, MAV_MSG_ENTRY_FLAG_HAVE_TARGET_SYSTEM | MAV_MSG_ENTRY_FLAG_HAVE_TARGET_COMPONENT, 8, 9},
		{MAVLINK_MSG_ID_PARAM_REQUEST_LIST, MAV_MSG_ENTRY_FLAG_HAVE_TARGET_SYSTEM | MAV_MSG_ENTRY_FLAG_HAVE_TARGET_COMPONENT, 0, 1},
	};

	for (const Case &c : cases) {
		const mavlink_msg_entry_t *e = mavlink_get_msg_entry(c.msgid);
		ASSERT_NE(e, nullptr) << c.msgid;
		EXPECT_EQ(e->flags, c.flags) << c.msgid;
		EXPECT_EQ(e->target_system_ofs, c.system_ofs) << c.msgid;
		EXPECT_EQ(e->target_component_ofs, c.component_ofs) << c.msgid;
	}

	EXPECT_EQ(mavlink_get_msg_entry(MAVLINK_MSG_ID_HEARTBEAT)->crc_extra, MAVLINK_MSG_ID_HEARTBEAT_CRC);
	EXPECT_EQ(mavlink_get_msg_entry(3), nullptr);
	EXPECT_EQ(mavlink_get_msg_entry(0xFFFFFF), nullptr);
	EXPECT_EQ(mavlink_get_msg_entry(mavlink_message_entries[MAVLINK_MESSAGE_ENTRY_COUNT - 1].msgid + 1), nullptr);
}

// Every message of the table survives framing and parsing with either version.
TEST_F(MavlinkFrame, EveryMessageParsesBack)
{
	std::mt19937 rng(1234);

	for (const mavlink_msg_entry_t &e : mavlink_message_entries) {
		for (unsigned version : {1u, 2u}) {
			mavlink_set_proto_version(MAVLINK_COMM_0, version);
			mavlink_message_t msg{};

			for (unsigned i = 0; i < e.max_msg_len; i++) {
				_MAV_PAYLOAD_NON_CONST(&msg)[i] = static_cast<uint8_t>(rng());
			}

			msg.msgid = e.msgid;
			const uint16_t n = mavlink_finalize_message_chan(&msg, 42, 43, MAVLINK_COMM_0, e.min_msg_len,
					   e.max_msg_len, e.crc_extra);
			const Bytes frame = frame_of(msg);
			ASSERT_EQ(frame.size(), n);

			std::vector<mavlink_message_t> good;
			EXPECT_EQ(feed(MAVLINK_COMM_1, frame, &good), std::vector<uint8_t> {MAVLINK_FRAMING_OK}) << e.msgid;
			ASSERT_EQ(good.size(), 1u);
			EXPECT_EQ(good[0].msgid, e.msgid);
			EXPECT_EQ(good[0].sysid, 42);
			EXPECT_EQ(good[0].compid, 43);
			EXPECT_EQ(good[0].len, msg.len);
			EXPECT_EQ(0, memcmp(_MAV_PAYLOAD(&good[0]), _MAV_PAYLOAD(&msg), msg.len)) << e.msgid;
			const bool v1 = version == 1 && e.msgid <= 255;
			EXPECT_EQ((mavlink_get_channel_status(MAVLINK_COMM_1)->flags & MAVLINK_STATUS_FLAG_IN_MAVLINK1) != 0, v1);
		}
	}
}

// Frames the library would never send, as a peer might: what the parser makes of each.
TEST_F(MavlinkFrame, ParserJudgesEachFrame)
{
	const uint8_t att_crc = MAVLINK_MSG_ID_ATTITUDE_CRC;
	Bytes attitude_payload(MAVLINK_MSG_ID_ATTITUDE_LEN, 0);
	attitude_payload[0] = 1;
	Bytes long_payload(40, 3);   // more than ATTITUDE knows: newer extension fields of a sender
	Bytes short_payload(10, 3);  // truncated below the base fields
	Bytes sys_status_ext(MAVLINK_MSG_ID_SYS_STATUS_LEN, 0);
	sys_status_ext[MAVLINK_MSG_ID_SYS_STATUS_LEN - 1] = 0x11;

	Bytes bad_crc = raw_frame(false, 0, MAVLINK_MSG_ID_ATTITUDE, attitude_payload, att_crc);
	bad_crc[12] ^= 0x01;

	Bytes signed_frame = raw_frame(false, MAVLINK_IFLAG_SIGNED, MAVLINK_MSG_ID_ATTITUDE, attitude_payload, att_crc);

	for (uint8_t i = 0; i < MAVLINK_SIGNATURE_BLOCK_LEN; i++) {
		signed_frame.push_back(i == 3 ? MAVLINK_STX : i);  // a start byte inside the signature
	}

	struct Case {
		const char *what;
		Bytes frame;
		uint8_t result;
	};
	const Case cases[] = {
		{"good version 2", raw_frame(false, 0, MAVLINK_MSG_ID_ATTITUDE, attitude_payload, att_crc), MAVLINK_FRAMING_OK},
		{"good version 1", raw_frame(true, 0, MAVLINK_MSG_ID_ATTITUDE, attitude_payload, att_crc), MAVLINK_FRAMING_OK},
		{"empty version 2 payload", raw_frame(false, 0, MAVLINK_MSG_ID_ATTITUDE, {}, att_crc), MAVLINK_FRAMING_OK},
		{"longer version 2 payload", raw_frame(false, 0, MAVLINK_MSG_ID_ATTITUDE, long_payload, att_crc), MAVLINK_FRAMING_OK},
		{"version 1 with extensions", raw_frame(true, 0, MAVLINK_MSG_ID_SYS_STATUS, sys_status_ext, MAVLINK_MSG_ID_SYS_STATUS_CRC), MAVLINK_FRAMING_OK},
		{"signed (signature skipped)", signed_frame, MAVLINK_FRAMING_OK},
		{"corrupted payload", bad_crc, MAVLINK_FRAMING_BAD_CRC},
		{"wrong CRC-extra", raw_frame(false, 0, MAVLINK_MSG_ID_ATTITUDE, attitude_payload, att_crc ^ 1), MAVLINK_FRAMING_BAD_CRC},
		{"unknown message id", raw_frame(false, 0, 0x123456, attitude_payload, 0), MAVLINK_FRAMING_UNKNOWN_MESSAGE},
		{"truncated version 1", raw_frame(true, 0, MAVLINK_MSG_ID_ATTITUDE, short_payload, att_crc), MAVLINK_FRAMING_BAD_LENGTH},
		{"unknown incompat flag", raw_frame(false, 0x02, MAVLINK_MSG_ID_ATTITUDE, attitude_payload, att_crc), MAVLINK_FRAMING_BAD_FLAGS},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		const mavlink_status_t before = *mavlink_get_channel_status(MAVLINK_COMM_0);
		// Each frame is followed by a good one: a rejected frame is skipped whole.
		Bytes stream = c.frame;
		const Bytes next = attitude_frame(MAVLINK_COMM_3);
		stream.insert(stream.end(), next.begin(), next.end());
		std::vector<mavlink_message_t> good;
		EXPECT_EQ(feed(MAVLINK_COMM_0, stream, &good), (std::vector<uint8_t> {c.result, MAVLINK_FRAMING_OK}));

		const mavlink_status_t &after = *mavlink_get_channel_status(MAVLINK_COMM_0);
		const bool ok = c.result == MAVLINK_FRAMING_OK;
		EXPECT_EQ(after.packet_rx_drop_count - before.packet_rx_drop_count, ok ? 0 : 1);
		EXPECT_EQ(after.packet_rx_success_count - before.packet_rx_success_count, ok ? 2 : 1);
		EXPECT_EQ(after.parse_error, before.parse_error);
	}
}

TEST_F(MavlinkFrame, ParsedFieldsOfUnusualFrames)
{
	std::vector<mavlink_message_t> good;
	memset(static_cast<void *>(mavlink_get_channel_buffer(MAVLINK_COMM_0)), 0xAA, sizeof(mavlink_message_t));

	// Empty payload: every field reads zero, also straight from the payload bytes.
	feed(MAVLINK_COMM_0, raw_frame(false, 0, MAVLINK_MSG_ID_ATTITUDE, {}, MAVLINK_MSG_ID_ATTITUDE_CRC), &good);
	// Version 1 frame with the extension fields: they are kept.
	Bytes ext(MAVLINK_MSG_ID_SYS_STATUS_LEN, 0);
	ext[MAVLINK_MSG_ID_SYS_STATUS_LEN - 4] = 0x11;
	feed(MAVLINK_COMM_0, raw_frame(true, 0, MAVLINK_MSG_ID_SYS_STATUS, ext, MAVLINK_MSG_ID_SYS_STATUS_CRC), &good);
	ASSERT_EQ(good.size(), 2u);

	mavlink_attitude_t att;
	memset(&att, 0x7F, sizeof(att));
	mavlink_msg_attitude_decode(&good[0], &att);
	EXPECT_EQ(att.time_boot_ms, 0u);
	EXPECT_EQ(att.yawspeed, 0.f);

	for (unsigned i = 0; i < MAVLINK_MAX_PAYLOAD_LEN; i++) {
		ASSERT_EQ(_MAV_PAYLOAD(&good[0])[i], 0) << i;
	}

	EXPECT_EQ(mavlink_msg_sys_status_get_onboard_control_sensors_health_extended(&good[1]), 0x11u);
	EXPECT_EQ(mavlink_get_channel_status(MAVLINK_COMM_0)->flags & MAVLINK_STATUS_FLAG_IN_MAVLINK1,
		  MAVLINK_STATUS_FLAG_IN_MAVLINK1);
}

TEST_F(MavlinkFrame, SignedFrameKeepsItsSignatureAndFlag)
{
	Bytes frame = raw_frame(false, MAVLINK_IFLAG_SIGNED, MAVLINK_MSG_ID_ATTITUDE, {1, 2, 3}, MAVLINK_MSG_ID_ATTITUDE_CRC);

	for (uint8_t i = 0; i < MAVLINK_SIGNATURE_BLOCK_LEN; i++) {
		frame.push_back(static_cast<uint8_t>(0xA0 + i));
	}

	std::vector<mavlink_message_t> good;
	ASSERT_EQ(feed(MAVLINK_COMM_0, frame, &good), std::vector<uint8_t> {MAVLINK_FRAMING_OK});
	EXPECT_EQ(good[0].signature[12], 0xAC);
	EXPECT_TRUE(mavlink_get_channel_status(MAVLINK_COMM_0)->flags & MAVLINK_STATUS_FLAG_IN_SIGNED);
	EXPECT_EQ(frame_of(good[0]), frame);
	EXPECT_EQ(mavlink_msg_get_send_buffer_length(&good[0]), frame.size());
}

TEST_F(MavlinkFrame, ParserResynchronisesAfterGarbage)
{
	Bytes stream;
	const Bytes frame = attitude_frame(MAVLINK_COMM_3);

	// Noise without start bytes: each byte counts as a parse error, the frame after it is found.
	for (int i = 0; i < 50; i++) {
		stream.push_back(static_cast<uint8_t>(100 + i));
	}

	stream.insert(stream.end(), frame.begin(), frame.end());
	// A false start byte claiming a long payload swallows what follows until its length is
	// reached; that frame is dropped and parsing resumes with the next start byte.
	const Bytes false_start = {MAVLINK_STX, 40, 0, 0, 0, 1, 1, 30, 0, 0};
	stream.insert(stream.end(), false_start.begin(), false_start.end());
	stream.insert(stream.end(), 40 + 2, 0x33);
	stream.insert(stream.end(), frame.begin(), frame.end());
	// A frame cut short, completed by the next bytes to its announced length, is dropped.
	stream.insert(stream.end(), frame.begin(), frame.begin() + 12);
	stream.insert(stream.end(), frame.size() - 12, 0);
	stream.insert(stream.end(), frame.begin(), frame.end());

	std::vector<mavlink_message_t> good;
	const std::vector<uint8_t> results = feed(MAVLINK_COMM_0, stream, &good);
	const mavlink_status_t &status = *mavlink_get_channel_status(MAVLINK_COMM_0);
	EXPECT_EQ(good.size(), 3u);
	EXPECT_EQ(status.packet_rx_success_count, 3);
	EXPECT_EQ(status.packet_rx_drop_count, 2);
	EXPECT_EQ(status.parse_error, 50);
	EXPECT_EQ(results.size(), 5u);
}

TEST_F(MavlinkFrame, ChannelsParseIndependently)
{
	const Bytes a = attitude_frame(MAVLINK_COMM_0);
	mavlink_message_t hb{};
	mavlink_msg_heartbeat_pack(9, 9, &hb, 1, 2, 3, 4, 5);
	const Bytes b = frame_of(hb);

	// The two frames arrive interleaved byte by byte on two channels.
	std::vector<mavlink_message_t> on1, on2;
	mavlink_message_t msg{};

	for (size_t i = 0; i < std::max(a.size(), b.size()); i++) {
		if (i < a.size() && mavlink_parse_char(MAVLINK_COMM_1, a[i], &msg, nullptr)) {
			on1.push_back(msg);
		}

		if (i < b.size() && mavlink_parse_char(MAVLINK_COMM_2, b[i], &msg, nullptr)) {
			on2.push_back(msg);
		}
	}

	ASSERT_EQ(on1.size(), 1u);
	ASSERT_EQ(on2.size(), 1u);
	EXPECT_EQ(on1[0].msgid, MAVLINK_MSG_ID_ATTITUDE);
	EXPECT_EQ(on2[0].msgid, MAVLINK_MSG_ID_HEARTBEAT);

	// A channel that does not exist parses and sends nothing.
	EXPECT_EQ(mavlink_get_channel_status(MAVLINK_COMM_NUM_BUFFERS), nullptr);
	EXPECT_EQ(mavlink_parse_char(MAVLINK_COMM_NUM_BUFFERS, a[0], &msg, nullptr), 0);
	EXPECT_EQ(mavlink_msg_heartbeat_pack_chan(1, 1, MAVLINK_COMM_NUM_BUFFERS, &msg, 0, 0, 0, 0, 0), 0);
}

TEST_F(MavlinkFrame, SendGoesThroughTheLinkHooks)
{
	mavlink_system = {7, 200};
	mavlink_set_proto_version(MAVLINK_COMM_3, 1);
	mavlink_msg_heartbeat_send(MAVLINK_COMM_2, 6, 8, 0, 0, 3);
	mavlink_statustext_t text{};
	text.severity = 4;
	strcpy(text.text, "low battery");
	mavlink_msg_statustext_send_struct(MAVLINK_COMM_3, &text);

	ASSERT_TRUE(hooks.consistent);
	ASSERT_EQ(hooks.frames.size(), 2u);
	EXPECT_EQ(hooks.frames[0].first, MAVLINK_COMM_2);
	EXPECT_EQ(hooks.frames[1].first, MAVLINK_COMM_3);
	EXPECT_EQ(hooks.frames[1].second[0], MAVLINK_STX_MAVLINK1);

	std::vector<mavlink_message_t> good;
	feed(MAVLINK_COMM_0, hooks.frames[0].second, &good);
	feed(MAVLINK_COMM_0, hooks.frames[1].second, &good);
	ASSERT_EQ(good.size(), 2u);
	EXPECT_EQ(good[0].sysid, 7);
	EXPECT_EQ(good[0].compid, 200);
	EXPECT_EQ(mavlink_msg_heartbeat_get_type(&good[0]), 6);
	char received[50];
	mavlink_msg_statustext_get_text(&good[1], received);
	EXPECT_STREQ(received, "low battery");
	EXPECT_EQ(good[1].len, MAVLINK_MSG_ID_STATUSTEXT_MIN_LEN);
}

// Forwarding: a received message goes out on another channel with its sender's ids and
// sequence, framed for that channel.
TEST_F(MavlinkFrame, ResendReframesForTheChannel)
{
	// A version 2 frame from system 5, component 6, sequence 9: truncated, and signed.
	Bytes frame = raw_frame(false, MAVLINK_IFLAG_SIGNED, MAVLINK_MSG_ID_ATTITUDE, {0x10, 0, 0, 0, 0, 0, 0, 0x3F},
				MAVLINK_MSG_ID_ATTITUDE_CRC);
	frame.insert(frame.end(), MAVLINK_SIGNATURE_BLOCK_LEN, 0x5A);
	std::vector<mavlink_message_t> good;
	feed(MAVLINK_COMM_0, frame, &good);
	ASSERT_EQ(good.size(), 1u);

	// Forwarding copies the header and the received payload bytes only.
	mavlink_message_t copy;
	memset(static_cast<void *>(&copy), 0xEE, sizeof(copy));
	memcpy(static_cast<void *>(&copy), &good[0], good[0].len + MAVLINK_MESSAGE_HEADER_LEN);

	mavlink_set_proto_version(MAVLINK_COMM_2, 1);
	_mavlink_resend_uart(MAVLINK_COMM_1, &copy);
	_mavlink_resend_uart(MAVLINK_COMM_2, &copy);
	ASSERT_TRUE(hooks.consistent);
	ASSERT_EQ(hooks.frames.size(), 2u);

	std::vector<mavlink_message_t> out;
	feed(MAVLINK_COMM_3, hooks.frames[0].second, &out);
	feed(MAVLINK_COMM_3, hooks.frames[1].second, &out);
	ASSERT_EQ(out.size(), 2u);

	for (const mavlink_message_t &m : out) {
		EXPECT_EQ(m.sysid, 5);
		EXPECT_EQ(m.compid, 6);
		EXPECT_EQ(m.seq, 9);
		EXPECT_EQ(m.incompat_flags, 0);  // the signature does not travel on
		EXPECT_EQ(mavlink_msg_attitude_get_time_boot_ms(&m), 0x10u);
		EXPECT_EQ(mavlink_msg_attitude_get_roll(&m), 0.5f);
		EXPECT_EQ(mavlink_msg_attitude_get_yawspeed(&m), 0.f);
	}

	EXPECT_EQ(out[0].magic, MAVLINK_STX);
	EXPECT_EQ(out[0].len, 8);
	EXPECT_EQ(out[1].magic, MAVLINK_STX_MAVLINK1);
	EXPECT_EQ(out[1].len, MAVLINK_MSG_ID_ATTITUDE_LEN);

	// The sequence counters of the forwarding channels are not used.
	EXPECT_EQ(mavlink_get_channel_status(MAVLINK_COMM_1)->current_tx_seq, 0);

	// A message the table lacks is not forwarded.
	copy.msgid = 0x123456;
	_mavlink_resend_uart(MAVLINK_COMM_1, &copy);
	EXPECT_EQ(hooks.frames.size(), 2u);
}

} // namespace
