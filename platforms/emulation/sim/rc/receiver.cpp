// Simulated RC receivers on serial ports and the PPM pulse train.
//
// Each UART has one receiver slot that lives as long as the process: the
// frame timer (a clock event) belongs to the slot, not to the peer object
// the port owns, so a port rebinding its peer while a frame goes out never
// leaves the timer pointing at freed memory. Lock order: interrupt mask,
// slot lock, kernel lock.

#include <emulation/sim/rc_frames.h>
#include <emulation/sim/rc_receiver.h>

#include <emulation/chip/serial.h>
#include <emulation/sim/port_slots.h>
#include <emulation/chip/tim3.h>
#include <emulation/clock.h>

#include <emulation/control.h>
#include <emulation/os/host.h>

#include <cstdlib>
#include <cstring>
#include <memory>

namespace emu
{
namespace sim
{
namespace rc
{
namespace
{

// Plays RC receivers. A model name picks a row of kProtocols, a factory wraps that row and the
// parsed arguments in a ReceiverPeer, and on attachment the peer passes them to the Slot of its
// port. From then on the slot's clock event keeps itself going: each firing builds a frame in the
// chosen encoding, sends it and schedules the next. Control verbs and the receiver_ functions
// change slot state under its lock, so a change shows up in the next frame built. PpmTrain runs
// the same kind of loop but injects edges into a timer. The model names and verbs exist once
// register_models has run.
enum class Protocol { Sbus, Dsm, Dsm10, Sumd, Sumh, St24, Crsf, Ghst };

struct ProtocolInfo {
	const char *name;
	Protocol protocol;
	uint32_t baud;
	const char *format;
	bool inverted;
	uint32_t period_us;
};

// Peers and slots keep references and pointers to these rows, so the table must live as long as
// the process. make_receiver uses the row it finds directly, so a protocol needs its row here
// before it is registered.
const ProtocolInfo kProtocols[] = {
	{"sbus", Protocol::Sbus, 100000, "8E2", true, 7000},
	{"dsm", Protocol::Dsm, 115200, "8N1", false, 11000},
	{"dsm10", Protocol::Dsm10, 115200, "8N1", false, 22000},
	{"sumd", Protocol::Sumd, 115200, "8N1", false, 10000},
	{"sumh", Protocol::Sumh, 115200, "8N1", false, 10000},
	{"st24", Protocol::St24, 115200, "8N1", false, 10000},
	{"crsf", Protocol::Crsf, 420000, "8N1", false, 4000},
	{"ghst", Protocol::Ghst, 420000, "8N1", false, 4000},
};

constexpr int8_t kDsmDbm = -40;
constexpr int8_t kGhstDbm = -60;
constexpr uint8_t kSt24Rssi = 200;

std::vector<uint16_t> default_channels()
{
	// Sixteen channels, all at 1500 but the third (index 2), which rests at 1000.
	std::vector<uint16_t> ch = {1500, 1500, 1000, 1500};
	ch.resize(16, 1500);
	return ch;
}

class Slot
{
public:
	// The peer on the port was bound or unbound.
	void attach(SerialLink &link, const ProtocolInfo &info, uint32_t period_us, const std::vector<uint16_t> &ch)
	{
		HostLock l(_lock);
		_link = &link;
		_info = &info;
		_period_us = period_us;
		_channels = ch;
		_on = true;
		// Injected faults and counters from an earlier binding are dropped, so a new peer starts
		// from a known state. _noise is left alone and simply continues its sequence.
		_failsafe = _frame_lost = false;
		_corrupt = _garbage = 0;
		_frames = _rx_bytes = 0;
		_cycle = 0;
		LineSetting line;
		// Builds the text form parse_line reads; the sbus row gives "100000,8E2,inverted".
		parse_line(std::to_string(info.baud) + "," + info.format + "," + (info.inverted ? "inverted" : "normal"),
			   &line);
		link.set_line(line);
		// The first frame starts 1 ms after attachment; later ones follow at _period_us.
		clock_schedule(&_event, now_us() + 1000, on_event, this);
	}

