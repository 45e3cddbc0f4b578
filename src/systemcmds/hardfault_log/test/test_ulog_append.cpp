// Appending the fault text to the interrupted flight log.
#include "card_board.h"
#include "ulog_append.h"

#include <cstring>

namespace
{
// Runs `hardfault_log commit` after a stored crash and checks how the fault text ends up in the
// flight log. The console tests name a log through name_log(), then let crash_and_commit() store a
// crash record and run the command; the last test hands UlogAppender a long text directly. The log
// is read back from the card and taken apart with u64_at() and records_from(), which decode the
// format without using the appender's own code. The name has to be set before the commit, since
// the commit is what uses it.
const char *const kLog = "log/2023-11-14/22_00_00.ulg";
const char *const kLogPath = "/fs/microsd/log/2023-11-14/22_00_00.ulg";
const char *const kFaultFile = "fault_2023_11_14_22_13_20.log";

// File header, the flag-bits record (40 bytes) and some records after it.
std::string ulog(const std::string &body = "records of the flight")
{
	std::string s("ULog\x01\x12\x35\x01", 8);
	s += std::string(8, '\x07');                 // timestamp
	// The literal is split because a hex escape takes in the hex digits that follow it: "\x00B"
	// would be the single byte 0x0B. The length 3 keeps the zero byte, where a plain C string
	// would end.
	s += std::string("\x28\x00" "B", 3);         // flag bits: 40 bytes
	s += '\x01' + std::string(7, '\0');         // compat: parameter defaults
	s += std::string(8, '\0');                   // incompat
	// Three free 8-byte slots, at 35, 43 and 51. The head ends at 16 + 3 + 40 = 59, where the body
	// starts.
	s += std::string(24, '\0');                  // appended offsets
	return s + body;
}

// Little-endian: starts with the highest byte, so 0x50 followed by seven zero bytes gives 80.
uint64_t u64_at(const std::string &s, size_t at)
{
	uint64_t v = 0;

	for (int i = 7; i >= 0; i--) {
		v = v << 8 | (uint8_t)s[at + (size_t)i];
	}

	return v;
}

struct InfoRecord {
	// Counts what follows the type byte: the continued flag, the key length, the key and the
	// value.
	uint16_t size;
	char type;
	uint8_t continued;
	std::string key;
	std::string value;
};

// The records from `at` to the end of the log.
std::vector<InfoRecord> records_from(const std::string &s, size_t at)
{
	std::vector<InfoRecord> out;

	// A record needs 5 bytes before its key; a shorter tail is ignored.
	while (at + 5 <= s.size()) {
		InfoRecord r;
		r.size = (uint16_t)((uint8_t)s[at] | (uint8_t)s[at + 1] << 8);
		r.type = s[at + 2];
		r.continued = (uint8_t)s[at + 3];
		const size_t key_len = (uint8_t)s[at + 4];
		r.key = s.substr(at + 5, key_len);
		// The 2 taken off are the continued and key-length bytes, which the size includes.
		r.value = s.substr(at + 5 + key_len, r.size - 2 - key_len);
		out.push_back(r);
		at += 3 + r.size;
	}

	return out;
}

crash_record_s assertion_record()
{
	crash_record_s r {};
	r.info.flags = eUserStackPresent | eFaultRegPresent;
	r.info.pid = 9;
	strcpy(r.info.name, "navigator");
	r.info.user_stack = {0x2000f800, 0x20010000, 0x1000};
	return r;
}

class UlogAppend : public CardBoard
{
protected:
	void name_log(const std::string &path)
	{
		const int fd = tav_open(HARDFAULT_ULOG_PATH, O_WRONLY);
		ASSERT_GE(fd, 0);
		// Writes the terminator too, so an empty name still writes one byte.
		ASSERT_EQ(tav_write(fd, path.c_str(), path.size() + 1), (ssize_t)path.size() + 1);
		tav_close(fd);
	}

	void crash_and_commit()
	{
		const crash_record_s r = assertion_record();
		ASSERT_EQ(stm32_bbsram_savepanic(HARDFAULT_FILENO, reinterpret_cast<const uint8_t *>(&r), sizeof(r)),
			  (int)sizeof(r));
		// The echo puts the exit status of the commit into the output, which the tests look for as
		// "nsh> 0".
		_out = console("hardfault_log commit\necho $?");
	}

