// The mavlink module on an in-process board on the simulated clock: the start options
// and verbs, and a link with a simulated ground station on its serial port that sends
// frames and decodes what the link sends.

#include "mavlink_bridge.h"

#include <emulation/chip/serial.h>
#include <emulation/clock.h>
#include <parameters/param.h>
#include <uORB/Publication.hpp>
#include <uORB/Subscription.hpp>
#include <uORB/topics/gimbal_device_information.h>
#include <uORB/topics/mavlink_tunnel.h>
#include <uORB/topics/rc_parameter_map.h>
#include <uORB/topics/telemetry_status.h>
#include <uORB/topics/ulog_stream.h>
#include <uORB/topics/ulog_stream_ack.h>
#include <uORB/topics/vehicle_command.h>
#include <uORB/topics/vehicle_command_ack.h>
#include <uORB/topics/vehicle_status.h>

#include <tav_platform_common/posix.h>
#include <tav_test/module_board.h>

#include "mavlink_test_station.h"

#include <gtest/gtest.h>

#include <cmath>
#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <time.h>
#include <vector>

namespace
{

using tav_test::ModuleBoard;

::testing::Environment *const g_env = ::testing::AddGlobalTestEnvironment(new ModuleBoard("mavlink"));

// Looks for a part of a line, so whatever the log puts before or after the text does not matter.
// An empty log gives false.
bool logged(const std::vector<std::string> &log, const std::string &text)
{
	for (const std::string &l : log) {
		if (l.find(text) != std::string::npos) {
			return true;
		}
	}

	return false;
}

// Counts by message id alone, whoever the sender is.
size_t count_of(const std::vector<mavlink_message_t> &msgs, uint32_t msgid)
{
	size_t n = 0;

	for (const mavlink_message_t &m : msgs) {
		n += m.msgid == msgid ? 1 : 0;
	}

	return n;
}

// Types a command that may wait on the board's time and gives it `us`.
std::string run(const std::string &command, uint64_t us = 200000)
{
	return ModuleBoard::run(command, us);
}

// Gives the board the ids 1/1 that the tests address and expect in answers. The publication is
// static, so the topic stays advertised from one test to the next.
void publish_vehicle_status()
{
	static uORB::Publication<vehicle_status_s> pub{ORB_ID(vehicle_status)};
	vehicle_status_s s{};
	s.timestamp = hrt_absolute_time();
	s.arming_state = vehicle_status_s::ARMING_STATE_STANDBY;
	s.system_id = 1;
	s.component_id = 1;
	pub.publish(s);
}

// The order matters: the refused starts must leave nothing running, because the accepted ones then
// fill the four instances exactly and the fifth is refused for that reason alone.
TEST(MavlinkModule, StartOptions)
{
	struct Case {
		const char *command;
		const char *text;
	};
	const Case cases[] = {
		{"mavlink start -d /dev/ttyS6 -m normal", "invalid mode"},
		{"mavlink start -d /dev/ttyS6 -m 13", "invalid mode"},
		{"mavlink start -d /dev/ttyS6 -b 4000000", "invalid baud rate '4000000'"},
		{"mavlink start -d /dev/ttyS6 -b 9599", "invalid baud rate '9599'"},
		{"mavlink start -d /dev/ttyS6 -b p:NO_SUCH_PARAM", "baudrate parsing failed"},
		{"mavlink start -d /dev/ttyS6 -r 10000001", "invalid data rate '10000001'"},
		{"mavlink start -d /dev/ttyS6 -r x", "datarate parsing failed"},
		{"mavlink start -d /dev/ttyS9x", "Device /dev/ttyS9x does not exist"},
		{"mavlink start -d /dev/ttyS6 -u 14556", "UDP options not supported on this platform"},
		{"mavlink start -d /dev/ttyS6 -c 1", "Usage"},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.command);
		// Drops what earlier commands logged, so that the text of one row cannot satisfy the next.
		ModuleBoard::take_log();
		const std::string out = run(c.command);
		// Some refusals go to the log and others, such as the usage text, to the command's output;
		// either place will do.
		EXPECT_TRUE(logged(ModuleBoard::take_log(), c.text) || out.find(c.text) != std::string::npos) << out;
	}

	EXPECT_NE(run("mavlink status").find("nsh"), std::string::npos);
	ModuleBoard::take_log();

	// What the options give.
	struct Good {
		const char *command;
		const char *text;
	};
	// Without -r the data rate is a twentieth of the baud rate: 57600 / 20 = 2880 B/s, and 19200
	// gives 960 further down. With -r the given number stands. The last row has no -b and gets
	// 57600.
	const Good good[] = {
		{"mavlink start -d /dev/ttyS6 -b 57600", "mode: Normal, data rate: 2880 B/s on /dev/ttyS6 @ 57600B"},
		{"mavlink start -d /dev/ttyS7 -m camera -b 921600 -r 20000", "mode: Onboard, data rate: 20000 B/s on /dev/ttyS7 @ 921600B"},
		{"mavlink start -d /dev/ttyS8 -m 0", "mode: Normal, data rate: 2880 B/s on /dev/ttyS8 @ 57600B"},
	};

	for (const Good &g : good) {
		SCOPED_TRACE(g.command);
		run(g.command);
		EXPECT_TRUE(logged(ModuleBoard::take_log(), g.text));
	}

	// Three instances run at this point, so the refusal comes from the device being in use and not
	// from the limit of four.
	run("mavlink start -d /dev/ttyS6");
	EXPECT_TRUE(logged(ModuleBoard::take_log(), "/dev/ttyS6 already running"));
	// The fourth and last instance that fits.
	run("mavlink start -d /dev/ttyS9 -m iridium -b 19200");
	EXPECT_TRUE(logged(ModuleBoard::take_log(), "mode: Iridium, data rate: 960 B/s on /dev/ttyS9 @ 19200B"));
	run("mavlink start -d /dev/ttyS5");
	EXPECT_TRUE(logged(ModuleBoard::take_log(), "Maximum MAVLink instance count of 4 reached."));

	const std::string status = run("mavlink status");
	EXPECT_NE(status.find("\tmode: Iridium\n"), std::string::npos) << status;
	// This is the rate given with -r to the instance on ttyS7, not one derived from its baud rate.
	EXPECT_NE(status.find("\t  tx rate max: 20000 B/s\n"), std::string::npos) << status;

	// The USB port: its own defaults.
	run("mavlink stop -d /dev/ttyS7", 300000);
	run("sercon", 100000);
	ModuleBoard::take_log();
	// No mode, baud rate or data rate is given, so the logged line shows what the port gets by
	// itself. 2000000 / 20 = 100000 B/s follows the same rule as on the serial ports.
	run("mavlink start -d /dev/ttyACM0", 100000);
	EXPECT_TRUE(logged(ModuleBoard::take_log(), "mode: Config, data rate: 100000 B/s on /dev/ttyACM0 @ 2000000B"));
	emu::clock_advance(1500000);
	const std::string usb = run("mavlink status");
	EXPECT_NE(usb.find("USB CDC"), std::string::npos) << usb;
	EXPECT_NE(usb.find("FTP enabled: YES"), std::string::npos) << usb;

	run("mavlink stop-all", 500000);
	EXPECT_TRUE(logged(ModuleBoard::take_log(), "all instances stopped"));
	// Checks the instances themselves and not just the message that reports them stopped.
	EXPECT_EQ(run("mavlink status").find("instance #"), std::string::npos);
}

// Gives each test a freshly started link in custom mode at 57600 baud on ttyS4, with the station's
// inbox emptied, and stops the link afterwards. The tests send through the station, advance the
// simulated clock so that the link can work, and then look at what was heard, published or logged.
class MavlinkLink : public ::testing::Test
{
protected:
	void SetUp() override
	{
		// Comes before the start, so that system 1 and component 1 are already on the topic when
		// the link comes up.
		publish_vehicle_status();
		run("mavlink start -d /dev/ttyS4 -b 57600 -m custom", 100000);
		ASSERT_TRUE(logged(ModuleBoard::take_log(), "mode: Custom, data rate: 2880 B/s on /dev/ttyS4 @ 57600B"));
		// Lets the traffic of the first second pass and throws it away with the take below; the
		// counts in the tests then start from nothing.
		emu::clock_advance(1100000);
		gcs.take();
	}

	void TearDown() override
	{
		// The next SetUp starts a link on the same device, which would be refused as already
		// running if this one were left.
		run("mavlink stop -d /dev/ttyS4", 300000);
		ModuleBoard::take_log();
	}

	// A member is constructed before SetUp runs, so the station is on the port before the link
	// starts to send.
	Station gcs{"ttyS4"};
};

