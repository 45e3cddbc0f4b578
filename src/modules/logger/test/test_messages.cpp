// The log format's messages byte by byte, and a log holding every topic's
// format and one record of each, read back by the independent reader.

#include "messages.h"
#include "reader.h"

#include <peer_process.h>
#include <uORB/topics/logger_status.h>
#include <uORB/topics/position_setpoint_triplet.h>
#include <uORB/topics/uORBTopics.hpp>

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

using namespace tav::logger;

namespace
{

// Turns raw bytes into a vector, so that EXPECT_EQ compares length and content at once and prints
// both sides when they differ.
std::vector<uint8_t> bytes(const uint8_t *b, size_t n)
{
	return std::vector<uint8_t>(b, b + n);
}

// Reads the message size, stored low byte first. It counts only what follows the three bytes of
// size and type, so a message of 35 bytes says 32.
uint16_t msg_size(const uint8_t *b)
{
	return (uint16_t)(b[0] | b[1] << 8);
}

TEST(LoggerMessages, FileStartsWithHeaderAndFlagBits)
{
	uint8_t b[64] {};
	// Each byte of the timestamp is different, so the expected 8, 7, ... 1 proves that it is
	// written low byte first.
	ASSERT_EQ(ulog::file_header(b, sizeof(b), 0x0102030405060708ull), 16u);
	ASSERT_EQ(ulog::flag_bits(b + 16, sizeof(b) - 16), 43u);

	const std::vector<uint8_t> head{0x55, 0x4C, 0x6F, 0x67, 0x01, 0x12, 0x35, 0x01, 8, 7, 6, 5, 4, 3, 2, 1};
	EXPECT_EQ(bytes(b, 16), head);
	// 43 bytes in all: 0x28 is the size 40 after the three head bytes, and 0x42 is the type 'B'.
	std::vector<uint8_t> flags(43, 0);
	flags[0] = 0x28;
	flags[2] = 0x42;
	flags[3] = 0x01;
	EXPECT_EQ(bytes(b + 16, 43), flags);
	// One byte too few gives 0 and not a shortened message; the same goes for the 42 bytes below.
	EXPECT_EQ(ulog::file_header(b, 15, 0), 0u);
	EXPECT_EQ(ulog::flag_bits(b, 42), 0u);
}

TEST(LoggerMessages, FixedMessagesHaveTheirExactBytes)
{
	uint8_t b[300];

	ASSERT_EQ(ulog::sync(b, sizeof(b)), 11u);
	EXPECT_EQ(bytes(b, 11), (std::vector<uint8_t> {0x08, 0x00, 0x53, 0x2F, 0x73, 0x13, 0x20, 0x25, 0x0C, 0xBB, 0x12}));

	// Dropout lengths saturate instead of wrapping.
	const struct {
		// The field has 16 bits. Without the limit 65536 would be written as 0 and 70000 as 4464,
		// and a long dropout would look short.
		uint64_t ms;
		uint16_t written;
	} dropouts[] = {{0, 0}, {1234, 1234}, {65535, 65535}, {65536, 65535}, {70000, 65535}, {UINT64_MAX, 65535}};

	for (const auto &d : dropouts) {
		SCOPED_TRACE(d.ms);
		ASSERT_EQ(ulog::dropout(b, sizeof(b), d.ms), 5u);
		EXPECT_EQ(bytes(b, 5), (std::vector<uint8_t> {2, 0, 'O', (uint8_t)d.written, (uint8_t)(d.written >> 8)}));
	}

	// 35 is 3 for the head, 1 for the key's length, 15 for the key and 16 for the text. The key
	// carries the text's length, char[16], and no closing zero is written.
	ASSERT_EQ(ulog::info_text(b, sizeof(b), "ver_hw", "CORVEL_HALDEN_F4"), 35u);
	EXPECT_EQ(msg_size(b), 32);
	EXPECT_EQ(b[2], 'I');
	EXPECT_EQ(b[3], 15);
	EXPECT_EQ(std::string((char *)b + 4, 15), "char[16] ver_hw");
	EXPECT_EQ(std::string((char *)b + 19, 16), "CORVEL_HALDEN_F4");

	const float roll_p = 6.5f;
	// The flag tells whether the pointer is to a float or an int32_t, and the key's type name
	// follows from it. The total is 3 + 1 + 15 + 4.
	ASSERT_EQ(ulog::parameter(b, sizeof(b), "MC_ROLL_P", true, &roll_p), 23u);
	EXPECT_EQ(msg_size(b), 20);
	EXPECT_EQ(std::string((char *)b + 4, 15), "float MC_ROLL_P");
	EXPECT_EQ(memcmp(b + 19, &roll_p, 4), 0);

	const int32_t v = -3;
	// Unlike a plain parameter, a byte for the kind of default (2 here) stands before the key's
	// length, so the key begins at byte 5.
	ASSERT_EQ(ulog::parameter_default(b, sizeof(b), 2, "SDLOG_MODE", false, &v), 3u + 1 + 1 + 18 + 4);
	EXPECT_EQ(b[2], 'Q');
	EXPECT_EQ(b[3], 2);
	EXPECT_EQ(std::string((char *)b + 5, 18), "int32_t SDLOG_MODE");

	// The name runs to the end of the message with no length of its own: 13 is 3 for instance and
	// id plus 10 for "sensor_mag". The id 0x1234 is stored low byte first.
	ASSERT_EQ(ulog::add_logged(b, sizeof(b), 2, 0x1234, "sensor_mag"), 3u + 3 + 10);
	EXPECT_EQ(bytes(b, 6), (std::vector<uint8_t> {13, 0, 'A', 2, 0x34, 0x12}));

	// Log text is cut at 128 characters; the level is the digit of the severity.
	const std::string long_text(200, 'x');
	ASSERT_EQ(ulog::logging(b, sizeof(b), 4, 99, long_text.c_str()), 3u + 1 + 8 + 128);
	EXPECT_EQ(b[3], '4');
	// The first byte of the 8-byte timestamp, which follows the level.
	EXPECT_EQ(b[4], 99);

	// The true passed in becomes the byte 1 at b[3], in front of the key's length.
	ASSERT_EQ(ulog::info_multiple(b, sizeof(b), true, "char", "boot_console_output", "abc", 3), 3u + 1 + 1 + 27 + 3);
	EXPECT_EQ(b[2], 'M');
	EXPECT_EQ(b[3], 1);
	EXPECT_EQ(std::string((char *)b + 5, 27), "char[3] boot_console_output");
}

TEST(LoggerMessages, DataEndsAtTheLastRealField)
{
	const orb_metadata *meta = ORB_ID(logger_status);
	// The numbers below rest on this layout, so a change to the message stops the test here.
	ASSERT_EQ(meta->o_size, 40);
	ASSERT_EQ(meta->o_size_no_padding, 35);
	uint8_t b[64];
	// 40 is a 5-byte head plus the 35 bytes up to the last real field; the 5 bytes of padding are
	// left out. The size field says 37, the 2 bytes of the id plus 35.
	ASSERT_EQ(ulog::data_head(b, sizeof(b), 7, meta), 40u);
	EXPECT_EQ(bytes(b, 5), (std::vector<uint8_t> {37, 0, 'D', 7, 0}));
	// 39 bytes would hold the head but not the whole record, and that is refused too.
	EXPECT_EQ(ulog::data_head(b, 39, 7, meta), 0u);
}

TEST(LoggerMessages, FormatsNameFieldsPaddingAndNestedRecords)
{
	char text[1600];
	ASSERT_GT(ulog::format_text(ORB_ID(logger_status), text, sizeof(text)), 0u);
	const std::string f(text);
	// rfind with position 0 tests whether the text starts this way.
	EXPECT_EQ(f.rfind("logger_status:uint64_t timestamp;float total_written_kb;", 0), 0u) << f;
	// The last 21 characters are the padding field. Its 5 bytes are the difference between the
	// sizes 40 and 35.
	EXPECT_EQ(f.substr(f.size() - 21), "uint8_t[5] _padding0;") << f;

	ASSERT_GT(ulog::format_text(ORB_ID(position_setpoint_triplet), text, sizeof(text)), 0u);
	EXPECT_STREQ(text, "position_setpoint_triplet:uint64_t timestamp;position_setpoint previous;"
		     "position_setpoint current;position_setpoint next;");
	// The visit is made once for each nested field and not once for each type, so the same record
	// comes up three times.
	std::vector<std::string> nested;
	ulog::for_each_nested(ORB_ID(position_setpoint_triplet), [](const orb_metadata * m, void *user) {
		static_cast<std::vector<std::string> *>(user)->push_back(m->o_name);
	}, &nested);
	EXPECT_EQ(nested, (std::vector<std::string> {"position_setpoint", "position_setpoint", "position_setpoint"}));

	// Too small a buffer gives nothing rather than a cut format.
	EXPECT_EQ(ulog::format_text(ORB_ID(logger_status), text, 40), 0u);
	uint8_t b[64];
	EXPECT_EQ(ulog::format(b, sizeof(b), ORB_ID(logger_status)), 0u);
}

TEST(LoggerMessages, EveryTopicReadsBackInTheIndependentReader)
{
	// Room for the file header (16) and the flag bits (43); everything else is appended behind
	// them.
	std::vector<uint8_t> log(16 + 43);
	ulog::file_header(log.data(), 16, 1000);
	ulog::flag_bits(log.data() + 16, 43);
	std::vector<uint8_t> b(2000);
	// Appends the first n bytes of b, which the call in the argument has just filled. The ASSERT
	// leaves only this lambda, so after a failure the test goes on without that message.
	auto add = [&](size_t n) {
		ASSERT_GT(n, 0u);
		log.insert(log.end(), b.begin(), b.begin() + (long)n);
	};
	add(ulog::info_text(b.data(), b.size(), "ver_hw", "CORVEL_HALDEN_F4"));
	add(ulog::info_uint32(b.data(), b.size(), "ver_data_format", 1));
	add(ulog::info_int32(b.data(), b.size(), "time_ref_utc", -3600));
	const orb_metadata *const *topics = orb_get_topics();

	for (size_t i = 0; i < ORB_TOPICS_COUNT; i++) {
		SCOPED_TRACE(topics[i]->o_name);
		add(ulog::format(b.data(), b.size(), topics[i]));
	}

	const float p = 0.25f;
	add(ulog::parameter(b.data(), b.size(), "MC_ROLL_P", true, &p));

	for (size_t i = 0; i < ORB_TOPICS_COUNT; i++) {
		// The topic's index serves as its message id, and the data records below must use the same
		// one.
		add(ulog::add_logged(b.data(), b.size(), 0, (uint16_t)i, topics[i]->o_name));
	}

	add(ulog::sync(b.data(), b.size()));

	for (size_t i = 0; i < ORB_TOPICS_COUNT; i++) {
		// data_head() fills in only the head. Without clearing, the record would hold bytes of the
		// message before it.
		std::fill(b.begin(), b.end(), 0);
		const uint64_t t = 2000 + i;
		const size_t n = ulog::data_head(b.data(), b.size(), (uint16_t)i, topics[i]);
		// Each record begins with its timestamp, so it goes right behind the head. It has to be
		// copied before add() takes the bytes.
		memcpy(b.data() + ulog::kDataHeadSize, &t, sizeof(t));
		add(n);
	}

	add(ulog::logging(b.data(), b.size(), 6, 3000, "all topics written"));
	const logger_test::ReadLog r = logger_test::read_log_bytes(std::string(log.begin(), log.end()));
	ASSERT_TRUE(r.opened) << r.error;
	EXPECT_EQ(r.formats.size(), (size_t)ORB_TOPICS_COUNT);
	ASSERT_EQ(r.topics.size(), (size_t)ORB_TOPICS_COUNT);

	// One record per topic, each ending at the last real field and therefore without padding.
	for (const logger_test::ReadTopic &t : r.topics) {
		EXPECT_EQ(t.count, 1) << t.name;
		EXPECT_EQ(t.sizes, std::vector<int> {ulog::find_topic(t.name.c_str())->o_size_no_padding}) << t.name;
	}

	EXPECT_EQ(logger_test::data_size_fault(r), "");
	EXPECT_EQ(r.info_text("ver_hw"), "CORVEL_HALDEN_F4");
	EXPECT_EQ(r.info.at("ver_data_format").number, 1);
	EXPECT_EQ(r.info.at("time_ref_utc").number, -3600);
	// 0.25 is exact in float and in double, so the two can be compared for equality.
	EXPECT_EQ(r.parameters.at("MC_ROLL_P"), 0.25);
	EXPECT_EQ(r.logs, std::vector<std::string> {"all topics written"});
	EXPECT_EQ(r.unknown, 0);
}

} // namespace
