// Tests of message streams: a link on the in-process board (simulated clock) with a
// ground station on its port. A test publishes records, adds a stream by its name
// (through the factory table, as `mavlink stream` does), gives the board time and
// decodes the frames the station heard with the generated library:
//
//	class BatteryStatusStream : public mavlink_stream_test::StreamTest {};
//
//	TEST_F(BatteryStatusStream, CellVoltages)
//	{
//		publish(ORB_ID(battery_status), battery, 0);
//		stream("BATTERY_STATUS");
//		const auto msgs = run(100000, MAVLINK_MSG_ID_BATTERY_STATUS, mavlink_msg_battery_status_decode);
//		ASSERT_EQ(msgs.size(), 1u);
//		EXPECT_EQ(msgs[0].voltages[0], 25200);
//	}
//
// Every frame a test takes in is also recorded, with the library's value of each field,
// when the environment names a file in TAV_STREAM_FRAMES; the program's node-mavlink
// check (stream_frames_check.js, registered with the test program by
// tav_add_mavlink_stream_test) decodes each recorded frame with node-mavlink and compares
// every field. A stream's test thereby checks its frames with both decoders.
#pragma once

#include "mavlink_bridge.h"

#include <uORB/uORB.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

namespace mavlink_stream_test
{

// Publishes `record` on instance `instance` of the topic, through one advertisement per
// topic instance for the whole program (made on first use, with the topic's queue
// length; lower instances not yet advertised are advertised then, without a record).
// Fails the test when that instance belongs to another publisher.
void publish_raw(const orb_metadata *meta, const void *record, int instance, unsigned queue_length);

template<typename T>
void publish(const orb_metadata *meta, const T &record, int instance = 0)
{
	publish_raw(meta, &record, instance, T::ORB_QUEUE_LENGTH);
}

// The frames of one message id among `frames`.
std::vector<mavlink_message_t> frames_of(const std::vector<mavlink_message_t> &frames, uint32_t msgid);

// Frames decoded with the library's decoder, e.g. decoded(f, mavlink_msg_attitude_decode).
template<typename T>
std::vector<T> decoded(const std::vector<mavlink_message_t> &frames, void (*decode)(const mavlink_message_t *, T *))
{
	std::vector<T> out;

	for (const mavlink_message_t &f : frames) {
		T m{};
		decode(&f, &m);
		out.push_back(m);
	}

	return out;
}

struct Station;

// A link in custom mode (no default streams beyond HEARTBEAT, STATUSTEXT and
// COMMAND_LONG) on /dev/ttyS4 at 921,600 baud with room for every stream, started for
// each test and stopped after it.
class StreamTest : public ::testing::Test
{
protected:
	StreamTest();
	~StreamTest() override;
	void SetUp() override;
	void TearDown() override;

	// Adds the table's stream `name` to the link at `rate_hz`, or changes its rate, and
	// gives the board 5 ms to apply it (less than one interval up to 200 Hz: a new stream
	// sends first about one interval after it was added). Fails the test for a name the
	// table does not have. A new stream takes the latest record of a topic as news, also
	// one an earlier test of the program left: publish what the test needs first.
	void stream(const char *name, float rate_hz = 100.0f);
	// Removes the stream from the link.
	void remove_stream(const char *name);
	// Sends a COMMAND_LONG from the ground station to the vehicle (system 1, component 1),
	// e.g. MAV_CMD_REQUEST_MESSAGE with the message id in param1; the link's answer and
	// the COMMAND_ACK come in the next run().
	void command(uint16_t command, float param1 = 0.0f, float param2 = 0.0f);

	// Gives the board `us` of simulated time; every frame the station heard meanwhile,
	// in order, each recorded for the node-mavlink check.
	std::vector<mavlink_message_t> run_all(uint64_t us);
	// The same, only the frames of `msgid`.
	std::vector<mavlink_message_t> run(uint64_t us, uint32_t msgid) { return frames_of(run_all(us), msgid); }
	// The same, decoded.
	template<typename T>
	std::vector<T> run(uint64_t us, uint32_t msgid, void (*decode)(const mavlink_message_t *, T *))
	{
		return decoded(run(us, msgid), decode);
	}

private:
	// Frames and sends a packed message as the ground station (system 255, component 190).
	void send(mavlink_message_t msg, uint8_t min_length, uint8_t length, uint8_t crc_extra);

	std::shared_ptr<Station> _station;
	uint8_t _tx_seq{0};
};

} // namespace mavlink_stream_test
