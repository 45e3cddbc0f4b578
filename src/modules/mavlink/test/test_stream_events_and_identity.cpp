// The streams of events and of the vehicle's identity on a link: camera triggers and
// captures, collision reports, RTCM corrections, remote identification, the SD card and
// the component metadata, when each sends and what arrives.

#include "stream_test.h"

#include <drivers/drv_hrt.h>
#include <tav_arch/board_identity.h>
#include <tav_platform_common/posix.h>
#include <tav_test/module_board.h>
#include <uORB/topics/camera_capture.h>
#include <uORB/topics/camera_status.h>
#include <uORB/topics/camera_trigger.h>
#include <uORB/topics/collision_report.h>
#include <uORB/topics/gps_inject_data.h>
#include <uORB/topics/home_position.h>
#include <uORB/topics/sensor_gps.h>
#include <uORB/topics/vehicle_land_detected.h>
#include <uORB/topics/vehicle_status.h>

#include <romfs/component_metadata.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>
#include <sys/statfs.h>

namespace
{

using mavlink_stream_test::publish;

// These tests drive one link's event and identity streams and check what reaches the wire. A
// typical test fills uORB records, publishes them, opens a stream by message name, lets the link
// run for a number of microseconds and decodes the frames that came out; the storage and metadata
// tests also ask through the fixture's request helper. Published records stay with the topic, so
// the order of publishing, opening the stream and running decides what counts as news. A run whose
// result is dropped clears the link before the part that is counted.
class EventAndIdentityStreams : public mavlink_stream_test::StreamTest
{
protected:
	// Asks for one message with REQUEST_MESSAGE; the message frames and the answer's result
	// (UINT8_MAX when no COMMAND_ACK came).
	std::vector<mavlink_message_t> request(uint16_t msg_id, float param2, uint8_t *result)
	{
		// The id travels as a float parameter. A 16-bit id survives this exactly, because a float
		// holds whole numbers up to 2^24 without loss.
		command(MAV_CMD_REQUEST_MESSAGE, (float)msg_id, param2);
		// The whole traffic of these 50 ms is kept, so a scheduled stream of the same message
		// would be counted together with the requested one. Callers that count frames must have no
		// such sender running.
		const std::vector<mavlink_message_t> frames = run_all(50000);
		*result = UINT8_MAX;

		// Answers to other commands are passed over. If several answers to REQUEST_MESSAGE arrive,
		// the last one decides the result.
		for (const mavlink_command_ack_t &a : mavlink_stream_test::decoded(
			     mavlink_stream_test::frames_of(frames, MAVLINK_MSG_ID_COMMAND_ACK), mavlink_msg_command_ack_decode)) {
			if (a.command == MAV_CMD_REQUEST_MESSAGE) {
				*result = a.result;
			}
		}

		return mavlink_stream_test::frames_of(frames, msg_id);
	}
};

// Checks that a plain trigger yields three frames, one CAMERA_TRIGGER and two COMMAND_LONG, while
// a trigger with timestamp zero or with the feedback mark yields none.
TEST_F(EventAndIdentityStreams, CameraTriggerSendsTheTriggerAndBothCaptureCommands)
{
	camera_status_s cam{};
	cam.timestamp = hrt_absolute_time();
	// Values unlike the link's own system id make the source of a target visible: the 3 and the
	// 100 come back as the targets of the digicam command, whereas the image capture command takes
	// just the component and targets system 1.
	cam.active_sys_id = 3;
	cam.active_comp_id = 100;
	publish(ORB_ID(camera_status), cam);
	stream("CAMERA_TRIGGER");
	// Frames from the stream's start are dropped here, so the loop below counts what its own
	// triggers cause.
	run_all(20000);

	struct Trigger {
		uint64_t timestamp;
		bool feedback;
		bool sent;
	};
	// In order: a valid trigger that is sent, one without a timestamp, and one that reports
	// feedback. Just the first may produce frames.
	const Trigger triggers[] = {{hrt_absolute_time(), false, true}, {0, false, false}, {hrt_absolute_time(), true, false}};
	uint32_t seq = 7;
	float capture_sequence = 0.0f;

	for (const Trigger &t : triggers) {
		SCOPED_TRACE(testing::Message() << "timestamp " << t.timestamp << " feedback " << t.feedback);
		camera_trigger_s trigger{};
		trigger.timestamp = t.timestamp;
		trigger.seq = seq;
		trigger.feedback = t.feedback;
		publish(ORB_ID(camera_trigger), trigger);
		const auto frames = run_all(50000);
		const auto trig = mavlink_stream_test::decoded(mavlink_stream_test::frames_of(frames, MAVLINK_MSG_ID_CAMERA_TRIGGER),
				  mavlink_msg_camera_trigger_decode);
		const auto cmds = mavlink_stream_test::decoded(mavlink_stream_test::frames_of(frames, MAVLINK_MSG_ID_COMMAND_LONG),
				  mavlink_msg_command_long_decode);

		if (!t.sent) {
			EXPECT_TRUE(trig.empty());
			EXPECT_TRUE(cmds.empty());
			// Leaving here skips the two increments at the end of the loop, so a refused trigger
			// must not use up a capture number either.
			continue;
		}

		ASSERT_EQ(trig.size(), 1u);
		EXPECT_EQ(trig[0].time_usec, t.timestamp);
		EXPECT_EQ(trig[0].seq, seq);
		ASSERT_EQ(cmds.size(), 2u);
		EXPECT_EQ(cmds[0].command, MAV_CMD_IMAGE_START_CAPTURE);
		EXPECT_EQ(cmds[0].target_system, 1);
		EXPECT_EQ(cmds[0].target_component, 100);
		EXPECT_EQ(cmds[0].param1, 0.0f);
		EXPECT_EQ(cmds[0].param2, 0.0f);
		EXPECT_EQ(cmds[0].param3, 1.0f);
		// The capture number is the stream's own count starting at 0, not the trigger's seq, which
		// is 7 at this point.
		EXPECT_EQ(cmds[0].param4, capture_sequence);
		EXPECT_TRUE(std::isnan(cmds[0].param5) && std::isnan(cmds[0].param6) && std::isnan(cmds[0].param7));
		EXPECT_EQ(cmds[1].command, MAV_CMD_DO_DIGICAM_CONTROL);
		EXPECT_EQ(cmds[1].target_system, 3);
		EXPECT_EQ(cmds[1].target_component, 100);
		EXPECT_EQ(cmds[1].confirmation, 0);
		EXPECT_EQ(cmds[1].param5, 1.0f);
		EXPECT_TRUE(std::isnan(cmds[1].param1) && std::isnan(cmds[1].param4) && std::isnan(cmds[1].param7));
		capture_sequence += 1.0f;
		seq++;
	}

	// Two triggers queued at once: both go out, the capture counter goes on.
	for (int i = 0; i < 2; i++) {
		camera_trigger_s trigger{};
		trigger.timestamp = hrt_absolute_time();
		trigger.seq = 20 + i;
		publish(ORB_ID(camera_trigger), trigger);
	}

	const auto frames = run_all(50000);
	EXPECT_EQ(mavlink_stream_test::frames_of(frames, MAVLINK_MSG_ID_CAMERA_TRIGGER).size(), 2u);
	const auto cmds = mavlink_stream_test::decoded(mavlink_stream_test::frames_of(frames, MAVLINK_MSG_ID_COMMAND_LONG),
			  mavlink_msg_command_long_decode);
	// Two commands for each trigger, so indexes 0 and 1 belong to the first and 2 and 3 to the
	// second. The loop used number 0, the first queued trigger takes 1, and index 2 therefore
	// carries 2.
	ASSERT_EQ(cmds.size(), 4u);
	EXPECT_EQ(cmds[2].param4, 2.0f);
}

// One capture gives one message, with degrees scaled by 10^7 and metres turned into millimetres:
// 47.3977419 becomes 473977419 and 510 m becomes 510000.
TEST_F(EventAndIdentityStreams, CameraImageCaptured)
{
	camera_capture_s c{};
	c.timestamp = hrt_absolute_time();
	c.timestamp_utc = 1700000000000000ull;
	c.seq = 12;
	c.lat = 47.3977419;
	c.lon = 8.5455938;
	c.alt = 510.0f;
	c.ground_distance = 22.0f;
	c.q[0] = 1.0f;
	c.result = 1;
	publish(ORB_ID(camera_capture), c);
	stream("CAMERA_IMAGE_CAPTURED");
	const auto msgs = run(100000, MAVLINK_MSG_ID_CAMERA_IMAGE_CAPTURED, mavlink_msg_camera_image_captured_decode);
	ASSERT_EQ(msgs.size(), 1u);
	EXPECT_EQ(msgs[0].time_boot_ms, (uint32_t)(c.timestamp / 1000));
	EXPECT_EQ(msgs[0].time_utc, c.timestamp_utc);
	EXPECT_EQ(msgs[0].camera_id, 1);
	EXPECT_EQ(msgs[0].lat, 473977419);
	EXPECT_EQ(msgs[0].alt, 510000);
	EXPECT_EQ(msgs[0].relative_alt, 22000);
	EXPECT_EQ(msgs[0].image_index, 12);
	EXPECT_EQ(msgs[0].capture_result, 1);
	// Without a new capture the stream stays silent, even though the old record can still be read
	// from the topic.
	EXPECT_TRUE(run(100000, MAVLINK_MSG_ID_CAMERA_IMAGE_CAPTURED).empty());
}

TEST_F(EventAndIdentityStreams, CollisionReports)
{
	collision_report_s r{};
	r.timestamp = hrt_absolute_time();
	r.src = 0;
	// A value wider than 16 bits shows that the id is not cut on its way.
	r.id = 0xABCDEF;
	r.action = 2;
	r.threat_level = 1;
	r.time_to_minimum_delta = 12.5f;
	r.altitude_minimum_delta = 30.0f;
	r.horizontal_minimum_delta = 150.0f;
	publish(ORB_ID(collision_report), r);
	stream("COLLISION");
	const auto msgs = run(100000, MAVLINK_MSG_ID_COLLISION, mavlink_msg_collision_decode);
	ASSERT_EQ(msgs.size(), 1u);
	EXPECT_EQ(msgs[0].id, 0xABCDEFu);
	EXPECT_EQ(msgs[0].action, 2);
	EXPECT_EQ(msgs[0].threat_level, 1);
	EXPECT_EQ(msgs[0].time_to_minimum_delta, 12.5f);
	EXPECT_EQ(msgs[0].altitude_minimum_delta, 30.0f);
	EXPECT_EQ(msgs[0].horizontal_minimum_delta, 150.0f);
}

// A record that fits one message goes out unfragmented; a longer one is split into pieces of at
// most 180 bytes, so 300 bytes become 180 and 120.
TEST_F(EventAndIdentityStreams, RtcmRecordsGoOutWholeOrInFragments)
{
	stream("GPS_RTCM_DATA");
	run_all(20000);
	gps_inject_data_s small{};
	small.timestamp = hrt_absolute_time();
	small.len = 100;
	small.flags = 0;

	for (int i = 0; i < 100; i++) {
		small.data[i] = (uint8_t)i;
	}

	gps_inject_data_s large{};
	large.timestamp = hrt_absolute_time();
	large.len = 300;
	large.flags = 1;

	for (int i = 0; i < 300; i++) {
		// Counting down from 255 makes this content differ from the small record, so mixed-up
		// records or a wrong fragment offset would fail the byte comparison.
		large.data[i] = (uint8_t)(255 - i % 256);
	}

	// The first record advertises the topic; the queue then holds what follows.
	publish(ORB_ID(gps_inject_data), small);
	ASSERT_EQ(run(50000, MAVLINK_MSG_ID_GPS_RTCM_DATA).size(), 1u);
	publish(ORB_ID(gps_inject_data), small);
	publish(ORB_ID(gps_inject_data), large);
	const auto msgs = run(50000, MAVLINK_MSG_ID_GPS_RTCM_DATA, mavlink_msg_gps_rtcm_data_decode);
	ASSERT_EQ(msgs.size(), 3u);
	EXPECT_EQ(msgs[0].len, 100);
	EXPECT_EQ(msgs[0].flags, 0);
	EXPECT_EQ(std::memcmp(msgs[0].data, small.data, 100), 0);
	EXPECT_EQ(msgs[1].len, 180);
	EXPECT_EQ(msgs[2].len, 120);
	// The low three bits hold the fragmented mark in bit 0 and the fragment number in bits 1 and
	// 2: fragment 0 gives 1, fragment 1 gives 1 + (1 << 1) = 3.
	EXPECT_EQ(msgs[1].flags & 0x07, 1);   // fragment 0
	EXPECT_EQ(msgs[2].flags & 0x07, 3);   // fragment 1
	// The bits above are the sequence number. Both pieces must carry the same one, or a receiver
	// could not join them.
	EXPECT_EQ(msgs[1].flags >> 3, msgs[2].flags >> 3);
	EXPECT_EQ(std::memcmp(msgs[1].data, large.data, 180), 0);
	EXPECT_EQ(std::memcmp(msgs[2].data, large.data + 180, 120), 0);
}

TEST_F(EventAndIdentityStreams, RemoteIdBasicIdOnVehicleStatus)
{
	vehicle_status_s status{};
	status.timestamp = hrt_absolute_time();
	status.system_type = MAV_TYPE_QUADROTOR;
	publish(ORB_ID(vehicle_status), status);
	stream("OPEN_DRONE_ID_BASIC_ID");
	const auto msgs = run(100000, MAVLINK_MSG_ID_OPEN_DRONE_ID_BASIC_ID, mavlink_msg_open_drone_id_basic_id_decode);
	ASSERT_EQ(msgs.size(), 1u);
	EXPECT_EQ(msgs[0].id_type, MAV_ODID_ID_TYPE_SERIAL_NUMBER);
	EXPECT_EQ(msgs[0].ua_type, MAV_ODID_UA_TYPE_HELICOPTER_OR_MULTIROTOR);
	// Room for the 20 characters of the id field and the terminator; the size passed below limits
	// the formatted text to that.
	char guid[21];
	board_get_tav_guid_formated(guid, sizeof(guid));
	// The field may fill all 20 bytes without a terminator, so its string is built with an
	// explicit length.
	EXPECT_EQ(std::string((const char *)msgs[0].uas_id, 20), std::string(guid));
}

// Position, landed state and vehicle status are all published fresh, one message is checked, and
// then time alone makes the stream fall silent.
TEST_F(EventAndIdentityStreams, RemoteIdLocationOnlyFromFreshSources)
{
	vehicle_land_detected_s land{};
	land.timestamp = hrt_absolute_time();
	land.landed = true;
	publish(ORB_ID(vehicle_land_detected), land);
	vehicle_status_s status{};
	status.timestamp = hrt_absolute_time();
	publish(ORB_ID(vehicle_status), status);
	sensor_gps_s gps{};
	gps.timestamp = hrt_absolute_time();
	gps.fix_type = 3;
	gps.lat = 473977419;
	gps.lon = 85455938;
	gps.alt = 500000;
	gps.eph = 0.8f;
	gps.epv = 1.5f;
	gps.vel_ned_valid = true;
	gps.vel_n_m_s = 0.0f;
	gps.vel_e_m_s = 2.0f;
	gps.cog_rad = 1.5707964f;
	gps.s_variance_m_s = 0.2f;
	publish(ORB_ID(vehicle_gps_position), gps);
	stream("OPEN_DRONE_ID_LOCATION", 1.0f);
	// At 1 Hz this window of 1.1 s is expected to hold a single send.
	auto msgs = run(1100000, MAVLINK_MSG_ID_OPEN_DRONE_ID_LOCATION, mavlink_msg_open_drone_id_location_decode);
	ASSERT_EQ(msgs.size(), 1u);
	EXPECT_EQ(msgs[0].status, MAV_ODID_STATUS_GROUND);
	EXPECT_EQ(msgs[0].latitude, 473977419);
	EXPECT_EQ(msgs[0].longitude, 85455938);
	EXPECT_EQ(msgs[0].altitude_geodetic, 500.0f);
	// The course of pi/2 rad is 90 degrees, sent as 9000 hundredths. The speed is the length of
	// the north and east parts, 0 and 2 m/s, sent as 200 cm/s.
	EXPECT_EQ(msgs[0].direction, 9000);
	EXPECT_EQ(msgs[0].speed_horizontal, 200);
	// Accuracies are sent as class numbers, not as metres: 0.8 m horizontally falls in the class
	// below 1 m, 1.5 m vertically in the class below 3 m, and 0.2 m/s in the class below 0.3 m/s.
	EXPECT_EQ(msgs[0].horizontal_accuracy, 12);
	EXPECT_EQ(msgs[0].vertical_accuracy, 5);
	EXPECT_EQ(msgs[0].speed_accuracy, 4);

	// Ten seconds later every source is stale: nothing more is sent.
	run_all(9000000);
	// Three seconds cover several scheduled times at 1 Hz, so an empty result means sends were
	// withheld and not merely that none was due.
	EXPECT_TRUE(run(3000000, MAVLINK_MSG_ID_OPEN_DRONE_ID_LOCATION).empty());
}

TEST_F(EventAndIdentityStreams, RemoteIdSystemNeedsAFixAndAHome)
{
	home_position_s home{};
	home.timestamp = hrt_absolute_time();
	home.lat = 47.39;
	home.lon = 8.54;
	home.alt = 490.0f;
	home.valid_hpos = true;
	home.valid_alt = true;
	publish(ORB_ID(home_position), home);
	stream("OPEN_DRONE_ID_SYSTEM");
	run_all(20000);

	struct Case {
		uint8_t fix;
		bool home_valid;
		bool sent;
	};
	// A 3D fix with a valid home sends; each of the other two cases lacks exactly one of the
	// conditions, the last despite its better fix.
	const Case cases[] = {{3, true, true}, {2, true, false}, {4, false, false}};

	for (const Case &c : cases) {
		SCOPED_TRACE(testing::Message() << "fix " << (int)c.fix << " home " << c.home_valid);
		home.valid_hpos = c.home_valid;
		// Home goes out before the GPS record, so the stream already has this case's validity when
		// the fix arrives.
		publish(ORB_ID(home_position), home);
		sensor_gps_s gps{};
		gps.timestamp = hrt_absolute_time();
		gps.fix_type = c.fix;
		gps.time_utc_usec = 1700000000500000ull;
		publish(ORB_ID(vehicle_gps_position), gps);
		const auto msgs = run(50000, MAVLINK_MSG_ID_OPEN_DRONE_ID_SYSTEM, mavlink_msg_open_drone_id_system_decode);

		if (!c.sent) {
			EXPECT_TRUE(msgs.empty());
			continue;
		}

		ASSERT_EQ(msgs.size(), 1u);
		// The operator's position is the home position, with 47.39 degrees scaled by 10^7; the GPS
		// record of this test carries no position at all.
		EXPECT_EQ(msgs[0].operator_latitude, 473900000);
		EXPECT_EQ(msgs[0].operator_longitude, 85400000);
		EXPECT_EQ(msgs[0].operator_altitude_geo, 490.0f);
		// Remote identification counts seconds from the start of 2019: 1700000000 - 1546300800 =
		// 153699200, with the half second dropped.
		EXPECT_EQ(msgs[0].timestamp, 153699200u);
		EXPECT_EQ(msgs[0].area_count, 1);
		EXPECT_EQ(msgs[0].area_ceiling, -1000.0f);
	}
}

TEST_F(EventAndIdentityStreams, StorageInformationOfTheSdCard)
{
	stream("STORAGE_INFORMATION", 10.0f);
	// Before the card is mounted: no storage.
	auto msgs = run(150000, MAVLINK_MSG_ID_STORAGE_INFORMATION, mavlink_msg_storage_information_decode);
	ASSERT_FALSE(msgs.empty());
	EXPECT_EQ(msgs[0].storage_id, 1);
	EXPECT_EQ(msgs[0].storage_count, 0);
	EXPECT_EQ(msgs[0].status, STORAGE_STATUS_EMPTY);

	tav_test::ModuleBoard::mount_card();
	struct statfs fs {};
	ASSERT_EQ(tav_statfs("/fs/microsd", &fs), 0);
	// The block count is widened to 64 bits before the product, which can exceed 32 bits on a
	// large card.
	const float total_mib = (float)((uint64_t)fs.f_blocks * fs.f_bsize) / (1024.0f * 1024.0f);
	ASSERT_GT(total_mib, 0.0f);
	msgs = run(150000, MAVLINK_MSG_ID_STORAGE_INFORMATION, mavlink_msg_storage_information_decode);
	ASSERT_FALSE(msgs.empty());
	EXPECT_EQ(msgs.back().storage_count, 1);
	EXPECT_EQ(msgs.back().status, STORAGE_STATUS_READY);
	EXPECT_FLOAT_EQ(msgs.back().total_capacity, total_mib);
	EXPECT_FLOAT_EQ(msgs.back().available_capacity, (float)((uint64_t)fs.f_bavail * fs.f_bsize) / (1024.0f * 1024.0f));
	// Used space is the total less the free blocks, while the available figure above comes from
	// f_bavail, so the two need not add up to the total.
	EXPECT_NEAR(msgs.back().used_capacity + (float)((uint64_t)fs.f_bfree * fs.f_bsize) / (1024.0f * 1024.0f), total_mib,
		    0.01f);

	// On request: storage 0 (all) and 1 answer, there is no storage 2.
	remove_stream("STORAGE_INFORMATION");

	struct Case {
		float param2;
		uint8_t result;
	};
	// The parameter is rounded to a whole id, so 1.4 still means storage 1. Negative, too large
	// and NaN values are denied.
	const Case cases[] = {{0.0f, MAV_RESULT_ACCEPTED}, {1.0f, MAV_RESULT_ACCEPTED}, {1.4f, MAV_RESULT_ACCEPTED},
		{2.0f, MAV_RESULT_DENIED}, {-1.0f, MAV_RESULT_DENIED}, {NAN, MAV_RESULT_DENIED}
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.param2);
		uint8_t result = 0;
		const auto frames = request(MAVLINK_MSG_ID_STORAGE_INFORMATION, c.param2, &result);
		EXPECT_EQ(result, c.result);
		// A denied request must bring no message besides its answer. The periodic stream was
		// removed first, since its frames would upset this exact count.
		ASSERT_EQ(frames.size(), c.result == MAV_RESULT_ACCEPTED ? 1u : 0u);

		if (!frames.empty()) {
			mavlink_storage_information_t m;
			mavlink_msg_storage_information_decode(&frames[0], &m);
			EXPECT_EQ(m.storage_id, 1);
			EXPECT_EQ(m.status, STORAGE_STATUS_READY);
		}
	}
}

