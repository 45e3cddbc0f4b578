// The UBX protocol driver: configuration and frame parsing.

#include "ubx.h"

#include <tav_platform_common/log.h>

#include <math.h>
#include <string.h>

// A static constexpr array member whose address is taken, as configurePort does, needs this
// definition outside the class before C++17.
constexpr unsigned GPSDriverUBX::BAUDRATES[];

namespace
{
constexpr float DEG_TO_RAD = (float)M_PI / 180.f;
constexpr uint64_t MIN_VALID_UTC_S = 1234567891ull;   // 2009-02-13 23:31:31 UTC
constexpr hrt_abstime DISABLE_INTERVAL_US = 1000000;

// Configuration keys (the port-specific message outputs use the I2C key as
// the base, see cfgValsetPort).
enum : uint32_t {
	CFG_UART1_BAUDRATE = 0x40520001,
	CFG_UART1_STOPBITS = 0x20520002,
	CFG_UART1_DATABITS = 0x20520003,
	CFG_UART1_PARITY = 0x20520004,
	CFG_UART1INPROT_UBX = 0x10730001,
	CFG_UART1INPROT_NMEA = 0x10730002,
	CFG_UART1INPROT_RTCM3X = 0x10730004,
	CFG_UART1OUTPROT_UBX = 0x10740001,
	CFG_UART1OUTPROT_NMEA = 0x10740002,
	CFG_UART1OUTPROT_RTCM3X = 0x10740004,
	CFG_UART2_BAUDRATE = 0x40530001,
	CFG_UART2_STOPBITS = 0x20530002,
	CFG_UART2_DATABITS = 0x20530003,
	CFG_UART2_PARITY = 0x20530004,
	CFG_UART2INPROT_UBX = 0x10750001,
	CFG_UART2INPROT_NMEA = 0x10750002,
	CFG_UART2INPROT_RTCM3X = 0x10750004,
	CFG_UART2OUTPROT_UBX = 0x10760001,
	CFG_UART2OUTPROT_RTCM3X = 0x10760004,
	CFG_USBINPROT_UBX = 0x10770001,
	CFG_USBINPROT_NMEA = 0x10770002,
	CFG_USBINPROT_RTCM3X = 0x10770004,
	CFG_USBOUTPROT_UBX = 0x10780001,
	CFG_USBOUTPROT_NMEA = 0x10780002,
	CFG_USBOUTPROT_RTCM3X = 0x10780004,
	CFG_SPI_ENABLED = 0x10640006,
	CFG_SPI_MAXFF = 0x20640001,
	CFG_SPIINPROT_UBX = 0x10790001,
	CFG_SPIINPROT_NMEA = 0x10790002,
	CFG_SPIINPROT_RTCM3X = 0x10790004,
	CFG_SPIOUTPROT_UBX = 0x107a0001,
	CFG_SPIOUTPROT_NMEA = 0x107a0002,
	CFG_SPIOUTPROT_RTCM3X = 0x107a0004,
	CFG_I2CINPROT_UBX = 0x10710001,
	CFG_I2CINPROT_NMEA = 0x10710002,
	CFG_I2CINPROT_RTCM3X = 0x10710004,
	CFG_I2COUTPROT_UBX = 0x10720001,
	CFG_I2COUTPROT_NMEA = 0x10720002,
	CFG_I2COUTPROT_RTCM3X = 0x10720004,
	CFG_NAVSPG_FIXMODE = 0x20110011,
	CFG_NAVSPG_UTCSTANDARD = 0x2011001c,
	CFG_NAVSPG_DYNMODEL = 0x20110021,
	CFG_ODO_USE_ODO = 0x10220001,
	CFG_ODO_USE_COG = 0x10220002,
	CFG_ODO_OUTLPVEL = 0x10220003,
	CFG_ODO_OUTLPCOG = 0x10220004,
	CFG_ITFM_ENABLE = 0x1041000d,
	CFG_RATE_MEAS = 0x30210001,
	CFG_RATE_NAV = 0x30210002,
	CFG_RATE_TIMEREF = 0x20210003,
	CFG_NAVHPG_DGNSSMODE = 0x20140011,
	CFG_SIGNAL_GPS_ENA = 0x1031001f,
	CFG_SIGNAL_QZSS_ENA = 0x10310024,
	CFG_SIGNAL_GAL_ENA = 0x10310021,
	CFG_SIGNAL_BDS_ENA = 0x10310022,
	CFG_SIGNAL_GLO_ENA = 0x10310025,
	CFG_SIGNAL_SBAS_ENA = 0x10310020,
	CFG_SIGNAL_SBAS_L1CA_ENA = 0x10310005,
	CFG_MSGOUT_NAV_PVT = 0x20910006,
	CFG_MSGOUT_NAV_DOP = 0x20910038,
	CFG_MSGOUT_NAV_SAT = 0x20910015,
	CFG_MSGOUT_NAV_STATUS = 0x2091001a,
	CFG_MSGOUT_MON_RF = 0x20910359,
	CFG_MSGOUT_RXM_SFRBX = 0x20910231,
	CFG_MSGOUT_RXM_RAWX = 0x209102a4,
	CFG_MSGOUT_NAV_RELPOSNED_UART1 = 0x2091008e,
	CFG_MSGOUT_NAV_RELPOSNED_UART2 = 0x2091008f,
};

// RTCM3 outputs of a moving base, on UART2 and on UART1.
const uint32_t MOVING_BASE_RTCM_UART2[] = {0x20910300, 0x20910305, 0x20910360, 0x20910365, 0x2091036a, 0x2091036f};
const uint32_t MOVING_BASE_RTCM_UART1[] = {0x209102ff, 0x20910304, 0x2091035f, 0x20910364, 0x20910369, 0x2091036e};

// UBX fields are little-endian. Building values byte by byte works at any offset of the payload,
// whatever the alignment.
uint16_t u16(const uint8_t *p) { return (uint16_t)(p[0] | (p[1] << 8)); }
int16_t i16(const uint8_t *p) { return (int16_t)u16(p); }
uint32_t u32(const uint8_t *p) { return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24); }
int32_t i32(const uint8_t *p) { return (int32_t)u32(p); }

void put16(uint8_t *p, uint16_t v)
{
	p[0] = (uint8_t)v;
	p[1] = (uint8_t)(v >> 8);
}

void put32(uint8_t *p, uint32_t v)
{
	put16(p, (uint16_t)v);
	put16(p + 2, (uint16_t)(v >> 16));
}

// Copies a receiver text of at most `max` bytes, which need not be
// terminated, into `out` (max + 1 bytes) with a terminator.
void copy_text(char *out, const uint8_t *in, size_t max)
{
	size_t n = 0;

	while (n < max && in[n] != '\0') {
		out[n] = (char)in[n];
		n++;
	}

	out[n] = '\0';
}

// FNV-1: multiply, then exclusive-or. The hash so far is a parameter, so that several strings can
// be chained into one value, as handleMonVerBase does with the software and hardware texts.
uint32_t fnv1_32(const char *s, uint32_t h)
{
	for (; *s; s++) {
		h = (h * 16777619u) ^ (uint8_t)*s;
	}

	return h;
}

// Days from 1970-01-01 to the given civil date (proleptic Gregorian).
int64_t days_from_civil(int32_t y, uint32_t m, uint32_t d)
{
	// January and February count as the last months of the year before, which puts the leap day at
	// the year's end. For 1970-01-01: y 1969, era 4, yoe 369, doy 306, doe 135080, and 4 * 146097
	// + 135080 - 719468 = 0.
	y -= m <= 2 ? 1 : 0;
	const int32_t era = (y >= 0 ? y : y - 399) / 400;
	const uint32_t yoe = (uint32_t)(y - era * 400);
	const uint32_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
	const uint32_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
	return (int64_t)era * 146097 + (int64_t)doe - 719468;
}

