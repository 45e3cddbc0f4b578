// The simulated UBX receiver on a serial port.
//
// Each UART has one receiver slot that lives as long as the process: the
// epoch and baud-switch timers (clock events) belong to the slot, not to the
// peer object the port owns, so a port rebinding its peer never leaves a
// timer pointing at freed memory.

#include <emulation/sim/gps_receiver.h>
#include <emulation/sim/ubx_frames.h>
#include <emulation/sim/world.h>

#include <emulation/chip/serial.h>
#include <emulation/sim/port_slots.h>
#include <emulation/clock.h>

#include <emulation/control.h>
#include <emulation/os/host.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace emu
{
namespace sim
{
namespace gps
{
namespace
{

// Plays a UBX receiver on a serial port, driven from two sides. Bytes from the port go through
// ReceiverPeer into the port's Slot, where parse() cuts out frames and handle() changes settings
// and replies. Clock events call epoch(), which turns the world's state into a Solution and sends
// the outputs that are due, and switch_baud(), which applies a delayed speed change. The knob
// functions and the "gps" control verb change the same Slot fields. The Slot's lock covers these
// entry points, and a null link marks a slot with no receiver attached.
constexpr uint32_t kDefaultBaud = 9600;
constexpr uint32_t kDefaultMeasRateMs = 1000;
// UTC at emulated time 0: 2026-01-01 00:00:00.
constexpr int64_t kUtcAtZero = 1767225600;
// The receiver's geoid separation: ellipsoid height minus sea-level altitude.
constexpr float kGeoidSeparationM = 48.f;

// Message outputs on UART1 (the key of the I2C output plus 1).
enum Output { OUT_PVT, OUT_DOP, OUT_SAT, OUT_STATUS, OUT_RF, OUT_COUNT };
// Indexed by Output, in step with kOutputMsgs and Slot::_rates, so a new output needs an entry at
// the same place in each table. CFG-VALSET selects an output by these keys, CFG-MSG by the class
// and id pairs below.
const uint32_t kOutputKeys[OUT_COUNT] = {0x20910007, 0x20910039, 0x20910016, 0x2091001b, 0x2091035a};
// For example 0x0701 is class 0x01, id 0x07. handle() builds the same value from the first two
// CFG-MSG payload bytes, so the two compare directly.
const uint16_t kOutputMsgs[OUT_COUNT] = {0x0701, 0x0401, 0x3501, 0x0301, 0x380A};   // class | id << 8

constexpr uint32_t KEY_UART1_BAUDRATE = 0x40520001;
constexpr uint32_t KEY_RATE_MEAS = 0x30210001;

uint32_t le32(const uint8_t *p) { return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24; }

// Guards both the "baud=" option and speed changes requested over the line; an unlisted speed is
// refused by the first and ignored by the second.
bool is_valid_baud(uint32_t b)
{
	static const uint32_t ok[] = {4800, 9600, 19200, 38400, 57600, 115200, 230400, 460800, 921600};

	for (uint32_t v : ok) {
		if (v == b) {
			return true;
		}
	}

	return false;
}

// State of one UART's receiver. attach() and detach() bracket its use; in between, _link is valid
// and the epoch event keeps rescheduling itself.
class Slot
{
public:
	// Puts the receiver back to its power-up state: knobs, output rates, statistics and
	// half-received bytes from an earlier binding are dropped. Knobs therefore have to be set
	// again after a port is rebound.
	void attach(SerialLink &link, uint32_t baud)
	{
		HostLock l(_lock);
		_link = &link;
		_baud = baud;
		_meas_rate_ms = kDefaultMeasRateMs;
		_fix = true;
		_silent = false;
		_h_acc_mm = 800;
		_v_acc_mm = 1200;
		_jam_state = 1;
		_jam_ind = 5;
		memset(_rates, 0, sizeof(_rates));
		_stats = ReceiverStats{};
		_rx.clear();
		_epoch = 0;
		apply_line();
		// A speed change still pending from the previous binding would otherwise override the baud
		// rate just applied.
		clock_cancel(&_switch_event);
		// The first epoch falls one full interval after attaching, so 1 s at the default rate.
		clock_schedule(&_epoch_event, now_us() + _meas_rate_ms * 1000ull, on_epoch, this);
	}

	// Clears the link under the lock before cancelling the events, so a callback that was already
	// waiting for the lock finds no link and returns.
	void detach()
	{
		HostLock l(_lock);
		_link = nullptr;
		clock_cancel(&_epoch_event);
		clock_cancel(&_switch_event);
	}

	// Frames may arrive split over several calls; _rx keeps the unfinished tail until the rest
	// comes.
	void heard(const uint8_t *data, size_t n)
	{
		HostLock l(_lock);

		if (!_link) {
			return;
		}

		_rx.insert(_rx.end(), data, data + n);
		parse();
	}

	// Runs fn on this slot with the lock held, and returns false without calling it when no
	// receiver is attached.
	template<typename F>
	bool with(F fn)
	{
		HostLock l(_lock);

		if (!_link) {
			return false;
		}

		fn(*this);
		return true;
	}

	bool _fix{true};
	bool _silent{false};
	uint32_t _h_acc_mm{800};
	uint32_t _v_acc_mm{1200};
	uint8_t _jam_state{1};
	uint8_t _jam_ind{5};
	ReceiverStats _stats;
	uint32_t _baud{kDefaultBaud};
	uint32_t _meas_rate_ms{kDefaultMeasRateMs};

private:
	static void on_epoch(void *arg) { static_cast<Slot *>(arg)->epoch(); }
	static void on_switch(void *arg) { static_cast<Slot *>(arg)->switch_baud(); }

	// Needs a non-null _link and is called with the lock held.
	void apply_line()
	{
		LineSetting line;
		line.baud = _baud;
		_link->set_line(line);
		_stats.baud = _baud;
	}

	void send(const Bytes &b)
	{
		if (_link && !_silent) {
			_link->send(b.data(), b.size());
		}
	}

	void reply_ack(uint8_t cls, uint8_t id, bool ok)
	{
		send(ack(cls, id, ok));
		(ok ? _stats.acks : _stats.naks)++;
	}

	// Cuts complete frames out of what was heard; anything else is skipped.
	void parse()
	{
		size_t i = 0;

		while (true) {
			// Stops at a sync pair or at the last byte. That byte is kept, because it may be a
			// 0xB5 whose 0x62 has not arrived yet.
			while (i + 1 < _rx.size() && !(_rx[i] == 0xB5 && _rx[i + 1] == 0x62)) {
				i++;
			}

			// Six bytes are the sync pair, class, id and length; less than that gives no length to
			// read.
			if (i + 6 > _rx.size()) {
				break;
			}

			const size_t len = (size_t)_rx[i + 4] | ((size_t)_rx[i + 5] << 8);

			// A false sync in noise can announce up to 65535 bytes, and waiting for them would
			// hold up real frames. Skipping just the two sync bytes lets the search go on inside
			// the rejected data.
			if (len > 1024) {
				i += 2;
				continue;
			}

			// The frame takes 8 bytes besides its payload: 6 of header and 2 of checksum. Parsing
			// resumes here when more bytes are heard.
			if (i + 8 + len > _rx.size()) {
				break;
			}

			uint8_t a = 0;
			uint8_t b = 0;
			// The sum starts at the class byte and covers class, id, the two length bytes and the
			// payload, hence 4 + len.
			ubx_checksum(&_rx[i + 2], 4 + len, &a, &b);

			if (a != _rx[i + 6 + len] || b != _rx[i + 7 + len]) {
				// Steps over the sync pair alone and not the announced length, since a good frame
				// may begin within the damaged one.
				i += 2;
				continue;
			}

			_stats.rx_frames++;
			handle(_rx[i + 2], _rx[i + 3], &_rx[i + 6], len);
			i += 8 + len;
		}

		_rx.erase(_rx.begin(), _rx.begin() + (std::ptrdiff_t)(i < _rx.size() ? i : _rx.size()));

		// Noise at a wrong speed must not grow the buffer without bound.
		if (_rx.size() > 4096) {
			_rx.erase(_rx.begin(), _rx.end() - 2);
		}
	}

	// The rate is a divider of epochs: 1 sends in each epoch, 5 in every fifth, 0 turns the output
	// off. A message outside the table changes nothing.
	void set_output(uint16_t msg, uint8_t rate)
	{
		for (int o = 0; o < OUT_COUNT; o++) {
			if (kOutputMsgs[o] == msg) {
				_rates[o] = rate;
			}
		}
	}

	// Takes a frame whose checksum has already matched. Apart from the empty version poll, classes
	// other than 0x06 get no answer at all, while an unknown id within class 0x06 is refused with
	// a NAK.
	void handle(uint8_t cls, uint8_t id, const uint8_t *p, size_t len)
	{
		if (cls == 0x0A && id == 0x04 && len == 0) {
			send(mon_ver("SIM 1.00 (emulated)", "00190000",
			{"FWVER=SIM 1.00", "PROTVER=27.50", "MOD=SIM-GNSS", "GPS;GLO;GAL;BDS"}));
			return;
		}

		if (cls != 0x06) {
			return;
		}

		switch (id) {
		case 0x8A:   // CFG-VALSET
			valset(p, len);
			break;

		case 0x01:   // CFG-MSG {class, id, rate}
			if (len >= 3) {
				set_output((uint16_t)(p[0] | (p[1] << 8)), p[2]);
			}

			reply_ack(cls, id, len >= 3);
			break;

		case 0x08:   // CFG-RATE
			if (len >= 6 && (p[0] | (p[1] << 8)) >= 25) {
				set_meas_rate((uint32_t)(p[0] | (p[1] << 8)));
			}

			reply_ack(cls, id, len >= 6);
			break;

		case 0x00:   // CFG-PRT
			if (len >= 20 && p[0] == 1) {
				// The acknowledgement goes first so that it is already queued at the old speed
				// when request_baud() works out how long to wait.
				reply_ack(cls, id, true);
				request_baud(le32(p + 8));

			} else {
				reply_ack(cls, id, len >= 20);
			}

			break;

		case 0x24:   // CFG-NAV5
		case 0x3E:   // CFG-GNSS
			reply_ack(cls, id, true);
			break;

		case 0x04:   // CFG-RST: a controlled restart, not acknowledged
			_stats.resets++;
			break;

		default:
			reply_ack(cls, id, false);
			break;
		}
	}

	// Walks the key and value pairs that follow a 4-byte header. Outputs and measurement rate
	// change as their keys are met; the baud rate is held back until the acknowledgement has been
	// sent. Keys the model does not know are stepped over and still acknowledged.
	void valset(const uint8_t *p, size_t len)
	{
		if (len < 4) {
			reply_ack(0x06, 0x8A, false);
			return;
		}

		uint32_t new_baud = 0;
		size_t i = 4;

		while (i + 4 <= len) {
			const uint32_t key = le32(p + i);
			// Bits 28 to 30 of a key give the width of its value. KEY_UART1_BAUDRATE, 0x40520001,
			// has code 4 and so 4 bytes; KEY_RATE_MEAS, 0x30210001, has code 3 and so 2 bytes.
			const uint32_t size_code = (key >> 28) & 0x7;
			const size_t size = size_code <= 2 ? 1 : size_code == 3 ? 2 : size_code == 4 ? 4 : 8;

			if (i + 4 + size > len) {
				reply_ack(0x06, 0x8A, false);
				return;
			}

			uint32_t value = 0;

			// Reads at most the low 4 bytes; an 8-byte value is stepped over in full but its upper
			// half is not kept.
			for (size_t k = 0; k < size && k < 4; k++) {
				value |= (uint32_t)p[i + 4 + k] << (8 * k);
			}

			if (key == KEY_UART1_BAUDRATE) {
				new_baud = value;

			} else if (key == KEY_RATE_MEAS && value >= 25) {
				set_meas_rate(value);

			} else {
				for (int o = 0; o < OUT_COUNT; o++) {
					if (kOutputKeys[o] == key) {
						_rates[o] = (uint8_t)value;
					}
				}
			}

			i += 4 + size;
		}

		reply_ack(0x06, 0x8A, true);

		if (new_baud != 0) {
			request_baud(new_baud);
		}
	}

	// A new measurement rate starts with the next epoch at that rate.
	void set_meas_rate(uint32_t ms)
	{
		// Repeating the current rate must not push the next epoch back.
		if (ms == _meas_rate_ms) {
			return;
		}

		_meas_rate_ms = ms;
		clock_schedule(&_epoch_event, now_us() + ms * 1000ull, on_epoch, this);
	}

	// The new speed applies once the acknowledgement is out.
	void request_baud(uint32_t baud)
	{
		if (!is_valid_baud(baud) || baud == _baud) {
			return;
		}

		_pending_baud = baud;
		// Ten bit times per byte (8N1), with 16 bytes and 100 us of margin. With a 10-byte
		// acknowledgement queued at 9600 baud this gives 26 * 10 * 1000000 / 9600 + 100 = 27183
		// us.
		const uint64_t bytes = _link->queued() + 16;
		const uint64_t out_us = bytes * 10ull * 1000000ull / _baud + 100;
		clock_schedule(&_switch_event, now_us() + out_us, on_switch, this);
	}

	void switch_baud()
	{
		HostLock l(_lock);

		if (!_link || _pending_baud == 0) {
			return;
		}

		_baud = _pending_baud;
		_pending_baud = 0;
		apply_line();
	}

	// Sends each enabled output whose divider divides the epoch number. The count starts at 0 on
	// attach, so the first epoch matches any non-zero divider.
	void epoch()
	{
		HostLock l(_lock);

		if (!_link) {
			return;
		}

		// Taken from the event's scheduled time before the event is reused below. Time stamps and
		// the next epoch build on it, so a late callback does not make the epochs drift.
		const uint64_t t_us = _epoch_event.at_us;
		// Milliseconds of emulated time, wrapping to 0 after 604800000, which is seven days.
		const uint32_t itow = (uint32_t)((t_us / 1000) % (7ull * 86400ull * 1000ull));
		bool sent = false;

		for (int o = 0; o < OUT_COUNT; o++) {
			if (_rates[o] == 0 || _epoch % _rates[o] != 0) {
				continue;
			}

			switch (o) {
			case OUT_PVT: send(nav_pvt(solution(t_us), itow)); break;

			case OUT_DOP: send(nav_dop(itow, (uint16_t)(_h_acc_mm / 8), (uint16_t)(_v_acc_mm / 8))); break;

			case OUT_STATUS: send(nav_status(itow, _fix ? 3 : 0, 1)); break;

			case OUT_RF: send(mon_rf(_jam_state, 80, 3000, _jam_ind)); break;

			// This continue belongs to the for loop, so an epoch with nothing but the satellite
			// output enabled does not count as sent.
			default: continue;   // satellites are not modelled
			}

			sent = true;
		}

		if (sent && !_silent) {
			_stats.epochs++;
		}

		_epoch++;
		clock_schedule(&_epoch_event, t_us + _meas_rate_ms * 1000ull, on_epoch, this);
	}

	// Takes UTC from the epoch's time, but position and velocity from the world at the moment of
	// the call.
	Solution solution(uint64_t t_us)
	{
		Solution s;
		const int64_t secs = kUtcAtZero + (int64_t)(t_us / 1000000);
		const time_t tt = (time_t)secs;
		struct tm utc {};
		gmtime_r(&tt, &utc);
		s.year = (uint16_t)(utc.tm_year + 1900);
		s.month = (uint8_t)(utc.tm_mon + 1);
		s.day = (uint8_t)utc.tm_mday;
		s.hour = (uint8_t)utc.tm_hour;
		s.min = (uint8_t)utc.tm_min;
		s.sec = (uint8_t)utc.tm_sec;
		s.nano = (int32_t)((t_us % 1000000) * 1000);

		const world::Geodetic pos = world::position();
		const Vector3f v = world::velocity_ned();
		s.lat = (int32_t)std::llround(pos.lat_deg * 1e7);
		s.lon = (int32_t)std::llround(pos.lon_deg * 1e7);
		s.hmsl_mm = (int32_t)std::lround(pos.alt_m * 1000.f);
		s.height_mm = (int32_t)std::lround((pos.alt_m + kGeoidSeparationM) * 1000.f);
		s.vel_n_mm_s = (int32_t)std::lround(v.x * 1000.f);
		s.vel_e_mm_s = (int32_t)std::lround(v.y * 1000.f);
		s.vel_d_mm_s = (int32_t)std::lround(v.z * 1000.f);
		s.g_speed_mm_s = (int32_t)std::lround(std::hypot(v.x, v.y) * 1000.f);
		// Course over ground, clockwise from north: velocity (0, 1) east gives 90 degrees. atan2
		// returns -90 for west, which the step below turns into 270.
		double head = std::atan2((double)v.y, (double)v.x) * 180.0 / M_PI;

		if (head < 0) {
			head += 360.0;
		}

		s.head_mot_1e5deg = (int32_t)std::llround(head * 1e5);
		s.h_acc_mm = _h_acc_mm;
		s.v_acc_mm = _v_acc_mm;
		// Derived from the accuracy knob so that both worsen together: 800 mm gives 133, a PDOP of
		// 1.33.
		s.p_dop = (uint16_t)(_h_acc_mm / 6);

		// Without a fix the accuracy knobs are overridden by 4 km and 6 km, while time, position
		// and velocity are still filled in.
		if (!_fix) {
			s.fix_ok = false;
			s.fix_type = 0;
			s.num_sv = 2;
			s.h_acc_mm = 4000000;
			s.v_acc_mm = 6000000;
		}

		return s;
	}

	HostMutex _lock;
	SerialLink *_link{nullptr};
	uint32_t _pending_baud{0};
	uint8_t _rates[OUT_COUNT] {};
	uint64_t _epoch{0};
	Bytes _rx;
	ClockEvent _epoch_event;
	ClockEvent _switch_event;
};

Slot &slot(int n)
{
	return port_slot<Slot>(n);
}

int slot_index(const char *port)
{
	return serial_uart_index(port);
}

// The port's view of the receiver. It holds just the starting speed and the slot number; a
// negative number means not attached, or a port without a UART index, and then heard bytes are
// dropped.
class ReceiverPeer : public SerialPeer
{
public:
	explicit ReceiverPeer(uint32_t baud) : _baud(baud) {}

	void attached(SerialLink &link) override
	{
		_slot = slot_index(link.port_name().c_str());

		if (_slot >= 0) {
			slot(_slot).attach(link, _baud);
		}
	}

	void detached() override
	{
		if (_slot >= 0) {
			slot(_slot).detach();
		}

		_slot = -1;
	}

	void received(const uint8_t *data, const uint64_t *, size_t n) override
	{
		if (_slot >= 0) {
			slot(_slot).heard(data, n);
		}
	}

private:
	const uint32_t _baud;
	int _slot{-1};
};

// Builds the peer from the options of a port binding. Any unknown option fails the whole binding
// with a message in *error; if "baud=" is repeated, the last one counts.
std::unique_ptr<SerialPeer> make_receiver(const std::vector<std::string> &args, std::string *error)
{
	uint32_t baud = kDefaultBaud;

	for (const std::string &a : args) {
		if (a.compare(0, 5, "baud=") == 0 && is_valid_baud((uint32_t)strtoul(a.c_str() + 5, nullptr, 10))) {
			baud = (uint32_t)strtoul(a.c_str() + 5, nullptr, 10);

		} else {
			*error = "gps:ubx: \"" + a + "\" is not baud=<4800|9600|...|921600>";
			return nullptr;
		}
	}

	return std::unique_ptr<SerialPeer>(new ReceiverPeer(baud));
}

template<typename F>
bool on_slot(const char *port, F fn)
{
	return on_port_slot<Slot>(port, fn);
}

bool parse_float(const std::string &s, float *out)
{
	char *end = nullptr;
	const float v = strtof(s.c_str(), &end);

	// Written as a negated range so that NaN, which fails every comparison, is refused along with
	// negative, huge and infinite values.
	if (end == s.c_str() || *end != '\0' || !(v >= 0.f && v < 100000.f)) {
		return false;
	}

	*out = v;
	return true;
}

bool parse_byte(const std::string &s, uint8_t max, uint8_t *out)
{
	char *end = nullptr;
	const unsigned long v = strtoul(s.c_str(), &end, 10);

	// An empty string needs its own test, because strtoul then stops at the terminator just as it
	// does after a complete number.
	if (s.empty() || *end != '\0' || v > max) {
		return false;
	}

	*out = (uint8_t)v;
	return true;
}

// gps <port> fix 0|1 | accuracy <h_m> <v_m> | jamming <state 0..3> <indicator 0..255> | silent 0|1 | stats
std::string gps_request(const std::vector<std::string> &w)
{
	const char *usage = "err usage: gps <port> fix 0|1 | accuracy <h_m> <v_m> | jamming <state 0..3> "
			    "<indicator 0..255> | silent 0|1 | stats";

	if (w.size() < 3) {
		return usage;
	}

	const char *port = w[1].c_str();
	const std::string &what = w[2];
	const bool one = w.size() == 4 && (w[3] == "0" || w[3] == "1");
	bool ok = false;

	if (what == "stats" && w.size() == 3) {
		ReceiverStats s;

		if (!receiver_stats(port, &s)) {
			return "err no receiver on " + w[1];
		}

		return "ok baud=" + std::to_string(s.baud) + " rate=" + std::to_string(s.meas_rate_ms) + " acks="
		       + std::to_string(s.acks) + " naks=" + std::to_string(s.naks) + " epochs=" + std::to_string(s.epochs)
		       + " resets=" + std::to_string(s.resets) + " rx=" + std::to_string(s.rx_frames);
	}

	float h = 0.f;
	float v = 0.f;
	uint8_t state = 0;
	uint8_t ind = 0;

	if (what == "fix" && one) {
		ok = receiver_set_fix(port, w[3] == "1");

	} else if (what == "silent" && one) {
		ok = receiver_set_silent(port, w[3] == "1");

	} else if (what == "accuracy" && w.size() == 5 && parse_float(w[3], &h) && parse_float(w[4], &v)) {
		ok = receiver_set_accuracy(port, h, v);

	} else if (what == "jamming" && w.size() == 5 && parse_byte(w[3], 3, &state) && parse_byte(w[4], 255, &ind)) {
		ok = receiver_set_jamming(port, state, ind);

	} else {
		return usage;
	}

	return ok ? "ok" : "err no receiver on " + w[1];
}

} // namespace

// The flag makes repeated calls harmless, but it is not locked, so calls must not overlap.
void register_models()
{
	static bool done = false;

	if (done) {
		return;
	}

	done = true;
	serial_register_model("gps:ubx", make_receiver);
	control::add_handler("gps", gps_request);
}

std::unique_ptr<SerialPeer> receiver_peer(uint32_t baud)
{
	return std::unique_ptr<SerialPeer>(new ReceiverPeer(baud));
}

bool receiver_set_fix(const char *port, bool fix)
{
	return on_slot(port, [&](Slot &s) { s._fix = fix; });
}

bool receiver_set_accuracy(const char *port, float h_m, float v_m)
{
	return on_slot(port, [&](Slot &s) {
		s._h_acc_mm = (uint32_t)(h_m * 1000.f);
		s._v_acc_mm = (uint32_t)(v_m * 1000.f);
	});
}

bool receiver_set_jamming(const char *port, uint8_t state, uint8_t indicator)
{
	return on_slot(port, [&](Slot &s) {
		s._jam_state = state;
		s._jam_ind = indicator;
	});
}

bool receiver_set_silent(const char *port, bool silent)
{
	return on_slot(port, [&](Slot &s) { s._silent = silent; });
}

bool receiver_stats(const char *port, ReceiverStats *out)
{
	return on_slot(port, [&](Slot &s) {
		*out = s._stats;
		out->baud = s._baud;
		// The rate is kept outside _stats, so the copy above does not carry it.
		out->meas_rate_ms = s._meas_rate_ms;
	});
}

} // namespace gps
} // namespace sim
} // namespace emu
