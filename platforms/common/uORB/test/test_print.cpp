// The record printer: one line per field in the formats of each type, the
// annotations, nested records, and the errors of a bad field description.

#include "bus_environment.h"

#include <tav_test/stdout_capture.h>
#include <uORB/topics/input_rc.h>
#include <uORB/topics/orb_test.h>

#include <cinttypes>
#include <string>

namespace
{

// Captures what the printer writes to standard output, so each test compares the whole text that a
// user would see.
std::string print(const orb_metadata *meta, const void *data, bool topic_name = true)
{
	tav_test::StdoutCapture out;
	orb_print_message_internal(meta, data, topic_name);
	return out.text();
}

// Every basic type once, as the generator lays them out (largest first).
struct AllTypes {
	uint64_t timestamp;
	uint64_t timestamp_sample;
	int64_t i64;
	double d;
	uint32_t device_id;
	int32_t i32;
	float f;
	uint32_t status_flags;
	int16_t i16;
	uint16_t u16;
	int8_t i8;
	uint8_t u8;
	bool b;
	char c;
	char name[6];
	uint8_t _padding0[2];
};
// The fields fill the struct exactly: four of 8 bytes (32), four of 4 (16), two of 2 (4), four of
// 1 (4), 6 characters and 2 padding bytes make 64.
static_assert(sizeof(AllTypes) == 64, "no padding between the fields");

// Each entry is one type byte, or a topic name for a nested record, then an optional array length,
// a space, the field name and a semicolon. The order must mirror AllTypes, because this string is
// how the printer learns what the bytes mean. The space or bracket after each type byte also ends
// the hex escape.
const char all_types_fields[] =
	"\x88 timestamp;\x88 timestamp_sample;\x84 i64;\x8a d;\x87 device_id;\x83 i32;\x89 f;\x87 status_flags;"
	"\x82 i16;\x86 u16;\x81 i8;\x85 u8;\x8b b;\x8c c;\x8c[6] name;\x85[2] _padding0;";
// 62 is the record length without the two trailing padding bytes, while the first number is the
// full struct size.
const orb_metadata all_types_meta{"print_all_types", sizeof(AllTypes), 62, all_types_fields, 0};

TEST(RecordPrinter, EveryBasicTypeInItsFormat)
{
	// The simulated clock stands still while the record is printed.
	emu::clock_advance(2000000);
	// Read once after the advance, so now is at least 2000000 and subtracting 1500000 cannot wrap
	// below zero. The age printed is then exactly 1.5 seconds.
	const hrt_abstime now = hrt_absolute_time();
	AllTypes rec{};
	rec.timestamp = now - 1500000;
	rec.timestamp_sample = rec.timestamp - 250;
	rec.i64 = -5000000000LL;
	rec.d = 2.5;
	rec.device_id = 2u | (1u << 3) | (0x12u << 8) | (0x2Fu << 16);  // SPI bus 1, address 0x12, type 0x2F
	rec.i32 = -7;
	rec.f = 1.25f;
	rec.status_flags = 0xA5;
	rec.i16 = -300;
	rec.u16 = 65000;
	rec.i8 = -8;
	rec.u8 = 200;
	rec.b = true;
	rec.c = 'A';
	// Five letters and the terminator fill all six bytes of the array.
	snprintf(rec.name, sizeof(rec.name), "hello");

	const std::string text = print(&all_types_meta, &rec);
	// _padding0 is described in the field string but must not appear here. A single char prints as
	// its number (65 for 'A'), whereas a char array prints as quoted text.
	const std::string expected =
		" print_all_types\n"
		"    timestamp: " + std::to_string(rec.timestamp) + " (1.500000 seconds ago)\n"
		"    timestamp_sample: " + std::to_string(rec.timestamp_sample) + " (250 us before timestamp)\n"
		"    i64: -5000000000\n"
		"    d: 2.500000\n"
		"    device_id: " + std::to_string(rec.device_id) + " (Type: 0x2F, SPI:1 (0x12))\n"
		"    i32: -7\n"
		"    f: 1.25000\n"
		"    status_flags: 165 (0b1010'0101)\n"
		"    i16: -300\n"
		"    u16: 65000\n"
		"    i8: -8\n"
		"    u8: 200\n"
		"    b: True\n"
		"    c: 65\n"
		"    name: \"hello\"\n";
	EXPECT_EQ(text, expected);
}

// Nested records, arrays, and a quaternion shown as Euler angles.
struct WithNested {
	uint64_t timestamp;
	orb_test_s inner[2];
	float q[4];
	int16_t arr[3];
	uint8_t _padding0[2];
};
static_assert(sizeof(WithNested) == 64, "no padding between the fields");

// A nested record is described by its topic name instead of a type byte, so the printer has to
// look orb_test up to learn its fields.
const char nested_fields[] = "\x88 timestamp;orb_test[2] inner;\x89[4] q;\x82[3] arr;\x85[2] _padding0;";
const orb_metadata nested_meta{"print_nested", sizeof(WithNested), 62, nested_fields, 0};

TEST(RecordPrinter, NestedRecordsAndArrays)
{
	WithNested rec{};
	rec.inner[0].val = 1;
	rec.inner[1].val = -2;
	// Roll 30, pitch 20, yaw 10 degrees.
	rec.q[0] = 0.95154852f;
	// The order is w, x, y, z. For example x = sin 15 cos 10 cos 5 - cos 15 sin 10 sin 5 = 0.2393,
	// from the half angles.
	rec.q[1] = 0.23929834f;
	rec.q[2] = 0.18930786f;
	rec.q[3] = 0.03813458f;
	rec.arr[0] = 1;
	rec.arr[1] = -2;
	rec.arr[2] = 3;

	const std::string text = print(&nested_meta, &rec, false);
	// Without the topic name the text starts at the first field. A zero timestamp is printed
	// without an age.
	const std::string expected =
		"    timestamp: 0\n"
		"  inner[0] (orb_test):\n"
		"    timestamp: 0\n"
		"    val: 1\n"
		"  inner[1] (orb_test):\n"
		"    timestamp: 0\n"
		"    val: -2\n"
		"    q: [0.95155, 0.23930, 0.18931, 0.03813] (Roll: 30.0 deg, Pitch: 20.0 deg, Yaw: 10.0 deg)\n"
		"    arr: [1, -2, 3]\n";
	EXPECT_EQ(text, expected);
}

// The binary annotation of integer fields named "...flags...".
TEST(RecordPrinter, FlagsInBinary)
{
	struct Case {
		char code;
		uint64_t value;
		const char *shown;
	};
	// Zero gets no binary form, leading zeros are dropped and digits are grouped by four from the
	// right. The signed case shows that -1 is printed in the 8 bits of its own type, not
	// sign-extended to a wider one.
	const Case cases[] = {
		{'\x85', 0x00, "0"},
		{'\x85', 0x01, "1 (0b1)"},
		{'\x86', 0x10, "16 (0b1'0000)"},
		{'\x81', 0xFF, "-1 (0b1111'1111)"},
		{'\x87', 0x80000001u, "2147483649 (0b1000'0000'0000'0000'0000'0000'0000'0001)"},
		{'\x88', 0x8000000000000000ull,
		 "9223372036854775808 (0b1000'0000'0000'0000'0000'0000'0000'0000'0000'0000'0000'0000'0000'0000'0000'0000)"},
	};

	for (const Case &c : cases) {
		// The string must outlive meta, which keeps only a pointer to its characters.
		const std::string fields = std::string("\x88 timestamp;") + c.code + " nav_flags;";
		const orb_metadata meta{"print_flags", 16, 16, fields.c_str(), 0};
		uint8_t rec[16] {};
		// The value follows the 8-byte timestamp. On a little-endian machine a narrower field
		// picks up its low bytes: 0x10 read as two bytes is 10 00, hence 16.
		memcpy(&rec[8], &c.value, sizeof(c.value));
		EXPECT_EQ(print(&meta, rec, false), std::string("    timestamp: 0\n    nav_flags: ") + c.shown + "\n")
				<< c.shown;
	}
}

TEST(RecordPrinter, BadFieldDescriptionsStopWithAnError)
{
	// 80 characters is just over the edge: the cases below expect names of this length to be
	// refused.
	const std::string long_name(80, 'n');
	const std::string long_type(80, 't');
	struct Case {
		std::string fields;
		std::string error;
	};
	// In order: a last field without its semicolon, an overlong field name, an unknown nested type
	// and an overlong nested type.
	const Case cases[] = {
		{"\x88 timestamp;\x83 val", "ERROR [uORB] Format error in print_bad\n"},
		{"\x88 timestamp;\x83 " + long_name + ";", "ERROR [uORB] field name too long " + long_name + " (max: 80)\n"},
		{"\x88 timestamp;no_such_topic inner;", "ERROR [uORB] Topic no_such_topic did not match any known topics\n"},
		{"\x88 timestamp;" + long_type + " inner;", "ERROR [uORB] topic name too long in print_bad (max: 80)\n"},
	};

	for (const Case &c : cases) {
		const orb_metadata meta{"print_bad", 16, 16, c.fields.c_str(), 0};
		uint8_t rec[16] {};
		const std::string text = print(&meta, rec, false);
		// rfind with position 0 can match only at the start, so this is a prefix test.
		EXPECT_EQ(text.rfind("    timestamp: 0\n", 0), 0u) << "fields before the error are printed";
		EXPECT_NE(text.find(c.error), std::string::npos) << text;
	}
}

TEST(RecordPrinter, GeneratedPrintMessageChecksTheRecordSize)
{
	input_rc_s rc{};
	rc.channel_count = 2;
	rc.values[0] = 1500;
	rc.values[1] = 1000;
	rc.rc_lost = true;

	std::string text;
	{
		tav_test::StdoutCapture out;
		print_message(ORB_ID(input_rc), rc);
		text = out.text();
	}
	EXPECT_EQ(text.rfind(" input_rc\n", 0), 0u) << text;
	EXPECT_NE(text.find("    values: [1500, 1000, 0,"), std::string::npos) << text;
	EXPECT_NE(text.find("    rc_lost: True\n"), std::string::npos) << text;
	EXPECT_NE(text.find("    channel_count: 2\n"), std::string::npos) << text;

	{
		tav_test::StdoutCapture out;
		// The same input_rc record is passed with the metadata of a 16-byte topic, so the size
		// check must report the mismatch and print no field at all.
		print_message(ORB_ID(orb_test), rc);
		text = out.text();
	}
	EXPECT_EQ(text, "unexpected message size for orb_test: " + std::to_string(sizeof(rc)) + " != 16\n");
}

} // namespace