// Maps a NAV-SAT satellite number by constellation into one number space.
uint8_t sat_number(uint8_t gnss_id, uint8_t sv_id)
{
	// Numbers outside a constellation's range, and unknown constellations, give 255. GLONASS 5
	// becomes 69, Galileo 5 becomes 215, QZSS 1 becomes 193.
	switch (gnss_id) {
	case 0: return (sv_id >= 1 && sv_id <= 32) ? sv_id : 255;                          // GPS

	case 1: return (sv_id >= 120 && sv_id <= 158) ? sv_id : 255;                       // SBAS

	case 2: return (sv_id >= 1 && sv_id <= 36) ? (uint8_t)(sv_id + 210) : 255;         // Galileo

	case 3:                                                                            // BeiDou
		if (sv_id >= 1 && sv_id <= 4) { return (uint8_t)(sv_id + 158); }

		return (sv_id >= 5 && sv_id <= 37) ? (uint8_t)(sv_id + 28) : 255;

	case 4: return (sv_id >= 1 && sv_id <= 10) ? (uint8_t)(sv_id + 172) : 255;         // IMES

	case 5: return (sv_id >= 1 && sv_id <= 10) ? (uint8_t)(sv_id + 192) : 255;         // QZSS

	case 6: return (sv_id >= 1 && sv_id <= 32) ? (uint8_t)(sv_id + 64) : 255;          // GLONASS

	default: return 255;
	}
}

} // namespace

// Keeps the two record pointers and writes through them for its whole life. gps_position must not
// be null; a null satellite_info is allowed and makes the configuration switch the satellite
// messages off.
GPSDriverUBX::GPSDriverUBX(Interface gpsInterface, GPSCallbackPtr callback, void *callback_user,
			   sensor_gps_s *gps_position, satellite_info_s *satellite_info, uint8_t dynamic_model,
			   float heading_offset, int32_t uart2_baudrate, UBXMode mode) :
	GPSBaseStationSupport(callback, callback_user),
	_interface(gpsInterface),
	_gps_position(gps_position),
	_satellite_info(satellite_info),
	_dyn_model(dynamic_model),
	_mode(mode),
	_heading_offset(heading_offset),
	_uart2_baudrate(uart2_baudrate)
{
	decodeInit();
}

// ---- transmit ----

bool GPSDriverUBX::sendMessage(uint16_t msg, const uint8_t *payload, uint16_t length)
{
	// msg holds the class in its low byte and the id in its high byte, the order parseChar builds
	// too, so the low byte goes out first.
	uint8_t header[6] = {ubx::SYNC1, ubx::SYNC2, (uint8_t)msg, (uint8_t)(msg >> 8), (uint8_t)length,
			     (uint8_t)(length >> 8)
			    };
	uint8_t ck_a = 0;
	uint8_t ck_b = 0;

	// The checksum covers class, id, length and payload but not the two sync bytes. For 06 01 00
	// 00 without payload ck_a runs 06 07 07 07 and ck_b 06 0d 14 1b, so 07 1b is sent.
	for (int i = 2; i < 6; i++) {
		ck_a = (uint8_t)(ck_a + header[i]);
		ck_b = (uint8_t)(ck_b + ck_a);
	}

	for (uint16_t i = 0; i < length; i++) {
		ck_a = (uint8_t)(ck_a + payload[i]);
		ck_b = (uint8_t)(ck_b + ck_a);
	}

	const uint8_t checksum[2] = {ck_a, ck_b};

	if (write(header, sizeof(header)) != (int)sizeof(header)) {
		return false;
	}

	if (length > 0 && write(payload, length) != (int)length) {
		return false;
	}

	return write(checksum, sizeof(checksum)) == (int)sizeof(checksum);
}

// Waits for the answer to a message already sent, by running receive, which parses the ACK frames
// into _ack_state. Arming after the send loses nothing, because bytes are parsed only inside
// receive. A NAK and a timeout both give -1. ACK frames count only while _configured is false,
// since payloadRxInit ignores them afterwards.
int GPSDriverUBX::waitForAck(uint16_t msg, unsigned timeout_ms)
{
	_ack_state = UBX_ACK_WAITING;
	_ack_waiting_msg = msg;
	const hrt_abstime deadline = hrt_absolute_time() + (hrt_abstime)timeout_ms * 1000;
	hrt_abstime now = hrt_absolute_time();

	while (now < deadline && _ack_state == UBX_ACK_WAITING) {
		// Rounded up to whole milliseconds: with 300 us left, (300 + 999) / 1000 gives 1 instead
		// of a zero timeout. The result is unused because other messages also end receive early.
		receive((unsigned)((deadline - now + 999) / 1000));
		now = hrt_absolute_time();
	}

	const int ret = _ack_state == UBX_ACK_GOT_ACK ? 0 : -1;
	_ack_state = UBX_ACK_IDLE;
	return ret;
}

// Sends without waiting, because disableMessage calls it from inside the parser, where waiting for
// an answer would enter receive again.
bool GPSDriverUBX::configureMessageRate(uint16_t msg, uint8_t rate)
{
	if (_proto_ver_27_or_higher) {
		TAV_WARN("FIXME: use of deprecated msg CFG_MSG (%i %i)", (int)msg, (int)rate);
	}

	uint8_t payload[3];
	put16(payload, msg);
	payload[2] = rate;
	return sendMessage(ubx::CFG_MSG, payload, sizeof(payload));
}

int GPSDriverUBX::configureMessageRateAndAck(uint16_t msg, uint8_t rate)
{
	return configureMessageRate(msg, rate) ? waitForAck(ubx::CFG_MSG, ACK_TIMEOUT_MS) : -1;
}

// Opens a new key block in _buf, the array that received payloads are also written to. A block
// must therefore be filled and sent before receive runs again, or incoming bytes overwrite it.
void GPSDriverUBX::cfgValsetInit()
{
	memset(_buf, 0, 4);
	_buf[0] = 0;   // version
	_buf[1] = 1;   // layers: RAM
	_valset_len = 4;
}

bool GPSDriverUBX::cfgValset(uint32_t key, uint32_t value)
{
	// The value's size is in bits 28..30 of the key: 1 bit and 1 byte take a byte.
	const uint32_t size_code = (key >> 28) & 0x7u;
	// The entry is the four key bytes, then the value, low byte first. CFG_RATE_MEAS (0x30210001)
	// with 125 has size code 3 and becomes 01 00 21 30 7d 00.
	const uint16_t size = size_code <= 2 ? 1 : (size_code == 3 ? 2 : 4);

	if (_valset_len + 4u + size > BUF_SIZE) {
		TAV_WARN("buf for CFG_VALSET too small");
		return false;
	}

	put32(_buf + _valset_len, key);

	for (uint16_t i = 0; i < size; i++) {
		_buf[_valset_len + 4 + i] = (uint8_t)(value >> (8 * i));
	}

	_valset_len = (uint16_t)(_valset_len + 4 + size);
	return true;
}

bool GPSDriverUBX::cfgValsetPort(uint32_t key, uint32_t value)
{
	// The key passed in is the I2C one; UART1 lies 1 above it, USB 3 and SPI 4. NAV_PVT 0x20910006
	// becomes 0x2091000a on SPI, 0x20910007 on UART1 and 0x20910009 on USB.
	if (_interface == Interface::SPI) {
		return cfgValset(key + 4, value);
	}

	bool ok = cfgValset(key + 1, value);

	if (_board != Board::u_blox10) {
		ok = cfgValset(key + 3, value) && ok;
	}

	return ok;
}

bool GPSDriverUBX::sendLegacyPortConfig(uint32_t baudrate, uint16_t in_mask, uint16_t out_mask)
{
	// Two port blocks, UART1 and USB: 8 bits, no parity, 1 stop bit.
	uint8_t payload[40] {};

	for (int block = 0; block < 2; block++) {
		uint8_t *p = payload + 20 * block;
		p[0] = block == 0 ? 1 : 3;
		put32(p + 4, 0x000008D0);
		put32(p + 8, baudrate);
		put16(p + 12, in_mask);
		put16(p + 14, out_mask);
	}

	return sendMessage(ubx::CFG_PRT, payload, sizeof(payload));
}