TEST_F(MavlinkLink, RequestsForMessagesAndIntervals)
{
	// AUTOPILOT_VERSION on request: created unscheduled, sent once, not again.
	gcs.command(MAV_CMD_REQUEST_MESSAGE, MAVLINK_MSG_ID_AUTOPILOT_VERSION);
	emu::clock_advance(100000);
	std::vector<mavlink_message_t> heard = gcs.take();
	EXPECT_EQ(count_of(heard, MAVLINK_MSG_ID_AUTOPILOT_VERSION), 1u);
	emu::clock_advance(3000000);
	EXPECT_EQ(count_of(gcs.take(), MAVLINK_MSG_ID_AUTOPILOT_VERSION), 0u);
	// The stream made for the request stays in the table although it sends nothing more by itself.
	EXPECT_NE(run("mavlink status streams").find("AUTOPILOT_VERSION"), std::string::npos);

	struct Case {
		const char *name;
		uint16_t command;
		// param4 is left out: the values go to the station in the order of param1 to param3, then
		// param5 and param6.
		float p1, p2, p3, p5, p6;
		uint8_t target;
		uint8_t result;
	};
	// Message 0 is the heartbeat, whose interval may not be changed, and message 4 is PING, where
	// 500000 µs means 2 Hz. INT32_MAX has no exact float and becomes 2147483648, one more than an
	// int32_t holds. Target 0 addresses everybody: enough for the version request, refused for
	// arming.
	const Case cases[] = {
		{"unknown message", MAV_CMD_REQUEST_MESSAGE, 9999, 0, 0, 0, 0, 1, MAV_RESULT_DENIED},
		{"heartbeat interval", MAV_CMD_SET_MESSAGE_INTERVAL, 0, 1000000, 0, 0, 0, 1, MAV_RESULT_FAILED},
		{"ping at 2 Hz", MAV_CMD_SET_MESSAGE_INTERVAL, 4, 500000, 0, 0, 0, 1, MAV_RESULT_ACCEPTED},
		{"integer maximum as float", 31000, 0, 0, 0, 2147483648.0f, 2147483648.0f, 1, MAV_RESULT_DENIED},
		{"arm for nobody", MAV_CMD_COMPONENT_ARM_DISARM, 1, 0, 0, 0, 0, 0, MAV_RESULT_FAILED},
		{"version for everybody", MAV_CMD_REQUEST_AUTOPILOT_CAPABILITIES, 1, 0, 0, 0, 0, 0, MAV_RESULT_ACCEPTED},
		{"logging start on a slow link", MAV_CMD_LOGGING_START, 0, 0, 0, 0, 0, 1, MAV_RESULT_DENIED},
		{"failure injection switched off", MAV_CMD_INJECT_FAILURE, 0, 0, 0, 0, 0, 1, MAV_RESULT_DENIED},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		gcs.command(c.command, c.p1, c.p2, c.p3, c.p5, c.p6, c.target);
		emu::clock_advance(200000);
		const std::vector<mavlink_command_ack_t> acks = gcs.acks(c.command);
		// One answer exactly: a missing one and a repeated one both count as failures, and the
		// index below needs it to exist.
		ASSERT_EQ(acks.size(), 1u);
		EXPECT_EQ(acks[0].result, c.result);
		// 255/190 are the ids the station sends with unless set_ids changes them, so the answer is
		// addressed to the one who asked.
		EXPECT_EQ(acks[0].target_system, 255);
		EXPECT_EQ(acks[0].target_component, 190);
	}

	EXPECT_TRUE(logged(ModuleBoard::take_log(), "param5/param6 invalid of command 31000"));

	// PING now goes out at 2 Hz; MESSAGE_INTERVAL tells so.
	emu::clock_advance(5000000);
	// Five seconds at 2 Hz make 10. One more or less is allowed because the window does not begin
	// at a send.
	EXPECT_NEAR((double)count_of(gcs.take(), MAVLINK_MSG_ID_PING), 10.0, 1.0);
	gcs.command(MAV_CMD_GET_MESSAGE_INTERVAL, MAVLINK_MSG_ID_PING);
	emu::clock_advance(100000);
	bool answered = false;

	for (const mavlink_message_t &m : gcs.take()) {
		if (m.msgid == MAVLINK_MSG_ID_MESSAGE_INTERVAL) {
			EXPECT_EQ(mavlink_msg_message_interval_get_interval_us(&m), 500000);
			answered = true;
		}
	}

	// The check inside the loop would pass unnoticed if no reply came, hence the flag.
	EXPECT_TRUE(answered);
}

TEST_F(MavlinkLink, CommandsBecomeVehicleCommands)
{
	uORB::Subscription cmd_sub{ORB_ID(vehicle_command)};
	cmd_sub.subscribe();
	vehicle_command_s cmd{};
	// Empties the queue of commands left by earlier tests, so that the next update is the command
	// sent here.
	while (cmd_sub.update(&cmd)) {}

	gcs.command(MAV_CMD_COMPONENT_ARM_DISARM, 1.0f);
	emu::clock_advance(100000);
	// The update has to succeed first; the fields below would otherwise be those of an older
	// command or zeros.
	ASSERT_TRUE(cmd_sub.update(&cmd));
	EXPECT_EQ(cmd.command, (uint32_t)MAV_CMD_COMPONENT_ARM_DISARM);
	EXPECT_EQ(cmd.param1, 1.0f);
	EXPECT_EQ(cmd.source_system, 255);
	// The source is the station's 255/190 and not the link's own ids, so that whoever handles the
	// command can address its answer.
	EXPECT_EQ(cmd.source_component, 190);
	EXPECT_EQ(cmd.target_system, 1);
	EXPECT_TRUE(cmd.from_external);
	// Its handler answers, not the link (and this link does not send it back out).
	EXPECT_TRUE(gcs.acks(MAV_CMD_COMPONENT_ARM_DISARM).empty());
	EXPECT_TRUE(gcs.acks(MAV_CMD_COMPONENT_ARM_DISARM).empty());

	// A command from a sender with this vehicle's own ids is ignored.
	gcs.set_ids(1, 1);
	gcs.command(MAV_CMD_COMPONENT_ARM_DISARM, 1.0f);
	emu::clock_advance(100000);
	// Ignored means that nothing is published; the log line below tells that the matching ids were
	// the reason.
	EXPECT_FALSE(cmd_sub.update(&cmd));
	EXPECT_TRUE(logged(ModuleBoard::take_log(), "ignoring CMD with same SYS/COMP (1/1) ID"));
}

TEST_F(MavlinkLink, HeartbeatsOfPeersReachTelemetryStatus)
{
	uORB::Subscription ts_sub{ORB_ID(telemetry_status)};
	telemetry_status_s ts{};

	// The vehicle is system 1, so system 42 is a stranger. An onboard controller counts for its
	// own system alone, while the same foreign id is no obstacle for the ground station below.
	gcs.set_ids(42, 1);
	gcs.heartbeat(MAV_TYPE_ONBOARD_CONTROLLER);   // another system: not counted
	emu::clock_advance(1500000);
	ASSERT_TRUE(ts_sub.copy(&ts));
	EXPECT_FALSE(ts.heartbeat_type_onboard_controller);
	EXPECT_FALSE(ts.heartbeat_type_gcs);

	gcs.set_ids(42, 190);
	gcs.heartbeat(MAV_TYPE_GCS);   // a ground station of any system counts
	// 1.5 s is long enough for a new status to be published and still within the 2.5 s after which
	// a heartbeat is out of date.
	emu::clock_advance(1500000);
	ASSERT_TRUE(ts_sub.copy(&ts));
	EXPECT_TRUE(ts.heartbeat_type_gcs);
	// Both heartbeats count as received messages, including the one that set no flag.
	EXPECT_EQ(ts.rx_message_count, 2u);
	EXPECT_EQ(ts.mode, 1);
	EXPECT_GE(ts.streams, 3);

	// 2.5 s without one: gone.
	emu::clock_advance(3000000);
	// 4.5 s have gone by since the heartbeat. copy gives the latest record whether or not it was
	// seen before, so the flag has to be cleared in a newly published one.
	ASSERT_TRUE(ts_sub.copy(&ts));
	EXPECT_FALSE(ts.heartbeat_type_gcs);
}

TEST_F(MavlinkLink, StreamVerb)
{
	run("mavlink stream -d /dev/ttyS4 -s PING -r 5", 100000);
	// The blanks are part of the comparison: name and rate stand in fixed columns, and a change to
	// the layout of the table breaks this line.
	EXPECT_NE(run("mavlink status streams").find("PING                            5.00"), std::string::npos);
	// Rate 0 takes the stream out of the table instead of leaving it there with a rate of zero.
	run("mavlink stream -d /dev/ttyS4 -s PING -r 0", 100000);
	EXPECT_EQ(run("mavlink status streams").find("PING"), std::string::npos);

	ModuleBoard::take_log();
	// A negative rate is an error in the command, answered with the usage text, and not another
	// way to switch a stream off.
	const std::string usage = run("mavlink stream -d /dev/ttyS4 -s PING -r -1", 100000);
	EXPECT_NE(usage.find("Usage"), std::string::npos) << usage;
	run("mavlink stream -d /dev/ttyS3 -s PING -r 1", 100000);
	EXPECT_TRUE(logged(ModuleBoard::take_log(), "mavlink for device /dev/ttyS3 is not running"));
}

TEST_F(MavlinkLink, RadioStatusThrottlesTheStreams)
{
	// The link of SetUp runs with other options, and a second start on its device would be
	// refused, so it is stopped first. TearDown stops the new one, which has the same device.
	run("mavlink stop -d /dev/ttyS4", 300000);
	run("mavlink start -d /dev/ttyS4 -b 115200 -m custom -s", 100000);
	emu::clock_advance(100000);

	// 0.8 per report below 25 % free in the radio; the multiplier stops at 0.05.
	for (int i = 0; i < 30; i++) {
		// 20 is below the threshold of 25. From 1.0, thirteen steps of 0.8 give 0.055 and the
		// fourteenth 0.044, so thirty reports reach the lower limit with plenty to spare.
		gcs.radio_status(20);
		emu::clock_advance(50000);
	}

	const std::string status = run("mavlink status");
	EXPECT_NE(status.find("RADIO Link"), std::string::npos) << status;
	EXPECT_NE(status.find("tx rate mult: 0.050"), std::string::npos) << status;

	// Silence for MAV_RADIO_TOUT: back to full rate.
	ModuleBoard::take_log();
	emu::clock_advance(6000000);
	EXPECT_TRUE(logged(ModuleBoard::take_log(), "RADIO_STATUS timeout"));
	// The multiplier goes straight back to 1 and does not climb in steps.
	EXPECT_NE(run("mavlink status").find("tx rate mult: 1.000"), std::string::npos);
}