	void detach()
	{
		HostLock l(_lock);
		// Clearing the link also covers an event that has fired but still waits for the lock:
		// send_frame then finds no link and returns without scheduling again.
		_link = nullptr;
		clock_cancel(&_event);
	}

	void heard(size_t n)
	{
		HostLock l(_lock);
		_rx_bytes += n;
	}

	bool bound()
	{
		HostLock l(_lock);
		return _link != nullptr;
	}

	// Runs `fn` on the slot's state if a receiver is bound.
	template<typename F>
	bool with(F fn)
	{
		// The lock is held while fn runs, so a frame is built wholly before or wholly after the
		// change.
		HostLock l(_lock);

		if (!_link) {
			return false;
		}

		fn(*this);
		return true;
	}

	// These fields are public so that functions given to with() can reach them; touch them only
	// with the lock held.
	std::vector<uint16_t> _channels;
	bool _on{true};
	// Reaches the frames of SBUS and SUMD only, as _frame_lost reaches those of SBUS and ST24
	// only. Other protocols store the flags but send the same bytes.
	bool _failsafe{false};
	bool _frame_lost{false};
	// Frames still to be damaged. Like _garbage, the bytes still to be inserted, it is used up
	// only while the receiver is on.
	unsigned _corrupt{0};
	unsigned _garbage{0};
	uint64_t _frames{0};
	uint64_t _rx_bytes{0};
	// Set together with _link and not cleared by detach, so it is valid whenever _link is set.
	const ProtocolInfo *_info{nullptr};

private:
	static void on_event(void *arg) { static_cast<Slot *>(arg)->send_frame(); }

	// Runs on each clock event. A receiver that is off sends nothing, but the timer and _cycle go
	// on, so switching it on again keeps the original frame timing.
	void send_frame()
	{
		HostLock l(_lock);

		if (!_link) {
			return;
		}

		if (_on) {
			Bytes out;

			for (; _garbage > 0; _garbage--) {
				// A linear congruential generator with a fixed seed makes the noise repeatable.
				// Bits 16 to 23 are taken because the lowest bits of such a generator repeat after
				// very few steps.
				_noise = _noise * 1103515245u + 12345u;
				out.push_back((uint8_t)(_noise >> 16));
			}

			Bytes frame = build();

			if (_corrupt > 0 && !frame.empty()) {
				// Inverts all bits of the last byte, which breaks the checksum where a frame ends
				// in one. In SBUS it hits the end byte instead: 0x04 becomes 0xFB.
				frame.back() ^= 0xFF;
				_corrupt--;
			}

			append(out, frame);
			_link->send(out.data(), out.size());
			_frames++;
		}

		_cycle++;
		// Counts from the time the event was due, not from now, so a late callback adds no drift:
		// due at 10000 with a period of 7000, the next is due at 17000.
		clock_schedule(&_event, _event.at_us + _period_us, on_event, this);
	}

	// Channels past the end of the list read as 1500, so a short list is valid.
	uint16_t ch(size_t i) const { return i < _channels.size() ? _channels[i] : 1500; }

