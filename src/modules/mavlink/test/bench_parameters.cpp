// How close the parameter download comes to the line's limit: the board with its own
// start-up script (TELEM1, ttyS2, a link at 57600 baud in the normal mode with its
// streams), a ground station on the serial model of that port that asks for the list
// once, and the simulated time from the request to the stop bit of the list's last
// byte against the time the list's bytes alone need on the line (57600 / 10 B/s).
// PARAMS_BENCH_CONSOLE=1 prints the board's console after the start.

#include "mavlink_bridge.h"

#include <emulation/chip/serial.h>
#include <emulation/clock.h>
#include <tav_test/bare_board.h>
#include <tav_test/board_instance.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>

namespace
{

constexpr const char *kPort = "ttyS2";
constexpr double kLineBytesPerSecond = 57600.0 / 10.0;   // 8N1: 10 bits a byte
constexpr uint64_t kLimitUs = 120000000;

// The ground station's receiver: every PARAM_VALUE of the list with the time its last
// byte arrived, and every byte the link sent meanwhile.
struct Heard {
	std::mutex lock;
	mavlink_message_t rx{};
	mavlink_status_t rx_status{};
	emu::SerialLink *link{nullptr};
	uint64_t bytes{0};
	uint64_t list_bytes{0};
	unsigned values{0};
	int count{-1};            // the list's length, from its entries
	bool done{false};
	uint64_t done_ns{0};
	bool counting{false};
};

class Station : public emu::SerialPeer
{
public:
	explicit Station(std::shared_ptr<Heard> heard) : _heard(std::move(heard)) {}

	void attached(emu::SerialLink &link) override
	{
		std::lock_guard<std::mutex> l(_heard->lock);
		_heard->link = &link;
	}

	void detached() override
	{
		std::lock_guard<std::mutex> l(_heard->lock);
		_heard->link = nullptr;
	}

	void received(const uint8_t *data, const uint64_t *at_ns, size_t n) override
	{
		std::lock_guard<std::mutex> l(_heard->lock);
		Heard &h = *_heard;

		for (size_t i = 0; i < n; i++) {
			h.bytes += h.counting ? 1 : 0;
			mavlink_message_t msg;

			if (mavlink_frame_char_buffer(&h.rx, &h.rx_status, data[i], &msg, nullptr) != MAVLINK_FRAMING_OK
			    || msg.msgid != MAVLINK_MSG_ID_PARAM_VALUE || !h.counting || h.done) {
				continue;
			}

			mavlink_param_value_t v;
			mavlink_msg_param_value_decode(&msg, &v);
			h.list_bytes += (uint64_t)msg.len + (msg.magic == MAVLINK_STX ? MAVLINK_NUM_NON_PAYLOAD_BYTES
					: MAVLINK_CORE_HEADER_MAVLINK1_LEN + 1 + MAVLINK_NUM_CHECKSUM_BYTES);
			h.values++;
			h.count = v.param_count;

			if (v.param_index == (uint16_t)(v.param_count - 1)) {
				h.done = true;
				h.done_ns = at_ns[i];
			}
		}
	}

private:
	std::shared_ptr<Heard> _heard;
};

void send_request_list(Heard &h)
{
	mavlink_message_t msg{};
	_mav_msg_param_request_list_fill(_MAV_PAYLOAD_NON_CONST(&msg), 1, 1);
	msg.msgid = MAVLINK_MSG_ID_PARAM_REQUEST_LIST;
	mavlink_status_t status{};
	mavlink_finalize_message_buffer(&msg, 255, 190, &status, MAVLINK_MSG_ID_PARAM_REQUEST_LIST_MIN_LEN,
					MAVLINK_MSG_ID_PARAM_REQUEST_LIST_LEN, MAVLINK_MSG_ID_PARAM_REQUEST_LIST_CRC);
	uint8_t frame[MAVLINK_MAX_PACKET_LEN];
	const uint16_t n = mavlink_msg_to_send_buffer(frame, &msg);
	std::lock_guard<std::mutex> l(h.lock);
	h.counting = true;

	if (h.link != nullptr) {
		h.link->send(frame, n);
	}
}

void BM_ParameterDownload57600(benchmark::State &state)
{
	tav_test::BoardInstance board("params_bench");

	if (!board.write_conf("sd = present 1G\n") || board.boot(true) != 0) {
		state.SkipWithError("the board did not boot");
		return;
	}

	emu::clock_advance(5000000);   // the start-up script and the links come up

	if (getenv("PARAMS_BENCH_CONSOLE") != nullptr) {
		fputs(emu::console_read().c_str(), stderr);
	}

	auto heard = std::make_shared<Heard>();

	if (!emu::serial_attach_peer(kPort, std::make_unique<Station>(heard))) {
		state.SkipWithError("no ground station on the port");
		return;
	}

	emu::clock_advance(1000000);
	double measured_s = 0;

	for (auto _ : state) {
		const uint64_t start_us = emu::now_us();
		send_request_list(*heard);

		for (uint64_t t = 0; t < kLimitUs; t += 100000) {
			emu::clock_advance(100000);
			std::lock_guard<std::mutex> l(heard->lock);

			if (heard->done) {
				break;
			}
		}

		std::lock_guard<std::mutex> l(heard->lock);
		measured_s = heard->done ? (double)(heard->done_ns - start_us * 1000) * 1e-9 : 0;
		state.SetIterationTime(measured_s);
	}

	emu::serial_attach_peer(kPort, nullptr);
	std::lock_guard<std::mutex> l(heard->lock);
	const double ideal_s = (double)heard->list_bytes / kLineBytesPerSecond;
	state.counters["list_values"] = heard->values;
	state.counters["list_bytes"] = (double)heard->list_bytes;
	state.counters["line_limit_s"] = ideal_s;
	state.counters["measured_s"] = measured_s;
	state.counters["ratio_to_limit"] = ideal_s > 0 ? measured_s / ideal_s : 0;
	state.counters["link_bytes_per_s"] = measured_s > 0 ? (double)heard->bytes / measured_s : 0;

	if (!heard->done || heard->values != (unsigned)heard->count + 1) {
		state.SkipWithError("the list did not arrive whole");
	}
}

} // namespace

BENCHMARK(BM_ParameterDownload57600)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