TEST_F(MavlinkLink, RelayedRecordsStayWithinTheirFields)
{
	uORB::Subscription info_sub{ORB_ID(gimbal_device_information)};
	uORB::Subscription tunnel_sub{ORB_ID(mavlink_tunnel)};
	info_sub.subscribe();
	tunnel_sub.subscribe();

	// Names that fill their 32 characters come without a terminator on the wire.
	const std::string name(32, 'g');
	// The fill call writes the payload and nothing else. That is why the message id is set by hand
	// and the lengths and the CRC seed of the message type go to send.
	mavlink_message_t m{};
	_mav_msg_gimbal_device_information_fill(_MAV_PAYLOAD_NON_CONST(&m), 0, name.c_str(), name.c_str(), name.c_str(), 1,
						2, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0);
	m.msgid = MAVLINK_MSG_ID_GIMBAL_DEVICE_INFORMATION;
	// The gimbal sends as component 154 of the vehicle's own system; the same number is expected
	// as the device's id in the record below.
	gcs.set_ids(1, 154);
	gcs.send(m, MAVLINK_MSG_ID_GIMBAL_DEVICE_INFORMATION_MIN_LEN, MAVLINK_MSG_ID_GIMBAL_DEVICE_INFORMATION_LEN,
		    MAVLINK_MSG_ID_GIMBAL_DEVICE_INFORMATION_CRC);

	uint8_t payload[128];
	memset(payload, 0xab, sizeof(payload));
	mavlink_message_t t{};
	// The array is the wire field's full 128 bytes; just the length of 200 given with it is too
	// large. Trusting that number would make a reader run past the field.
	_mav_msg_tunnel_fill(_MAV_PAYLOAD_NON_CONST(&t), 1, 1, 7, 200, payload);
	t.msgid = MAVLINK_MSG_ID_TUNNEL;
	gcs.send(t, MAVLINK_MSG_ID_TUNNEL_MIN_LEN, MAVLINK_MSG_ID_TUNNEL_LEN, MAVLINK_MSG_ID_TUNNEL_CRC);
	emu::clock_advance(100000);

	gimbal_device_information_s info{};
	ASSERT_TRUE(info_sub.update(&info));
	// The record's field needs its last byte for the terminator, so 31 of the 32 characters
	// remain. Building a std::string from it relies on that terminator.
	EXPECT_EQ(std::string(info.vendor_name), std::string(31, 'g'));
	EXPECT_EQ(std::string(info.custom_name), std::string(31, 'g'));
	EXPECT_EQ(info.gimbal_device_compid, 154);
	mavlink_tunnel_s tunnel{};
	ASSERT_TRUE(tunnel_sub.update(&tunnel));
	EXPECT_EQ(tunnel.payload_type, 7);
	// The length is cut to the size of the field, and the tunnel record is still published.
	EXPECT_EQ(tunnel.payload_length, 128);   // 200 claimed
}

TEST_F(MavlinkLink, SetModeBecomesAModeCommand)
{
	uORB::Subscription cmd_sub{ORB_ID(vehicle_command)};
	cmd_sub.subscribe();
	vehicle_command_s cmd{};
	while (cmd_sub.update(&cmd)) {}

	mavlink_message_t m{};
	// The custom mode is packed: the main mode 4 in bits 16 to 23 and the sub mode 3 in bits 24 to
	// 31. They come out as param2 and param3 below, and the flag for a custom mode, which is 1, as
	// param1.
	_mav_msg_set_mode_fill(_MAV_PAYLOAD_NON_CONST(&m), 1, MAV_MODE_FLAG_CUSTOM_MODE_ENABLED, 4u << 16 | 3u << 24);
	m.msgid = MAVLINK_MSG_ID_SET_MODE;
	gcs.send(m, MAVLINK_MSG_ID_SET_MODE_MIN_LEN, MAVLINK_MSG_ID_SET_MODE_LEN, MAVLINK_MSG_ID_SET_MODE_CRC);
	emu::clock_advance(100000);
	ASSERT_TRUE(cmd_sub.update(&cmd));
	EXPECT_EQ(cmd.command, vehicle_command_s::VEHICLE_CMD_DO_SET_MODE);
	EXPECT_EQ(cmd.param1, 1.0f);
	EXPECT_EQ(cmd.param2, 4.0f);   // auto
	EXPECT_EQ(cmd.param3, 3.0f);   // loiter
	EXPECT_EQ(cmd.target_system, 1);
	EXPECT_EQ(cmd.target_component, 0);
	EXPECT_EQ(cmd.confirmation, 1);
	EXPECT_TRUE(cmd.from_external);
}

TEST_F(MavlinkLink, FlowControlThatBlocksTheLinkIsSwitchedOff)
{
	// At 50 Hz there is enough traffic to fill the port's buffer while nothing drains it, and
	// enough to count afterwards.
	run("mavlink stream -d /dev/ttyS4 -s PING -r 50", 100000);
	EXPECT_NE(run("mavlink status").find("flow control: ON"), std::string::npos);

	// The far end holds CTS inactive: the port's buffer fills and nothing gets out.
	ASSERT_TRUE(emu::serial_set_cts("ttyS4", false));
	emu::clock_advance(3000000);
	// Drops whatever came before the check, so that the count below covers just the second after
	// flow control went off.
	gcs.take();
	EXPECT_NE(run("mavlink status").find("flow control: OFF"), std::string::npos);
	emu::clock_advance(1000000);
	// 50 are due in a second, and 40 leave room for the restart. CTS is still inactive here, so
	// hearing them shows that the port no longer waits for it.
	EXPECT_GT(count_of(gcs.take(), MAVLINK_MSG_ID_PING), 40u);
	// The simulated port outlives the fixture, so the line is put back for the tests that follow.
	emu::serial_set_cts("ttyS4", true);
}

TEST_F(MavlinkLink, PingRequestsAreAnswered)
{
	mavlink_message_t m{};
	// Target 0/0 is what marks a ping as a request. The reply has to carry the same time and
	// sequence, by which the sender measures the round trip, and is addressed to the sender.
	_mav_msg_ping_fill(_MAV_PAYLOAD_NON_CONST(&m), 123456789, 42, 0, 0);
	m.msgid = MAVLINK_MSG_ID_PING;
	gcs.send(m, MAVLINK_MSG_ID_PING_MIN_LEN, MAVLINK_MSG_ID_PING_LEN, MAVLINK_MSG_ID_PING_CRC, true);
	emu::clock_advance(100000);
	bool answered = false;

	for (const mavlink_message_t &r : gcs.take()) {
		if (r.msgid == MAVLINK_MSG_ID_PING) {
			mavlink_ping_t p;
			mavlink_msg_ping_decode(&r, &p);
			EXPECT_EQ(p.time_usec, 123456789u);
			EXPECT_EQ(p.seq, 42u);
			EXPECT_EQ(p.target_system, 255);
			EXPECT_EQ(p.target_component, 190);
			answered = true;
		}
	}

	EXPECT_TRUE(answered);
}


// ---- the parameter protocol ----

// A link whose parameter protocol answers (the boot is complete), with a ground station
// that speaks it.
class ParameterLink : public MavlinkLink
{
protected:
	void SetUp() override
	{
		// Has to come before the link is up: the protocol is silent until the boot is complete.
		run("mavlink boot_complete");
		MavlinkLink::SetUp();
	}

	void request_list()
	{
		mavlink_message_t m{};
		_mav_msg_param_request_list_fill(_MAV_PAYLOAD_NON_CONST(&m), 1, 1);
		m.msgid = MAVLINK_MSG_ID_PARAM_REQUEST_LIST;
		gcs.send(m, MAVLINK_MSG_ID_PARAM_REQUEST_LIST_MIN_LEN, MAVLINK_MSG_ID_PARAM_REQUEST_LIST_LEN,
			 MAVLINK_MSG_ID_PARAM_REQUEST_LIST_CRC);
	}

	// Takes the value by pointer and copies its 4 bytes into the float field as they are, because
	// that is how the protocol carries integers: an int32_t of 1 travels as the bits 0x00000001,
	// not as 1.0f. The pointer must refer to at least 4 bytes.
	void set(const char *name, const void *value, uint8_t type, uint8_t target_system = 1)
	{
		float f;
		memcpy(&f, value, sizeof(f));
		mavlink_message_t m{};
		_mav_msg_param_set_fill(_MAV_PAYLOAD_NON_CONST(&m), target_system, 1, name, f, type);
		m.msgid = MAVLINK_MSG_ID_PARAM_SET;
		gcs.send(m, MAVLINK_MSG_ID_PARAM_SET_MIN_LEN, MAVLINK_MSG_ID_PARAM_SET_LEN, MAVLINK_MSG_ID_PARAM_SET_CRC);
	}