// ---- configuration ----

int GPSDriverUBX::configure(unsigned &baudrate, const GPSConfig &config)
{
	// While this is false, ACK frames are handled, navigation messages are ignored and receive
	// returns as soon as a read has handled a message. The acknowledged steps below depend on
	// that.
	_configured = false;
	_output_mode = config.output_mode;
	// Taken now, since configurePort overwrites baudrate with the speed it has set.
	const bool auto_baud = baudrate == 0;

	if (_output_mode != OutputMode::GPS) {
		// RTCM output (base station or moving base link) is not supported by this driver.
		TAV_ERR("RTCM output not supported");
		return -1;
	}

	if (_interface == Interface::SPI) {
		cfgValsetInit();
		cfgValset(CFG_SPI_ENABLED, 1);
		cfgValset(CFG_SPI_MAXFF, 1);
		cfgValset(CFG_SPIINPROT_UBX, 1);
		cfgValset(CFG_SPIINPROT_RTCM3X, 1);
		cfgValset(CFG_SPIINPROT_NMEA, 0);
		cfgValset(CFG_SPIOUTPROT_UBX, 1);
		cfgValset(CFG_SPIOUTPROT_RTCM3X, 0);
		cfgValset(CFG_SPIOUTPROT_NMEA, 0);

		// An acknowledged key block shows that the receiver knows this protocol. Otherwise the
		// older port message is tried; its answer is waited for but not required, as the MON_VER
		// poll below tests the link.
		if (sendValsetAndAck() == 0) {
			_proto_ver_27_or_higher = true;

		} else {
			uint8_t payload[20] {};
			payload[0] = 4;
			put32(payload + 4, 0x00000100);
			put16(payload + 12, 0x21);
			put16(payload + 14, 0x01);

			if (!sendMessage(ubx::CFG_PRT, payload, sizeof(payload))) {
				return -1;
			}

			waitForAck(ubx::CFG_PRT, ACK_TIMEOUT_MS);
		}

	} else if (_interface == Interface::UART) {
		if (configurePort(baudrate) != 0) {
			return -1;
		}

	} else {
		return -1;
	}

	// The version; its reply also counts as the acknowledgement of the poll.
	if (!sendMessage(ubx::MON_VER, nullptr, 0) || waitForAck(ubx::MON_VER, ACK_TIMEOUT_MS) != 0) {
		return -1;
	}

	// A u-blox 8 found automatically runs at 115200.
	if (_interface == Interface::UART && auto_baud && _board == Board::u_blox8) {
		// The board type is known only after the MON_VER reply, so a receiver left at 38400 by the
		// legacy path of configurePort is raised here. The receiver is told first and the port
		// follows; baudrate then reports the speed in use.
		sendLegacyPortConfig(115200, 0x21, 0x01);
		waitForAck(ubx::CFG_PRT, ACK_TIMEOUT_MS);
		setBaudrate(115200);
		baudrate = 115200;
	}

	const int ret = _proto_ver_27_or_higher ? configureDevice(config) : configureDevicePreV27(config);

	if (ret != 0) {
		return ret;
	}

	_configured = true;
	return 0;
}

// Tries each candidate speed in two steps: a probe that leaves the speed alone, whose answer shows
// that the speed is right and which protocol is spoken, then the change to the wanted speed. A
// baudrate of 0 goes through BAUDRATES; otherwise only the given speed is tried. Success writes
// the new speed to baudrate.
int GPSDriverUBX::configurePort(unsigned &baudrate)
{
	const bool auto_baud = baudrate == 0;
	unsigned target = auto_baud ? 115200 : baudrate;

	if (_mode == UBXMode::RoverWithMovingBaseUART1 || _mode == UBXMode::MovingBaseUART1) {
		target = 921600;
	}

	const unsigned *candidates = BAUDRATES;
	size_t count = sizeof(BAUDRATES) / sizeof(BAUDRATES[0]);
	const unsigned configured[1] = {baudrate};

	if (!auto_baud) {
		candidates = configured;
		count = 1;
	}

	for (size_t i = 0; i < count; i++) {
		const unsigned candidate = candidates[i];
		unsigned wanted = target;

		// Flush what came at the old speed.
		setBaudrate((int)candidate);
		// The parser is reset on both sides of the short read, so that neither an old partial
		// frame nor one begun during the flush mixes with the answer to the probe.
		decodeInit();
		receive(20);
		decodeInit();

		cfgValsetInit();
		cfgValset(CFG_UART1_STOPBITS, 1);
		cfgValset(CFG_UART1_DATABITS, 0);
		cfgValset(CFG_UART1_PARITY, 0);
		cfgValset(CFG_UART1INPROT_UBX, 1);
		cfgValset(CFG_UART1INPROT_NMEA, 0);
		cfgValset(CFG_UART1OUTPROT_UBX, 1);
		cfgValset(CFG_UART1OUTPROT_NMEA, 0);

		if (!sendValset()) {
			continue;
		}

		uint16_t last_msg;

		if (waitForAck(ubx::CFG_VALSET, PORT_ACK_TIMEOUT_MS) == 0) {
			// The speed goes in a block of its own: the probe was answered at the old speed, while
			// this block's answer may be lost in the change.
			_proto_ver_27_or_higher = true;
			cfgValsetInit();
			cfgValset(CFG_UART1_BAUDRATE, wanted);
			last_msg = ubx::CFG_VALSET;

			if (!sendValset()) {
				continue;
			}

		} else {
			_proto_ver_27_or_higher = false;

			// The first port message repeats the current speed, so that its acknowledgement can be
			// received; the second one changes it.
			if (!sendLegacyPortConfig(candidate, 0x21, 0x01) || waitForAck(ubx::CFG_PRT, ACK_TIMEOUT_MS) != 0) {
				continue;
			}

			if (auto_baud) {
				wanted = 38400;
			}

			last_msg = ubx::CFG_PRT;

			if (!sendLegacyPortConfig(wanted, 0x21, 0x01)) {
				continue;
			}
		}

		// The receiver may answer at the old or the new speed, or not at all.
		waitForAck(last_msg, ACK_TIMEOUT_MS);

		if (candidate != wanted) {
			setBaudrate((int)wanted);
			decodeInit();
			receive(20);
			decodeInit();
		}

		// Success here means that the probe was answered. That the new speed works is shown by the
		// MON_VER poll in configure.
		baudrate = wanted;
		return 0;
	}

	return -1;
}

