/*
 * Runs a real link on the simulated board and turns what it sends into data the tests can check.
 * SetUp() attaches the ground station, starts the link and drops the start-up frames; a test then
 * publishes records, configures streams and calls run_all(), which advances the clock and takes
 * the station's frames. Each frame taken also passes through FrameRecord, which writes it as a
 * JSON line when a file was asked for. The station's frame list and link pointer are shared with
 * the port's thread, so they are used under its lock.
 */
#include "stream_test.h"

#include "mavlink_messages.h"
#include "mavlink_test_station.h"

#include <emulation/chip/serial.h>
#include <emulation/clock.h>
#include <emulation/os/host.h>
#include <mavlink/mavlink_msg_info.h>
#include <tav_test/module_board.h>

#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <utility>

namespace mavlink_stream_test
{
namespace
{

using tav_test::ModuleBoard;

::testing::Environment *const g_env = ::testing::AddGlobalTestEnvironment(new ModuleBoard("mavlink"));

constexpr const char *PORT = "ttyS4";
constexpr const char *DEVICE = "/dev/ttyS4";
constexpr uint64_t CONFIGURE_US = 5000;

// Gives nullptr for an id the library's table lacks; record_line() then writes an empty fields
// object.
const mavlink_message_info_t *info_of(uint32_t msgid)
{
	for (const mavlink_message_info_t &info : mavlink_message_info) {
		if (info.msgid == msgid) {
			return &info;
		}
	}

	return nullptr;
}

// Bytes of one element, from the digits in the type's name: "uint16_t" gives 2, and a name without
// 64, 32 or 16, such as "char" or "int8_t", gives 1.
size_t element_size(const char *type)
{
	const std::string t = type;
	return t.find("64") != std::string::npos || t == "double" ? 8 :
	       t.find("32") != std::string::npos || t == "float" ? 4 : t.find("16") != std::string::npos ? 2 : 1;
}

void append_number(std::string &out, const char *type, const uint8_t *p)
{
	char text[40];
	const std::string t = type;

	if (t == "float" || t == "double") {
		double v;

		if (t == "float") {
			float f;
			memcpy(&f, p, sizeof(f));
			v = f;

		} else {
			memcpy(&v, p, sizeof(v));
		}

		// JSON has no literal for NaN or the infinities, so they go out as strings.
		if (std::isnan(v)) {
			out += "\"NaN\"";

		} else if (std::isinf(v)) {
			out += v > 0 ? "\"Infinity\"" : "\"-Infinity\"";

		} else {
			// 9 significant digits identify every float and 17 every double, so the reader gets
			// back the exact value.
			snprintf(text, sizeof(text), t == "float" ? "%.9g" : "%.17g", v);
			out += text;
		}

		return;
	}

	// Integers little-endian as on the wire; 64-bit ones as text, exact in JSON.
	const size_t size = element_size(type);
	uint64_t u = 0;

	for (size_t i = 0; i < size; i++) {
		u |= (uint64_t)p[i] << (8 * i);
	}

	const bool is_signed = t[0] == 'i';

	// Extends the sign of a narrow integer: an int8_t byte 0xfe is read as 254, its bit 7 is set,
	// and filling the bits from 8 up makes it -2. Size 8 is left out because it needs no extension
	// and a shift by 64 is undefined.
	if (is_signed && size < 8 && (u >> (8 * size - 1)) != 0) {
		u |= ~0ull << (8 * size);
	}

	if (is_signed) {
		snprintf(text, sizeof(text), size == 8 ? "\"%" PRId64 "\"" : "%" PRId64, (int64_t)u);

	} else {
		snprintf(text, sizeof(text), size == 8 ? "\"%" PRIu64 "\"" : "%" PRIu64, u);
	}

	out += text;
}

void append_text(std::string &out, const uint8_t *p, size_t n)
{
	out += '"';

	for (size_t i = 0; i < n && p[i] != 0; i++) {
		char c[8];

		if (p[i] == '"' || p[i] == '\\') {
			out += '\\';
			out += (char)p[i];

		} else if (p[i] < 0x20 || p[i] >= 0x7f) {
			snprintf(c, sizeof(c), "\\u%04x", p[i]);
			out += c;

		} else {
			out += (char)p[i];
		}
	}

	out += '"';
}

// One JSON line: the test, the frame as sent and the library's value of every field.
std::string record_line(const mavlink_message_t &msg)
{
	const ::testing::TestInfo *test = ::testing::UnitTest::GetInstance()->current_test_info();
	std::string line = "{\"test\":\"";
	line += test ? std::string(test->test_suite_name()) + "." + test->name() : "";
	line += "\",\"id\":" + std::to_string(msg.msgid) + ",\"frame\":\"";

	uint8_t frame[MAVLINK_MAX_PACKET_LEN];
	const uint16_t n = mavlink_msg_to_send_buffer(frame, &msg);

	for (uint16_t i = 0; i < n; i++) {
		char hex[3];
		snprintf(hex, sizeof(hex), "%02x", frame[i]);
		line += hex;
	}

	line += "\",\"fields\":{";
	const mavlink_message_info_t *info = info_of(msg.msgid);
	// The payload with the zeros a version 2 frame leaves off.
	uint8_t payload[256] {};
	memcpy(payload, _MAV_PAYLOAD(&msg), msg.len);

	// The table lists each field with its offset in the payload, so fields are found by offset
	// whatever their order in the list.
	for (uint8_t i = 0; info != nullptr && i < info->num_fields; i++) {
		const mavlink_field_info_t &f = info->fields[i];
		line += std::string(i ? "," : "") + "\"" + f.name + "\":";
		const uint8_t *p = payload + f.wire_offset;

		if (f.array_length > 0 && strcmp(f.type, "char") == 0) {
			append_text(line, p, f.array_length);

		} else if (f.array_length > 0) {
			line += '[';

			for (uint8_t k = 0; k < f.array_length; k++) {
				line += k ? "," : "";
				append_number(line, f.type, p + k * element_size(f.type));
			}

			line += ']';

		} else {
			append_number(line, f.type, p);
		}
	}

	return line + "}}\n";
}

// The frames file of the node-mavlink check, when one is asked for. The program's
// calls of getenv and fopen are the board's own (its environment and file system), and
// the board starts with an empty environment: the host's variable is read before the
// board starts, the file written through the C++ library's streams.
const std::string &frames_path()
{
	static const std::string path = [] {
		const char *p = __real_getenv("TAV_STREAM_FRAMES");
		return std::string(p != nullptr ? p : "");
	}();
	return path;
}

// Initializing this reference calls frames_path() during static initialization, before the board
// starts; the function's static then keeps the path for FrameRecord, which is made only at the
// first frame.
const std::string &g_frames_path_at_start = frames_path();

class FrameRecord
{
public:
	static FrameRecord &instance()
	{
		static FrameRecord r;
		return r;
	}

