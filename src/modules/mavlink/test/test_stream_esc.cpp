// The ESC telemetry streams on a link: a record of more than four ESCs goes out in
// batches of four. node-mavlink's message tables have neither ESC_INFO nor ESC_STATUS,
// so these frames are checked with the generated library alone.

#include "stream_test.h"

#include <drivers/drv_hrt.h>
#include <uORB/topics/esc_status.h>

namespace
{

using mavlink_stream_test::publish;

class EscStreams : public mavlink_stream_test::StreamTest {};

TEST_F(EscStreams, EscInfoAndStatusInBatchesOfFour)
{
	esc_status_s esc{};
	esc.timestamp = hrt_absolute_time();
	esc.counter = 3;
	esc.esc_count = 6;
	esc.esc_connectiontype = esc_status_s::ESC_CONNECTION_TYPE_DSHOT;
	esc.esc_online_flags = 0x3F;

	for (int i = 0; i < 6; i++) {
		esc.esc[i].esc_rpm = 4000 + i;
		esc.esc[i].esc_voltage = 15.0f;
		esc.esc[i].esc_current = (float)i;
		esc.esc[i].esc_temperature = 30.25f;
		esc.esc[i].esc_errorcount = (uint32_t)(10 * i);
	}

	publish(ORB_ID(esc_status), esc);
	stream("ESC_INFO");
	stream("ESC_STATUS");
	const auto frames = run_all(100000);
	const auto info = mavlink_stream_test::decoded(mavlink_stream_test::frames_of(frames, MAVLINK_MSG_ID_ESC_INFO),
			  mavlink_msg_esc_info_decode);
	ASSERT_EQ(info.size(), 2u);
	EXPECT_EQ(info[0].index, 0);
	EXPECT_EQ(info[1].index, 4);
	EXPECT_EQ(info[1].count, 6);
	EXPECT_EQ(info[1].error_count[1], 50u);
	EXPECT_EQ(info[1].error_count[2], 0u);
	EXPECT_EQ(info[0].temperature[3], 3025);
	const auto status = mavlink_stream_test::decoded(mavlink_stream_test::frames_of(frames, MAVLINK_MSG_ID_ESC_STATUS),
			    mavlink_msg_esc_status_decode);
	ASSERT_EQ(status.size(), 2u);
	EXPECT_EQ(status[0].rpm[0], 4000);
	EXPECT_EQ(status[1].rpm[1], 4005);
	EXPECT_EQ(status[1].rpm[2], 0);
	EXPECT_EQ(status[1].current[0], 4.0f);
	EXPECT_EQ(status[1].time_usec, esc.timestamp);
}

} // namespace