int GPSDriverUBX::configureDevice(const GPSConfig &config)
{
	// The receiver answers a whole block with one ACK or NAK, so a key it does not know would
	// reject the others too. Keys that depend on the board are therefore left out or sent in
	// blocks of their own.
	if (_board != Board::u_blox10) {
		cfgValsetInit();
		cfgValset(CFG_UART1INPROT_RTCM3X, 1);
		cfgValset(CFG_USBINPROT_UBX, 1);
		cfgValset(CFG_USBINPROT_RTCM3X, 1);
		cfgValset(CFG_USBINPROT_NMEA, 0);
		cfgValset(CFG_USBOUTPROT_UBX, 1);
		cfgValset(CFG_USBOUTPROT_NMEA, 0);

		if (sendValsetAndAck() != 0) {
			return -1;
		}
	}

	cfgValsetInit();
	cfgValset(CFG_NAVSPG_FIXMODE, 3);
	cfgValset(CFG_NAVSPG_UTCSTANDARD, 3);
	cfgValset(CFG_NAVSPG_DYNMODEL, _dyn_model);
	cfgValset(CFG_ODO_USE_ODO, 0);
	cfgValset(CFG_ODO_USE_COG, 0);
	cfgValset(CFG_ODO_OUTLPVEL, 0);
	cfgValset(CFG_ODO_OUTLPCOG, 0);
	cfgValset(CFG_ITFM_ENABLE, 1);
	// The measurement period in milliseconds: 100 gives 10 Hz, 125 gives 8 Hz. _board comes from
	// the MON_VER reply, so configure must have polled it before.
	cfgValset(CFG_RATE_MEAS, (_board == Board::u_blox9_F9P && _mode == UBXMode::Normal) ? 100 : 125);
	cfgValset(CFG_RATE_NAV, 1);
	cfgValset(CFG_RATE_TIMEREF, 0);

	if (sendValsetAndAck() != 0) {
		return -1;
	}

	cfgValsetInit();
	cfgValset(CFG_NAVHPG_DGNSSMODE, 3);

	// Only a failed write ends the configuration here; a NAK is accepted, for receivers without
	// this key.
	if (!sendValset()) {
		return -1;
	}

	waitForAck(ubx::CFG_VALSET, ACK_TIMEOUT_MS);

	const int32_t gnss = (int32_t)config.gnss_systems;

	// Zero keeps the receiver's own choice of systems. Otherwise systems missing from the mask are
	// switched off: mask 5 (GPS and Galileo) enables GPS, QZSS and Galileo and disables BeiDou and
	// GLONASS.
	if (gnss != 0) {
		const auto bit = [gnss](GNSSSystemsMask m) { return (gnss & (int32_t)m) ? 1u : 0u; };
		cfgValsetInit();
		cfgValset(CFG_SIGNAL_GPS_ENA, bit(GNSSSystemsMask::ENABLE_GPS));
		cfgValset(CFG_SIGNAL_QZSS_ENA, bit(GNSSSystemsMask::ENABLE_GPS));
		cfgValset(CFG_SIGNAL_GAL_ENA, bit(GNSSSystemsMask::ENABLE_GALILEO));
		cfgValset(CFG_SIGNAL_BDS_ENA, bit(GNSSSystemsMask::ENABLE_BEIDOU));
		cfgValset(CFG_SIGNAL_GLO_ENA, bit(GNSSSystemsMask::ENABLE_GLONASS));

		if (sendValsetAndAck() != 0) {
			return -1;
		}

		cfgValsetInit();
		cfgValset(CFG_SIGNAL_SBAS_ENA, bit(GNSSSystemsMask::ENABLE_SBAS));

		if (bit(GNSSSystemsMask::ENABLE_SBAS)) {
			cfgValset(CFG_SIGNAL_SBAS_L1CA_ENA, 1);
		}

		if (sendValset()) {
			waitForAck(ubx::CFG_VALSET, ACK_TIMEOUT_MS);
		}
	}

	cfgValsetInit();
	cfgValsetPort(CFG_MSGOUT_NAV_PVT, 1);
	cfgValsetPort(CFG_MSGOUT_NAV_DOP, 1);
	// One message per ten solutions, so every 1.25 s at a 125 ms period; 0 switches it off when
	// there is no record to fill.
	cfgValsetPort(CFG_MSGOUT_NAV_SAT, _satellite_info ? 10 : 0);
	cfgValsetPort(CFG_MSGOUT_NAV_STATUS, 1);
	cfgValsetPort(CFG_MSGOUT_MON_RF, 1);

	if (sendValsetAndAck() != 0) {
		return -1;
	}

	_use_nav_pvt = true;

	const int32_t prot = (int32_t)config.interface_protocols;
	cfgValsetInit();
	cfgValset(CFG_I2CINPROT_UBX, (prot >> 0) & 1);
	cfgValset(CFG_I2CINPROT_NMEA, (prot >> 1) & 1);

	if (_board != Board::u_blox10) {
		cfgValset(CFG_I2CINPROT_RTCM3X, (prot >> 2) & 1);
	}

	cfgValset(CFG_I2COUTPROT_UBX, (prot >> 3) & 1);
	cfgValset(CFG_I2COUTPROT_NMEA, (prot >> 4) & 1);

	if (_board == Board::u_blox9_F9P) {
		cfgValset(CFG_I2COUTPROT_RTCM3X, (prot >> 5) & 1);
	}

	if (sendValsetAndAck() != 0) {
		return -1;
	}

	// Dual receiver heading set-ups.
	const auto uart2_block = [this](bool rtcm_in, bool rtcm_out) {
		// Adds UART2 keys to the block opened below; it neither starts nor sends one. UBX and NMEA
		// are switched off, leaving UART2 to RTCM in the given directions.
		cfgValset(CFG_UART2_DATABITS, 0);
		cfgValset(CFG_UART2_PARITY, 0);
		cfgValset(CFG_UART2INPROT_UBX, 0);
		cfgValset(CFG_UART2INPROT_RTCM3X, rtcm_in ? 1 : 0);
		cfgValset(CFG_UART2INPROT_NMEA, 0);
		cfgValset(CFG_UART2OUTPROT_UBX, 0);
		cfgValset(CFG_UART2OUTPROT_RTCM3X, rtcm_out ? 1 : 0);
		cfgValset(CFG_UART2_BAUDRATE, (uint32_t)_uart2_baudrate);
	};

	cfgValsetInit();

	switch (_mode) {
	case UBXMode::Normal:
		// No extra keys are needed, so the opened block is dropped unsent.
		return 0;

	case UBXMode::RoverWithMovingBase:
	case UBXMode::RoverWithStaticBaseUart2:
		cfgValset(CFG_UART1OUTPROT_UBX, 1);
		cfgValset(CFG_UART1OUTPROT_RTCM3X, 0);
		cfgValset(CFG_MSGOUT_NAV_RELPOSNED_UART1, 1);
		cfgValset(CFG_UART2_STOPBITS, 1);
		uart2_block(true, false);
		break;

	case UBXMode::MovingBase:
		cfgValset(CFG_UART2_STOPBITS, 1);
		uart2_block(false, true);

		for (uint32_t key : MOVING_BASE_RTCM_UART2) {
			cfgValset(key, 1);
		}

		break;

	case UBXMode::RoverWithMovingBaseUART1:
		// Corrections arrive on the port the driver talks through, so UBX and RTCM3 input are
		// enabled together.
		cfgValset(CFG_UART1INPROT_UBX, 1);
		cfgValset(CFG_UART1INPROT_RTCM3X, 1);
		cfgValset(CFG_UART1INPROT_NMEA, 0);
		cfgValset(CFG_UART1OUTPROT_UBX, 1);
		cfgValset(CFG_UART1OUTPROT_RTCM3X, 0);
		cfgValset(CFG_MSGOUT_NAV_RELPOSNED_UART1, 1);
		break;

	case UBXMode::MovingBaseUART1:
		cfgValset(CFG_UART1INPROT_UBX, 1);
		cfgValset(CFG_UART1INPROT_RTCM3X, 1);
		cfgValset(CFG_UART1INPROT_NMEA, 0);
		cfgValset(CFG_UART1OUTPROT_UBX, 1);
		cfgValset(CFG_UART1OUTPROT_RTCM3X, 1);
		cfgValset(CFG_MSGOUT_NAV_RELPOSNED_UART1, 0);
		cfgValset(CFG_MSGOUT_NAV_RELPOSNED_UART2, 0);

		for (uint32_t key : MOVING_BASE_RTCM_UART1) {
			cfgValset(key, 1);
		}

		break;
	}

	return sendValsetAndAck();
}

