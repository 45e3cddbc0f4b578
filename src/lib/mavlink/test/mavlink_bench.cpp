// Cost of the frame layer: parsing a stream of mixed frames and packing two common messages.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include <mavlink/mavlink.h>

namespace
{

// A stream of frames of every message of the table with random payloads, versions 1 and 2.
std::vector<uint8_t> mixed_stream()
{
	// The fixed seed gives the same byte stream on every run, so timings stay comparable.
	std::mt19937 rng(7);
	std::vector<uint8_t> stream;

	for (int round = 0; round < 4; round++) {
		for (const mavlink_msg_entry_t &e : mavlink_message_entries) {
			// Only channel 1 is switched between versions; the parser benchmark reads on channel
			// 0.
			mavlink_set_proto_version(MAVLINK_COMM_1, rng() % 2 ? 1 : 2);
			mavlink_message_t msg{};

			for (unsigned i = 0; i < e.max_msg_len; i++) {
				_MAV_PAYLOAD_NON_CONST(&msg)[i] = static_cast<uint8_t>(rng());
			}

			msg.msgid = e.msgid;
			mavlink_finalize_message_chan(&msg, 1, 1, MAVLINK_COMM_1, e.min_msg_len, e.max_msg_len, e.crc_extra);
			uint8_t buf[MAVLINK_MAX_PACKET_LEN];
			// buf has room for the largest frame, but only the n bytes written are appended, so
			// frames sit back to back.
			const uint16_t n = mavlink_msg_to_send_buffer(buf, &msg);
			stream.insert(stream.end(), buf, buf + n);
		}
	}

	return stream;
}

void BM_ParseMixedStream(benchmark::State &state)
{
	const std::vector<uint8_t> stream = mixed_stream();
	mavlink_message_t msg;
	mavlink_status_t status;
	size_t frames = 0;

	for (auto _ : state) {
		// Parser state lives in the channel and carries over between passes; the stream ends on a
		// frame boundary.
		for (uint8_t b : stream) {
			// Adds 1 when a byte completes a good frame, otherwise 0.
			frames += mavlink_parse_char(MAVLINK_COMM_0, b, &msg, &status);
		}

		benchmark::DoNotOptimize(frames);
	}

	state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * stream.size()));
	state.counters["frames"] = benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ParseMixedStream);

void BM_PackHeartbeat(benchmark::State &state)
{
	mavlink_message_t msg;
	// Lets the address escape, so ClobberMemory() below forces the writes to msg to really happen.
	benchmark::DoNotOptimize(&msg);
	uint32_t custom_mode = 0x40000;

	for (auto _ : state) {
		benchmark::DoNotOptimize(mavlink_msg_heartbeat_pack_chan(1, 1, MAVLINK_COMM_0, &msg, 2, 12, 81, custom_mode++, 4));
		benchmark::ClobberMemory();
	}
}
BENCHMARK(BM_PackHeartbeat);

void BM_PackAttitude(benchmark::State &state)
{
	mavlink_message_t msg;
	benchmark::DoNotOptimize(&msg);
	float roll = 0.1f;

	for (auto _ : state) {
		// The zero last argument is the final payload field, so version 2 framing trims 28 bytes
		// to 24.
		benchmark::DoNotOptimize(mavlink_msg_attitude_pack_chan(1, 1, MAVLINK_COMM_0, &msg, 123456, roll, -0.2f, 1.5f,
					 0.01f, 0.02f, 0.f));
		benchmark::ClobberMemory();
		// Changing the input keeps the payload from being a compile-time constant.
		roll += 0.001f;
	}
}
BENCHMARK(BM_PackAttitude);

} // namespace