	std::string _out;
};

TEST_F(UlogAppend, TwoCommitsFillTwoSlotsWithInformationRecords)
{
	// 59 bytes of head and 21 of body: the first slot must end up holding 80.
	const std::string original = ulog();
	put_card_file(kLog, original);
	name_log(kLogPath);

	crash_and_commit();
	EXPECT_NE(_out.find(std::string("[hardfault_log] Appending to ULog ") + kLogPath + "\n"), std::string::npos) << _out;
	EXPECT_NE(_out.find("nsh> 0\n"), std::string::npos) << _out;
	const std::string text = card_file(kFaultFile);
	ASSERT_GT(text.size(), 0u);

	std::string log = card_file(kLog);
	EXPECT_EQ(log[27] & 1, 1) << "marked as appended";
	EXPECT_EQ(u64_at(log, 35), original.size());
	EXPECT_EQ(u64_at(log, 43), 0u);
	EXPECT_EQ(log.substr(0, 27), original.substr(0, 27));
	// Between the slots and the old end nothing may change; the new record starts right behind.
	EXPECT_EQ(log.substr(59, original.size() - 59), original.substr(59));

	std::vector<InfoRecord> recs = records_from(log, original.size());
	ASSERT_EQ(recs.size(), 1u);
	EXPECT_EQ(recs[0].type, 'M');
	EXPECT_EQ(recs[0].continued, 0);
	EXPECT_EQ(recs[0].key, "char[" + std::to_string(text.size()) + "] hardfault_plain");
	EXPECT_EQ(recs[0].value, text);
	EXPECT_EQ(recs[0].size, recs[0].key.size() + text.size() + 2);

	// A second crash goes after the first, noted in the second slot.
	const size_t after_first = log.size();
	crash_and_commit();
	log = card_file(kLog);
	EXPECT_EQ(u64_at(log, 35), original.size());
	EXPECT_EQ(u64_at(log, 43), after_first);
	EXPECT_EQ(u64_at(log, 51), 0u);
	recs = records_from(log, after_first);
	ASSERT_EQ(recs.size(), 1u);
	EXPECT_EQ(recs[0].value, card_file(kFaultFile));
}

TEST_F(UlogAppend, LogsThatCannotTakeTheTextStayAsTheyWere)
{
	// Any non-zero slot counts as taken, so one low byte in each is enough to leave none free.
	std::string full = ulog();

	for (size_t slot : {35u, 43u, 51u}) {
		full[slot] = '\x10';
	}

	// The flag byte is written before the slots are searched, so a full log still gains the flag
	// and nothing else.
	std::string flagged = full;
	flagged[27] = '\x01';

	struct Case {
		const char *what;
		std::string log;
		std::string after;
	};

	const std::string bad_magic = "ULog\x01\x12\x36" + ulog().substr(7);
	std::string no_flag_bits = ulog();
	no_flag_bits[18] = 'I';

	for (const Case &c : {Case{"not a log", bad_magic, bad_magic}, Case{"too short", ulog().substr(0, 40), ulog().substr(0, 40)},
			      Case{"no flag bits", no_flag_bits, no_flag_bits}, Case{"no free slot", full, flagged}}) {
		put_card_file(kLog, c.log);
		name_log(kLogPath);
		crash_and_commit();
		EXPECT_EQ(card_file(kLog), c.after) << c.what;
		// The text is still on the card and the capture is armed again.
		EXPECT_GT(card_file(kFaultFile).size(), 0u) << c.what;
		EXPECT_NE(_out.find("Fault Log is Armed\nnsh> 0\n"), std::string::npos) << c.what << _out;
	}
}

TEST_F(UlogAppend, MissingOrUnnamedLogLeavesTheTextOnTheCard)
{
	for (const std::string &name : {std::string(kLogPath), std::string()}) {
		name_log(name);
		crash_and_commit();
		// The message comes out for a named log even if the file is missing, but not for an empty
		// name.
		EXPECT_EQ(_out.find("Appending") != std::string::npos, !name.empty()) << _out;
		EXPECT_NE(_out.find("Fault Log is Armed\nnsh> 0\n"), std::string::npos) << _out;
		EXPECT_GT(card_file(kFaultFile).size(), 0u);
	}
}

TEST_F(UlogAppend, LongTextIsSplitIntoContinuedRecords)
{
	std::string text(70000, 'x');

	// The letters repeat every 26 bytes, which does not divide the 256-byte copy piece, so a lost
	// or doubled piece would show in the final comparison.
	for (size_t i = 0; i < text.size(); i++) {
		text[i] = (char)('a' + i % 26);
	}

	const std::string original = ulog();
	put_card_file("long.txt", text);
	put_card_file(kLog, original);
	const int fd = tav_open("/fs/microsd/long.txt", O_RDONLY);
	ASSERT_GE(fd, 0);
	EXPECT_EQ(hardfault::UlogAppender("test", fd).append(kLogPath), 0);
	tav_close(fd);

	const std::vector<InfoRecord> recs = records_from(card_file(kLog), original.size());
	ASSERT_EQ(recs.size(), 2u);
	EXPECT_EQ(recs[0].key, "char[65436] hardfault_plain");
	EXPECT_EQ(recs[0].continued, 0);
	EXPECT_EQ(recs[0].value.size(), 65436u);
	// 70000 - 65436 = 4564 bytes are left for the second record.
	EXPECT_EQ(recs[1].key, "char[4564] hardfault_plain");
	EXPECT_EQ(recs[1].continued, 1);
	EXPECT_EQ(recs[0].value + recs[1].value, text);
}
} // namespace