	// Encodes the current channels for this cycle. The caller holds the lock and has checked that
	// a receiver is bound.
	Bytes build()
	{
		switch (_info->protocol) {
		case Protocol::Sbus: {
				SbusFlags f;
				// The two digital channels are on above 1500. With the default sixteen channels
				// both read as exactly 1500 and stay off.
				f.ch17 = ch(16) > 1500;
				f.ch18 = ch(17) > 1500;
				f.frame_lost = _frame_lost;
				f.failsafe = _failsafe;
				return sbus_frame(_channels, f);
			}

		case Protocol::Dsm:
		case Protocol::Dsm10: {
				const DsmFormat format = _info->protocol == Protocol::Dsm ? DsmFormat::Bits11 : DsmFormat::Bits10;
				std::vector<uint16_t> sent = _channels;
				// Eleven-bit DSM sends at most 12 channels and keeps a shorter list as it is;
				// ten-bit DSM always sends exactly 7, cut or padded with 1500.
				sent.resize(format == DsmFormat::Bits11 ? (sent.size() > 12 ? 12 : sent.size()) : 7, 1500);
				const std::vector<Bytes> frames = dsm_frames(format, sent, kDsmDbm);
				// Twelve channels need two frames, sent in turn, so at the default 11 ms each
				// channel is refreshed every 22 ms.
				return frames[_cycle % frames.size()];
			}

		case Protocol::Sumd:
			return sumd_packet(_channels, _failsafe);

		case Protocol::Sumh:
			return sumh_packet(_channels);

		case Protocol::St24:
			return st24_channel_packet(_channels, kSt24Rssi, _frame_lost ? 1 : 0);

		case Protocol::Crsf: {
				Bytes f = crsf_rc_frame(_channels);

				// Link statistics now and then, as receivers send them.
				if (_cycle % 10 == 9) {
					// Goes out on cycles 9, 19, 29 and so on, in the same send as the channel
					// frame, and the pair counts once in _frames.
					const Bytes stats = crsf_frame(0x14, {0x28, 0x28, 0x64, 0x05, 0x00, 0x02, 0x03, 0x28, 0x64, 0x05});
					append(f, stats);
				}

				return f;
			}

		case Protocol::Ghst: {
				static const uint8_t types[4] = {0x10, 0x11, 0x12, 0x13};
				const uint8_t type = types[_cycle % 4];
				const uint16_t primary[4] = {ch(0), ch(1), ch(2), ch(3)};
				// The preset bytes are for type 0x13, where -60 is stored as 0xC4. The other types
				// overwrite all four.
				uint8_t tail[4] = {0, (uint8_t)kGhstDbm, 0, 0};

				if (type != 0x13) {
					// Every type carries channels 0 to 3, and the tail rotates through the rest:
					// 0x10 gives indices 4 to 7, 0x11 gives 8 to 11, 0x12 gives 12 to 15. Each of
					// these is therefore refreshed every fourth frame.
					const size_t first = 4 + 4 * (size_t)(type - 0x10);

					for (size_t i = 0; i < 4; i++) {
						tail[i] = ghst_aux_raw(ch(first + i));
					}
				}

				return ghst_rc_frame(type, primary, tail);
			}
		}

		return {};
	}

	HostMutex _lock;
	SerialLink *_link{nullptr};
	uint32_t _period_us{0};
	// Counts timer events since attachment, including those while off. It selects the DSM frame,
	// the CRSF statistics and the GHST type.
	uint64_t _cycle{0};
	uint32_t _noise{0x1234567};
	ClockEvent _event;
};

Slot &slot(int n)
{
	return port_slot<Slot>(n);
}

int slot_index(const char *port)
{
	return serial_uart_index(port);
}

class ReceiverPeer : public SerialPeer
{
public:
	ReceiverPeer(const ProtocolInfo &info, uint32_t period_us, std::vector<uint16_t> ch)
		: _info(info), _period_us(period_us), _channels(std::move(ch)) {}

	void attached(SerialLink &link) override
	{
		// A negative index leaves the peer without a slot, and its other callbacks then do
		// nothing.
		_slot = slot_index(link.port_name().c_str());

		if (_slot >= 0) {
			slot(_slot).attach(link, _info, _period_us, _channels);
		}
	}

	void detached() override
	{
		if (_slot >= 0) {
			slot(_slot).detach();
		}

		_slot = -1;
	}

