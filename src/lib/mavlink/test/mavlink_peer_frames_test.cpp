// Frames exchanged with the independent Node peer (node-mavlink) in both directions.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include <mavlink/mavlink.h>

#include "peer_process.h"

namespace
{

using Bytes = std::vector<uint8_t>;

// Shared by the send hook and the tests; SetUp() empties it so a test finds just its own bytes.
Bytes sent_bytes;

} // namespace

// The link hooks write into sent_bytes.
void mavlink_start_uart_send(mavlink_channel_t, uint16_t) {}

// Appends instead of replacing, so a frame handed over in several calls still ends up whole and in
// order.
void mavlink_send_uart_bytes(mavlink_channel_t, const uint8_t *bytes, uint16_t length)
{
	sent_bytes.insert(sent_bytes.end(), bytes, bytes + length);
}

void mavlink_end_uart_send(mavlink_channel_t, uint16_t) {}

namespace
{

class MavlinkPeerFrames : public ::testing::Test
{
protected:
	void SetUp() override
	{
		// Sequence counters and the protocol version choice live in the channel status. Zeroing
		// them makes the first frame of a channel carry seq=0, which the expected lines rely on,
		// and undoes a version 1 setting left by another test.
		for (uint8_t chan = 0; chan < MAVLINK_COMM_NUM_BUFFERS; chan++) {
			*mavlink_get_channel_status(chan) = mavlink_status_t{};
		}

		sent_bytes.clear();
	}

	static void append(Bytes &stream, const mavlink_message_t &msg)
	{
		// Sized for the largest frame, but just the n bytes of the real frame are appended, so a
		// payload shortened by the packer stays short in the stream.
		uint8_t buf[MAVLINK_MAX_PACKET_LEN];
		const uint16_t n = mavlink_msg_to_send_buffer(buf, &msg);
		stream.insert(stream.end(), buf, buf + n);
	}
};

TEST_F(MavlinkPeerFrames, FramesPackedHereParseThere)
{
	// Each channel counts its own frames: the first heartbeat on V1 has seq=0 although V2 has
	// already sent one.
	constexpr uint8_t V2 = MAVLINK_COMM_0;
	constexpr uint8_t V1 = MAVLINK_COMM_1;
	// This has to follow the reset in SetUp(), which would clear the setting. The other channels
	// keep the zeroed status and send version 2.
	mavlink_set_proto_version(V1, 1);
	Bytes stream;
	mavlink_message_t msg{};

	mavlink_msg_heartbeat_pack_chan(1, 1, V2, &msg, 2, 12, 81, 0x40000, 4);
	append(stream, msg);
	mavlink_msg_heartbeat_pack_chan(1, 1, V1, &msg, 2, 12, 81, 0x40000, 4);
	append(stream, msg);
	// Version 2 drops trailing zero bytes of the payload. The three zero rates (12 bytes) vanish
	// from the 28, which leaves len=16.
	mavlink_msg_attitude_pack_chan(1, 1, V2, &msg, 1000, 0.5f, -0.25f, 1.75f, 0.f, 0.f, 0.f);
	append(stream, msg);
	// The 31 base bytes are followed by three 4-byte extension fields. The last two are zero and
	// get cut, so len=31+4=35.
	mavlink_msg_sys_status_pack_chan(1, 1, V2, &msg, 0x21, 0x22, 0x23, 400, 11100, -5, 50, 1, 2, 3, 4, 5, 6, 0x12345678, 0, 0);
	append(stream, msg);
	// The same values in version 1 stop at the 31 base bytes, so the peer has to report the first
	// extension field as 0.
	mavlink_msg_sys_status_pack_chan(1, 1, V1, &msg, 0x21, 0x22, 0x23, 400, 11100, -5, 50, 1, 2, 3, 4, 5, 6, 0x12345678, 0, 0);
	append(stream, msg);
	mavlink_msg_param_value_pack_chan(1, 1, V2, &msg, "MAV_SYS_ID", 1.f, 6, 979, 550);
	append(stream, msg);
	// Zeros in the middle are kept: the last payload byte is confirmation=1, so all 33 bytes are
	// sent.
	mavlink_msg_command_long_pack_chan(1, 1, V2, &msg, 3, 4, 400, 1, 1.f, 0.f, 0.f, 0.f, 0.f, 0.f, 21196.f);
	append(stream, msg);
	// 42 needs one byte of the 4-byte boot time, so the three zero bytes above it are cut: 12-3=9.
	mavlink_msg_system_time_pack_chan(1, 1, V2, &msg, 1700000000123456ull, 42);
	append(stream, msg);
	const uint8_t standard_hash[8] = {1, 2, 3, 4, 5, 6, 7, 8};
	const uint8_t lib[8] = {0xDE, 0xAD, 0, 0, 0, 0, 0, 0};
	// Message id 300 does not fit the one-byte id of version 1. The frame is expected as version 2
	// even on this channel, yet with the channel's own sequence number 2. The six trailing zeros
	// of lib shorten 22 bytes to 16.
	mavlink_msg_protocol_version_pack_chan(1, 1, V1, &msg, 200, 100, 200, standard_hash, lib);
	append(stream, msg);
	// Covers both limits of a signed 16-bit field, and ends with a negative extension field whose
	// high byte is not zero, so nothing is cut.
	mavlink_msg_scaled_imu_pack_chan(1, 1, V2, &msg, 77, -1000, 1000, -32768, 32767, -1, 0, 5, -5, 9, -300);
	append(stream, msg);

	// Through the link hooks, as this system.
	mavlink_system = {7, 200};
	// Unlike the pack calls, this takes the sender from mavlink_system, hence sys=7 comp=200. It
	// is the first frame on its channel, so seq=0.
	mavlink_msg_statustext_send(MAVLINK_COMM_2, 6, "hello peer", 7, 1);
	stream.insert(stream.end(), sent_bytes.begin(), sent_bytes.end());

	const std::string file = work_file("frames_here_to_there.bin");
	// The temporary stream is destroyed at the end of this statement, which flushes and closes the
	// file before the peer opens it.
	std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char *>(stream.data()), stream.size());
	const PeerResult peer = run_peer(peer_script("peer_frames.js"), {"parse", file});
	ASSERT_EQ(peer.exit_code, 0);