	// A parameter is named in one of two ways: by name with index -1, or by index with an empty
	// name.
	void read(const char *name, int16_t index, uint8_t target_component = 1)
	{
		mavlink_message_t m{};
		_mav_msg_param_request_read_fill(_MAV_PAYLOAD_NON_CONST(&m), 1, target_component, name, index);
		m.msgid = MAVLINK_MSG_ID_PARAM_REQUEST_READ;
		gcs.send(m, MAVLINK_MSG_ID_PARAM_REQUEST_READ_MIN_LEN, MAVLINK_MSG_ID_PARAM_REQUEST_READ_LEN,
			 MAVLINK_MSG_ID_PARAM_REQUEST_READ_CRC);
	}

	// The value 0.5 and the range from -1 to 2 are fixed here; the test of the mapping looks for
	// these numbers in the published record.
	void map_rc(const char *name, int16_t index, uint8_t channel, float scale = 1.0f)
	{
		mavlink_message_t m{};
		_mav_msg_param_map_rc_fill(_MAV_PAYLOAD_NON_CONST(&m), 1, 1, name, index, channel, 0.5f, scale, -1.0f, 2.0f);
		m.msgid = MAVLINK_MSG_ID_PARAM_MAP_RC;
		gcs.send(m, MAVLINK_MSG_ID_PARAM_MAP_RC_MIN_LEN, MAVLINK_MSG_ID_PARAM_MAP_RC_LEN,
			 MAVLINK_MSG_ID_PARAM_MAP_RC_CRC);
	}

	// The PARAM_VALUEs heard in `us` of time.
	std::vector<mavlink_param_value_t> values(uint64_t us = 100000)
	{
		// The clock stands still between calls, so a request sent before is handled during this
		// wait. Messages of other kinds are taken as well and dropped.
		emu::clock_advance(us);
		std::vector<mavlink_param_value_t> out;

		for (const mavlink_message_t &m : gcs.take()) {
			if (m.msgid == MAVLINK_MSG_ID_PARAM_VALUE) {
				mavlink_param_value_t v;
				mavlink_msg_param_value_decode(&m, &v);
				out.push_back(v);
			}
		}

		return out;
	}

	// An id of 16 characters has no terminator in the field, so the length has to be limited to
	// 16.
	static std::string name_of(const mavlink_param_value_t &v) { return std::string(v.param_id, strnlen(v.param_id, 16)); }
};

TEST_F(ParameterLink, TheListIsEveryUsedParameterAfterTheHash)
{
	request_list();
	// The whole list has to get through the link in these 8 s, or the size check below fails.
	std::vector<mavlink_param_value_t> heard = values(8000000);
	const unsigned used = param_count_used();
	// One more than the parameters in use, for the hash entry.
	ASSERT_EQ(heard.size(), used + 1);

	// The hash entry first: what a ground station compares with its cached copy.
	const mavlink_param_value_t &hash = heard[0];
	EXPECT_EQ(name_of(hash), "_HASH_CHECK");
	EXPECT_EQ(hash.param_type, MAV_PARAM_TYPE_UINT32);
	// 65535 is -1 in the unsigned index field, a place that no listed parameter has.
	EXPECT_EQ(hash.param_index, 65535);
	EXPECT_EQ(hash.param_count, used);
	uint32_t hash_value;
	// The field is declared as a float but holds the bits of an unsigned integer, so they are
	// copied and not converted.
	memcpy(&hash_value, &hash.param_value, sizeof(hash_value));
	EXPECT_EQ(hash_value, param_hash_check());

	// Then each used parameter in table order, its value's own 4 bytes and its type.
	for (unsigned i = 0; i < used; i++) {
		const mavlink_param_value_t &v = heard[i + 1];
		const param_t p = param_for_used_index(i);
		SCOPED_TRACE(param_name(p));
		EXPECT_EQ(name_of(v), param_name(p));
		EXPECT_EQ(v.param_index, i);
		EXPECT_EQ(v.param_count, used);
		EXPECT_EQ(v.param_type, param_type(p) == PARAM_TYPE_INT32 ? MAV_PARAM_TYPE_INT32 : MAV_PARAM_TYPE_REAL32);
		int32_t raw, wire;
		// Both parameter types are 4 bytes long, so an integer can receive either. Comparing the
		// bits avoids the rules for comparing floats.
		param_get(p, &raw);
		memcpy(&wire, &v.param_value, sizeof(wire));
		EXPECT_EQ(wire, raw);
	}

	// Names that no module reads are listed all the same.
	EXPECT_TRUE(param_used(param_find_no_notification("CAL_MAG3_ROT")));
}

TEST_F(ParameterLink, ASecondRequestRestartsWithoutASecondHash)
{
	request_list();
	std::vector<mavlink_param_value_t> first = values(100000);
	ASSERT_GT(first.size(), 3u) << param_count_used();
	ASSERT_EQ(name_of(first[0]), "_HASH_CHECK");
	// The first list must not be finished yet; otherwise the second request would begin a new
	// transfer instead of restarting a running one.
	ASSERT_LT(first.back().param_index, param_count_used() - 1);   // still running

	request_list();
	std::vector<mavlink_param_value_t> rest = values(8000000);
	size_t restart = 0;

	// Values of the first list may still arrive before the second request is handled. The first
	// entry with index 0 marks the restart.
	while (restart < rest.size() && rest[restart].param_index != 0) {
		restart++;
	}

	ASSERT_LT(restart, rest.size());
	// From the restart on, the list is complete and has no extra entry, unlike the first one with
	// its hash.
	EXPECT_EQ(rest.size() - restart, param_count_used());

	for (const mavlink_param_value_t &v : rest) {
		EXPECT_NE(name_of(v), "_HASH_CHECK");
	}
}

TEST_F(ParameterLink, AMatchingHashStopsTheListWhenEnabled)
{
	const param_t enable = param_find("MAV_HASH_CHK_EN");
	const int32_t hash = (int32_t)param_hash_check();

	// Goes from enabled to disabled with the same hash, so that the setting alone makes the
	// difference between the two runs.
	for (int32_t enabled : {1, 0}) {
		SCOPED_TRACE(enabled);
		// Set without a notification, so that the change itself does not set anything else going.
		param_set_no_notification(enable, &enabled);
		request_list();
		// Makes sure that the list is under way before the hash arrives.
		ASSERT_FALSE(values(50000).empty());
		set("_HASH_CHECK", &hash, MAV_PARAM_TYPE_UINT32);
		const std::vector<mavlink_param_value_t> after = values(8000000);
		ASSERT_FALSE(after.empty());
		// Stopped, with only what went out before the hash arrived; or to its end.
		EXPECT_EQ(after.back().param_index == param_count_used() - 1, enabled == 0) << after.size();
		printf("hash check %d: %zu values after the hash\n", (int)enabled, after.size());
	}

	const int32_t on = 1;
	// Parameters outlive the link, so checking is left switched on for the tests that follow.
	param_set_no_notification(enable, &on);
}

TEST_F(ParameterLink, SetReadAndTheirRefusals)
{
	// A set is answered with the new value.
	const float gain = 0.125f;
	set("MC_ROLL_P", &gain, MAV_PARAM_TYPE_REAL32);
	std::vector<mavlink_param_value_t> heard = values();
	ASSERT_FALSE(heard.empty());
	EXPECT_EQ(name_of(heard[0]), "MC_ROLL_P");
	// 0.125 is a power of two and exact in a float, so the comparison needs no tolerance.
	EXPECT_EQ(heard[0].param_value, gain);
	float stored = 0;
	param_get(param_find_no_notification("MC_ROLL_P"), &stored);
	EXPECT_EQ(stored, gain);

	// Read by index and by name.
	const param_t sys_id = param_find("MAV_SYS_ID");
	read("", (int16_t)param_get_used_index(sys_id));
	read("MAV_SYS_ID", -1);
	heard = values();
	// One answer for the index and one for the name; the loop below expects them to describe the
	// same parameter.
	ASSERT_EQ(heard.size(), 2u);

	for (const mavlink_param_value_t &v : heard) {
		EXPECT_EQ(name_of(v), "MAV_SYS_ID");
		EXPECT_EQ(v.param_type, MAV_PARAM_TYPE_INT32);
		EXPECT_EQ(v.param_index, param_get_used_index(sys_id));
	}

	struct Case {
		const char *what;
		// Each row keeps its request as a function to be called later, after the log has been
		// emptied. The lambdas refer to local variables of the test, which live until the loop is
		// over.
		std::function<void()> send;
		const char *log;   // the console error, or null
	};
	const int32_t one = 1;
	const float not_a_number = NAN;
	const float infinite = -INFINITY;
	// A null log text means that just the silence is checked. The type has to match the stored
	// one: the same 4 bytes marked as the other type are refused, not converted.
	const Case cases[] = {
		{"float set to NaN", [&] { set("MC_ROLL_P", &not_a_number, MAV_PARAM_TYPE_REAL32); },
		 "param value not finite: MC_ROLL_P"},
		{"float set to an infinity", [&] { set("MC_ROLL_P", &infinite, MAV_PARAM_TYPE_REAL32); },
		 "param value not finite: MC_ROLL_P"},
		{"float set as an integer", [&] { set("MC_ROLL_P", &one, MAV_PARAM_TYPE_INT32); },
		 "param types mismatch param: MC_ROLL_P"},
		{"integer set as a float", [&] { set("MAV_SYS_ID", &gain, MAV_PARAM_TYPE_REAL32); },
		 "param types mismatch param: MAV_SYS_ID"},
		{"unknown name set", [&] { set("NO_SUCH_PARAM", &one, MAV_PARAM_TYPE_INT32); },
		 "unknown param: NO_SUCH_PARAM"},
		{"set for another system", [&] { set("MC_ROLL_P", &one, MAV_PARAM_TYPE_REAL32, 2); },
		 nullptr},
		{"index beyond the list", [&] { read("", 5000); }, "unknown param ID: 5000"},
		{"unknown name read", [&] { read("NO_SUCH_PARAM", -1); }, nullptr},
		{"read for another component", [&] { read("MAV_SYS_ID", -1, 42); }, nullptr},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		ModuleBoard::take_log();
		c.send();
		// A refusal shows as the absence of a PARAM_VALUE in 100 ms, whereas an accepted set or
		// read is answered with one.
		EXPECT_TRUE(values().empty());

		if (c.log != nullptr) {
			EXPECT_TRUE(logged(ModuleBoard::take_log(), c.log));
		}
	}

	param_get(param_find_no_notification("MC_ROLL_P"), &stored);
	// After all the refused sets, the stored value must still be the one from the start of the
	// test.
	EXPECT_EQ(stored, gain);
	// Puts back the default for later tests; the wait below lets the notice of this change go out
	// and drops it.
	param_reset(param_find_no_notification("MC_ROLL_P"));
	values();
}