TEST_F(EventAndIdentityStreams, ComponentMetadataOnlyOnRequest)
{
	stream("COMPONENT_INFORMATION");
	stream("COMPONENT_METADATA");
	// Scheduled at 100 Hz, they still send nothing by themselves.
	const auto frames = run_all(200000);
	EXPECT_TRUE(mavlink_stream_test::frames_of(frames, MAVLINK_MSG_ID_COMPONENT_INFORMATION).empty());
	EXPECT_TRUE(mavlink_stream_test::frames_of(frames, MAVLINK_MSG_ID_COMPONENT_METADATA).empty());

	// Zero is also the value of MAV_RESULT_ACCEPTED, but the request overwrites it with UINT8_MAX
	// before looking for an answer, so a missing answer still fails the check.
	uint8_t result = 0;
	const auto info = mavlink_stream_test::decoded(request(MAVLINK_MSG_ID_COMPONENT_INFORMATION, 0.0f, &result),
			  mavlink_msg_component_information_decode);
	EXPECT_EQ(result, MAV_RESULT_ACCEPTED);
	ASSERT_EQ(info.size(), 1u);
	EXPECT_EQ(info[0].general_metadata_file_crc, TAV_COMPONENT_GENERAL_METADATA_CRC);
	EXPECT_STREQ(info[0].general_metadata_uri, "mftp://etc/extras/component_general.json.xz");

	const auto meta = mavlink_stream_test::decoded(request(MAVLINK_MSG_ID_COMPONENT_METADATA, 0.0f, &result),
			  mavlink_msg_component_metadata_decode);
	EXPECT_EQ(result, MAV_RESULT_ACCEPTED);
	ASSERT_EQ(meta.size(), 1u);
	EXPECT_EQ(meta[0].file_crc, TAV_COMPONENT_GENERAL_METADATA_CRC);
	EXPECT_STREQ(meta[0].uri, "mftp://etc/extras/component_general.json.xz");
}

} // namespace