int GPSDriverUBX::configureDevicePreV27(const GPSConfig &config)
{
	// Shared by the messages below and sized for the largest, CFG_GNSS: 4 + 7 * 8 = 60 bytes. It
	// is cleared between uses so that unset fields go out as zero.
	uint8_t payload[60] {};

	put16(payload, 200);   // measRate (ms)
	put16(payload + 2, 1); // navRate
	put16(payload + 4, 0); // timeRef

	if (!sendMessage(ubx::CFG_RATE, payload, 6) || waitForAck(ubx::CFG_RATE, ACK_TIMEOUT_MS) != 0) {
		return -1;
	}

	memset(payload, 0, sizeof(payload));
	put16(payload, 0x0005);  // mask: dynamic model and fix mode
	payload[2] = _dyn_model;
	payload[3] = 2;          // 3D only

	if (!sendMessage(ubx::CFG_NAV5, payload, 36) || waitForAck(ubx::CFG_NAV5, ACK_TIMEOUT_MS) != 0) {
		return -1;
	}

	const int32_t gnss = (int32_t)config.gnss_systems;

	if (gnss != 0) {
		struct Block {
			uint8_t id;
			uint8_t res;
			uint8_t max;
			uint8_t sig;
			GNSSSystemsMask mask;
		};
		const Block blocks[7] = {
			{0, 8, 16, 0x01, GNSSSystemsMask::ENABLE_GPS},
			{5, 0, 3, 0x01, GNSSSystemsMask::ENABLE_GPS},
			{1, 1, 3, 0x01, GNSSSystemsMask::ENABLE_SBAS},
			{2, 4, 8, 0x01, GNSSSystemsMask::ENABLE_GALILEO},
			{3, 8, 16, 0x01, GNSSSystemsMask::ENABLE_BEIDOU},
			{6, 8, 14, 0x01, GNSSSystemsMask::ENABLE_GLONASS},
			{4, 0, 0, 0x00, GNSSSystemsMask::RECEIVER_DEFAULTS},
		};
		memset(payload, 0, sizeof(payload));
		payload[2] = 0xFF;  // numTrkChUse
		payload[3] = 7;

		for (int i = 0; i < 7; i++) {
			uint8_t *p = payload + 4 + 8 * i;
			p[0] = blocks[i].id;

			// A block that is not selected keeps max and flags at zero, which switches that system
			// off; the last entry, with an empty mask, always ends so. For GPS the flags word is 1
			// | (1 << 16) = 0x00010001.
			if ((gnss & (int32_t)blocks[i].mask) && blocks[i].max > 0) {
				p[1] = blocks[i].res;
				p[2] = blocks[i].max;
				put32(p + 4, 1u | ((uint32_t)blocks[i].sig << 16));
			}
		}

		if (!sendMessage(ubx::CFG_GNSS, payload, 60) || waitForAck(ubx::CFG_GNSS, ACK_TIMEOUT_MS) != 0) {
			return -1;
		}
	}

	if (!configureMessageRate(ubx::NAV_PVT, 1)) {
		return -1;
	}

	// A receiver without NAV_PVT does not acknowledge this; the fallback then gathers the data
	// from four messages: time, position, solution and velocity. The flag also tells payloadRxInit
	// which set to refuse.
	_use_nav_pvt = waitForAck(ubx::CFG_MSG, ACK_TIMEOUT_MS) == 0;

	if (!_use_nav_pvt) {
		if (configureMessageRateAndAck(ubx::NAV_TIMEUTC, 5) != 0 || configureMessageRateAndAck(ubx::NAV_POSLLH, 1) != 0
		    || configureMessageRateAndAck(ubx::NAV_SOL, 1) != 0 || configureMessageRateAndAck(ubx::NAV_VELNED, 1) != 0) {
			return -1;
		}
	}

	if (configureMessageRateAndAck(ubx::NAV_STATUS, 1) != 0 || configureMessageRateAndAck(ubx::NAV_DOP, 1) != 0
	    || configureMessageRateAndAck(ubx::NAV_SVINFO, _satellite_info ? 5 : 0) != 0
	    || configureMessageRateAndAck(ubx::MON_HW, 1) != 0) {
		return -1;
	}

	return 0;
}

int GPSDriverUBX::reset(GPSRestartType restart_type)
{
	uint8_t payload[4] {};

	switch (restart_type) {
	case GPSRestartType::Hot: put16(payload, 0x0000); break;

	case GPSRestartType::Warm: put16(payload, 0x0001); break;

	case GPSRestartType::Cold: put16(payload, 0xFFFF); break;

	default: return -2;
	}

	payload[2] = 1;   // controlled software reset
	// No acknowledgement is awaited; 0 means only that the request was written.
	return sendMessage(ubx::CFG_RST, payload, sizeof(payload)) ? 0 : -2;
}

// ---- receive ----

int GPSDriverUBX::receive(unsigned timeout_ms)
{
	// Word-aligned: the first int carries the read timeout.
	alignas(4) uint8_t buf[152];
	const hrt_abstime start = hrt_absolute_time();
	int handled = 0;
	bool any_handled = false;

	while (true) {
		// Once position or velocity has come, the rest of the same epoch follows closely, so a
		// read waits 8 ms instead of the full timeout.
		const bool epoch_started = _got_posllh || _got_velned;
		const int ret = read(buf, 150, epoch_started ? 8 : (int)timeout_ms);

		if (ret < 0) {
			TAV_WARN("ubx poll_or_read err");
			return -1;
		}

		// All bytes read are parsed before any return, so a frame cut off at the end continues in
		// the next call through the parser's state.
		for (int i = 0; i < ret; i++) {
			const int r = parseChar(buf[i]);

			if (r >= 0) {
				handled |= r;
				any_handled = true;
			}
		}

		// During configuration each handled message matters to waitForAck, so control goes back at
		// once; the result may be 0, as for an ACK.
		if (!_configured && any_handled) {
			return handled;
		}

		// A configured receiver must deliver both position and velocity; NAV_PVT sets both flags
		// at once. Satellite information alone does not end the loop, but its bit is returned with
		// the epoch.
		if (_configured && _got_posllh && _got_velned) {
			_got_posllh = false;
			_got_velned = false;
			return handled;
		}

		// The flags stay set on a timeout, so the next call can complete an epoch half received.
		if (hrt_absolute_time() - start > (hrt_abstime)timeout_ms * 1000) {
			return -1;
		}
	}
}

void GPSDriverUBX::decodeInit()
{
	_decode_state = UBX_DECODE_SYNC1;
	_rx_ck_a = 0;
	_rx_ck_b = 0;
	_rx_payload_length = 0;
	_rx_payload_index = 0;
}

// Takes one byte and gives -1 until a frame has passed its checksum; then it gives payloadRxDone's
// result. 0 is also a handled message, which is why receive tests for r >= 0.
int GPSDriverUBX::parseChar(uint8_t b)
{
	switch (_decode_state) {
	case UBX_DECODE_SYNC1:
		if (b == ubx::SYNC1) {
			_decode_state = UBX_DECODE_SYNC2;
		}

		return -1;

	case UBX_DECODE_SYNC2:
		if (b == ubx::SYNC2) {
			_decode_state = UBX_DECODE_CLASS;

		} else {
			decodeInit();

			// A repeated first sync byte may still start a frame.
			if (b == ubx::SYNC1) {
				_decode_state = UBX_DECODE_SYNC2;
			}
		}

		return -1;

	case UBX_DECODE_CLASS:
	case UBX_DECODE_ID:
	case UBX_DECODE_LENGTH1:
	case UBX_DECODE_LENGTH2:
		_rx_ck_a = (uint8_t)(_rx_ck_a + b);
		_rx_ck_b = (uint8_t)(_rx_ck_b + _rx_ck_a);

		if (_decode_state == UBX_DECODE_CLASS) {
			_rx_msg = b;
			_decode_state = UBX_DECODE_ID;

		} else if (_decode_state == UBX_DECODE_ID) {
			_rx_msg = (uint16_t)(_rx_msg | (b << 8));
			_decode_state = UBX_DECODE_LENGTH1;

		} else if (_decode_state == UBX_DECODE_LENGTH1) {
			_rx_payload_length = b;
			_decode_state = UBX_DECODE_LENGTH2;

		} else {
			_rx_payload_length = (uint16_t)(_rx_payload_length | (b << 8));

			// The length is known, so the message can be accepted or refused before its payload.
			// After a refusal the parser looks for sync bytes in the refused payload too.
			if (payloadRxInit() != 0) {
				decodeInit();

			} else {
				// Without this case an empty frame's first checksum byte would be taken as
				// payload.
				_decode_state = _rx_payload_length > 0 ? UBX_DECODE_PAYLOAD : UBX_DECODE_CHKSUM1;
			}
		}

		return -1;

	case UBX_DECODE_PAYLOAD: {
			_rx_ck_a = (uint8_t)(_rx_ck_a + b);
			_rx_ck_b = (uint8_t)(_rx_ck_b + _rx_ck_a);
			int r;

			// Satellite lists and the version are handled piece by piece as they arrive, so that
			// they may be longer than _buf; other payloads are gathered first.
			switch (_rx_msg) {
			case ubx::NAV_SAT: r = payloadRxAddSatellites(b, 5, &GPSDriverUBX::storeNavSat); break;

			case ubx::NAV_SVINFO: r = payloadRxAddSatellites(b, 4, &GPSDriverUBX::storeNavSvinfo); break;

			case ubx::MON_VER: r = payloadRxAddMonVer(b); break;

			default: r = payloadRxAdd(b); break;
			}

			if (r > 0) {
				_decode_state = UBX_DECODE_CHKSUM1;
			}

			return -1;
		}

	case UBX_DECODE_CHKSUM1:
		if (_rx_ck_a != b) {
			decodeInit();

		} else {
			_decode_state = UBX_DECODE_CHKSUM2;
		}

		return -1;

	case UBX_DECODE_CHKSUM2: {
			int ret = -1;

			if (_rx_ck_b == b) {
				ret = payloadRxDone();
			}

			decodeInit();
			return ret;
		}

	case UBX_DECODE_RTCM3:
		decodeInit();
		return -1;
	}

	return -1;
}

