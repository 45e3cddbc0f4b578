// Module log lines on log_message: printed only before initialisation, then
// published with their severity and "[module] message" text; raw lines and
// level-0 lines never.
//
// The first test must run first: it sees the process before initialisation.
#include <tav_platform_common/log_publication.h>

#include <drivers/drv_hrt.h>
#include <emulation/clock.h>
#include <tav_platform_common/log.h>
#include <tav_test/stdout_capture.h>
#include <tav_test/topic_bus.h>
#include <uORB/topics/log_message.h>
#include <uORB/uORB.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{

::testing::Environment *const g_bus = ::testing::AddGlobalTestEnvironment(new tav_test::BusEnvironment());

// A reader of log_message through a file handle, which exists before the
// topic is advertised. It starts by dropping what is already queued.
class LogReader : public tav_test::TopicReader<log_message_s>
{
public:
	LogReader() : TopicReader(ORB_ID(log_message)) {}
};

TEST(LogPublication, LinesBeforeInitialisationArePrintedOnly)
{
	LogReader reader;
	ASSERT_GE(reader.fd(), 0);
	EXPECT_NE(orb_exists(ORB_ID(log_message), 0), 0);

	tav_test::StdoutCapture capture;
	TAV_WARN("early line %d", 1);
	EXPECT_EQ(capture.text(), "WARN  [logtest] early line 1\n");
	EXPECT_TRUE(reader.records().empty());

	emu::clock_advance(2500);
	tav_log_initialize();

	const std::vector<log_message_s> records = reader.records();
	ASSERT_EQ(records.size(), 1u);
	EXPECT_STREQ(records[0].text, "initialized uORB logging");
	EXPECT_EQ(records[0].severity, 6);
	EXPECT_EQ(records[0].timestamp, hrt_absolute_time());

	// A second initialisation publishes nothing more.
	tav_log_initialize();
	EXPECT_TRUE(reader.records().empty());
}

TEST(LogPublication, ModuleLinesCarryTheirSeverityAndModule)
{
	tav_log_initialize();
	LogReader reader;

	struct Case {
		int level;
		int severity;
	} const cases[] = {
		{TAV_LOG_LEVEL_INFO, 6},
		{TAV_LOG_LEVEL_WARN, 4},
		{TAV_LOG_LEVEL_ERROR, 3},
		{TAV_LOG_LEVEL_PANIC, 0},
		{TAV_LOG_LEVEL_PANIC + 3, 0},  // levels above PANIC log as PANIC
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.level);
		emu::clock_advance(1000);
		tav_test::StdoutCapture capture;
		tav_log_modulename(c.level, "sensors", "value %d", 42);
		capture.text();

		const std::vector<log_message_s> records = reader.records();
		ASSERT_EQ(records.size(), 1u);
		EXPECT_STREQ(records[0].text, "[sensors] value 42");
		EXPECT_EQ(records[0].severity, c.severity);
		EXPECT_EQ(records[0].timestamp, hrt_absolute_time());
	}
}

TEST(LogPublication, LongLinesAreCutAt126Characters)
{
	tav_log_initialize();
	LogReader reader;
	const std::string message(200, 'x');

	tav_test::StdoutCapture capture;
	TAV_ERR("%s", message.c_str());
	capture.text();

	const std::vector<log_message_s> records = reader.records();
	ASSERT_EQ(records.size(), 1u);
	EXPECT_EQ(std::string(records[0].text), "[logtest] " + std::string(116, 'x'));
}

TEST(LogPublication, RawAndDebugLinesAreNotPublished)
{
	tav_log_initialize();
	LogReader reader;

	tav_test::StdoutCapture capture;
	tav_log_modulename(TAV_LOG_LEVEL_DEBUG, "sensors", "hidden");
	TAV_INFO_RAW("raw text\n");
	EXPECT_EQ(capture.text(), "raw text\n");
	EXPECT_TRUE(reader.records().empty());
}

} // namespace
