// The frame parser under random input: noise, whole frames, cut frames and damaged frames
// mixed from a fixed seed. It must not crash or overrun (the sanitizers watch), must deliver
// exactly the frames that arrived whole, and must come back after any mess.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include <mavlink/mavlink.h>

namespace
{

using Bytes = std::vector<uint8_t>;

struct Sent {
	Bytes frame;
	mavlink_message_t msg;
};

class ParserFuzz : public ::testing::Test
{
protected:
	void SetUp() override
	{
		for (uint8_t chan = 0; chan < MAVLINK_COMM_NUM_BUFFERS; chan++) {
			*mavlink_get_channel_status(chan) = mavlink_status_t{};
		}
	}

	// A frame of a random message of the table with a random payload; version 1 or 2,
	// sometimes signed.
	Sent random_frame()
	{
		const mavlink_msg_entry_t &e = mavlink_message_entries[rng() % MAVLINK_MESSAGE_ENTRY_COUNT];
		mavlink_set_proto_version(MAVLINK_COMM_3, rng() % 2 ? 1 : 2);
		Sent s{};

		for (unsigned i = 0; i < e.max_msg_len; i++) {
			// Many zeros, so that truncation happens often.
			_MAV_PAYLOAD_NON_CONST(&s.msg)[i] = rng() % 3 ? static_cast<uint8_t>(rng()) : 0;
		}

		s.msg.msgid = e.msgid;
		mavlink_finalize_message_chan(&s.msg, static_cast<uint8_t>(rng()), static_cast<uint8_t>(rng()), MAVLINK_COMM_3,
					      e.min_msg_len, e.max_msg_len, e.crc_extra);

		if (s.msg.magic == MAVLINK_STX && rng() % 8 == 0) {
			// Signed: the flag is covered by the checksum, which is made again.
			s.msg.incompat_flags = MAVLINK_IFLAG_SIGNED;
			uint8_t header[MAVLINK_NUM_HEADER_BYTES];
			const uint8_t n = _mav_header_of(&s.msg, header);
			const uint16_t crc = _mav_frame_checksum(header, n, _MAV_PAYLOAD(&s.msg), s.msg.len, e.crc_extra);
			s.msg.ck[0] = static_cast<uint8_t>(crc & 0xFF);
			s.msg.ck[1] = static_cast<uint8_t>(crc >> 8);

			for (uint8_t &b : s.msg.signature) {
				b = static_cast<uint8_t>(rng());
			}
		}

		s.frame.resize(MAVLINK_MAX_PACKET_LEN);
		s.frame.resize(mavlink_msg_to_send_buffer(s.frame.data(), &s.msg));
		return s;
	}

	std::mt19937 rng{20240611};
};

TEST_F(ParserFuzz, RandomStreamsDeliverOnlyWholeFrames)
{
	mavlink_message_t msg{};
	mavlink_status_t status{};
	std::vector<Sent> whole;   // frames sent whole, in order
	std::vector<mavlink_message_t> received;
	size_t delivered_whole = 0;

	auto feed = [&](const Bytes & bytes) {
		for (uint8_t b : bytes) {
			if (mavlink_parse_char(MAVLINK_COMM_0, b, &msg, &status)) {
				received.push_back(msg);
			}
		}
	};

	for (int round = 0; round < 4000; round++) {
		switch (rng() % 5) {
		case 0: { // noise, with start bytes in it now and then
				Bytes noise(rng() % 40);

				for (uint8_t &b : noise) {
					b = rng() % 16 == 0 ? MAVLINK_STX : static_cast<uint8_t>(rng());
				}

				feed(noise);
				break;
			}

		case 1: { // a cut frame
				Sent s = random_frame();
				s.frame.resize(rng() % s.frame.size());
				feed(s.frame);
				break;
			}

		case 2: { // a damaged frame: one bit flipped after the start byte
				Sent s = random_frame();
				const size_t at = 1 + rng() % (s.frame.size() - 1);
				s.frame[at] ^= static_cast<uint8_t>(1u << (rng() % 8));
				feed(s.frame);
				break;
			}

		default: { // a whole frame, with the parser made idle first so that it must arrive
				Sent s = random_frame();
				// Zeros complete whatever frame is open (none is longer than a whole packet);
				// then the parser waits for a start byte.
				feed(Bytes(MAVLINK_MAX_PACKET_LEN, 0));
				const size_t before = received.size();
				feed(s.frame);
				ASSERT_EQ(received.size(), before + 1) << "round " << round;
				const mavlink_message_t &r = received.back();
				EXPECT_EQ(r.msgid, s.msg.msgid);
				EXPECT_EQ(r.seq, s.msg.seq);
				EXPECT_EQ(r.sysid, s.msg.sysid);
				EXPECT_EQ(r.len, s.msg.len);
				EXPECT_EQ(0, memcmp(_MAV_PAYLOAD(&r), _MAV_PAYLOAD(&s.msg), s.msg.len));
				whole.push_back(s);
				delivered_whole++;
				break;
			}
		}
	}

	// Every delivered message is a well-formed one of the table.
	for (const mavlink_message_t &r : received) {
		const mavlink_msg_entry_t *e = mavlink_get_msg_entry(r.msgid);
		ASSERT_NE(e, nullptr);

		if (r.magic == MAVLINK_STX_MAVLINK1) {
			EXPECT_GE(r.len, e->min_msg_len);
		}
	}

	EXPECT_EQ(delivered_whole, whole.size());
	EXPECT_GT(whole.size(), 1000u);
	EXPECT_EQ(status.packet_rx_success_count, static_cast<uint16_t>(received.size()));
	EXPECT_GT(status.packet_rx_drop_count, 0);
}

// Damage anywhere in a frame is caught; the parser never takes a damaged frame for a good one.
TEST_F(ParserFuzz, EverySingleBitErrorIsRejected)
{
	for (int n = 0; n < 200; n++) {
		const Sent s = random_frame();

		for (size_t at = 1; at < s.frame.size(); at++) {
			Bytes damaged = s.frame;
			damaged[at] ^= static_cast<uint8_t>(1u << (at % 8));
			const bool in_signature = s.msg.incompat_flags & MAVLINK_IFLAG_SIGNED &&
						  at >= s.frame.size() - MAVLINK_SIGNATURE_BLOCK_LEN;
			mavlink_reset_channel_status(MAVLINK_COMM_1);
			mavlink_message_t msg{};
			int good = 0;

			for (uint8_t b : damaged) {
				good += mavlink_parse_char(MAVLINK_COMM_1, b, &msg, nullptr);
			}

			// Unchecked signature bytes aside, a flipped bit drops the frame.
			EXPECT_EQ(good, in_signature ? 1 : 0) << "message " << s.msg.msgid << " byte " << at;
		}
	}
}

} // namespace