TEST_F(ParameterLink, NamesOfSixteenCharactersComeUnterminated)
{
	// "CA_HELI_PITCH_C0" fills the wire's 16 characters: no terminator follows it.
	const char *full = "CA_HELI_PITCH_C0";
	ASSERT_EQ(strlen(full), 16u);
	const param_t p = param_find(full);
	ASSERT_NE(p, PARAM_INVALID);

	const float pitch = 0.25f;
	set(full, &pitch, MAV_PARAM_TYPE_REAL32);
	read(full, -1);
	std::vector<mavlink_param_value_t> heard = values();
	// At least two, one for the set and one for the read. The link may send a changed value once
	// more by itself.
	ASSERT_GE(heard.size(), 2u);
	EXPECT_EQ(name_of(heard[0]), full);
	EXPECT_EQ(name_of(heard[1]), full);
	EXPECT_EQ(heard[1].param_value, pitch);

	ModuleBoard::take_log();
	set("ZZZZZZZZZZZZZZZZ", &pitch, MAV_PARAM_TYPE_REAL32);
	values();
	const std::vector<std::string> log = ModuleBoard::take_log();
	const std::string unknown = "unknown param: ZZZZZZZZZZZZZZZZ";
	// Requires the line to end with the name. A name read past its 16 characters would drag more
	// bytes along, and a plain search for the text would not notice them.
	EXPECT_TRUE(std::any_of(log.begin(), log.end(), [&](const std::string & l) {
		return l.size() >= unknown.size() && l.compare(l.size() - unknown.size(), unknown.size(), unknown) == 0;
	}));

	// The RC mapping keeps each slot's name to its 16 characters and terminator.
	uORB::Subscription map_sub{ORB_ID(rc_parameter_map)};
	map_sub.subscribe();
	rc_parameter_map_s map{};
	// The higher channel comes first, so the checks below can tell that a slot is chosen by
	// channel and not by order of arrival.
	map_rc("MC_ROLL_P", -1, 2);
	map_rc(full, -1, 1, 3.0f);
	emu::clock_advance(100000);
	ASSERT_TRUE(map_sub.update(&map));
	// The names lie one after another in a single array, each with room for 16 characters and a
	// terminator, so name i starts at i times this width.
	const unsigned slot = rc_parameter_map_s::PARAM_ID_LEN + 1;
	EXPECT_EQ(std::string(&map.param_id[1 * slot]), full);
	EXPECT_EQ(std::string(&map.param_id[2 * slot]), "MC_ROLL_P");
	EXPECT_TRUE(map.valid[1]);
	// -1 is kept as sent: it says that the parameter is to be found by name.
	EXPECT_EQ(map.param_index[1], -1);
	EXPECT_EQ(map.scale[1], 3.0f);
	EXPECT_EQ(map.value0[1], 0.5f);
	EXPECT_EQ(map.value_min[1], -1.0f);
	EXPECT_EQ(map.value_max[1], 2.0f);

	// A channel beyond the three slots is refused; index -2 clears a slot.
	ModuleBoard::take_log();
	map_rc("MC_ROLL_P", -1, 3);
	emu::clock_advance(100000);
	// The refused request does not even publish the old mapping again.
	EXPECT_FALSE(map_sub.updated());
	EXPECT_TRUE(logged(ModuleBoard::take_log(), "parameter_rc_channel_index out of bounds"));
	map_rc(full, -2, 1);
	emu::clock_advance(100000);
	ASSERT_TRUE(map_sub.update(&map));
	// The cleared slot is just marked as not valid, and the neighbouring slot 2 keeps its mapping.
	EXPECT_FALSE(map.valid[1]);
	EXPECT_TRUE(map.valid[2]);

	param_reset(p);
	values();
}

TEST_F(ParameterLink, AChangeMadeOnBoardIsSentOnItsOwn)
{
	values(1500000);   // earlier changes are out

	// A second change soon after the first is sent as promptly: the autosave clears
	// the unsaved flag that the re-send goes by soon after a change.
	for (const char *name : {"MC_PITCH_P", "MC_ROLL_P"}) {
		SCOPED_TRACE(name);
		const param_t p = param_find(name);
		const float gain = 7.5f;
		// Unlike the calls without notification used elsewhere, this one announces the change,
		// which is what the link has to react to.
		ASSERT_EQ(param_set(p, &gain), 0);
		bool sent = false;

		// 50 ms is a short wait on purpose: a value that went out later with a periodic re-send
		// would count as missing.
		for (const mavlink_param_value_t &v : values(50000)) {
			if (name_of(v) == name) {
				EXPECT_EQ(v.param_value, gain);
				EXPECT_EQ(v.param_index, param_get_used_index(p));
				sent = true;
			}
		}

		EXPECT_TRUE(sent);
		// Together with the 50 ms above, the second change comes 300 ms after the first.
		values(250000);
	}

	param_reset(param_find("MC_PITCH_P"));
	param_reset(param_find("MC_ROLL_P"));
	values(1500000);
}


// ---- log streaming and log download, on a fast link ----

class MavlinkLogs : public ::testing::Test
{
protected:
	void SetUp() override
	{
		// Static because SetUp runs for each test, while the card is to be mounted once and stays
		// mounted.
		static bool card_mounted = false;

		if (!card_mounted) {
			ModuleBoard::mount_card();
			card_mounted = true;
		}

		publish_vehicle_status();
		// The topic exists before streaming starts, as the logger's back-end makes it.
		publish_chunk(0, false, 0, false);
		// 2000000 baud carries about 200000 B/s, twice the data rate given here, so the link's own
		// budget sets the limits in these tests and not the port.
		run("mavlink start -d /dev/ttyS6 -b 2000000 -r 100000 -m custom", 100000);
		ASSERT_TRUE(logged(ModuleBoard::take_log(), "mode: Custom, data rate: 100000 B/s on /dev/ttyS6 @ 2000000B"));
		emu::clock_advance(100000);
		gcs.take();
	}

	void TearDown() override
	{
		run("mavlink stop -d /dev/ttyS6", 300000);
		ModuleBoard::take_log();
	}

	// The status has a ULog line just while streaming is on, so the line serves as the sign for
	// it.
	static bool streaming() { return run("mavlink status").find("ULog rate:") != std::string::npos; }

	// The logger's answer to the ground station's LOGGING_START (or LOGGING_STOP).
	static void logger_answers(uint8_t result = vehicle_command_ack_s::VEHICLE_CMD_RESULT_ACCEPTED,
				   uint32_t command = vehicle_command_s::VEHICLE_CMD_LOGGING_START)
	{
		static uORB::Publication<vehicle_command_ack_s, vehicle_command_ack_s::ORB_QUEUE_LENGTH> pub{ORB_ID(vehicle_command_ack)};
		vehicle_command_ack_s ack{};
		ack.timestamp = hrt_absolute_time();
		ack.command = command;
		ack.result = result;
		// These are the ids of the station that sent the command, so the answer reads as one to
		// its request.
		ack.target_system = 255;
		ack.target_component = 190;
		pub.publish(ack);
	}

	// Leaves streaming on and the inbox empty. The answer comes 20 ms after the command, well
	// within the 0.3 s that the link waits for it.
	void start_streaming()
	{
		gcs.command(MAV_CMD_LOGGING_START);
		emu::clock_advance(20000);
		logger_answers();
		emu::clock_advance(20000);
		gcs.take();
	}

	// A chunk as the logger publishes it (one without a timestamp is skipped).
	static void publish_chunk(uint16_t sequence, bool need_ack, uint8_t fill = 0, bool stamped = true)
	{
		static uORB::Publication<ulog_stream_s, ulog_stream_s::ORB_QUEUE_LENGTH> pub{ORB_ID(ulog_stream)};
		ulog_stream_s c{};
		// A zero timestamp serves to bring the topic into being: the record is published but not
		// sent on.
		c.timestamp = stamped ? hrt_absolute_time() : 0;
		c.msg_sequence = sequence;
		c.length = 200;
		c.first_message_offset = 17;
		c.flags = need_ack ? ulog_stream_s::FLAGS_NEED_ACK : 0;
		// Fills the whole array and not just the 200 bytes announced in length, so a test can look
		// at the last byte as well.
		memset(c.data, fill, sizeof(c.data));
		pub.publish(c);
	}

