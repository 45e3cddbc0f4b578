// The UBX driver: frame parsing over byte streams, the receiver's texts, the
// baud-rate scan and configuration against a scripted receiver.

#include "../devices/ubx.h"

#include <emulation/clock.h>
#include <emulation/sim/ubx_frames.h>
#include <tav_test/module_board.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

using namespace emu::sim::gps;

namespace
{

::testing::Environment *const board = ::testing::AddGlobalTestEnvironment(new tav_test::ModuleBoard("gps_ubx"));

// A receiver behind the driver's callback: it talks only at `baud`,
// acknowledges every frame it hears (the version poll gets the version) and
// hands queued bytes to the driver's reads. A read with nothing queued lets
// the read's timeout pass on the simulated clock.
struct ScriptedReceiver {
	// The speed the receiver listens at. A driver command can change it, while port_baud follows
	// the driver's side of the line.
	unsigned baud{115200};
	// Starts at a speed no receiver uses, so nothing is answered until the driver has set the
	// port.
	unsigned port_baud{0};
	bool answers{true};
	std::vector<unsigned> bauds_set;
	std::deque<uint8_t> to_driver;
	// Bytes written by the driver that do not yet make up a whole frame.
	Bytes heard;
	// Class and id of each whole frame, recorded even when the speed is wrong or answers is false.
	std::vector<std::pair<uint8_t, uint8_t>> frames_heard;
	std::vector<timespec> clock_sets;
	int relative_messages{0};

	void queue(const Bytes &b) { to_driver.insert(to_driver.end(), b.begin(), b.end()); }

	// Writes may split or join frames, so bytes collect in heard until a frame is complete. The
	// sync bytes and checksum are not checked, so the driver has to write whole frames from the
	// first byte on.
	void hear(const uint8_t *p, size_t n)
	{
		heard.insert(heard.end(), p, p + n);

		// Whole frames: header 6, payload, checksum 2.
		while (heard.size() >= 8) {
			// The length is little-endian and covers the payload alone: 12 means 20 bytes on the
			// line.
			const size_t len = heard[4] | (heard[5] << 8);

			if (heard.size() < len + 8) {
				break;
			}

			const uint8_t cls = heard[2];
			const uint8_t id = heard[3];
			const Bytes payload(heard.begin() + 6, heard.begin() + 6 + (long)len);
			frames_heard.push_back({cls, id});
			heard.erase(heard.begin(), heard.begin() + (long)(len + 8));

			// The frame has been recorded and removed by now, so one sent at the wrong speed goes
			// unanswered and cannot mix with later ones.
			if (!answers || port_baud != baud) {
				continue;
			}

			if (cls == 0x0A && id == 0x04) {
				queue(mon_ver("SIM 1.00", "00190000", {"PROTVER=27.50"}));

			} else {
				queue(ack(cls, id, true));
			}

			// A new UART1 speed (the only 4-byte key sent alone) applies after the answer.
			if (cls == 0x06 && id == 0x8A && len == 12 && payload[4] == 0x01 && payload[6] == 0x52 && payload[7] == 0x40) {
				// The value follows the 4-byte message header and the 4-byte key, lowest byte
				// first: 00 C2 01 00 is 115200. From here on the driver gets no answers until it
				// sets its port to the same speed.
				baud = payload[8] | (payload[9] << 8) | (payload[10] << 16) | ((unsigned)payload[11] << 24);
			}
		}
	}

