/*
 * Declares the message codes and the driver class that sets up a UBX receiver and turns its bytes
 * into records owned by the caller. configure() comes first and takes the baud rate by reference;
 * receive() is then called in a loop, and its positive result carries one bit for each kind of
 * record that changed. Incoming bytes go through parseChar(), whose progress is kept in members
 * between calls, so a frame may arrive in pieces. Settings go out as messages, with helpers that
 * wait for the receiver's acknowledgement.
 */
#pragma once

// The UBX protocol driver: finds the receiver's baud rate, detects its
// protocol generation and hardware, configures ports, navigation settings,
// constellations and output messages, then parses the byte stream into
// sensor_gps, satellite_info and sensor_gnss_relative records.

#include "gps_helper.h"

#include <uORB/topics/satellite_info.h>
#include <uORB/topics/sensor_gnss_relative.h>
#include <uORB/topics/sensor_gps.h>

#include <stddef.h>
#include <stdint.h>

// Message codes: class | (id << 8).
namespace ubx
{
// The class is the low byte and the id the high byte: msg(0x01, 0x07) is 0x0701 and msg(0x06,
// 0x8A) is 0x8A06. Both arguments are plain bytes, so swapped ones still compile.
constexpr uint16_t msg(uint8_t cls, uint8_t id) { return (uint16_t)(cls | (id << 8)); }

constexpr uint8_t SYNC1 = 0xB5;
constexpr uint8_t SYNC2 = 0x62;

constexpr uint16_t NAV_POSLLH = msg(0x01, 0x02);
constexpr uint16_t NAV_STATUS = msg(0x01, 0x03);
constexpr uint16_t NAV_DOP = msg(0x01, 0x04);
constexpr uint16_t NAV_SOL = msg(0x01, 0x06);
constexpr uint16_t NAV_PVT = msg(0x01, 0x07);
constexpr uint16_t NAV_VELNED = msg(0x01, 0x12);
constexpr uint16_t NAV_TIMEUTC = msg(0x01, 0x21);
constexpr uint16_t NAV_SVINFO = msg(0x01, 0x30);
constexpr uint16_t NAV_SAT = msg(0x01, 0x35);
constexpr uint16_t NAV_SVIN = msg(0x01, 0x3B);
constexpr uint16_t NAV_RELPOSNED = msg(0x01, 0x3C);
constexpr uint16_t RXM_SFRBX = msg(0x02, 0x13);
constexpr uint16_t RXM_RAWX = msg(0x02, 0x15);
constexpr uint16_t INF_ERROR = msg(0x04, 0x00);
constexpr uint16_t INF_WARNING = msg(0x04, 0x01);
constexpr uint16_t INF_NOTICE = msg(0x04, 0x02);
constexpr uint16_t INF_DEBUG = msg(0x04, 0x04);
constexpr uint16_t ACK_NAK = msg(0x05, 0x00);
constexpr uint16_t ACK_ACK = msg(0x05, 0x01);
constexpr uint16_t CFG_PRT = msg(0x06, 0x00);
constexpr uint16_t CFG_MSG = msg(0x06, 0x01);
constexpr uint16_t CFG_RST = msg(0x06, 0x04);
constexpr uint16_t CFG_RATE = msg(0x06, 0x08);
constexpr uint16_t CFG_NAV5 = msg(0x06, 0x24);
constexpr uint16_t CFG_GNSS = msg(0x06, 0x3E);
constexpr uint16_t CFG_VALSET = msg(0x06, 0x8A);
constexpr uint16_t MON_VER = msg(0x0A, 0x04);
constexpr uint16_t MON_HW = msg(0x0A, 0x09);
constexpr uint16_t MON_RF = msg(0x0A, 0x38);
} // namespace ubx

class GPSBaseStationSupport : public GPSHelper
{
public:
	GPSBaseStationSupport(GPSCallbackPtr callback, void *callback_user) : GPSHelper(callback, callback_user) {}
};