	// The bytes sent to the receiver are only counted for the statistics; their content is
	// ignored.
	void received(const uint8_t *, const uint64_t *, size_t n) override
	{
		if (_slot >= 0) {
			slot(_slot).heard(n);
		}
	}

private:
	const ProtocolInfo &_info;
	const uint32_t _period_us;
	const std::vector<uint16_t> _channels;
	int _slot{-1};
};

// "1000,1500,..." into channel values; false if malformed.
bool parse_channels(const std::string &text, std::vector<uint16_t> *out)
{
	out->clear();
	const char *p = text.c_str();

	while (*p) {
		char *end = nullptr;
		const unsigned long v = strtoul(p, &end, 10);

		// Refuses an empty or non-numeric item, a value over 4000, a separator other than a comma
		// and a 33rd value. On failure out may already hold the earlier values.
		if (end == p || v > 4000 || (*end != ',' && *end != '\0') || out->size() >= 32) {
			return false;
		}

		out->push_back((uint16_t)v);
		p = *end ? end + 1 : end;
	}

	return !out->empty();
}

// Registered factories receive only the arguments, so the protocol is fixed by instantiating one
// function per value.
template<Protocol P>
std::unique_ptr<SerialPeer> make_receiver(const std::vector<std::string> &args, std::string *error)
{
	const ProtocolInfo *info = nullptr;

	for (const ProtocolInfo &i : kProtocols) {
		if (i.protocol == P) {
			info = &i;
		}
	}

	uint32_t period = info->period_us;
	std::vector<uint16_t> ch = default_channels();

	for (const std::string &a : args) {
		// atoi gives 0 for text that is no number, so such a period fails the 1000 us minimum and
		// ends in the error. The channels branch is empty because its condition has already filled
		// ch.
		if (a.compare(0, 7, "period=") == 0 && atoi(a.c_str() + 7) >= 1000) {
			period = (uint32_t)atoi(a.c_str() + 7);

		} else if (a.compare(0, 9, "channels=") == 0 && parse_channels(a.substr(9), &ch)) {
		} else {
			*error = std::string("rc:") + info->name + ": \"" + a + "\" is not period=<us> or channels=<us>,...";
			return nullptr;
		}
	}

	return std::unique_ptr<SerialPeer>(new ReceiverPeer(*info, period, ch));
}

// The PPM pulse train: one frame's edges are queued at each frame start.
class PpmTrain
{
public:
	bool start(const std::vector<uint16_t> &us)
	{
		// All checks come before the lock and any change, so a refused list leaves a running train
		// as it was.
		if (us.size() < 5 || us.size() > 20) {
			return false;
		}

		for (uint16_t v : us) {
			if (v < 800 || v > 2200) {
				return false;
			}
		}

		HostLock l(_lock);
		_channels = us;
		clock_schedule(&_event, now_us() + 1000, on_event, this);
		return true;
	}

	void stop()
	{
		HostLock l(_lock);
		// An empty list marks the train as stopped; frame() then returns without scheduling again.
		_channels.clear();
		clock_cancel(&_event);
	}

private:
	static constexpr uint16_t SEPARATOR_US = 300;

	static void on_event(void *arg) { static_cast<PpmTrain *>(arg)->frame(); }

	void frame()
	{
		HostLock l(_lock);

		if (_channels.empty()) {
			return;
		}

		const uint64_t start = _event.at_us;
		std::vector<PpmEdge> edges;

		for (uint64_t t : ppm_frame_edges(start, _channels, SEPARATOR_US)) {
			edges.push_back(PpmEdge{t, false});
		}

		tim3_inject_ppm_edges(edges.data(), edges.size());
		// The next frame starts one full period after this one was due, whatever the delay of the
		// callback.
		clock_schedule(&_event, start + ppm_frame_period(_channels, SEPARATOR_US), on_event, this);
	}

	HostMutex _lock;
	std::vector<uint16_t> _channels;
	ClockEvent _event;
};

PpmTrain &ppm()
{
	// Never deleted, so the clock event inside it stays valid even during static destruction at
	// exit.
	static PpmTrain *const train = new PpmTrain();
	return *train;
}

// rc <port> channels <us,...> | on | off | failsafe 0|1 | frame-lost 0|1 |
// corrupt <frames> | garbage <bytes> | stats
std::string rc_request(const std::vector<std::string> &w)
{
	const char *usage = "err usage: rc <port> channels <us,...> | on | off | failsafe 0|1 | frame-lost 0|1 | "
			    "corrupt <frames> | garbage <bytes> | stats";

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

		return "ok " + s.protocol + " frames=" + std::to_string(s.frames) + " rx=" + std::to_string(s.rx_bytes);
	}

	std::vector<uint16_t> ch;