	static int callback(GPSCallbackType type, void *data1, int data2, void *user)
	{
		ScriptedReceiver *r = static_cast<ScriptedReceiver *>(user);

		switch (type) {
		case GPSCallbackType::readDeviceData: {
				// The driver passes the timeout in the first bytes of the read buffer, so it must
				// be copied out before received bytes overwrite it.
				int timeout_ms = 0;
				memcpy(&timeout_ms, data1, sizeof(timeout_ms));

				if (r->to_driver.empty()) {
					// Milliseconds to microseconds. Without this step, simulated time would stand
					// still and a driver waiting for an answer would never reach its deadline.
					emu::clock_advance((uint64_t)timeout_ms * 1000);
					return 0;
				}

				uint8_t *out = static_cast<uint8_t *>(data1);
				int n = 0;

				// Hands out at most data2 bytes; the rest stays queued for the next read. The port
				// speed is not checked here, so an answer already queued survives a speed change.
				while (n < data2 && !r->to_driver.empty()) {
					out[n++] = r->to_driver.front();
					r->to_driver.pop_front();
				}

				return n;
			}

		case GPSCallbackType::writeDeviceData:
			r->hear(static_cast<uint8_t *>(data1), (size_t)data2);
			// Reports the full length as written, so the driver never sees a short write.
			return data2;

		case GPSCallbackType::setBaudrate:
			r->port_baud = (unsigned)data2;
			r->bauds_set.push_back((unsigned)data2);
			return 0;

		case GPSCallbackType::setClock:
			r->clock_sets.push_back(*static_cast<timespec *>(data1));
			return 0;

		case GPSCallbackType::gotRelativePositionMessage:
			r->relative_messages++;
			return 0;

		default:
			return 0;
		}
	}
};

GPSHelper::GPSConfig gps_config()
{
	GPSHelper::GPSConfig c{};
	c.output_mode = GPSHelper::OutputMode::GPS;
	c.gnss_systems = GPSHelper::GNSSSystemsMask::RECEIVER_DEFAULTS;
	c.interface_protocols = GPSHelper::InterfaceProtocolsMask::ALL_DISABLED;
	return c;
}

// The text must end the line, so characters printed past it make the match fail. This is how the
// tests below catch a text that runs beyond its field.
bool has_line(const std::vector<std::string> &log, const std::string &text)
{
	for (const std::string &l : log) {
		const size_t at = l.find(text);

		if (at != std::string::npos && at + text.size() == l.size()) {
			return true;
		}
	}

	return false;
}

// Distances are in millimetres and speeds in mm/s. The ground speed fits the velocity: the root of
// 1500² + 250² is about 1521.
Solution solution_at(int32_t lat, int32_t lon)
{
	Solution s;
	s.lat = lat;
	s.lon = lon;
	s.hmsl_mm = 488000;
	s.height_mm = 536000;
	s.vel_n_mm_s = 1500;
	s.vel_e_mm_s = -250;
	s.vel_d_mm_s = 100;
	s.g_speed_mm_s = 1521;
	return s;
}

// Each frame in a stream gets its own latitude, which then tells which frame was the last one
// taken.
Bytes pvt(int32_t lat) { return nav_pvt(solution_at(lat, 87654321), 1000); }

Bytes concat(std::initializer_list<Bytes> parts)
{
	Bytes out;

	for (const Bytes &p : parts) {
		out.insert(out.end(), p.begin(), p.end());
	}

	return out;
}

// The driver under test writes into gps and sat and reaches the receiver through the callback, so
// a test can check reports and traffic side by side. Each test gets a new fixture.
class UbxTest : public ::testing::Test
{
protected:
	void SetUp() override
	{
		// The log outlives the fixture, so lines left by the test before are dropped here.
		tav_test::ModuleBoard::take_log();
		gps = {};
		sat = {};
	}

	// A driver configured against the scripted receiver at a fixed speed.
	void configure(GPSDriverUBX &ubx)
	{
		// A non-zero speed is passed in, unlike the scan test, which passes 0. The driver takes
		// the variable by reference, hence the local copy.
		unsigned baud = receiver.baud;
		ASSERT_EQ(ubx.configure(baud, gps_config()), 0);
		// Answers left unread would otherwise turn up in a later read.
		receiver.to_driver.clear();
	}

	// Feeds the stream; the results of the frames that completed.
	std::vector<int> feed(GPSDriverUBX &ubx, const Bytes &stream)
	{
		std::vector<int> results;

		for (uint8_t b : stream) {
			// A negative result means no frame was completed by this byte, or the frame was
			// dropped. Zero means it was handled without new data to report, 1 a position update
			// and 2 satellite data.
			const int r = ubx.parseChar(b);

			if (r >= 0) {
				results.push_back(r);
			}
		}

		return results;
	}