	void add(const mavlink_message_t &msg)
	{
		if (_file.is_open()) {
			// Flushed per line, so the frames so far are in the file even if a later test crashes.
			_file << record_line(msg) << std::flush;
		}
	}

private:
	FrameRecord()
	{
		if (!frames_path().empty()) {
			// Appends, so lines from earlier runs stay in the file.
			_file.open(frames_path(), std::ios::app);
			EXPECT_TRUE(_file.is_open()) << "cannot write " << frames_path();
		}
	}

	std::ofstream _file;
};

} // namespace

// What the ground station heard; written by the port's thread.
struct Station : GroundStation::Shared {};

namespace
{

bool in_table(const char *name)
{
	size_t count = 0;
	const StreamListItem *list = streams_list(&count);

	for (size_t i = 0; i < count; i++) {
		if (strcmp(list[i].name, name) == 0) {
			return true;
		}
	}

	return false;
}

std::string rate_text(float rate_hz)
{
	char text[32];
	snprintf(text, sizeof(text), "%.6f", (double)rate_hz);
	return text;
}

} // namespace

void publish_raw(const orb_metadata *meta, const void *record, int instance, unsigned queue_length)
{
	// Kept for the whole program, because a second advertisement of the same topic would take
	// another instance. Looking up a new key inserts nullptr, which the loop below reads as not
	// yet advertised.
	static std::map<std::pair<const orb_metadata *, int>, orb_advert_t> adverts;

	// Advertising takes the first free instance: the lower ones are advertised (without
	// a record) on the way.
	while (adverts[ {meta, instance}] == nullptr) {
		int taken = 0;
		orb_advert_t handle = orb_advertise_multi_queue(meta, nullptr, &taken, queue_length);
		ASSERT_NE(handle, nullptr) << meta->o_name;
		// Each pass fills one slot: for instance 2 of an unused topic the loop gets 0, 1 and 2. A
		// number above the wanted one means somebody else holds it, and the loop would never end.
		ASSERT_LE(taken, instance) << meta->o_name << " instance " << instance << " has another publisher";
		adverts[ {meta, taken}] = handle;
	}

	ASSERT_EQ(orb_publish(meta, adverts[ {meta, instance}], record), 0) << meta->o_name;
}

std::vector<mavlink_message_t> frames_of(const std::vector<mavlink_message_t> &frames, uint32_t msgid)
{
	std::vector<mavlink_message_t> out;

	for (const mavlink_message_t &f : frames) {
		if (f.msgid == msgid) {
			out.push_back(f);
		}
	}

	return out;
}

StreamTest::StreamTest() : _station(std::make_shared<Station>()) {}

StreamTest::~StreamTest() = default;

void StreamTest::SetUp()
{
	ASSERT_TRUE(emu::serial_attach_peer(PORT, std::make_unique<GroundStation>(_station)));
	// Drops older log text, so that only this start can satisfy the check for the mode line below.
	ModuleBoard::take_log();
	ModuleBoard::run(std::string("mavlink start -d ") + DEVICE + " -b 921600 -r 100000 -m custom", 100000);
	bool started = false;

	for (const std::string &l : ModuleBoard::take_log()) {
		started |= l.find("mode: Custom") != std::string::npos;
	}

	ASSERT_TRUE(started) << "the link did not start";

	// A ground station's heartbeat in version 2: the link answers in version 2 (with
	// the extension fields) from then on.
	mavlink_message_t hb{};
	_mav_msg_heartbeat_fill(_MAV_PAYLOAD_NON_CONST(&hb), MAV_TYPE_GCS, MAV_AUTOPILOT_INVALID, 0, 0, MAV_STATE_ACTIVE);
	hb.msgid = MAVLINK_MSG_ID_HEARTBEAT;
	send(hb, MAVLINK_MSG_ID_HEARTBEAT_MIN_LEN, MAVLINK_MSG_ID_HEARTBEAT_LEN, MAVLINK_MSG_ID_HEARTBEAT_CRC);
	emu::clock_advance(20000);
	// Discards what was heard during the start, so a test's first run() holds only later frames.
	// They are still recorded.
	run_all(0);
}

void StreamTest::TearDown()
{
	// The link stops while its peer is still attached; the station is detached only afterwards.
	ModuleBoard::run(std::string("mavlink stop -d ") + DEVICE, 300000);
	emu::serial_attach_peer(PORT, nullptr);
	ModuleBoard::take_log();
}

void StreamTest::stream(const char *name, float rate_hz)
{
	ASSERT_TRUE(in_table(name)) << name << " is not in the stream table";
	// The send task applies the change: the command takes a little of the board's time.
	ModuleBoard::run(std::string("mavlink stream -d ") + DEVICE + " -s " + name + " -r " + rate_text(rate_hz), CONFIGURE_US);
}

void StreamTest::command(uint16_t command, float param1, float param2)
{
	mavlink_message_t m{};
	_mav_msg_command_long_fill(_MAV_PAYLOAD_NON_CONST(&m), 1, 1, command, 0, param1, param2, 0, 0, 0, 0, 0);
	m.msgid = MAVLINK_MSG_ID_COMMAND_LONG;
	send(m, MAVLINK_MSG_ID_COMMAND_LONG_MIN_LEN, MAVLINK_MSG_ID_COMMAND_LONG_LEN, MAVLINK_MSG_ID_COMMAND_LONG_CRC);
}

void StreamTest::send(mavlink_message_t msg, uint8_t min_length, uint8_t length, uint8_t crc_extra)
{
	mavlink_status_t tx{};
	// The number continues across the sends of one test and wraps from 255 to 0.
	tx.current_tx_seq = _tx_seq++;
	mavlink_finalize_message_buffer(&msg, 255, 190, &tx, min_length, length, crc_extra);
	uint8_t frame[MAVLINK_MAX_PACKET_LEN];
	const uint16_t n = mavlink_msg_to_send_buffer(frame, &msg);
	// The frame is complete before the lock is taken, so the port's thread waits only for the
	// hand-over.
	std::lock_guard<std::mutex> l(_station->lock);
	ASSERT_NE(_station->link, nullptr);
	_station->link->send(frame, n);
}

void StreamTest::remove_stream(const char *name)
{
	ModuleBoard::run(std::string("mavlink stream -d ") + DEVICE + " -s " + name + " -r 0", CONFIGURE_US);
}

std::vector<mavlink_message_t> StreamTest::run_all(uint64_t us)
{
	if (us > 0) {
		// The clock advances before the lock is taken: the station's received() needs that lock to
		// store frames while the time passes.
		emu::clock_advance(us);
	}

	std::vector<mavlink_message_t> out;
	{
		std::lock_guard<std::mutex> l(_station->lock);
		// Swapping empties the shared list, so a frame is returned by one call only, and the
		// recording below runs without the lock.
		out.swap(_station->heard);
	}

	for (const mavlink_message_t &m : out) {
		FrameRecord::instance().add(m);
	}

	return out;
}

} // namespace mavlink_stream_test