class GPSDriverUBX : public GPSBaseStationSupport
{
public:
	// The values follow the generation number only up to 9: the F9P takes 10, so u_blox10 is 11.
	// Do not cast a generation number to this type.
	enum class Board : uint8_t {
		unknown = 0,
		u_blox5 = 5,
		u_blox6 = 6,
		u_blox7 = 7,
		u_blox8 = 8,
		u_blox9 = 9,
		u_blox9_F9P = 10,
		u_blox10 = 11,
	};

	// The six values run from 0 to 5 without a gap, and the fuzz target depends on that when it
	// casts (mode & 7) % 6. GPS::run() picks the value from a parameter and from whether the
	// receiver is the main or the secondary one.
	enum class UBXMode : uint8_t {
		Normal = 0,
		RoverWithMovingBase = 1,
		MovingBase = 2,
		RoverWithMovingBaseUART1 = 3,
		MovingBaseUART1 = 4,
		RoverWithStaticBaseUart2 = 5,
	};

	static constexpr size_t BUF_SIZE = 92;

	// Both record pointers stay owned by the caller, as the destructor frees nothing, so the
	// records must outlive the driver. satellite_info may be null, which is how GPS turns
	// satellite records off.
	GPSDriverUBX(Interface gpsInterface, GPSCallbackPtr callback, void *callback_user, sensor_gps_s *gps_position,
		     satellite_info_s *satellite_info, uint8_t dynamic_model = 7, float heading_offset = 0.f,
		     int32_t uart2_baudrate = 57600, UBXMode mode = UBXMode::Normal);
	~GPSDriverUBX() override = default;

	// GPS::run() passes its own _baudrate here and takes only a return of 0 as success.
	int configure(unsigned &baudrate, const GPSConfig &config) override;
	// GPS::run() keeps calling while the result is positive and tests bits 1 and 2 separately, so
	// 3 means both records changed. Zero or a negative value makes it reopen the port and
	// configure again.
	int receive(unsigned timeout_ms) override;
	int reset(GPSRestartType restart_type) override;
	// GPS::pollOrRead() asks this before it forwards correction data. RoverWithMovingBase is the
	// one mode that refuses it; the UART1 rover mode accepts it.
	bool shouldInjectRTCM() override { return _mode != UBXMode::RoverWithMovingBase; }

	Board board() const { return _board; }
	uint32_t ubxVersion() const { return _ubx_version; }
	bool protoVer27OrHigher() const { return _proto_ver_27_or_higher; }

	// Feeds one byte to the frame parser: -1 while no handled frame is
	// complete, else the handled frame's result (0 nothing to publish, 1
	// position record updated, 2 satellite record updated).
	int parseChar(uint8_t b);

	// The baud rates tried in turn when none is configured.
	static constexpr unsigned BAUDRATES[] = {38400, 57600, 9600, 115200, 230400, 460800, 921600};

private:
	enum ubx_ack_state_t : uint8_t { UBX_ACK_IDLE = 0, UBX_ACK_WAITING, UBX_ACK_GOT_ACK, UBX_ACK_GOT_NAK };
	enum ubx_decode_state_t : uint8_t {
		UBX_DECODE_SYNC1 = 0,
		UBX_DECODE_SYNC2,
		UBX_DECODE_CLASS,
		UBX_DECODE_ID,
		UBX_DECODE_LENGTH1,
		UBX_DECODE_LENGTH2,
		UBX_DECODE_PAYLOAD,
		UBX_DECODE_CHKSUM1,
		UBX_DECODE_CHKSUM2,
		UBX_DECODE_RTCM3,
	};
	enum ubx_rxmsg_state_t : uint8_t {
		UBX_RXMSG_IGNORE = 0,
		UBX_RXMSG_HANDLE,
		UBX_RXMSG_DISABLE,
		UBX_RXMSG_ERROR_LENGTH,
	};

	static constexpr int ACK_TIMEOUT_MS = 250;
	static constexpr int PORT_ACK_TIMEOUT_MS = 2000;
	static constexpr size_t VER_SW_LEN = 30;
	static constexpr size_t VER_HW_LEN = 10;
	static constexpr size_t VER_EXT_LEN = 30;

