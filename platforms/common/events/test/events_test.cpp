// Event reports on the event topic: the record's fields, the packing of the
// arguments and the sequence numbers.
//
// The first test must run first: it sees the very first event of the process.
#include <tav_platform_common/events.h>

#include <drivers/drv_hrt.h>
#include <emulation/clock.h>
#include <tav_test/topic_bus.h>
#include <uORB/uORB.h>

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

namespace
{

::testing::Environment *const g_bus = ::testing::AddGlobalTestEnvironment(new tav_test::BusEnvironment());

// A reader of the event topic that exists before the topic is advertised;
// it starts by dropping what is already queued.
class EventReader : public tav_test::TopicReader<event_s>
{
public:
	EventReader() : TopicReader(ORB_ID(event)) {}
};

// Copies the whole field, unused tail included, so a comparison also checks that the bytes behind
// the last argument are zero.
std::vector<uint8_t> arguments_of(const event_s &event)
{
	return std::vector<uint8_t>(event.arguments, event.arguments + sizeof(event.arguments));
}

TEST(Events, FirstEventAdvertisesTheTopicAndCarriesSequenceOne)
{
	EventReader reader;
	// A non-zero result means the topic is not advertised yet. This holds only while no event has
	// been sent in the process, hence the required test order.
	EXPECT_NE(orb_exists(ORB_ID(event), 0), 0);

	// Moves the emulated time on, so that the timestamp check below compares against a time that
	// the test itself has advanced.
	emu::clock_advance(1500);
	events::send(0x1125BEFu, {events::LogLevel::Info, events::LogLevelInternal::Debug}, "no arguments");

	const std::vector<event_s> records = reader.records();
	ASSERT_EQ(records.size(), 1u);
	EXPECT_EQ(records[0].id, 0x1125BEFu);
	EXPECT_EQ(records[0].event_sequence, 1u);
	// Info is 6 in the low half and Debug is 7 in the high half: 6 + 16 * 7 = 118 = 0x76.
	EXPECT_EQ(records[0].log_levels, 0x76u);
	EXPECT_EQ(records[0].timestamp, hrt_absolute_time());
	EXPECT_EQ(arguments_of(records[0]), std::vector<uint8_t>(25, 0));
}

TEST(Events, ArgumentsArePackedInOrderLittleEndianWithoutPadding)
{
	// The underlying type sets the packed size: Stale takes two bytes, 0x03 then 0x02.
	enum class Reason : uint16_t { Stale = 0x0203 };

	// The sending call is stored as a function because each case instantiates the send template
	// with other argument types. For example, 1.5f has the bits 0x3FC00000 and is expected as 00
	// 00 C0 3F, and three 8-byte values plus one single byte fill the 25 bytes exactly.
	struct Case {
		const char *name;
		std::function<void()> send;
		uint8_t log_levels;
		std::vector<uint8_t> packed;  // followed by zeros up to 25 bytes
	} const cases[] = {
		{"one float", [] { events::send(32233829u, {events::LogLevel::Critical, events::LogLevelInternal::Critical}, "clipping", 1.5f); },
		 0x22, {0x00, 0x00, 0xC0, 0x3F}},
		{"u64, int32, int16", [] { events::send(7u, events::LogLevels(events::LogLevel::Warning), "traffic", static_cast<uint64_t>(0x0102030405060708u), static_cast<int32_t>(-2), static_cast<int16_t>(0x1234)); },
		 0x44, {0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01, 0xFE, 0xFF, 0xFF, 0xFF, 0x34, 0x12}},
		{"u8, enum, bool", [] { events::send(22148870u, {events::LogLevel::Emergency, events::LogLevelInternal::Emergency}, "failover", static_cast<uint8_t>(3), Reason::Stale, true); },
		 0x00, {0x03, 0x03, 0x02, 0x01}},
		{"25 bytes", [] { events::send(9u, events::LogLevels(events::LogLevel::Info), "full", static_cast<uint64_t>(UINT64_MAX), static_cast<uint64_t>(UINT64_MAX), static_cast<uint64_t>(UINT64_MAX), static_cast<int8_t>(-1)); },
		 0x66, std::vector<uint8_t>(25, 0xFF)},
	};

	EventReader reader;

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		c.send();
		// One reader serves all the cases, so a count of 1 on every pass also shows that records
		// from earlier passes are not returned again.
		const std::vector<event_s> records = reader.records();
		ASSERT_EQ(records.size(), 1u);
		EXPECT_EQ(records[0].log_levels, c.log_levels);

		std::vector<uint8_t> expected = c.packed;
		expected.resize(25, 0);
		EXPECT_EQ(arguments_of(records[0]), expected);
	}
}

TEST(Events, SequenceNumbersIncreaseAndWrapAfter65535)
{
	EventReader reader;
	event_s event{};
	event.id = 5;
	// This overload writes the timestamp and sequence number back into the caller's record, which
	// is why the number can be read from it afterwards.
	events::send(event);
	const uint16_t first = event.event_sequence;
	events::send(event);
	// The cast brings the sum back to 16 bits: if first were 65535, the sum 65536 would have to
	// compare as 0.
	EXPECT_EQ(event.event_sequence, static_cast<uint16_t>(first + 1u));

	const std::vector<event_s> back_to_back = reader.records();
	ASSERT_EQ(back_to_back.size(), 2u);
	EXPECT_EQ(back_to_back[0].event_sequence, first);
	EXPECT_EQ(back_to_back[1].event_sequence, static_cast<uint16_t>(first + 1u));

	// Steps through the remaining numbers until the last one before the wrap. Earlier tests may
	// have used some, so the number of sends is not fixed.
	while (event.event_sequence != 65535u) {
		events::send(event);
	}

	std::vector<uint16_t> published;

	for (int i = 0; i < 2; i++) {
		// A fresh reader on each pass drops what the long loop left queued, leaving exactly the
		// one record sent next.
		EventReader after;
		events::send(event);
		const std::vector<event_s> records = after.records();
		ASSERT_EQ(records.size(), 1u);
		published.push_back(records[0].event_sequence);
	}

	EXPECT_EQ(published, (std::vector<uint16_t>{0, 1}));
}

} // namespace