	ScriptedReceiver receiver;
	sensor_gps_s gps{};
	satellite_info_s sat{};
};

TEST_F(UbxTest, ByteStreamsOfGoodBrokenAndNoisyFrames)
{
	Bytes bad_checksum = pvt(111);
	// Only the last checksum byte changes, so the payload is intact and the checksum alone must
	// reject the frame.
	bad_checksum[bad_checksum.size() - 1] ^= 0x5A;
	Bytes bad_payload = pvt(112);
	// Byte 30 lies in the payload, 24 bytes past the 6-byte header, and the checksum stays as
	// computed for the original.
	bad_payload[30] ^= 0x01;
	// The length field claims the full record but only half of it is sent.
	const Bytes whole = pvt(113);
	// Bytes 6 to 51 are 46 of the 92 payload bytes, so the parser fills the record with bytes of
	// the frame behind it.
	const Bytes truncated = ubx_frame_with_length(0x01, 0x07, 92, Bytes(whole.begin() + 6, whole.begin() + 52));
	// It holds sync bytes in the wrong order and ends on a lone 0xB5, so a frame behind it begins
	// with 0xB5 twice and must still be recognised.
	const Bytes garbage = {0x00, 0xB5, 0x13, 0x62, 0xB5, 0xB5, 0x62, 0x01, 0xFF, 0xD3, 0x62, 0xB5};

	struct Case {
		const char *name;
		Bytes stream;
		std::vector<int> results;   // of the frames handled, in order
		int32_t lat;                // the position record's latitude afterwards (0: untouched)
	};

	const std::vector<Case> cases = {
		{"one good frame", pvt(100), {1}, 100},
		{"two frames back to back", concat({pvt(101), pvt(102)}), {1, 1}, 102},
		{"bad checksum dropped, next frame taken", concat({bad_checksum, pvt(103)}), {1}, 103},
		{"payload bit error dropped", concat({bad_payload}), {}, 0},
		{"garbage before, between and after", concat({garbage, pvt(104), garbage, pvt(105), garbage}), {1, 1}, 105},
		// The short frame swallows the start of the next one; the third is found again.
		{"truncated frame", concat({truncated, pvt(106), pvt(107)}), {1}, 107},
		{"length 90 rejected", concat({ubx_frame(0x01, 0x07, Bytes(90, 0x11)), pvt(108)}), {1}, 108},
		{"oversized length rejected", concat({ubx_frame_with_length(0x01, 0x07, 0xFFFF, Bytes(40, 0x22)), pvt(109)}), {1}, 109},
		{"unknown message of any length skipped", concat({ubx_frame(0x7F, 0x01, Bytes(300, 0x33)), pvt(110)}), {1}, 110},
		{"empty payload", concat({ubx_frame(0x01, 0x07, {}), pvt(114)}), {1}, 114},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		// A new driver for each case keeps a half-read frame at the end of one stream from
		// affecting the next.
		GPSDriverUBX ubx(GPSHelper::Interface::UART, &ScriptedReceiver::callback, &receiver, &gps, nullptr);
		configure(ubx);
		// Cleared after configuration, so a latitude of 0 below really means that no position was
		// taken.
		gps = {};
		EXPECT_EQ(feed(ubx, c.stream), c.results);
		EXPECT_EQ(gps.lat, c.lat);

		if (c.lat != 0) {
			EXPECT_EQ(gps.lon, 87654321);
			EXPECT_EQ(gps.alt, 488000);
			EXPECT_EQ(gps.alt_ellipsoid, 536000);
			EXPECT_FLOAT_EQ(gps.vel_n_m_s, 1.5f);
			EXPECT_FLOAT_EQ(gps.vel_e_m_s, -0.25f);
			EXPECT_EQ(gps.fix_type, 3);
			EXPECT_TRUE(gps.vel_ned_valid);
		}
	}

	// The log is not taken inside the loop, so the line from the length 90 case is still there.
	// The number joins class 0x01 and id 0x07.
	EXPECT_TRUE(has_line(tav_test::ModuleBoard::take_log(), "ubx msg 0x0107 invalid len 90"));
}

TEST_F(UbxTest, MessagesFillTheirFields)
{
	// Unlike the stream test, this driver is given a satellite report to fill.
	GPSDriverUBX ubx(GPSHelper::Interface::UART, &ScriptedReceiver::callback, &receiver, &gps, &sat);
	configure(ubx);

	EXPECT_EQ(feed(ubx, nav_dop(0, 135, 210)), std::vector<int>{1});
	// The message carries hundredths: 135 becomes 1.35.
	EXPECT_FLOAT_EQ(gps.hdop, 1.35f);
	EXPECT_FLOAT_EQ(gps.vdop, 2.10f);

	EXPECT_EQ(feed(ubx, nav_status(0, 3, 2)), std::vector<int>{1});
	EXPECT_EQ(gps.spoofing_state, sensor_gps_s::SPOOFING_STATE_INDICATED);

	EXPECT_EQ(feed(ubx, mon_rf(3, 91, 2500, 201)), std::vector<int>{1});
	EXPECT_EQ(gps.jamming_state, sensor_gps_s::JAMMING_STATE_CRITICAL);
	EXPECT_EQ(gps.jamming_indicator, 201);
	EXPECT_EQ(gps.noise_per_ms, 91);

	// Time: a valid date is set on the clock, one before 2009 is not.
	Solution s = solution_at(1, 2);
	s.year = 2026;
	s.month = 3;
	s.day = 4;
	s.hour = 5;
	s.min = 6;
	s.sec = 7;
	s.nano = 250000000;
	feed(ubx, nav_pvt(s, 0));
	// 2026-03-04 05:06:07 UTC is 1772600767 s after 1970, and the 250000000 ns add 250000 µs.
	EXPECT_EQ(gps.time_utc_usec, 1772600767250000ull);
	ASSERT_EQ(receiver.clock_sets.size(), 1u);
	EXPECT_EQ(receiver.clock_sets[0].tv_sec, 1772600767);

	s.year = 2009;
	s.month = 2;
	s.day = 13;
	s.hour = 23;
	s.min = 31;
	s.sec = 30;
	// This date is 1234567890 s after 1970. The driver must not accept it, so the UTC time goes
	// back to 0 and the clock is not set a second time.
	feed(ubx, nav_pvt(s, 0));
	EXPECT_EQ(gps.time_utc_usec, 0u);
	EXPECT_EQ(receiver.clock_sets.size(), 1u);

	// No fix: no fix type, velocity not valid.
	s.fix_ok = false;
	feed(ubx, nav_pvt(s, 0));
	EXPECT_EQ(gps.fix_type, 0);
	EXPECT_FALSE(gps.vel_ned_valid);
}

TEST_F(UbxTest, SatellitesAreCappedAndNumberedByConstellation)
{
	GPSDriverUBX ubx(GPSHelper::Interface::UART, &ScriptedReceiver::callback, &receiver, &gps, &sat);
	configure(ubx);

	// 30 satellites; the first few of several constellations.
	const uint8_t gnss[6][2] = {{0, 7}, {2, 5}, {3, 3}, {3, 10}, {6, 4}, {1, 131}};
	// The reported number depends on the constellation: satellite 5 of constellation 2 becomes 215
	// and satellite 4 of constellation 6 becomes 68, while those of 0 and 1 keep theirs.
	const uint8_t expected[6] = {7, 215, 161, 38, 68, 131};
	// An 8-byte header and 12 bytes for each satellite, 368 bytes in all. Byte 5 of the header
	// gives the number of satellites.
	Bytes p(8 + 12 * 30, 0);
	p[4] = 1;
	p[5] = 30;

	for (int i = 0; i < 30; i++) {
		uint8_t *sv = &p[8 + 12 * i];
		sv[0] = i < 6 ? gnss[i][0] : 0;
		sv[1] = i < 6 ? gnss[i][1] : (uint8_t)(i + 1);
		sv[2] = (uint8_t)(30 + i);     // cno
		sv[3] = (uint8_t)(10 + i);     // elevation
		sv[4] = 180;                   // azimuth 180 deg
		sv[8] = i % 2 ? 0x08 : 0x00;   // used
	}

	EXPECT_EQ(feed(ubx, ubx_frame(0x01, 0x35, p)), std::vector<int>{2});
	// The report holds 20 entries, so the last ten satellites must be dropped without being
	// written past its arrays.
	EXPECT_EQ(sat.count, 20);

	for (int i = 0; i < 6; i++) {
		EXPECT_EQ(sat.svid[i], expected[i]) << i;
		EXPECT_EQ(sat.prn[i], expected[i]) << i;
	}

	// Index 19 is the last entry kept: 30 + 19 gives 49, and the elevation is 10 + 19 = 29.
	EXPECT_EQ(sat.snr[19], 49);
	EXPECT_EQ(sat.elevation[19], 29);
	// The full circle is scaled to one byte: 180 * 255 / 360 is 127.5, cut to 127.
	EXPECT_EQ(sat.azimuth[3], 127);
	EXPECT_TRUE(sat.used[1]);
	EXPECT_FALSE(sat.used[2]);
}

TEST_F(UbxTest, VersionTextsWithoutTerminatorArePrintedBounded)
{
	GPSDriverUBX ubx(GPSHelper::Interface::UART, &ScriptedReceiver::callback, &receiver, &gps, nullptr);

	// Every field filled to its last byte: no terminator anywhere.
	const std::string sw(30, 'S');
	const std::string hw = "00190000AB";
	const std::string module = "MOD=" + std::string(26, 'M');
	const std::string protocol = "PROTVER=" + std::string(22, '9');
	// No configuration has been done here: version frames are handled before it, unlike navigation
	// frames.
	EXPECT_EQ(feed(ubx, mon_ver(sw, hw, {module, protocol}, false)), std::vector<int>{0});

	const std::vector<std::string> log = tav_test::ModuleBoard::take_log();
	EXPECT_TRUE(has_line(log, "unknown board hw: " + hw));
	EXPECT_TRUE(has_line(log, "u-blox module: " + std::string(26, 'M')));
	EXPECT_TRUE(has_line(log, "u-blox protocol version: " + std::string(22, '9')));
	// The hardware text begins with a known number, but the two extra characters keep it from
	// matching.
	EXPECT_EQ(ubx.board(), GPSDriverUBX::Board::unknown);

	// A receiver text longer than the buffer is cut, terminated, and printed.
	const std::string text(200, 'W');
	EXPECT_EQ(feed(ubx, ubx_frame(0x04, 0x01, Bytes(text.begin(), text.end()))), std::vector<int>{0});
	// Of the 200 letters 91 are kept. Since the text must end the line, a 92nd letter would fail
	// the check as well.
	EXPECT_TRUE(has_line(tav_test::ModuleBoard::take_log(), "ubx msg: " + std::string(91, 'W')));
}

TEST_F(UbxTest, VersionIdentifiesTheReceiver)
{
	struct Case {
		std::string hw;
		std::string module;
		GPSDriverUBX::Board board;
	};
	// The module name refines the board only together with the right hardware number: F9P on
	// 00080000 stays a u_blox8.
	const Case cases[] = {
		{"00080000", "MOD=NEO", GPSDriverUBX::Board::u_blox8},
		{"00190000", "MOD=ZED", GPSDriverUBX::Board::u_blox9},
		{"00190000", "MOD=ZED-F9P", GPSDriverUBX::Board::u_blox9_F9P},
		{"00080000", "MOD=F9P", GPSDriverUBX::Board::u_blox8},
		{"000A0000", "MOD=X", GPSDriverUBX::Board::u_blox10},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.hw + " " + c.module);
		GPSDriverUBX ubx(GPSHelper::Interface::UART, &ScriptedReceiver::callback, &receiver, &gps, nullptr);
		feed(ubx, mon_ver("SW", c.hw, {c.module}));
		EXPECT_EQ(ubx.board(), c.board);
	}
}

