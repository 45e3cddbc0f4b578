// Invariants that every generated topic record and its metadata keep.

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include <uORB/topics/topic_records.h>
#include <uORB/topics/uORBTopics.hpp>

#include "field_description.h"

namespace
{

// A nested record counts as 8 because it starts with a uint64_t timestamp itself. For an array the
// element size decides, not the size of the whole array.
size_t alignment(const FieldEntry &f)
{
	return f.basic ? f.element_size : 8;
}

// The strict comparison of neighbours proves two things at once: the names ascend in byte order
// and no name occurs twice.
TEST(TopicTable, IdsAreIndicesOfTheNamesInByteOrder)
{
	ASSERT_EQ(orb_get_topics(), uorb_topics_list);

	for (size_t i = 0; i < ORB_TOPICS_COUNT; i++) {
		const orb_metadata *meta = uorb_topics_list[i];
		ASSERT_NE(meta, nullptr);
		EXPECT_EQ(meta->o_id, i) << meta->o_name;
		EXPECT_EQ(get_orb_meta(static_cast<ORB_ID>(i)), meta);

		if (i > 0) {
			EXPECT_LT(strcmp(uorb_topics_list[i - 1]->o_name, meta->o_name), 0) << meta->o_name;
		}
	}
}

// INVALID has to equal the topic count, one past the last valid index. 255 is the largest value
// the one-byte o_id can hold.
TEST(TopicTable, NoMetadataBeyondTheLastTopic)
{
	EXPECT_EQ(static_cast<size_t>(ORB_ID::INVALID), ORB_TOPICS_COUNT);
	EXPECT_EQ(get_orb_meta(ORB_ID::INVALID), nullptr);
	EXPECT_EQ(get_orb_meta(static_cast<ORB_ID>(255)), nullptr);
}

// The expansion ties three spellings of a topic together: the enumerator, the metadata object
// behind the macro and the name string stored in it.
TEST(TopicTable, MacroAndEnumerationNameTheSameTopic)
{
#define CHECK_TOPIC(topic, record) \
	EXPECT_EQ(get_orb_meta(ORB_ID::topic), ORB_ID(topic)); \
	EXPECT_STREQ(ORB_ID(topic)->o_name, #topic);
	ORB_FOR_EACH_TOPIC(CHECK_TOPIC)
#undef CHECK_TOPIC
}

// Tries all 256 byte values, so a stray extra code is found as well as a missing one. The set
// alone would hide two codes with the same name, hence the check on insert.
TEST(TypeCodes, TwelveBasicTypesAndNothingElse)
{
	const std::set<std::string> expected{"int8_t", "int16_t", "int32_t", "int64_t", "uint8_t", "uint16_t",
					      "uint32_t", "uint64_t", "float", "double", "bool", "char"};
	std::set<std::string> named;

	for (unsigned code = 0; code < 256; code++) {
		const char *name = orb_get_c_type(static_cast<unsigned char>(code));

		if (name) {
			// Codes must not be mistaken for the first letter of a nested type name.
			EXPECT_GE(code, 0x80u) << name;
			EXPECT_TRUE(named.insert(name).second) << "two codes for " << name;
		}
	}

	EXPECT_EQ(named, expected);
}

// The test above would still pass if two codes were swapped; this one pins each constant to its
// own name.
TEST(TypeCodes, HeaderConstantsNameTheirTypes)
{
	EXPECT_STREQ(orb_get_c_type(ORB_TYPE_CODE_INT8), "int8_t");
	EXPECT_STREQ(orb_get_c_type(ORB_TYPE_CODE_INT16), "int16_t");
	EXPECT_STREQ(orb_get_c_type(ORB_TYPE_CODE_INT32), "int32_t");
	EXPECT_STREQ(orb_get_c_type(ORB_TYPE_CODE_INT64), "int64_t");
	EXPECT_STREQ(orb_get_c_type(ORB_TYPE_CODE_UINT8), "uint8_t");
	EXPECT_STREQ(orb_get_c_type(ORB_TYPE_CODE_UINT16), "uint16_t");
	EXPECT_STREQ(orb_get_c_type(ORB_TYPE_CODE_UINT32), "uint32_t");
	EXPECT_STREQ(orb_get_c_type(ORB_TYPE_CODE_UINT64), "uint64_t");
	EXPECT_STREQ(orb_get_c_type(ORB_TYPE_CODE_FLOAT), "float");
	EXPECT_STREQ(orb_get_c_type(ORB_TYPE_CODE_DOUBLE), "double");
	EXPECT_STREQ(orb_get_c_type(ORB_TYPE_CODE_BOOL), "bool");
	EXPECT_STREQ(orb_get_c_type(ORB_TYPE_CODE_CHAR), "char");
}

// The description of every record walks to exactly its size: timestamp first,
// then fields by element size, largest first, and padding only at the end.
TEST(FieldDescription, EveryRecordIsLaidOutBySizeWithTrailingPadding)
{
	for (size_t i = 0; i < ORB_TOPICS_COUNT; i++) {
		const orb_metadata &meta = *uorb_topics_list[i];
		SCOPED_TRACE(meta.o_name);
		std::vector<FieldEntry> entries;
		std::string error;
		ASSERT_TRUE(parse_fields(meta.o_fields, entries, error)) << error;
		ASSERT_FALSE(entries.empty());

		EXPECT_EQ(entries[0].name, "timestamp");
		EXPECT_EQ(entries[0].type, "uint64_t");
		EXPECT_FALSE(entries[0].array);

		// End of the last field that is not padding. In logger_status it stays at 35 while the
		// padding entry runs on to 40.
		size_t real_end = 0;
		std::set<std::string> names;

		for (size_t k = 0; k < entries.size(); k++) {
			const FieldEntry &f = entries[k];
			EXPECT_TRUE(names.insert(f.name).second) << "duplicate " << f.name;
			EXPECT_EQ(f.offset % alignment(f), 0u) << f.name;

			if (f.padding()) {
				EXPECT_EQ(k + 1, entries.size()) << "padding before the last field";
				EXPECT_EQ(f.name, "_padding0");
				EXPECT_EQ(f.type, "uint8_t");
				EXPECT_TRUE(f.array);
				EXPECT_LT(f.count, 8u);

			} else {
				real_end = f.offset + f.size();
			}

			// Entry 1 needs no comparison: it follows the timestamp, whose alignment of 8 is
			// already the largest that alignment() returns for a parsed entry.
			if (k > 1) {
				EXPECT_LE(alignment(f), alignment(entries[k - 1])) << f.name << " after " << entries[k - 1].name;
			}
		}

		const FieldEntry &last = entries.back();
		EXPECT_EQ(last.offset + last.size(), meta.o_size);
		EXPECT_EQ(meta.o_size_no_padding, real_end);
		EXPECT_EQ(meta.o_size % 8, 0u);
		// The subtraction is unsigned, so a real_end beyond the record would wrap to a huge value
		// and fail here too.
		EXPECT_LT(meta.o_size - real_end, 8u);
	}
}

TEST(Records, StructSizesMatchTheMetadata)
{
// The struct comes from the record name and the metadata from the topic name, because several
// topics can carry one record: vehicle_gps_position is checked against sensor_gps_s.
#define CHECK_RECORD(topic, record) \
	EXPECT_EQ(sizeof(record##_s), ORB_ID(topic)->o_size) << #topic; \
	EXPECT_GE(record##_s::ORB_QUEUE_LENGTH, 1u) << #topic; \
	EXPECT_LE(record##_s::ORB_QUEUE_LENGTH, 128u) << #topic;
	ORB_FOR_EACH_TOPIC(CHECK_RECORD)
#undef CHECK_RECORD
}

} // namespace