	void logging_ack(uint16_t sequence)
	{
		mavlink_message_t m{};
		_mav_msg_logging_ack_fill(_MAV_PAYLOAD_NON_CONST(&m), 1, 1, sequence);
		m.msgid = MAVLINK_MSG_ID_LOGGING_ACK;
		gcs.send(m, MAVLINK_MSG_ID_LOGGING_ACK_MIN_LEN, MAVLINK_MSG_ID_LOGGING_ACK_LEN, MAVLINK_MSG_ID_LOGGING_ACK_CRC);
	}

	// Without arguments it asks for the entire list: 0 to 0xFFFF covers any id.
	void request_list(uint16_t start = 0, uint16_t end = 0xFFFF, uint8_t target = 1) { request_list(gcs, start, end, target); }

	static void request_list(Station &st, uint16_t start = 0, uint16_t end = 0xFFFF, uint8_t target = 1)
	{
		mavlink_message_t m{};
		_mav_msg_log_request_list_fill(_MAV_PAYLOAD_NON_CONST(&m), target, 1, start, end);
		m.msgid = MAVLINK_MSG_ID_LOG_REQUEST_LIST;
		st.send(m, MAVLINK_MSG_ID_LOG_REQUEST_LIST_MIN_LEN, MAVLINK_MSG_ID_LOG_REQUEST_LIST_LEN,
			MAVLINK_MSG_ID_LOG_REQUEST_LIST_CRC);
	}

	void request_data(uint16_t id, uint32_t ofs, uint32_t count) { request_data(gcs, id, ofs, count); }

	// The static form takes the station, so a test with two links can choose which of them asks;
	// the short form above uses the fixture's own.
	static void request_data(Station &st, uint16_t id, uint32_t ofs, uint32_t count)
	{
		mavlink_message_t m{};
		_mav_msg_log_request_data_fill(_MAV_PAYLOAD_NON_CONST(&m), 1, 1, id, ofs, count);
		m.msgid = MAVLINK_MSG_ID_LOG_REQUEST_DATA;
		st.send(m, MAVLINK_MSG_ID_LOG_REQUEST_DATA_MIN_LEN, MAVLINK_MSG_ID_LOG_REQUEST_DATA_LEN,
			MAVLINK_MSG_ID_LOG_REQUEST_DATA_CRC);
	}

	static void request_end(Station &st)
	{
		mavlink_message_t m{};
		_mav_msg_log_request_end_fill(_MAV_PAYLOAD_NON_CONST(&m), 1, 1);
		m.msgid = MAVLINK_MSG_ID_LOG_REQUEST_END;
		st.send(m, MAVLINK_MSG_ID_LOG_REQUEST_END_MIN_LEN, MAVLINK_MSG_ID_LOG_REQUEST_END_LEN,
			MAVLINK_MSG_ID_LOG_REQUEST_END_CRC);
	}

	void request_erase(uint8_t target = 1)
	{
		mavlink_message_t m{};
		_mav_msg_log_erase_fill(_MAV_PAYLOAD_NON_CONST(&m), target, 1);
		m.msgid = MAVLINK_MSG_ID_LOG_ERASE;
		gcs.send(m, MAVLINK_MSG_ID_LOG_ERASE_MIN_LEN, MAVLINK_MSG_ID_LOG_ERASE_LEN, MAVLINK_MSG_ID_LOG_ERASE_CRC);
	}

	// The messages of one kind heard in the next 100 ms.
	template<typename T>
	static std::vector<T> heard(Station &st, uint32_t msgid, void (*decode)(const mavlink_message_t *, T *))
	{
		// Waits before taking, so the answer to a request just sent is included. Whatever else was
		// heard in that time is dropped, so two kinds of message cannot be read with two calls.
		emu::clock_advance(100000);
		std::vector<T> out;

		for (const mavlink_message_t &m : st.take()) {
			if (m.msgid == msgid) {
				T decoded;
				decode(&m, &decoded);
				out.push_back(decoded);
			}
		}

		return out;
	}

	static std::vector<mavlink_log_entry_t> entries(Station &st) { return heard(st, MAVLINK_MSG_ID_LOG_ENTRY, mavlink_msg_log_entry_decode); }
	static std::vector<mavlink_log_data_t> data(Station &st) { return heard(st, MAVLINK_MSG_ID_LOG_DATA, mavlink_msg_log_data_decode); }
	std::vector<mavlink_log_entry_t> entries() { return entries(gcs); }
	std::vector<mavlink_log_data_t> data() { return data(gcs); }

	// The board's clock, which stamps the card's files.
	static void set_rtc(time_t t)
	{
		const timespec ts{t, 0};
		EXPECT_EQ(clock_settime(CLOCK_REALTIME, &ts), 0);
	}

	static void write_file(const char *path, const std::string &content)
	{
		// A failed ASSERT leaves this helper but not the test that called it; the test goes on
		// without the file.
		const int fd = tav_open(path, O_WRONLY | O_CREAT | O_TRUNC, 0666);
		ASSERT_GE(fd, 0) << path;
		ASSERT_EQ(tav_write(fd, content.data(), content.size()), (ssize_t)content.size());
		tav_close(fd);
	}

	static void remove_logs()
	{
		tav_dir_t *d = tav_opendir("/fs/microsd/log");

		if (d == nullptr) {
			return;
		}

		// The names are collected and the directory is closed before anything is deleted, so that
		// no entry disappears under a running readdir.
		std::vector<std::string> dirs;

		for (tav_dirent_s *e = tav_readdir(d); e != nullptr; e = tav_readdir(d)) {
			dirs.push_back(std::string("/fs/microsd/log/") + e->d_name);
		}

		tav_closedir(d);

		for (const std::string &dir : dirs) {
			tav_dir_t *sub = tav_opendir(dir.c_str());

			for (tav_dirent_s *e = sub ? tav_readdir(sub) : nullptr; e != nullptr; e = tav_readdir(sub)) {
				tav_unlink((dir + "/" + e->d_name).c_str());
			}

			if (sub != nullptr) {
				tav_closedir(sub);
			}

			// rmdir works on an empty directory alone, hence the order: the files, then their
			// directory, and the log directory at the very end.
			tav_rmdir(dir.c_str());
		}

		tav_rmdir("/fs/microsd/log");
	}

	Station gcs{"ttyS6"};
};

TEST_F(MavlinkLogs, StreamingWaitsForTheLoggersAnswerToTheStart)
{
	// Nobody answers: streaming ends after 0.3 s.
	gcs.command(MAV_CMD_LOGGING_START);
	// 290 ms without the message and 310 ms with it bracket the limit of 0.3 s from both sides.
	emu::clock_advance(290000);
	EXPECT_FALSE(logged(ModuleBoard::take_log(), "no ack from logger"));
	emu::clock_advance(20000);
	EXPECT_TRUE(logged(ModuleBoard::take_log(), "no ack from logger (is it running?)"));
	EXPECT_FALSE(streaming());

	// A logger that refuses (it has no streaming back-end) ends it at once, and the
	// ground station hears the refusal.
	gcs.command(MAV_CMD_LOGGING_START);
	emu::clock_advance(20000);
	// Streaming already counts as on while the answer is outstanding, so the check below sees a
	// real change.
	ASSERT_TRUE(streaming());
	// Drops earlier messages, so the acknowledgement counted below is the logger's refusal.
	gcs.take();
	logger_answers(vehicle_command_ack_s::VEHICLE_CMD_RESULT_TEMPORARILY_REJECTED);
	emu::clock_advance(20000);
	EXPECT_FALSE(streaming());
	const std::vector<mavlink_command_ack_t> acks = gcs.acks(MAV_CMD_LOGGING_START);
	ASSERT_EQ(acks.size(), 1u);
	EXPECT_EQ(acks[0].result, vehicle_command_ack_s::VEHICLE_CMD_RESULT_TEMPORARILY_REJECTED);

	// An accepted start streams on past 0.3 s.
	start_streaming();
	// With the 20 ms waited inside start_streaming this is past the 0.3 s limit, so a timer still
	// running after the answer would show here.
	emu::clock_advance(500000);
	EXPECT_TRUE(streaming());
	EXPECT_FALSE(logged(ModuleBoard::take_log(), "no ack from logger"));
}