// Chooses what becomes of a message once its length is known: handled, ignored (the payload is
// read past but dropped in payloadRxDone), or refused with -1. Refusal covers a wrong length and a
// message the receiver is asked to stop.
int GPSDriverUBX::payloadRxInit()
{
	const uint16_t len = _rx_payload_length;
	bool bad_length = false;
	_rx_state = UBX_RXMSG_HANDLE;

	const auto configured_rule = [this]() { _rx_state = _configured ? UBX_RXMSG_HANDLE : UBX_RXMSG_IGNORE; };

	switch (_rx_msg) {
	case ubx::NAV_PVT:
		bad_length = len != 92 && len != 84;

		if (!_configured) { _rx_state = UBX_RXMSG_IGNORE; }

		else if (!_use_nav_pvt) { _rx_state = UBX_RXMSG_DISABLE; }

		break;

	case ubx::NAV_POSLLH:
	case ubx::NAV_SOL:
	case ubx::NAV_VELNED:
	case ubx::NAV_TIMEUTC:
		bad_length = (_rx_msg == ubx::NAV_POSLLH && len != 28) || (_rx_msg == ubx::NAV_SOL && len != 52)
			     || (_rx_msg == ubx::NAV_VELNED && len != 36) || (_rx_msg == ubx::NAV_TIMEUTC && len != 20);

		if (!_configured) { _rx_state = UBX_RXMSG_IGNORE; }

		else if (_use_nav_pvt) { _rx_state = UBX_RXMSG_DISABLE; }

		break;

	case ubx::NAV_STATUS:
	case ubx::NAV_DOP:
	case ubx::NAV_SVIN:
	case ubx::NAV_RELPOSNED:
		bad_length = (_rx_msg == ubx::NAV_STATUS && len != 16) || (_rx_msg == ubx::NAV_DOP && len != 18)
			     || (_rx_msg == ubx::NAV_SVIN && len != 40) || (_rx_msg == ubx::NAV_RELPOSNED && len != 64);
		configured_rule();
		break;

	case ubx::NAV_SVINFO:
	case ubx::NAV_SAT:
		// The null test comes first, because the last branch clears the record.
		if (_satellite_info == nullptr) { _rx_state = UBX_RXMSG_DISABLE; }

		else if (!_configured) { _rx_state = UBX_RXMSG_IGNORE; }

		else {
			// Cleared at the start of each list, so satellites of a longer previous list do not
			// remain.
			memset(_satellite_info, 0, sizeof(*_satellite_info));
			_sat_count = 0;
		}

		break;

	case ubx::MON_HW:
		bad_length = len != 68 && len != 60;
		configured_rule();
		break;

	case ubx::MON_RF:
		// A 4-byte header and one or more 24-byte blocks: 28 and 52 are accepted, 4 and 40 are
		// not.
		bad_length = len < 28 || (len - 4) % 24 != 0;
		configured_rule();
		break;

	case ubx::MON_VER:
		break;

	case ubx::ACK_ACK:
	case ubx::ACK_NAK:
		bad_length = len != 2;

		if (_configured) { _rx_state = UBX_RXMSG_IGNORE; }

		break;

	case ubx::INF_ERROR:
	case ubx::INF_WARNING:
	case ubx::INF_NOTICE:
	case ubx::INF_DEBUG:
		break;

	default:
		_rx_state = UBX_RXMSG_DISABLE;
		break;
	}

	if (bad_length) {
		// Printed class first: _rx_msg 0x0701 shows as 0x0107.
		TAV_WARN("ubx msg 0x%04x invalid len %u", (unsigned)(((_rx_msg & 0xFF) << 8) | (_rx_msg >> 8)),
			 (unsigned)len);
		_rx_state = UBX_RXMSG_ERROR_LENGTH;
		return -1;
	}

	if (_rx_state == UBX_RXMSG_DISABLE) {
		disableMessage();
		return -1;
	}

	return 0;
}

// Asks the receiver to stop the message being received. One time stamp serves all messages, so at
// most one request goes out per interval and several unwanted messages are silenced one after
// another. Zero means none was sent yet.
void GPSDriverUBX::disableMessage()
{
	const hrt_abstime now = hrt_absolute_time();

	if (_disable_cmd_last != 0 && now - _disable_cmd_last <= DISABLE_INTERVAL_US) {
		return;
	}

	if (_proto_ver_27_or_higher) {
		uint32_t key = 0;

		if (_rx_msg == ubx::RXM_SFRBX) { key = CFG_MSGOUT_RXM_SFRBX; }

		else if (_rx_msg == ubx::RXM_RAWX) { key = CFG_MSGOUT_RXM_RAWX; }

		// Only two messages have a key to switch off here; for others nothing is sent and the time
		// stamp is untouched, so they do not delay a later request.
		if (key == 0 || !_configured) {
			return;
		}

		_disable_cmd_last = now;
		// Built in a copy so that a frame being received keeps the buffer.
		uint8_t saved[BUF_SIZE];
		memcpy(saved, _buf, sizeof(saved));
		const uint16_t saved_len = _valset_len;
		cfgValsetInit();
		cfgValsetPort(key, 0);
		sendValset();
		memcpy(_buf, saved, sizeof(saved));
		_valset_len = saved_len;

	} else {
		_disable_cmd_last = now;
		configureMessageRate(_rx_msg, 0);
	}
}

int GPSDriverUBX::payloadRxAdd(uint8_t b)
{
	// Bytes beyond the buffer are counted but not kept, so the frame still ends where its length
	// says and the checksum can be tested.
	if (_rx_payload_index < BUF_SIZE) {
		_buf[_rx_payload_index] = b;
	}

	return ++_rx_payload_index >= _rx_payload_length ? 1 : 0;
}

