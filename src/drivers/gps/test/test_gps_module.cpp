// The gps module on an in-process board with the simulated receiver on the
// GPS port: start options, publication, and correction data written to the
// receiver unless it came from the receiver itself.

#include <emulation/chip/serial.h>
#include <emulation/clock.h>
#include <emulation/sim/gps_receiver.h>
#include <emulation/sim/world.h>
#include <uORB/Publication.hpp>
#include <uORB/Subscription.hpp>
#include <uORB/topics/gps_inject_data.h>
#include <uORB/topics/sensor_gps.h>

#include <tav_test/module_board.h>

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace
{

using tav_test::ModuleBoard;

::testing::Environment *const g_env = ::testing::AddGlobalTestEnvironment(new ModuleBoard("gps"));

// Matches a substring anywhere in a line, so callers can leave out any prefix the line carries. An
// empty log gives false.
bool logged(const std::vector<std::string> &log, const std::string &text)
{
	for (const std::string &l : log) {
		if (l.find(text) != std::string::npos) {
			return true;
		}
	}

	return false;
}

// The count is a running total, so callers read it before and after an action and compare the
// difference.
uint64_t far_rx_bytes()
{
	emu::SerialStats s;
	EXPECT_TRUE(emu::serial_stats("ttyS3", &s));
	return s.far_rx_bytes;
}

TEST(GpsModule, BadStartOptionsStartNothing)
{
	struct Case {
		const char *command;
		const char *error;
	};
	const Case cases[] = {
		{"gps start", "invalid device (-d) "},
		{"gps start -d /dev/ttyS9x", "invalid device (-d) /dev/ttyS9x"},
		{"gps start -d /dev/ttyS3 -p mtk", "unknown protocol: mtk"},
		{"gps start -d /dev/ttyS3 -i can", "unknown interface: can"},
		{"gps start -d /dev/ttyS3 -j usb", "unknown interface for secondary: usb"},
		{"gps start -d /dev/ttyS3 -b p:NO_SUCH_PARAM", "baudrate parsing failed"},
		{"gps start -d /dev/ttyS3 -b 4000000", "baudrate parsing failed"},
		{"gps start -d /dev/ttyS3 -x", "unrecognized flag"},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.command);
		// Drops what earlier commands printed, so the error found below must come from this case.
		ModuleBoard::take_log();
		ModuleBoard::run(c.command, 100000);
		const std::vector<std::string> log = ModuleBoard::take_log();
		EXPECT_TRUE(logged(log, c.error));
		// The error text alone would not show that no instance was left running, so the status is
		// asked as well.
		ModuleBoard::run("gps status", 10000);
		EXPECT_TRUE(logged(ModuleBoard::take_log(), "not running"));
	}
}

TEST(GpsModule, PublishesTheWorldAndInjectsOnlyForeignCorrections)
{
	// Attached before the start command, so a receiver is already on the port when the driver
	// begins its search.
	ASSERT_TRUE(emu::serial_attach_peer("ttyS3", emu::sim::gps::receiver_peer(57600)));
	uORB::Subscription gps_sub{ORB_ID(sensor_gps)};
	ModuleBoard::run("gps start -d /dev/ttyS3", 100000);

	sensor_gps_s gps{};
	bool got = false;

	// The clock counts microseconds: 200 steps of 50 ms give the driver up to 10 s of simulated
	// time, and the loop ends at the first report.
	for (int i = 0; i < 200 && !got; i++) {
		emu::clock_advance(50000);
		got = gps_sub.update(&gps);
	}

	ASSERT_TRUE(got) << "no sensor_gps";
	const emu::sim::world::Geodetic place = emu::sim::world::position();
	EXPECT_EQ(gps.lat, (int32_t)std::llround(place.lat_deg * 1e7));
	EXPECT_EQ(gps.lon, (int32_t)std::llround(place.lon_deg * 1e7));
	EXPECT_EQ(gps.fix_type, 3);
	// This id stands for the receiver itself in the injection cases below, so it has to be a real,
	// non-zero one.
	EXPECT_NE(gps.device_id, 0u);

	uORB::Publication<gps_inject_data_s> inject{ORB_ID(gps_inject_data)};
	struct Case {
		const char *name;
		uint32_t device_id;
		uint64_t written;
	};
	// The last case shows that a message dropped for its device id does not stop the ones after
	// it.
	const Case cases[] = {
		{"from another device", 0x123456, 100},
		{"from the receiver itself", gps.device_id, 0},
		{"from another device again", 0x654321, 100},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		// Lets bytes already on their way arrive first, so that they count in `before` and not as
		// part of this message.
		emu::clock_advance(200000);
		const uint64_t before = far_rx_bytes();
		gps_inject_data_s msg{};
		msg.timestamp = hrt_absolute_time();
		msg.device_id = c.device_id;
		msg.len = 100;

		for (int i = 0; i < 100; i++) {
			msg.data[i] = (uint8_t)(0x40 + i);
		}

		inject.publish(msg);
		emu::clock_advance(200000);
		// The difference must be exact: 100 means the whole message went out once, 0 that none of
		// it did.
		EXPECT_EQ(far_rx_bytes() - before, c.written);
	}

	ModuleBoard::run("gps stop", 2000000);
	ModuleBoard::run("gps status", 10000);
	EXPECT_TRUE(logged(ModuleBoard::take_log(), "not running"));
	emu::serial_attach_peer("ttyS3", nullptr);
}

} // namespace