TEST_F(MavlinkLogs, AcknowledgedChunksAreRepeatedUntilTheGroundStationAnswers)
{
	start_streaming();
	// Made before the chunks, so that an acknowledgement passed on to the logger cannot be missed.
	uORB::Subscription ack_sub{ORB_ID(ulog_stream_ack)};
	ack_sub.subscribe();

	// A chunk that is never acknowledged: 50 sends, 50 ms apart, then streaming stops.
	publish_chunk(7, true);
	std::vector<uint64_t> sent_at;
	std::vector<std::string> log;

	// 50 sends at 50 ms take 2.5 s; 2.7 s also leave time for the stop. Steps of 1 ms make the
	// recorded times exact enough for the spacing check.
	for (int step = 0; step < 2700; step++) {
		emu::clock_advance(1000);

		for (const mavlink_message_t &m : gcs.take()) {
			if (m.msgid == MAVLINK_MSG_ID_LOGGING_DATA_ACKED) {
				EXPECT_EQ(mavlink_msg_logging_data_acked_get_sequence(&m), 7);
				sent_at.push_back(hrt_absolute_time());
			}
		}
	}

	ASSERT_EQ(sent_at.size(), 50u);

	for (size_t i = 1; i < sent_at.size(); i++) {
		EXPECT_GE(sent_at[i] - sent_at[i - 1], 50000u) << i;
		// The 3 ms on top allow for the steps of 1 ms in this loop and for the link noticing the
		// elapsed time a little late.
		EXPECT_LE(sent_at[i] - sent_at[i - 1], 53000u) << i;
	}

	EXPECT_TRUE(logged(ModuleBoard::take_log(), "mavlink ulog stream update failed, stopping (-116)"));
	EXPECT_FALSE(streaming());
	// A chunk that was given up is not reported to the logger as acknowledged.
	EXPECT_FALSE(ack_sub.updated());

	// Acknowledged: the logger hears of it once, with the chunk's sequence, and the
	// next chunk follows; an acknowledgement of another chunk does nothing.
	start_streaming();
	publish_chunk(3, true, 0xA5);
	emu::clock_advance(10000);
	std::vector<mavlink_message_t> heard = gcs.take();
	ASSERT_EQ(count_of(heard, MAVLINK_MSG_ID_LOGGING_DATA_ACKED), 1u);
	mavlink_logging_data_acked_t acked{};

	for (const mavlink_message_t &m : heard) {
		if (m.msgid == MAVLINK_MSG_ID_LOGGING_DATA_ACKED) {
			mavlink_msg_logging_data_acked_decode(&m, &acked);
		}
	}

	EXPECT_EQ(acked.target_system, 255);
	EXPECT_EQ(acked.target_component, 190);
	EXPECT_EQ(acked.length, 200);
	EXPECT_EQ(acked.first_message_offset, 17);
	// The last byte of the data field, far behind the length of 200: the array is passed on whole.
	EXPECT_EQ(acked.data[248], 0xA5);

	// Chunk 3 is outstanding, so an answer to 2 matches nothing and the logger must not hear of
	// it.
	logging_ack(2);
	emu::clock_advance(10000);
	EXPECT_FALSE(ack_sub.updated());
	logging_ack(3);
	emu::clock_advance(10000);
	ulog_stream_ack_s ack{};
	ASSERT_TRUE(ack_sub.update(&ack));
	EXPECT_EQ(ack.msg_sequence, 3);
	// The same answer again, as a station may send it after a repeat: the chunk is settled and
	// nothing more is published.
	logging_ack(3);
	emu::clock_advance(10000);
	EXPECT_FALSE(ack_sub.updated());

	publish_chunk(4, false);
	// Twice the 50 ms after which a chunk awaiting an answer would be sent again, so a second copy
	// would show in the counts below.
	emu::clock_advance(100000);
	heard = gcs.take();
	EXPECT_EQ(count_of(heard, MAVLINK_MSG_ID_LOGGING_DATA_ACKED), 0u);   // not repeated
	EXPECT_EQ(count_of(heard, MAVLINK_MSG_ID_LOGGING_DATA), 1u);
	EXPECT_TRUE(streaming());

	// The logger's stop, once accepted, ends it.
	logger_answers(vehicle_command_ack_s::VEHICLE_CMD_RESULT_IN_PROGRESS, vehicle_command_s::VEHICLE_CMD_LOGGING_STOP);
	emu::clock_advance(20000);
	// An answer that the stop is in progress does not end streaming; the accepted one below does.
	EXPECT_TRUE(streaming());
	logger_answers(vehicle_command_ack_s::VEHICLE_CMD_RESULT_ACCEPTED, vehicle_command_s::VEHICLE_CMD_LOGGING_STOP);
	emu::clock_advance(20000);
	EXPECT_FALSE(streaming());
}

TEST_F(MavlinkLogs, StreamingKeepsToItsShareOfTheLink)
{
	start_streaming();
	// Far more than the share: 2 chunks every millisecond for two seconds. What
	// goes out comes in bursts, one at the start of each 100 ms.
	std::vector<size_t> bursts;
	// Counts the milliseconds since the last chunk was heard; the gap between bursts is recognised
	// by it.
	size_t quiet_ms = 0;

	for (int ms = 1; ms <= 2000; ms++) {
		// Two chunks of 267 bytes per millisecond are about 534000 B/s, against a share of 70000.
		// The sequences 2 ms and 2 ms + 1 run on without gaps or duplicates.
		publish_chunk((uint16_t)(2 * ms), false, 0x5A);
		publish_chunk((uint16_t)(2 * ms + 1), false, 0x5A);
		emu::clock_advance(1000);
		const size_t n = count_of(gcs.take(), MAVLINK_MSG_ID_LOGGING_DATA);

		// 27 frames take about 36 ms on the port, which leaves some 64 ms of silence before the
		// next burst. 20 ms of quiet therefore separate two bursts, and shorter pauses stay within
		// one.
		if (n > 0 && (bursts.empty() || quiet_ms >= 20)) {
			bursts.push_back(0);
		}

		quiet_ms = n > 0 ? 0 : quiet_ms + 1;

		if (n > 0) {
			bursts.back() += n;
		}
	}

	// 0.7 of 100,000 B/s in frames of 267 bytes: 27 per 100 ms.
	ASSERT_GE(bursts.size(), 19u);
	// 2 s hold 20 intervals of 100 ms; one more or less depends on where the first one begins.
	ASSERT_LE(bursts.size(), 21u);

	// Leaves out the first and the last burst, which may be cut short by the start and the end of
	// the loop.
	for (size_t i = 1; i + 1 < bursts.size(); i++) {
		// The share is 7000 bytes per 100 ms. 26 frames make 6942 and leave a little over, so a
		// 27th still goes out.
		EXPECT_EQ(bursts[i], 27u) << i;
	}

	EXPECT_NE(run("mavlink status").find("ULog rate: 70.0% of max 70.0%"), std::string::npos);

	// Unused, the share goes back to the streams.
	emu::clock_advance(300000);
	EXPECT_NE(run("mavlink status").find("ULog rate: 0.0% of max 70.0%"), std::string::npos);
}