int GPSDriverUBX::payloadRxAddSatellites(uint8_t b, uint16_t count_at, SatelliteStore store)
{
	// An 8-byte header with the count, then 12 bytes per satellite.
	const uint16_t i = _rx_payload_index;

	if (_rx_state == UBX_RXMSG_HANDLE) {
		if (i < 8) {
			_buf[i] = b;

			if (i == 7) {
				const uint8_t num = _buf[count_at];
				// The record's arrays set the limit; satellites beyond it are skipped.
				_sat_count = num < satellite_info_s::SAT_INFO_MAX_SATELLITES ? num : satellite_info_s::SAT_INFO_MAX_SATELLITES;
				_satellite_info->count = _sat_count;
			}

		} else {
			// Byte 35 gives (35 - 8) / 12 = 2 and (35 - 8) % 12 = 3: byte 3 of the third
			// satellite. The satellites pass through the same 12 bytes of _buf, each stored when
			// its last byte is in.
			const uint16_t sat = (uint16_t)((i - 8) / 12);
			const uint16_t off = (uint16_t)((i - 8) % 12);

			if (sat < _sat_count) {
				_buf[8 + off] = b;

				if (off == 11) {
					(this->*store)((uint8_t)sat, _buf + 8);
				}
			}
		}
	}

	return ++_rx_payload_index >= _rx_payload_length ? 1 : 0;
}

void GPSDriverUBX::storeNavSat(uint8_t sat, const uint8_t *p)
{
	const uint8_t number = sat_number(p[0], p[1]);
	_satellite_info->svid[sat] = number;
	_satellite_info->prn[sat] = number;
	_satellite_info->snr[sat] = p[2];
	_satellite_info->elevation[sat] = (int8_t)p[3];
	// A full circle is scaled to a byte: 90 degrees gives 90 * 255 / 360 = 63.
	_satellite_info->azimuth[sat] = (uint8_t)((int32_t)i16(p + 4) * 255 / 360);
	_satellite_info->used[sat] = (u32(p + 8) & 0x08) != 0;
}

void GPSDriverUBX::storeNavSvinfo(uint8_t sat, const uint8_t *p)
{
	_satellite_info->svid[sat] = p[1];
	_satellite_info->prn[sat] = p[1];
	_satellite_info->used[sat] = (p[2] & 0x01) != 0;
	_satellite_info->snr[sat] = p[4];
	_satellite_info->elevation[sat] = (int8_t)p[5];
	_satellite_info->azimuth[sat] = (uint8_t)((int32_t)i16(p + 6) * 255 / 360);
}

int GPSDriverUBX::payloadRxAddMonVer(uint8_t b)
{
	const uint16_t i = _rx_payload_index;
	constexpr uint16_t base_len = VER_SW_LEN + VER_HW_LEN;

	// The base part is handled as soon as it is complete, because the MOD extension refines the
	// board found there. The extensions share one slot behind it.
	if (i < base_len) {
		_buf[i] = b;

		if (i == base_len - 1) {
			handleMonVerBase();
		}

	} else {
		const uint16_t off = (uint16_t)((i - base_len) % VER_EXT_LEN);
		_buf[base_len + off] = b;

		if (off == VER_EXT_LEN - 1) {
			handleMonVerExtension(_buf + base_len);
		}
	}

	return ++_rx_payload_index >= _rx_payload_length ? 1 : 0;
}

void GPSDriverUBX::handleMonVerBase()
{
	char sw[VER_SW_LEN + 1];
	char hw[VER_HW_LEN + 1];
	copy_text(sw, _buf, VER_SW_LEN);
	copy_text(hw, _buf + VER_SW_LEN, VER_HW_LEN);
	_ubx_version = fnv1_32(hw, fnv1_32(sw, 0x811c9dc5u));

	struct Hw {
		const char *text;
		Board board;
	};
	static const Hw boards[] = {
		{"00040005", Board::u_blox5}, {"00040007", Board::u_blox6}, {"00070000", Board::u_blox7},
		{"00080000", Board::u_blox8}, {"00190000", Board::u_blox9}, {"000A0000", Board::u_blox10},
	};

	for (const Hw &h : boards) {
		if (strcmp(hw, h.text) == 0) {
			_board = h.board;
			return;
		}
	}

	// _board keeps its earlier value in this case.
	TAV_WARN("unknown board hw: %s", hw);
}

void GPSDriverUBX::handleMonVerExtension(const uint8_t *ext)
{
	char text[VER_EXT_LEN + 1];
	copy_text(text, ext, VER_EXT_LEN);

	if (strncmp(text, "FWVER=", 6) == 0) {
		TAV_INFO("u-blox firmware version: %s", text + 6);

	} else if (strncmp(text, "PROTVER=", 8) == 0) {
		TAV_INFO("u-blox protocol version: %s", text + 8);

	} else if (strncmp(text, "MOD=", 4) == 0) {
		if (_board == Board::u_blox9 && strstr(text + 4, "F9P") != nullptr) {
			_board = Board::u_blox9_F9P;
		}

		TAV_INFO("u-blox module: %s", text + 4);
	}
}

void GPSDriverUBX::setTime(uint16_t year, uint8_t month, uint8_t day, uint8_t hour, uint8_t min, uint8_t sec,
			   int32_t nano)
{
	// Second 60 is let through for a leap second. A rejected time sets time_utc_usec to 0 and
	// leaves the system clock alone.
	if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || min > 59 || sec > 60) {
		_gps_position->time_utc_usec = 0;
		return;
	}

	const int64_t days = days_from_civil(year, month, day);
	const int64_t seconds = days * 86400 + hour * 3600 + min * 60 + sec;

	if (seconds < (int64_t)MIN_VALID_UTC_S) {
		_gps_position->time_utc_usec = 0;
		return;
	}

	timespec ts{};
	ts.tv_sec = (time_t)seconds;
	// nano may be negative, but tv_nsec may not, so the clock gets 0 there.
	ts.tv_nsec = nano > 0 ? nano : 0;
	setClock(ts);
	// The cast of a negative value wraps, and so does the sum, which makes it a subtraction: -2500
	// ns becomes -2 and the time is 2 us before the full second.
	_gps_position->time_utc_usec = (uint64_t)seconds * 1000000ull + (uint64_t)(nano / 1000);
}