	// Fields are listed in wire order, not in the argument order of the pack calls, so
	// battery_remaining comes after the error counters. The closing count of 11 is ten packed
	// frames plus the one sent through the hooks.
	const std::vector<std::string> expected = {
		"V2 sys=1 comp=1 seq=0 id=0 len=9 custom_mode=262144 type=2 autopilot=12 base_mode=81 system_status=4 mavlink_version=3",
		"V1 sys=1 comp=1 seq=0 id=0 len=9 custom_mode=262144 type=2 autopilot=12 base_mode=81 system_status=4 mavlink_version=3",
		"V2 sys=1 comp=1 seq=1 id=30 len=16 time_boot_ms=1000 roll=0.5 pitch=-0.25 yaw=1.75 rollspeed=0 pitchspeed=0 yawspeed=0",
		"V2 sys=1 comp=1 seq=2 id=1 len=35 onboard_control_sensors_present=33 onboard_control_sensors_enabled=34 "
		"onboard_control_sensors_health=35 load=400 voltage_battery=11100 current_battery=-5 drop_rate_comm=1 errors_comm=2 "
		"errors_count1=3 errors_count2=4 errors_count3=5 errors_count4=6 battery_remaining=50 "
		"onboard_control_sensors_present_extended=305419896 onboard_control_sensors_enabled_extended=0 "
		"onboard_control_sensors_health_extended=0",
		"V1 sys=1 comp=1 seq=1 id=1 len=31 onboard_control_sensors_present=33 onboard_control_sensors_enabled=34 "
		"onboard_control_sensors_health=35 load=400 voltage_battery=11100 current_battery=-5 drop_rate_comm=1 errors_comm=2 "
		"errors_count1=3 errors_count2=4 errors_count3=5 errors_count4=6 battery_remaining=50 "
		"onboard_control_sensors_present_extended=0 onboard_control_sensors_enabled_extended=0 "
		"onboard_control_sensors_health_extended=0",
		"V2 sys=1 comp=1 seq=3 id=22 len=25 param_value=1 param_count=979 param_index=550 param_id=\"MAV_SYS_ID\" param_type=6",
		"V2 sys=1 comp=1 seq=4 id=76 len=33 param1=1 param2=0 param3=0 param4=0 param5=0 param6=0 param7=21196 command=400 "
		"target_system=3 target_component=4 confirmation=1",
		"V2 sys=1 comp=1 seq=5 id=2 len=9 time_unix_usec=1700000000123456 time_boot_ms=42",
		"V2 sys=1 comp=1 seq=2 id=300 len=16 version=200 min_version=100 max_version=200 "
		"spec_version_hash=[1,2,3,4,5,6,7,8] library_version_hash=[222,173,0,0,0,0,0,0]",
		"V2 sys=1 comp=1 seq=6 id=26 len=24 time_boot_ms=77 xacc=-1000 yacc=1000 zacc=-32768 xgyro=32767 ygyro=-1 zgyro=0 "
		"xmag=5 ymag=-5 zmag=9 temperature=-300",
		"V2 sys=7 comp=200 seq=0 id=253 len=54 severity=6 text=\"hello peer\" id=7 chunk_seq=1",
		"stats valid=11 invalid=0 unknown=0",
	};
	EXPECT_EQ(peer.lines, expected);
}

