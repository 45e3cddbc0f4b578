// Operator messages on mavlink_log: lazy advertisement through the owner's
// handle, severities of the short-hands with their console lines, cut texts.
//
// The first test must run first: it sees the topic before its advertisement.
#include <systemlib/mavlink_log.h>

#include <drivers/drv_hrt.h>
#include <emulation/clock.h>
#include <tav_test/stdout_capture.h>
#include <tav_test/topic_bus.h>
#include <uORB/topics/mavlink_log.h>
#include <uORB/uORB.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace
{

::testing::Environment *const g_bus = ::testing::AddGlobalTestEnvironment(new tav_test::BusEnvironment());

// A reader of mavlink_log that exists before the topic is advertised; it
// starts by dropping what is already queued.
class MessageReader : public tav_test::TopicReader<mavlink_log_s>
{
public:
	MessageReader() : TopicReader(ORB_ID(mavlink_log)) {}
};

TEST(MavlinkLog, FirstMessageAdvertisesThroughTheHandleLaterOnesPublish)
{
	MessageReader reader;
	// orb_exists returns 0 for a topic that exists, so a non-zero result here means nobody has
	// advertised it yet.
	EXPECT_NE(orb_exists(ORB_ID(mavlink_log), 0), 0);

	orb_advert_t pub = nullptr;
	// Gives the record a time other than zero. The exact comparison with hrt_absolute_time() below
	// works because the emulated clock stands still between publishing and checking.
	emu::clock_advance(3000);
	mavlink_vasprintf(MAVLINK_LOG_SEVERITY_INFO, &pub, "takeoff at %d m", 5);
	ASSERT_NE(pub, nullptr);
	EXPECT_EQ(orb_exists(ORB_ID(mavlink_log), 0), 0);

	// With a handle already stored, the second call takes the publish branch and must leave the
	// handle as it is.
	const orb_advert_t first_handle = pub;
	mavlink_vasprintf(MAVLINK_LOG_SEVERITY_WARNING, &pub, "low battery");
	EXPECT_EQ(pub, first_handle);

	// Another owner's handle reaches the same topic.
	orb_advert_t other_pub = nullptr;
	mavlink_vasprintf(MAVLINK_LOG_SEVERITY_CRITICAL, &other_pub, "geofence breached");
	EXPECT_NE(other_pub, nullptr);

	// All three records are still there because the queue, 8 deep, holds more than were sent
	// before this first read.
	const std::vector<mavlink_log_s> records = reader.records();
	ASSERT_EQ(records.size(), 3u);
	EXPECT_STREQ(records[0].text, "takeoff at 5 m");
	EXPECT_EQ(records[0].severity, MAVLINK_LOG_SEVERITY_INFO);
	EXPECT_EQ(records[0].timestamp, hrt_absolute_time());
	EXPECT_STREQ(records[1].text, "low battery");
	EXPECT_EQ(records[1].severity, MAVLINK_LOG_SEVERITY_WARNING);
	EXPECT_STREQ(records[2].text, "geofence breached");
	EXPECT_EQ(records[2].severity, MAVLINK_LOG_SEVERITY_CRITICAL);
}

TEST(MavlinkLog, NullFormatOrHandlePointerPublishesNothing)
{
	MessageReader reader;
	orb_advert_t pub = nullptr;

	// Both pointers are checked before anything is advertised, so a null format leaves the owner's
	// handle null too.
	mavlink_vasprintf(MAVLINK_LOG_SEVERITY_INFO, &pub, nullptr);
	mavlink_vasprintf(MAVLINK_LOG_SEVERITY_INFO, nullptr, "lost");

	EXPECT_EQ(pub, nullptr);
	EXPECT_TRUE(reader.records().empty());
}

TEST(MavlinkLog, ShortHandsPairTheSeverityWithAConsoleLine)
{
	struct Case {
		const char *name;
		// The short-hands are macros and cannot be stored in a table themselves, so each one is
		// wrapped in a lambda with the same text and argument.
		std::function<void(orb_advert_t *)> send;
		int severity;
		const char *console;
	} const cases[] = {
		{"info", [](orb_advert_t *pub) { mavlink_log_info(pub, "mission %d started", 2); },
		 MAVLINK_LOG_SEVERITY_INFO, "INFO  [navigator] mission 2 started\n"},
		{"warning", [](orb_advert_t *pub) { mavlink_log_warning(pub, "mission %d started", 2); },
		 MAVLINK_LOG_SEVERITY_WARNING, "WARN  [navigator] mission 2 started\n"},
		{"critical", [](orb_advert_t *pub) { mavlink_log_critical(pub, "mission %d started", 2); },
		 MAVLINK_LOG_SEVERITY_CRITICAL, "WARN  [navigator] mission 2 started\n"},
		{"emergency", [](orb_advert_t *pub) { mavlink_log_emergency(pub, "mission %d started", 2); },
		 MAVLINK_LOG_SEVERITY_EMERGENCY, "ERROR [navigator] mission 2 started\n"},
	};

	MessageReader reader;
	orb_advert_t pub = nullptr;

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		// A new capture for each case, so that its text holds just the console line of this
		// short-hand.
		tav_test::StdoutCapture capture;
		c.send(&pub);
		EXPECT_EQ(capture.text(), c.console);

		// The one reader serves all cases: records() hands over what arrived since its previous
		// call, hence one record per round, not a growing list.
		const std::vector<mavlink_log_s> records = reader.records();
		ASSERT_EQ(records.size(), 1u);
		EXPECT_STREQ(records[0].text, "mission 2 started");
		EXPECT_EQ(records[0].severity, c.severity);
	}
}

TEST(MavlinkLog, TextsKeepTheirEventMarkerAndAreCutAt126Characters)
{
	MessageReader reader;
	orb_advert_t pub = nullptr;
	const std::string long_text(300, 'y');

	mavlink_vasprintf(MAVLINK_LOG_SEVERITY_CRITICAL, &pub, "Accel %u clipping, not safe to fly!\t", 1u);
	mavlink_vasprintf(MAVLINK_LOG_SEVERITY_INFO, &pub, "%s", long_text.c_str());

	const std::vector<mavlink_log_s> records = reader.records();
	ASSERT_EQ(records.size(), 2u);
	EXPECT_STREQ(records[0].text, "Accel 1 clipping, not safe to fly!\t");
	// Comparing whole strings checks the length as well: of the 300 characters, 126 remain and the
	// terminator follows directly.
	EXPECT_EQ(std::string(records[1].text), std::string(126, 'y'));
}

} // namespace
