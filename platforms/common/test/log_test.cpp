// Console logging: line format, truncation, silence at level 0, raw lines and
// the publication hook.
#include <tav_platform_common/log.h>

#include <gtest/gtest.h>
#include <tav_test/stdout_capture.h>

#include <string>
#include <vector>

namespace
{

using tav_test::StdoutCapture;

// Compares the exact text the logger prints to stdout, and gathers what it passes to the
// publication hook in g_published by way of record(). The fixture empties that list before each
// test and removes the hook after it, so a hook set by one test does not reach the next. A
// StdoutCapture is opened before the log calls it is to see, and its text is read afterwards.
std::vector<std::pair<int, std::string>> g_published;

void record(int level, const char *text)
{
	g_published.emplace_back(level, text);
}

class LogTest : public ::testing::Test
{
protected:
	void SetUp() override { g_published.clear(); }
	void TearDown() override { tav_log_set_publish_hook(nullptr); }
};

TEST_F(LogTest, ModuleLinesCarryLevelAndModule)
{
	// Labels are padded so that the bracket stays in one column. DEBUG and the negative level
	// print nothing, while 9 is printed as PANIC.
	struct Case {
		int level;
		const char *expected;
	} cases[] = {
		{TAV_LOG_LEVEL_INFO, "INFO  [mod] value 42\n"},
		{TAV_LOG_LEVEL_WARN, "WARN  [mod] value 42\n"},
		{TAV_LOG_LEVEL_ERROR, "ERROR [mod] value 42\n"},
		{TAV_LOG_LEVEL_PANIC, "PANIC [mod] value 42\n"},
		{TAV_LOG_LEVEL_DEBUG, ""},
		{-3, ""},
		{9, "PANIC [mod] value 42\n"},
	};

	for (const Case &c : cases) {
		StdoutCapture cap;
		tav_log_modulename(c.level, "mod", "value %d", 42);
		EXPECT_EQ(cap.text(), c.expected) << "level " << c.level;
	}
}

TEST_F(LogTest, ShortHandsUseTheModuleName)
{
	StdoutCapture cap;
	TAV_INFO("a");
	TAV_WARN("b %s", "x");
	TAV_ERR("c");
	TAV_DEBUG("never %d", 1);
	TAV_INFO_RAW("raw %d\n", 7);
	// The debug call leaves no trace, and the raw line has neither label nor module; its line end
	// comes from its own format.
	EXPECT_EQ(cap.text(), "INFO  [logtest] a\nWARN  [logtest] b x\nERROR [logtest] c\nraw 7\n");
}

TEST_F(LogTest, LongLinesEndWithNewLineAtPosition126)
{
	// The limit counts the prefix: 13 + 113 = 126 just fits, and with 114 one character of the
	// message is lost.
	struct Case {
		size_t message_length;
		size_t printed_length;   // without the new line
	} cases[] = {
		{100, 6 + 7 + 100},  // "INFO  " + "[name] " is 13 characters
		{113, 126},           // exactly fills the line
		{114, 126},
		{400, 126},
	};

	for (const Case &c : cases) {
		const std::string message(c.message_length, 'm');
		StdoutCapture cap;
		tav_log_modulename(TAV_LOG_LEVEL_INFO, "name", "%s", message.c_str());
		const std::string out = cap.text();
		ASSERT_EQ(out.size(), c.printed_length + 1) << c.message_length;
		EXPECT_EQ(out.back(), '\n');
		EXPECT_EQ(out.substr(0, 12), "INFO  [name]");
		// The first new line is also the last character, so a cut line is neither split nor ended
		// twice.
		EXPECT_EQ(out.find('\n'), c.printed_length);
	}
}

TEST_F(LogTest, LongModuleNameLeavesNoRoomForTheMessage)
{
	const std::string module(200, 'n');
	StdoutCapture cap;
	tav_log_modulename(TAV_LOG_LEVEL_WARN, module.c_str(), "lost");
	const std::string out = cap.text();
	// "WARN  [" takes 7 characters, which leaves 119 for the name; the closing bracket and the
	// message are cut.
	EXPECT_EQ(out, "WARN  [" + std::string(126 - 7, 'n') + "\n");
}

TEST_F(LogTest, RawTextKeepsItsOwnLineEnds)
{
	// Raw text has room for 126 characters and a line end. 127 characters with a new line lose one
	// character but keep the line end.
	struct Case {
		std::string fmt;
		std::string expected;
	} cases[] = {
		{"plain", "plain"},
		{"line\n", "line\n"},
		{std::string(126, 'r') + "\n", std::string(126, 'r') + "\n"},   // cut only the new line: kept
		{std::string(127, 'r') + "\n", std::string(126, 'r') + "\n"},
		{std::string(300, 'r') + "\n", std::string(126, 'r') + "\n"},
		{std::string(300, 'r'), std::string(126, 'r')},                  // no new line asked for
		{"", ""},
	};

	for (const Case &c : cases) {
		StdoutCapture cap;
		// The text is itself the format and holds no percent sign, so the trailing 0 is not used.
		tav_log_raw(TAV_LOG_LEVEL_INFO, c.fmt.c_str(), 0);
		EXPECT_EQ(cap.text(), c.expected) << c.fmt.size();
	}

	StdoutCapture cap;
	tav_log_raw(TAV_LOG_LEVEL_DEBUG, "hidden\n");
	EXPECT_EQ(cap.text(), "");
}

TEST_F(LogTest, LinesArePublishedOnlyOnceTheHookIsInstalled)
{
	{
		StdoutCapture cap;
		TAV_INFO("before");
		EXPECT_EQ(cap.text(), "INFO  [logtest] before\n");
	}
	EXPECT_TRUE(g_published.empty());

	tav_log_set_publish_hook(record);
	{
		StdoutCapture cap;
		TAV_WARN("after %d", 2);
		tav_log_modulename(TAV_LOG_LEVEL_DEBUG, "x", "silent");
		TAV_INFO_RAW("raw\n");
		const std::string long_message(300, 'z');
		TAV_ERR("%s", long_message.c_str());
		cap.text();
	}

	// Four lines were logged with the hook in place; the silent debug line and the raw line do not
	// reach it.
	ASSERT_EQ(g_published.size(), 2u);
	EXPECT_EQ(g_published[0], std::make_pair(TAV_LOG_LEVEL_WARN, std::string("[logtest] after 2")));
	EXPECT_EQ(g_published[1].first, TAV_LOG_LEVEL_ERROR);
	// The level travels as a number, so its label uses no room: "[logtest] " takes 10 characters
	// and 116 remain.
	EXPECT_EQ(g_published[1].second, "[logtest] " + std::string(126 - 10, 'z'));
}

} // namespace