TEST_F(UbxTest, NavigationIsIgnoredUntilConfigured)
{
	GPSDriverUBX ubx(GPSHelper::Interface::UART, &ScriptedReceiver::callback, &receiver, &gps, nullptr);
	// The frame is well formed, so only the missing configuration can be the reason it gives no
	// result.
	EXPECT_TRUE(feed(ubx, pvt(5)).empty());
	EXPECT_EQ(gps.lat, 0);
}

TEST_F(UbxTest, ScanFindsTheReceiverAndConfiguresIt)
{
	struct Case {
		unsigned receiver_baud;
		bool answers;
		int result;
		std::vector<unsigned> bauds_set;
	};
	const Case cases[] = {
		// Found at the fourth candidate, which is also the target speed.
		{115200, true, 0, {38400, 57600, 9600, 115200}},
		// Found at the third and moved to the target speed.
		{9600, true, 0, {38400, 57600, 9600, 115200}},
		// Silent at every speed: configuration fails after the seventh.
		{9600, false, -1, {38400, 57600, 9600, 115200, 230400, 460800, 921600}},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.receiver_baud);
		// A fresh receiver also empties the recorded speeds and frames, which are compared for one
		// case at a time.
		receiver = ScriptedReceiver{};
		receiver.baud = c.receiver_baud;
		receiver.answers = c.answers;
		GPSDriverUBX ubx(GPSHelper::Interface::UART, &ScriptedReceiver::callback, &receiver, &gps, nullptr);
		// Zero asks for the scan. On success the driver stores the speed it settled on in the same
		// variable.
		unsigned baud = 0;
		EXPECT_EQ(ubx.configure(baud, gps_config()), c.result);
		// At 9600 the list still ends in 115200, because the port follows the receiver to the new
		// speed.
		EXPECT_EQ(receiver.bauds_set, c.bauds_set);

		if (c.result == 0) {
			EXPECT_EQ(baud, 115200u);
			// The scripted receiver reports PROTVER=27.50, which is enough for this check.
			EXPECT_TRUE(ubx.protoVer27OrHigher());
			EXPECT_EQ(ubx.board(), GPSDriverUBX::Board::u_blox9);
			// The last configuration message switched the navigation outputs on;
			// a solution is taken from now on.
			EXPECT_EQ(receiver.frames_heard.back(), (std::pair<uint8_t, uint8_t>(0x06, 0x8A)));
			receiver.to_driver.clear();
			EXPECT_EQ(feed(ubx, pvt(42)), std::vector<int>{1});
		}
	}
}