TEST_F(MavlinkLogs, ChunksWaitForRoomOnASlowPort)
{
	// A data rate the port cannot carry: chunks wait for room instead of being lost.
	Station slow{"ttyS7"};
	// 115200 baud carries about 11520 B/s, far less than the 100000 promised with -r, so the
	// budget alone would not hold the chunks back.
	run("mavlink start -d /dev/ttyS7 -b 115200 -r 100000 -m custom", 100000);
	emu::clock_advance(100000);
	slow.command(MAV_CMD_LOGGING_START);
	emu::clock_advance(20000);
	logger_answers();
	emu::clock_advance(20000);
	slow.take();

	// Published without advancing the clock, so they wait in the topic's queue; more than it can
	// hold would be lost before the link reads them.
	for (uint16_t seq = 0; seq < 12; seq++) {
		publish_chunk(seq, false, 0x5A);   // not zeros: the frames keep their full length
	}

	// Twelve frames of 267 bytes are 3204 bytes, about 0.3 s at this speed, so a second is ample.
	emu::clock_advance(1000000);
	std::vector<uint16_t> sequences;

	for (const mavlink_message_t &m : slow.take()) {
		if (m.msgid == MAVLINK_MSG_ID_LOGGING_DATA) {
			sequences.push_back(mavlink_msg_logging_data_get_sequence(&m));
		}
	}

	const std::vector<uint16_t> all{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
	// Comparing the whole vector catches a lost, repeated or misplaced chunk at once.
	EXPECT_EQ(sequences, all);
	// TearDown stops the link on ttyS6, so a second one has to be stopped by the test that started
	// it.
	run("mavlink stop -d /dev/ttyS7", 300000);
}

TEST_F(MavlinkLogs, ListingWithoutALogDirectorySaysThereAreNone)
{
	remove_logs();
	request_list();
	const std::vector<mavlink_log_entry_t> e = entries();
	// An empty list is answered too: one entry with a count of 0, so the station need not wait for
	// a timeout.
	ASSERT_EQ(e.size(), 1u);
	EXPECT_EQ(e[0].num_logs, 0);
	EXPECT_EQ(e[0].size, 0u);
	// No list file is left on the card when there was nothing to list.
	EXPECT_EQ(tav_access("/fs/microsd/logdata.txt", F_OK), -1);
}

TEST_F(MavlinkLogs, ListingGivesDatesAndSizesAndDownloadSendsTheBytes)
{
	remove_logs();
	// No real-time clock: every file time within the first day.
	set_rtc(1000);
	ASSERT_EQ(tav_mkdir("/fs/microsd/log", 0777), 0);
	ASSERT_EQ(tav_mkdir("/fs/microsd/log/sess001", 0777), 0);
	std::string bytes;

	// The pattern repeats after 256 bytes, which does not line up with messages of 90, so two
	// messages that changed places would show in the comparison.
	for (int i = 0; i < 1000; i++) {
		bytes.push_back((char)(i * 7 + 3));
	}

	write_file("/fs/microsd/log/sess001/log004.ulg", bytes);
	// Stands beside the log to show that the list picks by kind of file: one entry is expected
	// below.
	write_file("/fs/microsd/log/sess001/notes.txt", "not a log");
	struct stat st;
	ASSERT_EQ(tav_stat("/fs/microsd/log/sess001/log004.ulg", &st), 0);
	// Confirms that the clock set above reached the file; the expected time below rests on it.
	ASSERT_LE(st.st_mtime, 86400);

	request_list();
	std::vector<mavlink_log_entry_t> e = entries();
	ASSERT_EQ(e.size(), 1u);
	EXPECT_EQ(e[0].id, 0);
	EXPECT_EQ(e[0].num_logs, 1);
	// Ids count from 0, so the last of one log is 0.
	EXPECT_EQ(e[0].last_log_num, 0);
	EXPECT_EQ(e[0].size, 1000u);
	// A file time within the first day says little, so the number in the name is added as minutes:
	// log004 gives 4 times 60 s on top of it.
	EXPECT_EQ(e[0].time_utc, (uint32_t)st.st_mtime + 4 * 60);

	// 1000 bytes: eleven messages of 90 and one of 10, in order, the file's bytes.
	request_data(0, 0, 0xFFFFFFFF);
	std::vector<mavlink_log_data_t> d = data();
	ASSERT_EQ(d.size(), 12u);
	std::string got;

	for (size_t i = 0; i < d.size(); i++) {
		EXPECT_EQ(d[i].id, 0);
		EXPECT_EQ(d[i].ofs, 90u * i);
		// Eleven messages carry 990 bytes and the twelfth the remaining 10; a request for
		// 0xFFFFFFFF bytes ends with the file.
		EXPECT_EQ(d[i].count, i < 11 ? 90 : 10) << i;
		got.append((const char *)d[i].data, d[i].count);
	}

	EXPECT_EQ(got, bytes);

	// A part in the middle, and at and past the end: one empty message.
	request_data(0, 500, 20);
	d = data();
	ASSERT_EQ(d.size(), 1u);
	EXPECT_EQ(d[0].count, 20);
	EXPECT_EQ(std::string((const char *)d[0].data, 20), bytes.substr(500, 20));

	// 1000 is exactly the end of the file and 5000 lies beyond it. Both give a message with a
	// count of 0 and the requested offset, by which the station knows that it is at the end.
	for (uint32_t ofs : {1000u, 5000u}) {
		request_data(0, ofs, 90);
		d = data();
		ASSERT_EQ(d.size(), 1u) << ofs;
		EXPECT_EQ(d[0].count, 0) << ofs;
		EXPECT_EQ(d[0].ofs, ofs);
	}

	// Ids beyond the list, and requests for another system, are not answered.
	request_data(1, 0, 90);
	EXPECT_TRUE(data().empty());
	request_list(0, 0xFFFF, 2);
	EXPECT_TRUE(entries().empty());
	// Moves the clock from 1970 to November 2023, so files written by later tests get a plausible
	// time.
	set_rtc(1700000000);
}

TEST_F(MavlinkLogs, PathsOnTheListStayInTheLogDirectory)
{
	remove_logs();
	ASSERT_EQ(tav_mkdir("/fs/microsd/log", 0777), 0);
	ASSERT_EQ(tav_mkdir("/fs/microsd/log/2023-11-14", 0777), 0);
	write_file("/fs/microsd/log/2023-11-14/10_00_00.ulg", "log one");
	write_file("/fs/microsd/log/2023-11-14/11_00_00.ulg", "log two");
	write_file("/fs/microsd/log/2023-11-14/12_00_00.ulg", "log three");
	write_file("/fs/microsd/secret.txt", "secret");
	request_list();
	// The listing opens the session and gives out the ids 0 to 2; the list file is then replaced
	// underneath it.
	ASSERT_EQ(entries().size(), 3u);

	// The list file is on the card, so anyone may have changed it.
	write_file("/fs/microsd/logdata.txt", "1700000000 6 /fs/microsd/log/../secret.txt\n"
		   "1700000000 6 /fs/microsd/secret.txt\n"
		   "1700000000 6 /fs/microsd/log/./../secret.txt\n");

	// The three lines lead to the same file: up from the log directory, directly outside it, and
	// through a dot and two dots. The size of 6 is right for it, so the path has to be the reason
	// for the refusal.
	for (uint16_t id = 0; id < 3; id++) {
		request_data(id, 0, 90);
		// A refused entry is not answered at all, unlike a read past the end, which gets an empty
		// message.
		EXPECT_TRUE(data().empty()) << id;
	}

	EXPECT_TRUE(logged(ModuleBoard::take_log(), "log list entry 0 refused"));
	tav_unlink("/fs/microsd/secret.txt");
}

TEST_F(MavlinkLogs, TwoGroundStationsListAndDownloadAtOnce)
{
	remove_logs();
	ASSERT_EQ(tav_mkdir("/fs/microsd/log", 0777), 0);
	ASSERT_EQ(tav_mkdir("/fs/microsd/log/2023-11-14", 0777), 0);
	write_file("/fs/microsd/log/2023-11-14/10_00_00.ulg", "the first log");
	Station other{"ttyS5"};
	// The second link has the same speed and options as the fixture's, so the two sessions differ
	// in nothing but their timing.
	run("mavlink start -d /dev/ttyS5 -b 2000000 -r 100000 -m custom", 100000);
	emu::clock_advance(100000);
	other.take();

	request_list();
	ASSERT_EQ(entries().size(), 1u);

	// A log that appears meanwhile does not change the list the first station reads.
	write_file("/fs/microsd/log/2023-11-14/11_00_00.ulg", "the second log");
	request_list(other);
	std::vector<mavlink_log_entry_t> e = entries(other);
	// The second station gets the list made for the first: a new one could give the ids another
	// meaning while the first is still using them.
	ASSERT_EQ(e.size(), 1u);
	EXPECT_EQ(e[0].num_logs, 1);

	// The second station ends its session: the first one's list stays.
	request_end(other);
	emu::clock_advance(50000);
	request_data(0, 0, 90);
	const std::vector<mavlink_log_data_t> d = data();
	// The download still finds its entry, so the list file outlasted the end of the other session.
	ASSERT_EQ(d.size(), 1u);
	EXPECT_EQ(std::string((const char *)d[0].data, d[0].count), "the first log");

	// With no one on the list, the next listing is a new one.
	request_end(gcs);
	emu::clock_advance(50000);
	// The list file goes when its last user ends, and this is what makes the next listing a new
	// one.
	EXPECT_EQ(tav_access("/fs/microsd/logdata.txt", F_OK), -1);
	request_list(other);
	e = entries(other);
	// Now the log written in the meantime is included.
	ASSERT_EQ(e.size(), 2u);
	EXPECT_EQ(e[0].num_logs, 2);
	request_end(other);
	run("mavlink stop -d /dev/ttyS5", 300000);
}

TEST_F(MavlinkLogs, EraseEmptiesTheLogDirectoryOnly)
{
	remove_logs();
	ASSERT_EQ(tav_mkdir("/fs/microsd/log", 0777), 0);
	ASSERT_EQ(tav_mkdir("/fs/microsd/log/sess100", 0777), 0);
	ASSERT_EQ(tav_mkdir("/fs/microsd/log/sess100/deeper", 0777), 0);
	// An empty directory whose name begins with a dot; the erase is expected to leave it alone.
	ASSERT_EQ(tav_mkdir("/fs/microsd/log/.keep", 0777), 0);
	write_file("/fs/microsd/log/sess100/log100.ulg", "a log");
	write_file("/fs/microsd/log/sess100/deeper/x.ulg", "another");
	write_file("/fs/microsd/log/stray.ulg", "stray");
	write_file("/fs/microsd/keep.txt", "not a log");
	request_list();
	// Just the log directly inside a session directory is listed. The stray one above it and the
	// one a level deeper are not, but the erase has to remove them all the same.
	ASSERT_EQ(entries().size(), 1u);

	// For another vehicle: nothing happens.
	request_erase(2);
	emu::clock_advance(50000);
	EXPECT_EQ(tav_access("/fs/microsd/log/sess100/log100.ulg", F_OK), 0);

	request_erase();
	emu::clock_advance(50000);
	// The session directory can be gone only if its nested directory was emptied and removed
	// first.
	EXPECT_EQ(tav_access("/fs/microsd/log/sess100", F_OK), -1);
	EXPECT_EQ(tav_access("/fs/microsd/log/stray.ulg", F_OK), -1);
	EXPECT_EQ(tav_access("/fs/microsd/log/.keep", F_OK), 0);
	// The log directory itself stays, and so does the file beside it that is checked next.
	EXPECT_EQ(tav_access("/fs/microsd/log", F_OK), 0);
	EXPECT_EQ(tav_access("/fs/microsd/keep.txt", F_OK), 0);
	// The list names logs that no longer exist, so it has to go with them although the session was
	// not ended.
	EXPECT_EQ(tav_access("/fs/microsd/logdata.txt", F_OK), -1);

	// The handler starts over: a new list.
	request_list(3, 5);
	const std::vector<mavlink_log_entry_t> e = entries();
	// Ids 3 to 5 lie outside an empty list, and the request is still answered with the single
	// entry that says there are none.
	ASSERT_EQ(e.size(), 1u);
	EXPECT_EQ(e[0].num_logs, 0);
	tav_unlink("/fs/microsd/keep.txt");
}

} // namespace