	if (what == "channels" && w.size() == 4 && parse_channels(w[3], &ch)) {
		ok = receiver_set_channels(port, ch);

	} else if ((what == "on" || what == "off") && w.size() == 3) {
		ok = receiver_set_on(port, what == "on");

	} else if (what == "failsafe" && one) {
		ok = receiver_set_failsafe(port, w[3] == "1");

	} else if (what == "frame-lost" && one) {
		ok = receiver_set_frame_lost(port, w[3] == "1");

	} else if ((what == "corrupt" || what == "garbage") && w.size() == 4 && atoi(w[3].c_str()) > 0) {
		// The condition above has ensured a positive number, so the cast cannot wrap. Repeated
		// requests add up.
		const unsigned n = (unsigned)atoi(w[3].c_str());
		ok = what == "corrupt" ? receiver_corrupt(port, n) : receiver_garbage(port, n);

	} else {
		return usage;
	}

	return ok ? "ok" : "err no receiver on " + w[1];
}

// ppm frame <us,...> | ppm off
std::string ppm_request(const std::vector<std::string> &w)
{
	std::vector<uint16_t> ch;

	if (w.size() == 3 && w[1] == "frame" && parse_channels(w[2], &ch)) {
		// The parser allows up to 4000 us and 32 values; start() applies the narrower PPM limits,
		// so 2500 parses but is refused here.
		return ppm_start(ch) ? "ok" : "err 5..20 channels of 800..2200 us";
	}

	if (w.size() == 2 && w[1] == "off") {
		ppm_stop();
		return "ok";
	}

	return "err usage: ppm frame <us,...> | ppm off";
}

template<typename F>
bool on_slot(const char *port, F fn)
{
	return on_port_slot<Slot>(port, fn);
}

} // namespace

void register_models()
{
	static bool done = false;

	// A second call returns early, so models and verbs are registered once.
	if (done) {
		return;
	}

	done = true;
	serial_register_model("rc:sbus", make_receiver<Protocol::Sbus>);
	serial_register_model("rc:dsm", make_receiver<Protocol::Dsm>);
	serial_register_model("rc:dsm10", make_receiver<Protocol::Dsm10>);
	serial_register_model("rc:sumd", make_receiver<Protocol::Sumd>);
	serial_register_model("rc:sumh", make_receiver<Protocol::Sumh>);
	serial_register_model("rc:st24", make_receiver<Protocol::St24>);
	serial_register_model("rc:crsf", make_receiver<Protocol::Crsf>);
	serial_register_model("rc:ghst", make_receiver<Protocol::Ghst>);
	control::add_handler("rc", rc_request);
	control::add_handler("ppm", ppm_request);
}

// Takes the bare name, such as "sbus" without "rc:", and uses the default period and channels; an
// unknown name gives null.
std::unique_ptr<SerialPeer> receiver_peer(const std::string &protocol)
{
	for (const ProtocolInfo &i : kProtocols) {
		if (protocol == i.name) {
			return std::unique_ptr<SerialPeer>(new ReceiverPeer(i, i.period_us, default_channels()));
		}
	}

	return nullptr;
}

void power_on()
{
	ppm_stop();
}

bool receiver_set_channels(const char *port, const std::vector<uint16_t> &us)
{
	return on_slot(port, [&](Slot &s) { s._channels = us; });
}

bool receiver_set_on(const char *port, bool on)
{
	return on_slot(port, [&](Slot &s) { s._on = on; });
}

bool receiver_set_failsafe(const char *port, bool on)
{
	return on_slot(port, [&](Slot &s) { s._failsafe = on; });
}

bool receiver_set_frame_lost(const char *port, bool on)
{
	return on_slot(port, [&](Slot &s) { s._frame_lost = on; });
}

bool receiver_corrupt(const char *port, unsigned frames)
{
	return on_slot(port, [&](Slot &s) { s._corrupt += frames; });
}

bool receiver_garbage(const char *port, unsigned bytes)
{
	return on_slot(port, [&](Slot &s) { s._garbage += bytes; });
}

bool receiver_stats(const char *port, ReceiverStats *out)
{
	return on_slot(port, [&](Slot &s) {
		out->protocol = s._info->name;
		out->frames = s._frames;
		out->rx_bytes = s._rx_bytes;
	});
}

bool ppm_start(const std::vector<uint16_t> &us)
{
	return ppm().start(us);
}

void ppm_stop()
{
	ppm().stop();
}

} // namespace rc
} // namespace sim
} // namespace emu