TEST_F(MavlinkPeerFrames, FramesPackedThereParseHere)
{
	const std::string file = work_file("frames_there_to_here.bin");
	const PeerResult peer = run_peer(peer_script("peer_frames.js"), {"emit", file});
	ASSERT_EQ(peer.exit_code, 0);
	std::ifstream in(file, std::ios::binary);
	// The extra parentheses keep this from being parsed as a function declaration. The stream
	// buffer iterators deliver whitespace bytes too, which a formatted read would skip.
	const Bytes stream((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
	ASSERT_FALSE(stream.empty());

	struct Frame {
		uint8_t result;
		mavlink_message_t msg;
		mavlink_status_t status;
	};
	// Holds copies, because msg and status are reused for the next frame.
	std::vector<Frame> frames;
	mavlink_message_t msg{};
	mavlink_status_t status{};

	for (uint8_t b : stream) {
		const uint8_t r = mavlink_frame_char(MAVLINK_COMM_0, b, &msg, &status);

		// Failed frames are recorded as well, so frames[n - 1] stays case n of the list below.
		if (r != MAVLINK_FRAMING_INCOMPLETE) {
			frames.push_back({r, msg, status});
		}
	}

	// The cases of peer_frames.js, in order.
	const std::vector<uint8_t> results = {
		MAVLINK_FRAMING_OK,              // 1 version 1 with extension fields
		MAVLINK_FRAMING_OK,              // 2 version 2 truncated
		MAVLINK_FRAMING_OK,              // 3 text field
		MAVLINK_FRAMING_BAD_CRC,         // 4 corrupted checksum
		MAVLINK_FRAMING_UNKNOWN_MESSAGE, // 5 id not in the table
		MAVLINK_FRAMING_OK,              // 6 empty payload
		MAVLINK_FRAMING_OK,              // 7 signed
		MAVLINK_FRAMING_OK,              // 8 64-bit field
		MAVLINK_FRAMING_OK,              // 9 id above 255
		MAVLINK_FRAMING_OK,              // 10 version 1 heartbeat
	};
	std::vector<uint8_t> got;

	for (const Frame &f : frames) {
		got.push_back(f.result);
	}

	// Fatal on a mismatch, because the checks below index frames up to 9.
	ASSERT_EQ(got, results);
	// Of the ten frames, the bad checksum and the unknown id count as drops, the other eight as
	// successes.
	EXPECT_EQ(status.packet_rx_success_count, 8);
	EXPECT_EQ(status.packet_rx_drop_count, 2);
	EXPECT_EQ(status.parse_error, 0);

	// 1: the extension fields of a version 1 frame are kept.
	mavlink_sys_status_t sys{};
	ASSERT_EQ(frames[0].msg.magic, MAVLINK_STX_MAVLINK1);
	EXPECT_EQ(frames[0].msg.sysid, 11);
	EXPECT_EQ(frames[0].msg.compid, 12);
	EXPECT_EQ(frames[0].msg.seq, 1);
	mavlink_msg_sys_status_decode(&frames[0].msg, &sys);
	EXPECT_EQ(sys.onboard_control_sensors_present, 0x0102u);
	EXPECT_EQ(sys.load, 500);
	EXPECT_EQ(sys.voltage_battery, 12600);
	EXPECT_EQ(sys.current_battery, -1);
	EXPECT_EQ(sys.battery_remaining, 87);
	EXPECT_EQ(sys.onboard_control_sensors_present_extended, 1u);
	EXPECT_EQ(sys.onboard_control_sensors_enabled_extended, 2u);
	EXPECT_EQ(sys.onboard_control_sensors_health_extended, 3u);

	// 2: the truncated rates read as zero.
	mavlink_attitude_t att;
	// Filled with a non-zero pattern, so that zero rates afterwards can only come from the decoder
	// writing them.
	memset(&att, 0x7F, sizeof(att));
	EXPECT_LT(frames[1].msg.len, MAVLINK_MSG_ID_ATTITUDE_LEN);
	mavlink_msg_attitude_decode(&frames[1].msg, &att);
	EXPECT_EQ(att.time_boot_ms, 123456u);
	EXPECT_EQ(att.roll, 0.5f);
	EXPECT_EQ(att.pitch, -0.25f);
	EXPECT_EQ(att.yaw, 3.f);
	EXPECT_EQ(att.rollspeed, 0.f);
	EXPECT_EQ(att.yawspeed, 0.f);

	// 3: text and numbers.
	mavlink_param_value_t pv{};
	mavlink_msg_param_value_decode(&frames[2].msg, &pv);
	// The length is bounded by the array size because a name that fills the field has no
	// terminating zero.
	EXPECT_EQ(std::string(pv.param_id, strnlen(pv.param_id, sizeof(pv.param_id))), "SYS_AUTOSTART");
	EXPECT_EQ(pv.param_value, 12.5f);
	EXPECT_EQ(pv.param_type, 9);
	EXPECT_EQ(pv.param_count, 979);
	EXPECT_EQ(pv.param_index, 3);

	// 6: nothing on the wire, all zero.
	EXPECT_EQ(frames[5].msg.len, 0);
	EXPECT_EQ(frames[5].msg.msgid, MAVLINK_MSG_ID_MISSION_REQUEST_LIST);
	// msg was already used for longer frames, so a zero here also shows that no stale payload byte
	// is read.
	EXPECT_EQ(mavlink_msg_mission_request_list_get_target_system(&frames[5].msg), 0);

	// 7: signed; the signature is skipped, not checked.
	EXPECT_EQ(frames[6].msg.incompat_flags, MAVLINK_IFLAG_SIGNED);
	// The flag is read from the status copied when this frame ended, not from the final one.
	EXPECT_TRUE(frames[6].status.flags & MAVLINK_STATUS_FLAG_IN_SIGNED);
	mavlink_command_long_t cmd{};
	mavlink_msg_command_long_decode(&frames[6].msg, &cmd);
	EXPECT_EQ(cmd.command, 400);
	EXPECT_EQ(cmd.target_system, 1);
	EXPECT_EQ(cmd.param1, 1.f);
	EXPECT_EQ(cmd.param7, -2.5f);

	// 8, 9, 10.
	EXPECT_EQ(mavlink_msg_system_time_get_time_unix_usec(&frames[7].msg), 1700000000123456ull);
	EXPECT_EQ(mavlink_msg_system_time_get_time_boot_ms(&frames[7].msg), 42u);
	EXPECT_EQ(frames[8].msg.msgid, MAVLINK_MSG_ID_PROTOCOL_VERSION);
	uint8_t hash[8];
	mavlink_msg_protocol_version_get_library_version_hash(&frames[8].msg, hash);
	// Checking the last element shows that the array was copied to its end.
	EXPECT_EQ(hash[7], 9);
	EXPECT_EQ(mavlink_msg_protocol_version_get_min_version(&frames[8].msg), 100);
	EXPECT_EQ(frames[9].msg.magic, MAVLINK_STX_MAVLINK1);
	EXPECT_EQ(mavlink_msg_heartbeat_get_custom_mode(&frames[9].msg), 0x30000u);
	EXPECT_EQ(mavlink_msg_heartbeat_get_type(&frames[9].msg), 6);
	EXPECT_TRUE(frames[9].status.flags & MAVLINK_STATUS_FLAG_IN_MAVLINK1);
}

} // namespace
