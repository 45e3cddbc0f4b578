// A simulated ground station on a serial port of the in-process board: it decodes
// every frame the link sends and sends frames to it.
#pragma once

#include "mavlink_bridge.h"

#include <emulation/chip/serial.h>

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <vector>

namespace
{

// The far end of a port: decodes every frame the link sends and sends frames to it.
class GroundStation : public emu::SerialPeer
{
public:
	struct Shared {
		std::mutex lock;
		std::vector<mavlink_message_t> heard;
		emu::SerialLink *link{nullptr};
		mavlink_message_t rx{};
		mavlink_status_t rx_status{};
	};

	explicit GroundStation(std::shared_ptr<Shared> shared) : _shared(std::move(shared)) {}

	void attached(emu::SerialLink &link) override
	{
		std::lock_guard<std::mutex> l(_shared->lock);
		_shared->link = &link;
	}

	void detached() override
	{
		std::lock_guard<std::mutex> l(_shared->lock);
		_shared->link = nullptr;
	}

	void received(const uint8_t *data, const uint64_t *, size_t n) override
	{
		std::lock_guard<std::mutex> l(_shared->lock);

		for (size_t i = 0; i < n; i++) {
			mavlink_message_t msg;

			if (mavlink_frame_char_buffer(&_shared->rx, &_shared->rx_status, data[i], &msg, nullptr) == MAVLINK_FRAMING_OK) {
				_shared->heard.push_back(msg);
			}
		}
	}

private:
	std::shared_ptr<Shared> _shared;
};

// A ground station on a port, as the tests use it.
class Station
{
public:
	explicit Station(const char *port, uint8_t sysid = 255, uint8_t compid = 190) :
		_port(port), _sysid(sysid), _compid(compid), _shared(std::make_shared<GroundStation::Shared>())
	{
		EXPECT_TRUE(emu::serial_attach_peer(port, std::make_unique<GroundStation>(_shared)));
	}

	~Station() { emu::serial_attach_peer(_port, nullptr); }

	// Sends from now on as another component.
	void set_ids(uint8_t sysid, uint8_t compid)
	{
		_sysid = sysid;
		_compid = compid;
	}

	// Frames a packed payload as this station's message and sends it.
	void send(mavlink_message_t msg, uint8_t min_len, uint8_t len, uint8_t crc, bool v1 = false)
	{
		mavlink_status_t status{};
		status.current_tx_seq = _seq++;

		if (v1) {
			status.flags |= MAVLINK_STATUS_FLAG_OUT_MAVLINK1;
		}

		mavlink_finalize_message_buffer(&msg, _sysid, _compid, &status, min_len, len, crc);
		uint8_t frame[MAVLINK_MAX_PACKET_LEN];
		const uint16_t n = mavlink_msg_to_send_buffer(frame, &msg);
		std::lock_guard<std::mutex> l(_shared->lock);
		ASSERT_NE(_shared->link, nullptr);
		_shared->link->send(frame, n);
	}

	void command(uint16_t command, float p1 = 0, float p2 = 0, float p3 = 0, float p5 = 0, float p6 = 0,
		     uint8_t target_system = 1)
	{
		mavlink_message_t m{};
		_mav_msg_command_long_fill(_MAV_PAYLOAD_NON_CONST(&m), target_system, 1, command, 0, p1, p2, p3, 0, p5, p6, 0);
		m.msgid = MAVLINK_MSG_ID_COMMAND_LONG;
		send(m, MAVLINK_MSG_ID_COMMAND_LONG_MIN_LEN, MAVLINK_MSG_ID_COMMAND_LONG_LEN, MAVLINK_MSG_ID_COMMAND_LONG_CRC);
	}

	void heartbeat(uint8_t type)
	{
		mavlink_message_t m{};
		_mav_msg_heartbeat_fill(_MAV_PAYLOAD_NON_CONST(&m), type, 8, 0, 0, 0);
		m.msgid = MAVLINK_MSG_ID_HEARTBEAT;
		send(m, MAVLINK_MSG_ID_HEARTBEAT_MIN_LEN, MAVLINK_MSG_ID_HEARTBEAT_LEN, MAVLINK_MSG_ID_HEARTBEAT_CRC);
	}

	void radio_status(uint8_t txbuf)
	{
		mavlink_message_t m{};
		_mav_msg_radio_status_fill(_MAV_PAYLOAD_NON_CONST(&m), 200, 190, txbuf, 10, 12, 0, 0);
		m.msgid = MAVLINK_MSG_ID_RADIO_STATUS;
		send(m, MAVLINK_MSG_ID_RADIO_STATUS_MIN_LEN, MAVLINK_MSG_ID_RADIO_STATUS_LEN, MAVLINK_MSG_ID_RADIO_STATUS_CRC);
	}

	// Messages heard since the last call.
	std::vector<mavlink_message_t> take()
	{
		std::lock_guard<std::mutex> l(_shared->lock);
		std::vector<mavlink_message_t> out;
		out.swap(_shared->heard);
		return out;
	}

	// The COMMAND_ACKs for `command` heard since the last take().
	std::vector<mavlink_command_ack_t> acks(uint16_t command)
	{
		std::vector<mavlink_command_ack_t> out;

		for (const mavlink_message_t &m : take()) {
			if (m.msgid == MAVLINK_MSG_ID_COMMAND_ACK) {
				mavlink_command_ack_t a;
				mavlink_msg_command_ack_decode(&m, &a);

				if (a.command == command) {
					out.push_back(a);
				}
			}
		}

		return out;
	}

private:
	const char *_port;
	uint8_t _sysid;
	uint8_t _compid;
	uint8_t _seq{0};
	std::shared_ptr<GroundStation::Shared> _shared;
};

} // namespace