	int configureDevice(const GPSConfig &config);
	int configureDevicePreV27(const GPSConfig &config);
	int configurePort(unsigned &baudrate);
	bool sendLegacyPortConfig(uint32_t baudrate, uint16_t in_mask, uint16_t out_mask);

	bool sendMessage(uint16_t msg, const uint8_t *payload, uint16_t length);
	// There is a single _ack_state and a single _ack_waiting_msg, so only one message can be
	// awaited at a time.
	int waitForAck(uint16_t msg, unsigned timeout_ms);
	bool configureMessageRate(uint16_t msg, uint8_t rate);
	int configureMessageRateAndAck(uint16_t msg, uint8_t rate);

	// CFG-VALSET built in _buf.
	void cfgValsetInit();
	bool cfgValset(uint32_t key, uint32_t value);
	bool cfgValsetPort(uint32_t key, uint32_t value);
	// Sends the first _valset_len bytes of _buf, so nothing else may write to _buf between
	// building the message and this call.
	bool sendValset() { return sendMessage(ubx::CFG_VALSET, _buf, _valset_len); }
	// A failed send returns -1 at once instead of waiting 250 ms for an answer that cannot come.
	int sendValsetAndAck() { return sendValset() ? waitForAck(ubx::CFG_VALSET, ACK_TIMEOUT_MS) : -1; }

	void decodeInit();
	int payloadRxInit();
	int payloadRxAdd(uint8_t b);
	// NAV-SAT and NAV-SVINFO: `store` takes each complete 12-byte satellite block.
	using SatelliteStore = void (GPSDriverUBX::*)(uint8_t sat, const uint8_t *block);
	// count_at is the offset of the satellite count in the 8-byte header, which differs between
	// the two messages: the fuzz target puts it at 5 for NAV-SAT and at 4 for NAV-SVINFO. Blocks
	// follow the header, so the block of satellite 2 starts at 8 + 2 * 12 = 32.
	int payloadRxAddSatellites(uint8_t b, uint16_t count_at, SatelliteStore store);
	void storeNavSat(uint8_t sat, const uint8_t *p);
	void storeNavSvinfo(uint8_t sat, const uint8_t *p);
	int payloadRxAddMonVer(uint8_t b);
	int payloadRxDone();
	void disableMessage();
	void handleMonVerBase();
	void handleMonVerExtension(const uint8_t *ext);
	void setTime(uint16_t year, uint8_t month, uint8_t day, uint8_t hour, uint8_t min, uint8_t sec, int32_t nano);
	int handleRelPosNed();

	Interface _interface;
	hrt_abstime _disable_cmd_last{0};
	sensor_gps_s *_gps_position{nullptr};
	satellite_info_s *_satellite_info{nullptr};
	ubx_ack_state_t _ack_state{UBX_ACK_IDLE};
	uint8_t _buf[BUF_SIZE] {};
	ubx_decode_state_t _decode_state{UBX_DECODE_SYNC1};
	ubx_rxmsg_state_t _rx_state{UBX_RXMSG_IGNORE};
	bool _configured{false};
	bool _got_posllh{false};
	bool _got_velned{false};
	bool _proto_ver_27_or_higher{false};
	bool _use_nav_pvt{false};
	uint8_t _rx_ck_a{0};
	uint8_t _rx_ck_b{0};
	uint8_t _dyn_model{7};
	uint16_t _ack_waiting_msg{0};
	uint16_t _rx_msg{0};
	uint16_t _rx_payload_index{0};
	uint16_t _rx_payload_length{0};
	uint32_t _ubx_version{0};
	hrt_abstime _last_timestamp_time{0};
	Board _board{Board::unknown};
	OutputMode _output_mode{OutputMode::GPS};
	UBXMode _mode{UBXMode::Normal};
	float _heading_offset{0.f};
	int32_t _uart2_baudrate{57600};
	uint16_t _valset_len{0};
	uint8_t _sat_count{0};
};
