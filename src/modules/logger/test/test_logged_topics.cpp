// The logged topics: profiles, the topic file, optional topics, the mission
// topics and the rate factor.

#include "logged_topics.h"
#include "logger_board.h"
#include "messages.h"
#include "topic_lines.h"

#include <tav_platform_common/posix.h>
#include <uORB/Publication.hpp>
#include <uORB/topics/landing_gear.h>

#include <gtest/gtest.h>

#include <string>

using namespace tav::logger;
using logger_test::LoggerBoard;

namespace
{

::testing::Environment *const g_env = ::testing::AddGlobalTestEnvironment(new LoggerBoard("logger_topics"));

constexpr uint64_t kMiB = 1024 * 1024;

// interval of (name, instance), or -1 when not listed.
int interval(const LoggedTopics &t, const char *name, uint8_t instance = 0)
{
	const orb_metadata *meta = ulog::find_topic(name);

	if (meta == nullptr) {
		// Kept apart from -1, so that a misspelt topic name cannot pass for a topic that is merely
		// not listed.
		return -2;
	}

	const auto &subs = t.subscriptions();

	for (int i = 0; i < subs.count; i++) {
		if ((uint8_t)subs.sub[i].id == meta->o_id && subs.sub[i].instance == instance) {
			return subs.sub[i].interval_ms;
		}
	}

	return -1;
}

void write_topic_file(const std::string &text)
{
	// The folder has to exist first, since O_CREAT makes only the file. O_TRUNC then lets a test
	// replace the text it wrote earlier.
	LoggerBoard::put_dir("etc/logging");
	const int fd = tav_open(LoggedTopics::TOPICS_FILE, O_WRONLY | O_CREAT | O_TRUNC, 0666);
	ASSERT_GE(fd, 0);
	ASSERT_EQ(tav_write(fd, text.data(), text.size()), (ssize_t)text.size());
	tav_close(fd);
}

// Clearing the card also removes a topic file left by an earlier test, which would otherwise
// decide the topics in place of the profile.
struct LoggedTopicsTest : ::testing::Test {
	void SetUp() override
	{
		LoggerBoard::clear_card(1024 * kMiB);
		LoggerBoard::take_log();
	}
};

TEST_F(LoggedTopicsTest, ProfilesAddTheirTopicsAndLaterRequestsReplaceIntervals)
{
	// profile is a bit mask: 17 is 1 | 16, so it adds a second set to that of profile 1. An
	// interval of -1 expects the topic to be absent, while 0 is a real interval.
	struct Case {
		int32_t profile;
		const char *topic;
		uint8_t instance;
		int interval;
	};
	const Case cases[] = {
		{0, "vehicle_attitude", 0, 50},          // no profile: the default set
		{1, "vehicle_magnetometer", 0, 500},     // asked for twice: the later interval
		{1, "sensor_mag", 3, 1000},
		{1, "vehicle_thrust_setpoint", 1, 20},
		{1, "sensor_gyro_fifo", 0, -1},
		{17, "vehicle_attitude", 0, 0},          // high rate replaces 50 ms
		{17, "rate_ctrl_status", 0, 20},
		{256, "sensor_gyro_fifo", 0, 0},
		{4, "sensor_baro", 2, 100},
		{4, "vehicle_attitude", 0, -1},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(std::to_string(c.profile) + " " + c.topic);
		// A new object for each case, so topics from one profile do not add to the next.
		LoggedTopics t;
		ASSERT_TRUE(t.initialize_logged_topics(c.profile));
		EXPECT_EQ(interval(t, c.topic, c.instance), c.interval);
		// Called for each case, not just profile 0, because it also takes the log lines away; the
		// message of one case then cannot show up in the next.
		EXPECT_EQ(LoggerBoard::logged("No logging profile selected. Using default set"), c.profile == 0);
	}

	// Requests of names that are no topic here add nothing.
	LoggedTopics t;
	ASSERT_TRUE(t.initialize_logged_topics(1 | 2));
	EXPECT_EQ(ulog::find_topic("commander_state"), nullptr);

	for (int i = 0; i < t.subscriptions().count; i++) {
		// An id at or above the count would be an entry for something that is not a topic.
		EXPECT_LT((int)t.subscriptions().sub[i].id, ORB_TOPICS_COUNT);
	}
}

TEST_F(LoggedTopicsTest, TheTopicFileAloneDecidesWhenItNamesATopic)
{
	std::string text;

	for (const char *line : logger_test::kTopicFileLines) {
		text += std::string(line) + "\n";
	}

	text += std::string(100, 'y') + " 5\n"; // too long: skipped whole
	write_topic_file(text);
	LoggedTopics t;
	// Mission topics are requested before the file is read. They stay at the front of the list
	// even though the file replaces the profile's topics.
	t.initialize_mission_topics(MissionLogType::Geotagging);
	ASSERT_TRUE(t.initialize_logged_topics(1));

	EXPECT_EQ(t.num_mission_topics(), 1);
	EXPECT_EQ(t.subscriptions().sub[0].id, ORB_ID::camera_capture);

	for (uint8_t i = 0; i < 4; i++) {
		EXPECT_EQ(interval(t, "sensor_mag", i), 100) << (int)i;
		EXPECT_EQ(interval(t, "vehicle_attitude", i), 0) << (int)i;
		EXPECT_EQ(interval(t, "battery_status", i), 300) << (int)i; // instance 7 does not exist
	}

	EXPECT_EQ(interval(t, "sensor_gps", 1), 250);
	EXPECT_EQ(interval(t, "sensor_gps", 0), -1);
	// 65535 is the largest value that fits in 16 bits.
	EXPECT_EQ(interval(t, "vehicle_status", 0), 65535);
	// camera_capture from the mission set, four instances each of sensor_mag and vehicle_attitude,
	// sensor_gps 1, four of battery_status, and vehicle_status: 15 entries. The log line below
	// says 14 because the mission topic does not come from the file.
	EXPECT_EQ(t.subscriptions().count, 1 + 4 + 4 + 1 + 4 + 1);
	const std::vector<std::string> log = LoggerBoard::take_log();
	// Searches the copy taken above. logged() would take the lines away at its first call, and
	// three texts are looked for here.
	auto has = [&](const std::string & s) {
		for (const std::string &l : log) {
			if (l.find(s) != std::string::npos) {
				return true;
			}
		}

		return false;
	};
	EXPECT_TRUE(has("logging 14 topics from logger_topics.txt"));
	EXPECT_TRUE(has("Failed to add topic no_such_topic"));
	EXPECT_TRUE(has("topic file line too long, skipped"));

	// A file that names nothing leaves the profile in charge.
	write_topic_file("# nothing\nno_such_topic\n");
	LoggedTopics p;
	ASSERT_TRUE(p.initialize_logged_topics(1));
	EXPECT_EQ(interval(p, "vehicle_attitude"), 50);
}

TEST_F(LoggedTopicsTest, OptionalTopicsCountOnlyWhenAdvertisedAtStart)
{
	LoggedTopics before;
	ASSERT_TRUE(before.initialize_logged_topics(1));
	// Nothing has advertised landing_gear yet, so the profile's request for it adds no entry and
	// its id goes to the excluded list instead.
	EXPECT_EQ(interval(before, "landing_gear"), -1);
	const auto &ex = before.subscriptions();
	int named = 0;

	for (int i = 0; i < ex.num_excluded_optional_topic_ids; i++) {
		named += ex.excluded_optional_topic_ids[i] == (uint8_t)ORB_ID::landing_gear ? 1 : 0;
	}

	// Exactly one: the id is neither missing from the excluded list nor entered twice.
	EXPECT_EQ(named, 1);
	// The excluded ids fill their array exactly, so a further optional topic in this profile also
	// concerns MAX_EXCLUDED_OPTIONAL_TOPICS_NUM.
	EXPECT_EQ(ex.num_excluded_optional_topic_ids, LoggedTopics::MAX_EXCLUDED_OPTIONAL_TOPICS_NUM);

	// Publishing advertises the topic. A second LoggedTopics is needed because the check is made
	// while the topics are being initialized.
	uORB::Publication<landing_gear_s> gear{ORB_ID(landing_gear)};
	gear.publish(landing_gear_s{});
	LoggedTopics after;
	ASSERT_TRUE(after.initialize_logged_topics(1));
	EXPECT_EQ(interval(after, "landing_gear"), 200);
}

TEST_F(LoggedTopicsTest, MissionTopicsComeFirstAndTheRateFactorDividesIntervals)
{
	LoggedTopics t;
	t.set_rate_factor(2.0f);
	t.initialize_mission_topics(MissionLogType::Complete);
	ASSERT_TRUE(t.initialize_logged_topics(1));
	ASSERT_EQ(t.num_mission_topics(), 4);
	const ORB_ID first[] = {ORB_ID::camera_capture, ORB_ID::mission_result, ORB_ID::vehicle_global_position,
				ORB_ID::vehicle_status
			       };

	// Checked after the profile was added as well: its own request for vehicle_status changes the
	// interval of entry 3 and leaves the order as it was.
	for (int i = 0; i < 4; i++) {
		EXPECT_EQ(t.subscriptions().sub[i].id, first[i]);
	}

	// The profile's 50 ms divided by the rate factor 2.
	EXPECT_EQ(interval(t, "vehicle_attitude"), 25);
	EXPECT_EQ(interval(t, "vehicle_status"), 0);               // the full log's request replaced it
	EXPECT_EQ(interval(t, "vehicle_gps_position"), 250);

	// No more than 255 entries.
	LoggedTopics full;
	// Sets the eleven profile bits from 1 to 1024. The result is not checked, since this object
	// only serves to overfill the list.
	full.initialize_logged_topics(1 | 2 | 4 | 8 | 16 | 32 | 64 | 128 | 256 | 512 | 1024);
	const orb_metadata *const *topics = orb_get_topics();

	// Asks for four instances of each known topic on top of the profiles, which pushes the list to
	// its limit. The requests beyond it must be refused with the log message checked below, and
	// the count must stay at MAX_TOPICS_NUM.
	for (size_t i = 0; i < ORB_TOPICS_COUNT; i++) {
		full.add_topic_multi(topics[i]->o_name, 10, 4);
	}

	EXPECT_EQ(full.subscriptions().count, LoggedTopics::MAX_TOPICS_NUM);
	EXPECT_TRUE(LoggerBoard::logged("Too many subscriptions, failed to add: "));
}

} // namespace