// Stores a frame that passed its checksum. Bit 0 reports new data in _gps_position, bit 1 new
// satellite data, 0 a message with neither, -1 an ignored one.
int GPSDriverUBX::payloadRxDone()
{
	if (_rx_state != UBX_RXMSG_HANDLE) {
		return -1;
	}

	const uint8_t *p = _buf;
	const hrt_abstime now = hrt_absolute_time();
	int ret = 0;

	switch (_rx_msg) {
	case ubx::ACK_ACK:
	case ubx::ACK_NAK:
		if (_ack_state == UBX_ACK_WAITING && u16(p) == _ack_waiting_msg) {
			_ack_state = _rx_msg == ubx::ACK_ACK ? UBX_ACK_GOT_ACK : UBX_ACK_GOT_NAK;
		}

		break;

	case ubx::MON_VER:
		if (_ack_state == UBX_ACK_WAITING && _ack_waiting_msg == ubx::MON_VER) {
			_ack_state = UBX_ACK_GOT_ACK;
		}

		break;

	case ubx::INF_ERROR:
	case ubx::INF_WARNING: {
			char text[BUF_SIZE];
			const size_t n = _rx_payload_length < BUF_SIZE - 1 ? _rx_payload_length : BUF_SIZE - 1;
			copy_text(text, p, n);
			TAV_WARN("ubx msg: %s", text);
			break;
		}

	case ubx::NAV_PVT: {
			const uint8_t flags = p[21];

			if (flags & 0x01) {
				uint8_t fix = p[20];

				// Later tests override earlier ones: with flags 0x83 the fix becomes 4 for the
				// differential solution and then 6 for the fixed carrier solution; 0x43 ends at 5.
				if (flags & 0x02) { fix = 4; }

				const uint8_t carr = flags & 0xC0;

				if (carr == 0x40) { fix = 5; }

				else if (carr == 0x80) { fix = 6; }

				_gps_position->fix_type = fix;
				_gps_position->vel_ned_valid = true;

			} else {
				_gps_position->fix_type = 0;
				_gps_position->vel_ned_valid = false;
			}

			_gps_position->satellites_used = p[23];
			_gps_position->lon = i32(p + 24);
			_gps_position->lat = i32(p + 28);
			_gps_position->alt_ellipsoid = i32(p + 32);
			_gps_position->alt = i32(p + 36);
			_gps_position->eph = (float)u32(p + 40) * 1e-3f;
			_gps_position->epv = (float)u32(p + 44) * 1e-3f;
			_gps_position->vel_n_m_s = (float)i32(p + 48) * 1e-3f;
			_gps_position->vel_e_m_s = (float)i32(p + 52) * 1e-3f;
			_gps_position->vel_d_m_s = (float)i32(p + 56) * 1e-3f;
			_gps_position->vel_m_s = (float)i32(p + 60) * 1e-3f;
			_gps_position->cog_rad = (float)i32(p + 64) * 1e-5f * DEG_TO_RAD;
			_gps_position->s_variance_m_s = (float)u32(p + 68) * 1e-3f;
			_gps_position->c_variance_rad = (float)u32(p + 72) * 1e-5f * DEG_TO_RAD;

			// Date, time and full resolution must all be flagged; otherwise time_utc_usec keeps
			// its previous value.
			if ((p[11] & 0x07) == 0x07) {
				setTime(u16(p + 4), p[6], p[7], p[8], p[9], p[10], i32(p + 16));
			}

			_gps_position->timestamp = now;
			_last_timestamp_time = now;
			_rate_count_vel++;
			_rate_count_lat_lon++;
			_got_posllh = true;
			_got_velned = true;
			ret = 1;
			break;
		}

	case ubx::NAV_TIMEUTC:
		if (p[19] & 0x04) {
			setTime(u16(p + 12), p[14], p[15], p[16], p[17], p[18], i32(p + 8));
		}

		_last_timestamp_time = now;
		ret = 1;
		break;

	case ubx::NAV_POSLLH:
		_gps_position->lon = i32(p + 4);
		_gps_position->lat = i32(p + 8);
		_gps_position->alt_ellipsoid = i32(p + 12);
		_gps_position->alt = i32(p + 16);
		_gps_position->eph = (float)u32(p + 20) * 1e-3f;
		_gps_position->epv = (float)u32(p + 24) * 1e-3f;
		// With the separate messages the position sets the record's time stamp; the velocity
		// message leaves it.
		_gps_position->timestamp = now;
		_rate_count_lat_lon++;
		_got_posllh = true;
		ret = 1;
		break;

	case ubx::NAV_VELNED:
		// This message counts in cm/s where NAV_PVT uses mm/s, hence 1e-2 instead of 1e-3.
		_gps_position->vel_n_m_s = (float)i32(p + 4) * 1e-2f;
		_gps_position->vel_e_m_s = (float)i32(p + 8) * 1e-2f;
		_gps_position->vel_d_m_s = (float)i32(p + 12) * 1e-2f;
		_gps_position->vel_m_s = (float)u32(p + 20) * 1e-2f;
		_gps_position->cog_rad = (float)i32(p + 24) * 1e-5f * DEG_TO_RAD;
		_gps_position->c_variance_rad = (float)u32(p + 32) * 1e-5f * DEG_TO_RAD;
		_gps_position->vel_ned_valid = true;
		_rate_count_vel++;
		_got_velned = true;
		ret = 1;
		break;

	case ubx::NAV_SOL:
		_gps_position->fix_type = p[10];
		_gps_position->s_variance_m_s = (float)u32(p + 40) * 1e-2f;
		_gps_position->satellites_used = p[47];
		ret = 1;
		break;

	case ubx::NAV_STATUS:
		_gps_position->spoofing_state = (uint8_t)((p[7] >> 3) & 0x03);
		ret = 1;
		break;

	case ubx::NAV_DOP:
		_gps_position->vdop = (float)u16(p + 10) * 0.01f;
		_gps_position->hdop = (float)u16(p + 12) * 0.01f;
		ret = 1;
		break;

	case ubx::MON_HW:
		_gps_position->noise_per_ms = u16(p + 16);
		_gps_position->automatic_gain_control = u16(p + 18);
		_gps_position->jamming_indicator = _rx_payload_length == 60 ? p[45] : p[53];
		ret = 1;
		break;

	case ubx::MON_RF:
		// Only the first block is read; it starts at 4, behind the header.
		_gps_position->noise_per_ms = u16(p + 4 + 12);
		_gps_position->jamming_indicator = p[4 + 16];
		_gps_position->jamming_state = p[4 + 1];
		ret = 1;
		break;

	case ubx::NAV_SAT:
	case ubx::NAV_SVINFO:
		// The satellites were stored while the payload came in; the time stamp is set only now,
		// after the checksum.
		_satellite_info->timestamp = now;
		ret = 2;
		break;

	case ubx::NAV_RELPOSNED:
		ret = handleRelPosNed();
		break;

	default:
		break;
	}

	if (ret > 0) {
		// Microseconds from the position's time stamp to the last time message, 0 after NAV_PVT,
		// which sets both. The unsigned difference wraps, and the cast makes it negative when the
		// time came first.
		_gps_position->timestamp_time_relative = (int32_t)(_last_timestamp_time - _gps_position->timestamp);
	}

	return ret;
}

int GPSDriverUBX::handleRelPosNed()
{
	const uint8_t *p = _buf;
	const uint32_t flags = u32(p + 60);
	// A rover with a static base is left out: the direction to a fixed station says nothing about
	// where the vehicle points.
	const bool rover = _mode == UBXMode::RoverWithMovingBase || _mode == UBXMode::RoverWithMovingBaseUART1;
	const float heading = (float)i32(p + 24) * 1e-5f * DEG_TO_RAD;
	const float heading_acc = (float)u32(p + 52) * 1e-5f * DEG_TO_RAD;
	const float length_cm = (float)i32(p + 20) + (float)(int8_t)p[35] * 0.01f;

	// The heading is taken only with relative position and heading valid (0x004 and 0x100), a
	// fixed carrier solution (0x10) and a baseline below 10 m. Otherwise the earlier heading stays
	// in the record.
	if (rover && (flags & 0x104) == 0x104 && (flags & 0x10) && length_cm < 1000.f) {
		float h = heading - _heading_offset;

		// With no offset, 350 degrees becomes -10.
		if (h > (float)M_PI) {
			h -= 2.f * (float)M_PI;
		}

		_gps_position->heading = h;
		_gps_position->heading_accuracy = heading_acc;
	}

	sensor_gnss_relative_s rel{};
	rel.timestamp_sample = hrt_absolute_time();
	rel.time_utc_usec = (uint64_t)u32(p + 4) * 1000ull;
	rel.reference_station_id = u16(p + 2);

	for (int i = 0; i < 3; i++) {
		// Coarse and fine part together, then to metres: 123 cm and 45 give 123.45 cm, so 1.2345
		// m.
		rel.position[i] = ((float)i32(p + 8 + 4 * i) + (float)(int8_t)p[32 + i] * 0.01f) * 0.01f;
		rel.position_accuracy[i] = (float)u32(p + 36 + 4 * i) * 1e-4f;
	}

	rel.position_length = length_cm * 0.01f;
	rel.heading = heading;
	rel.heading_accuracy = heading_acc;
	rel.accuracy_length = (float)u32(p + 48) * 1e-4f;
	rel.gnss_fix_ok = flags & (1u << 0);
	rel.differential_solution = flags & (1u << 1);
	rel.relative_position_valid = flags & (1u << 2);
	rel.carrier_solution_floating = flags & (1u << 3);
	rel.carrier_solution_fixed = flags & (1u << 4);
	rel.moving_base_mode = flags & (1u << 5);
	rel.reference_position_miss = flags & (1u << 6);
	rel.reference_observations_miss = flags & (1u << 7);
	rel.heading_valid = flags & (1u << 8);
	rel.relative_position_normalized = flags & (1u << 9);
	gotRelativePositionMessage(rel);
	// The relative position record goes out in any mode; only for a rover does _gps_position count
	// as updated.
	return rover ? 1 : 0;
}