TEST_F(UbxTest, RelativePositionGivesHeadingOnlyForAShortFixedBaseline)
{
	GPSDriverUBX ubx(GPSHelper::Interface::UART, &ScriptedReceiver::callback, &receiver, &gps, nullptr, 7, 0.f, 57600,
			 GPSDriverUBX::UBXMode::RoverWithMovingBase);
	configure(ubx);

	const auto relposned = [](int32_t length_cm, uint32_t flags) {
		Bytes p(64, 0);
		put_u32(p, 8, 30);                   // relPosN (cm)
		put_u32(p, 20, (uint32_t)length_cm);
		// Heading and accuracy are in units of 1e-5 degrees, so 9000000 is 90 degrees and 100000
		// is 1 degree.
		put_u32(p, 24, 9000000);             // relPosHeading 90 deg
		put_u32(p, 52, 100000);              // accHeading 1 deg
		put_u32(p, 60, flags);
		return ubx_frame(0x01, 0x3C, p);
	};
	// gnssFixOK, relPosValid, carrier fixed, heading valid.
	constexpr uint32_t GOOD = 0x001 | 0x004 | 0x010 | 0x100;

	struct Case {
		const char *name;
		int32_t length_cm;
		uint32_t flags;
		bool heading;
	};
	// Each refused case differs from the first in one condition: the length, the carrier state
	// (0x010 replaced by 0x008) or the heading flag.
	const Case cases[] = {
		{"5 m fixed baseline", 500, GOOD, true},
		{"12 m baseline", 1200, GOOD, false},
		{"carrier solution floating", 500, (GOOD & ~0x010u) | 0x008, false},
		{"heading not valid", 500, GOOD & ~0x100u, false},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		// Reset for each case, so a heading left from the one before cannot pass as a new one.
		gps.heading = NAN;
		const int before = receiver.relative_messages;
		// The message counts as handled and is passed on in every case; only the heading is held
		// back.
		EXPECT_EQ(feed(ubx, relposned(c.length_cm, c.flags)), std::vector<int>{1});
		EXPECT_EQ(receiver.relative_messages, before + 1);

		if (c.heading) {
			// The report is in radians: 90 degrees is pi / 2, and the accuracy of 1 degree is pi /
			// 180.
			EXPECT_NEAR(gps.heading, (float)M_PI / 2.f, 1e-5f);
			EXPECT_NEAR(gps.heading_accuracy, (float)M_PI / 180.f, 1e-6f);

		} else {
			EXPECT_TRUE(std::isnan(gps.heading));
		}
	}
}

TEST_F(UbxTest, RtcmOutputIsRefused)
{
	GPSDriverUBX ubx(GPSHelper::Interface::UART, &ScriptedReceiver::callback, &receiver, &gps, nullptr);
	GPSHelper::GPSConfig c = gps_config();
	c.output_mode = GPSHelper::OutputMode::GPSAndRTCM;
	unsigned baud = 115200;
	EXPECT_EQ(ubx.configure(baud, c), -1);
	// The receiver records frames even at a wrong speed, so an empty list shows that the refusal
	// came before any whole frame was sent.
	EXPECT_TRUE(receiver.frames_heard.empty());
}

} // namespace
