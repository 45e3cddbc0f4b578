// The generated message tables against those of an independent implementation (the Node
// peer's message definitions): CRC-extra, lengths and field layouts of every shared message.
#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include <mavlink/mavlink.h>
#include <mavlink/mavlink_msg_info.h>

#include "peer_process.h"

namespace
{

// One "F" line. In the local table an array_length of 0 marks a scalar, and the peer has to use
// the same convention for the comparison to hold.
struct PeerField {
	std::string name;
	std::string type;
	int array_length{0};
	int offset{0};
	bool extension{false};
};

// One "M" line with the "F" lines that follow it. The order of fields matters, as they are
// compared by index.
struct PeerMessage {
	std::string name;
	std::string set;
	int crc_extra{0};
	int min_len{0};
	int max_len{0};
	std::vector<PeerField> fields;
};

// Reads the "M" and "F" lines of peer_tables.js.
std::map<uint32_t, PeerMessage> load_peer_tables()
{
	std::map<uint32_t, PeerMessage> messages;
	const PeerResult result = run_peer(peer_script("peer_tables.js"), {});
	// A fatal assertion cannot be used in a function that returns a value. If the run fails
	// without output, the map stays empty and the caller's ASSERT_FALSE stops the test.
	EXPECT_EQ(result.exit_code, 0) << "the Node peer did not run";
	PeerMessage *current = nullptr;

	for (const std::string &line : result.lines) {
		std::istringstream in(line);
		std::string kind;
		in >> kind;

		if (kind == "M") {
			uint32_t id;
			PeerMessage m;
			size_t field_count;
			in >> id >> m.name >> m.crc_extra >> m.min_len >> m.max_len >> field_count >> m.set;
			// The pointer stays valid while more messages are added, because inserting into a
			// std::map does not move its elements. A repeated id replaces the earlier message and
			// starts with no fields.
			current = &(messages[id] = m);

		} else if (kind == "F" && current != nullptr) {
			PeerField f;
			int extension;
			in >> f.name >> f.type >> f.array_length >> f.offset >> extension;
			f.extension = extension != 0;
			current->fields.push_back(f);

		} else {
			// A field line before the first message line ends up here too.
			ADD_FAILURE() << "unexpected line from the peer: " << line;
		}
	}

	return messages;
}

// Walks the local table and looks each message up at the peer, so a message known only to the peer
// goes unnoticed.
TEST(MavlinkPeerTables, SharedMessagesHaveTheSameWireFormat)
{
	const std::map<uint32_t, PeerMessage> peer = load_peer_tables();
	ASSERT_FALSE(peer.empty());

	size_t shared = 0;
	std::string extended;
	std::string only_here;

	for (const mavlink_message_info_t &info : mavlink_message_info) {
		const auto it = peer.find(info.msgid);

		// Absence at the peer is reported in the printout, not as a failure; the minimum for
		// shared catches a peer that knows too few.
		if (it == peer.end()) {
			only_here += std::string(" ") + info.name;
			continue;
		}

		shared++;
		const PeerMessage &theirs = it->second;
		const mavlink_msg_entry_t *entry = mavlink_get_msg_entry(info.msgid);
		SCOPED_TRACE(info.name);
		// Fatal, because entry is dereferenced right below.
		ASSERT_NE(entry, nullptr);
		EXPECT_EQ(theirs.name, info.name);
		EXPECT_EQ(theirs.crc_extra, entry->crc_extra);
		EXPECT_EQ(theirs.min_len, entry->min_msg_len);

		// Newer definitions may append extension fields; everything the peer knows must match.
		ASSERT_LE(theirs.fields.size(), info.num_fields);

		for (size_t i = 0; i < info.num_fields; i++) {
			const mavlink_field_info_t &ours = info.fields[i];

			if (i >= theirs.fields.size()) {
				EXPECT_TRUE(ours.extension) << ours.name << " is missing at the peer and is no extension";
				continue;
			}

			const PeerField &f = theirs.fields[i];
			EXPECT_EQ(f.name, ours.name);
			EXPECT_EQ(f.type, ours.type) << ours.name;
			EXPECT_EQ(f.array_length, ours.array_length) << ours.name;
			EXPECT_EQ(f.offset, ours.wire_offset) << ours.name;
			EXPECT_EQ(f.extension, ours.extension) << ours.name;
		}

		// The full length can only agree when both sides know the same fields; extra extension
		// fields here make ours longer.
		if (theirs.fields.size() == info.num_fields) {
			EXPECT_EQ(theirs.max_len, entry->max_msg_len);

		} else {
			extended += std::string(" ") + info.name;
		}
	}

	// The peer's definitions are a few months older than ours; nearly all must be shared.
	EXPECT_GE(shared, 200u);
	printf("shared messages: %zu of %zu\nwith newer extension fields here:%s\nnot at the peer:%s\n", shared,
	       MAVLINK_MESSAGE_INFO_COUNT, extended.c_str(), only_here.c_str());
}

// An unknown type fails the test and counts as 0 bytes, so the caller can go on and report the
// other fields.
unsigned type_size(const std::string &type)
{
	static const std::map<std::string, unsigned> sizes = {
		{"char", 1}, {"int8_t", 1}, {"uint8_t", 1}, {"int16_t", 2}, {"uint16_t", 2}, {"int32_t", 4},
		{"uint32_t", 4}, {"float", 4}, {"int64_t", 8}, {"uint64_t", 8}, {"double", 8},
	};
	const auto it = sizes.find(type);
	EXPECT_NE(it, sizes.end()) << type;
	return it != sizes.end() ? it->second : 0;
}

// The frame layer's table and the layout table describe the same messages.
TEST(MavlinkPeerTables, EntryTableAgreesWithTheFieldLayout)
{
	// Both tables are walked with one index below, so they need equal lengths and the same order.
	ASSERT_EQ(MAVLINK_MESSAGE_ENTRY_COUNT, MAVLINK_MESSAGE_INFO_COUNT);

	for (size_t i = 0; i < MAVLINK_MESSAGE_INFO_COUNT; i++) {
		const mavlink_message_info_t &info = mavlink_message_info[i];
		const mavlink_msg_entry_t &entry = mavlink_message_entries[i];
		SCOPED_TRACE(info.name);
		ASSERT_EQ(entry.msgid, info.msgid);

		// Strictly ascending, so a duplicate id fails as well.
		if (i > 0) {
			EXPECT_LT(mavlink_message_entries[i - 1].msgid, entry.msgid);
		}

		// Lengths and flags are rebuilt from the field list alone and then compared with the
		// entry.
		unsigned min_len = 0;
		unsigned end = 0;
		uint8_t flags = 0;

		for (unsigned k = 0; k < info.num_fields; k++) {
			const mavlink_field_info_t &f = info.fields[k];
			EXPECT_EQ(f.wire_offset, end) << f.name;
			// Fields are packed without gaps and a length of 0 counts as one element: a char array
			// of 16 adds 16, a single uint16_t adds 2.
			end += type_size(f.type) * (f.array_length ? f.array_length : 1);

			// Ends up as the end of the last base field. For sys_status that is 31, while end runs
			// on over three 4-byte extensions to 43.
			if (!f.extension) {
				min_len = end;
			}

			if (std::string(f.name) == "target_system") {
				flags |= MAV_MSG_ENTRY_FLAG_HAVE_TARGET_SYSTEM;
				EXPECT_EQ(entry.target_system_ofs, f.wire_offset);
			}

			if (std::string(f.name) == "target_component") {
				flags |= MAV_MSG_ENTRY_FLAG_HAVE_TARGET_COMPONENT;
				EXPECT_EQ(entry.target_component_ofs, f.wire_offset);
			}
		}

		EXPECT_EQ(entry.min_msg_len, min_len);
		EXPECT_EQ(entry.max_msg_len, end);
		// Compared as a whole, so a flag set in the entry without a matching field fails too.
		EXPECT_EQ(entry.flags, flags);
	}
}

} // namespace
