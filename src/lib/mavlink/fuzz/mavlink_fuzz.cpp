// MAVLink frames through the parser, and every message the parser accepts
// through its own decode. An accepted message written out again as a frame
// must parse back to the same message (header fields, payload, signature).

#include <mavlink/mavlink.h>

#include <tav_test/fuzz.h>

#include <cstring>

namespace
{

using tav_fuzz::Bytes;
using tav_fuzz::check;

// Decodes into the message's own record type; the sum keeps the work.
uint32_t decode(const mavlink_message_t &msg)
{
	uint32_t sum = 0;

	switch (msg.msgid) {
// One case per message of the library: TAV_DECODE(name, NAME).
#define TAV_DECODE(name, NAME) \
	case MAVLINK_MSG_ID_##NAME: { \
			mavlink_##name##_t record; \
			mavlink_msg_##name##_decode(&msg, &record); \
			const uint8_t *p = reinterpret_cast<const uint8_t *>(&record); \
			for (size_t i = 0; i < sizeof(record); i++) { sum += p[i]; } \
			break; \
		}
#include "decode_cases.inc"
#undef TAV_DECODE

	default:
		check(false, "mavlink: the parser accepted a message the library has no decode for");
	}

	return sum;
}

bool same(const mavlink_message_t &a, const mavlink_message_t &b)
{
	const bool sig = a.magic != MAVLINK_STX_MAVLINK1 && (a.incompat_flags & MAVLINK_IFLAG_SIGNED);
	return a.magic == b.magic && a.len == b.len && a.incompat_flags == b.incompat_flags
	       && a.compat_flags == b.compat_flags && a.seq == b.seq && a.sysid == b.sysid && a.compid == b.compid
	       && a.msgid == b.msgid && memcmp(_MAV_PAYLOAD(&a), _MAV_PAYLOAD(&b), a.len) == 0
	       && (!sig || memcmp(a.signature, b.signature, sizeof(a.signature)) == 0);
}

// One frame of every message of the table, version 2 (and 1 where the id
// fits), the payload a pattern with zeros at the end so that version 2
// truncates; then a stream of several.
std::vector<Bytes> make_seeds()
{
	std::vector<Bytes> seeds;
	Bytes stream;

	for (unsigned n = 0; n < MAVLINK_MESSAGE_ENTRY_COUNT; n++) {
		const mavlink_msg_entry_t &e = mavlink_message_entries[n];

		for (unsigned version = 1; version <= 2; version++) {
			if (version == 1 && e.msgid > 255) {
				continue;
			}

			mavlink_status_t *status = mavlink_get_channel_status(MAVLINK_COMM_2);
			*status = mavlink_status_t{};
			mavlink_set_proto_version(MAVLINK_COMM_2, version);
			mavlink_message_t msg{};

			for (unsigned i = 0; i + 2 < e.max_msg_len; i++) {
				_MAV_PAYLOAD_NON_CONST(&msg)[i] = static_cast<uint8_t>(i * 7 + n);
			}

			msg.msgid = e.msgid;
			mavlink_finalize_message_chan(&msg, 1, 1, MAVLINK_COMM_2, e.min_msg_len, e.max_msg_len, e.crc_extra);
			Bytes frame(MAVLINK_MAX_PACKET_LEN);
			frame.resize(mavlink_msg_to_send_buffer(frame.data(), &msg));
			seeds.push_back(frame);

			if (n % 40 == 0) {
				stream.insert(stream.end(), frame.begin(), frame.end());
			}
		}
	}

	seeds.push_back(stream);
	return seeds;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
	tav_fuzz::write_seeds_if_asked(*argc, *argv, make_seeds);
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	*mavlink_get_channel_status(MAVLINK_COMM_0) = mavlink_status_t{};
	mavlink_message_t msg{};
	mavlink_status_t status{};
	volatile uint32_t sink = 0;

	for (size_t k = 0; k < size; k++) {
		if (!mavlink_parse_char(MAVLINK_COMM_0, data[k], &msg, &status)) {
			continue;
		}

		check(msg.len <= MAVLINK_MAX_PAYLOAD_LEN, "mavlink: payload longer than the record");
		sink = sink + decode(msg);

		uint8_t frame[MAVLINK_MAX_PACKET_LEN];
		const uint16_t n = mavlink_msg_to_send_buffer(frame, &msg);
		check(n <= sizeof(frame), "mavlink: frame longer than the send buffer");
		*mavlink_get_channel_status(MAVLINK_COMM_1) = mavlink_status_t{};
		mavlink_message_t again{};
		mavlink_status_t again_status{};
		uint8_t got = 0;

		for (uint16_t i = 0; i < n; i++) {
			got = mavlink_parse_char(MAVLINK_COMM_1, frame[i], &again, &again_status);
			check(!got || i + 1 == n, "mavlink: a written frame parses before its end");
		}

		check(got && same(msg, again), "mavlink: an accepted message does not come back from its frame");
	}

	return 0;
}
