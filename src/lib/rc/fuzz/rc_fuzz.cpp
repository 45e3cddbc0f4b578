// One serial RC receiver decoder (RC_PROTOCOL) under arbitrary input.
// Input: [max channels][chunk size][time step in 100 us][received bytes...].
// The bytes reach the decoder in chunks of that size (the stream decoders) or
// one at a time (SUMD, ST24). The caller's channel array has exactly the room
// it declares, so any write beyond it is caught; the decoder must never claim
// more channels than that room.

#include <lib/rc/crsf.h>
#include <lib/rc/dsm.h>
#include <lib/rc/ghst.h>
#include <lib/rc/sbus.h>
#include <lib/rc/st24.h>
#include <lib/rc/sumd.h>

#include <emulation/sim/rc_frames.h>
#include <tav_test/fuzz.h>

#include <memory>

namespace
{

using namespace emu::sim::rc;
using tav_fuzz::check;

// The build sets RC_PROTOCOL to one of these numbers, and the preprocessor then keeps only that
// decoder's limits, seeds, reset and call. One binary therefore tests one decoder, and a new
// protocol needs a branch in every one of these places.
#define RC_SBUS 1
#define RC_DSM 2
#define RC_SUMD 3
#define RC_ST24 4
#define RC_CRSF 5
#define RC_GHST 6

#if RC_PROTOCOL == RC_SBUS
// The 16 proportional channels and the two digital ones, which sbus_parse adds only when the
// caller has room for 18.
constexpr unsigned MAX_CHANNELS = 18;
#elif RC_PROTOCOL == RC_DSM
constexpr unsigned MAX_CHANNELS = DSM_MAX_CHANNELS;
#elif RC_PROTOCOL == RC_SUMD
constexpr unsigned MAX_CHANNELS = SUMD_MAX_CHANNELS;
#elif RC_PROTOCOL == RC_ST24
constexpr unsigned MAX_CHANNELS = 24;
#elif RC_PROTOCOL == RC_CRSF
constexpr unsigned MAX_CHANNELS = CRSF_CHANNELS;
#elif RC_PROTOCOL == RC_GHST
constexpr unsigned MAX_CHANNELS = GHST_CHANNELS;
#else
#error "RC_PROTOCOL names no decoder"
#endif

// There must be at least as many values here as the longest request, channels(24), because
// channels() copies the first n without a bounds check.
const std::vector<uint16_t> kChannels = {1000, 1100, 1200, 1300, 1400, 1500, 1600, 1700, 1800, 1900, 2000, 999,
					 1494, 1499, 1999, 1234, 1100, 1900, 1000, 2000, 1500, 1600, 1700, 1800};

// Some protocols build their seeds without calling this, hence the maybe_unused.
[[maybe_unused]] std::vector<uint16_t> channels(size_t n)
{
	return std::vector<uint16_t>(kChannels.begin(), kChannels.begin() + static_cast<long>(n));
}

// The input header, then the frames one after the other.
Bytes seed(const std::vector<Bytes> &frames, uint8_t max = MAX_CHANNELS, uint8_t chunk = 0, uint8_t step = 70)
{
	// The order must match the three header reads in LLVMFuzzerTestOneInput. A max of MAX_CHANNELS
	// survives the modulo there, chunk 0 hands over all bytes at once, and step 70 means 7000 us,
	// more than the 5000 us gap a DSM frame needs.
	Bytes b{max, chunk, step};

	for (const Bytes &f : frames) {
		append(b, f);
	}

	return b;
}

std::vector<Bytes> make_seeds()
{
#if RC_PROTOCOL == RC_SBUS
	const Bytes plain = sbus_frame(kChannels, {});
	const Bytes flagged = sbus_frame(kChannels, {true, true, true, true, 0x04});
	// The second seed cuts frames into chunks of 7, so they continue across calls, and leaves no
	// room for the digital channels. In the third, the stray 0x0F opens a false frame that
	// swallows the first 23 bytes of the real one behind it.
	return {seed({plain, plain}), seed({flagged, plain}, 8, 7), seed({plain, Bytes{0x0F, 0x00}, plain}, 16, 1)};
#elif RC_PROTOCOL == RC_DSM
	std::vector<Bytes> ten = dsm_frames(DsmFormat::Bits10, channels(7), 0);
	std::vector<Bytes> eleven = dsm_frames(DsmFormat::Bits11, channels(12), -60);
	std::vector<Bytes> seeds;

	// A frame per chunk, with more than the inter-frame gap between chunks.
	for (const auto &cycle : {ten, eleven}) {
		std::vector<Bytes> frames;

		for (int i = 0; i < 4; i++) {
			frames.insert(frames.end(), cycle.begin(), cycle.end());
		}

		seeds.push_back(seed(frames, MAX_CHANNELS, DSM_FRAME_SIZE, 70));
		// Chunks of 5 bytes come 2000 us apart, too close to count as a gap, so this seed covers
		// split frames and the unsynchronised path. Room for 6 channels is less than either layout
		// has.
		seeds.push_back(seed(frames, 6, 5, 20));
	}

	return seeds;
#elif RC_PROTOCOL == RC_SUMD
	return {seed({sumd_packet(channels(8), false), sumd_packet(channels(16), true)}),
		seed({sumh_packet(channels(8)), sumd_packet(channels(24), false)}, 12)};
#elif RC_PROTOCOL == RC_ST24
	// Packet type 2 completes without touching the channel outputs. The 24-channel packet after it
	// has to be cut to the 10 entries the caller offers.
	return {seed({st24_channel_packet(channels(12), 80, 1), st24_channel_packet(channels(24), 100, 0)}),
		seed({st24_packet(2, Bytes(20, 0x11)), st24_channel_packet(channels(24), 50, 3)}, 10)};
#elif RC_PROTOCOL == RC_CRSF
	const Bytes rc = crsf_rc_frame(kChannels);
	const Bytes link = crsf_frame(0x14, Bytes(10, 0x20));
	// The two bytes before the last frame read as an address and a length of 2, so a real frame
	// begins where a type and CRC are expected.
	return {seed({rc, link, rc}), seed({link, rc}, 8, 5), seed({Bytes{0xC8, 0x02}, rc}, 16, 1)};
#elif RC_PROTOCOL == RC_GHST
	const uint16_t primary[4] = {1000, 1250, 1750, 2000};
	const uint8_t aux[4] = {ghst_aux_raw(1100), ghst_aux_raw(1300), ghst_aux_raw(1700), ghst_aux_raw(1900)};
	// Type 0x13 carries these in place of auxiliary channels, and the decoder takes the strength
	// from the second byte, here 70.
	const uint8_t rssi[4] = {100, 70, 10, 0};
	std::vector<Bytes> frames;

	for (uint8_t type = 0x10; type <= 0x13; type++) {
		frames.push_back(ghst_rc_frame(type, primary, type == 0x13 ? rssi : aux));
	}

	// Ten payload bytes give this frame the same length as an RC frame, so only its type keeps it
	// from being decoded as channels.
	frames.push_back(ghst_frame(0x23, Bytes(10, 0x33)));
	return {seed(frames), seed(frames, 6, 3)};
#endif
}

// Decoder state is static and outlives a run. Without this, a frame left open by one input would
// swallow the first bytes of the next. The descriptor -1 is enough because only the decoder side
// of the configuration matters here.
void reset()
{
#if RC_PROTOCOL == RC_SBUS
	sbus_config(-1, false);
#elif RC_PROTOCOL == RC_DSM
	dsm_config(-1);
#elif RC_PROTOCOL == RC_CRSF
	crsf_config(-1);
#elif RC_PROTOCOL == RC_GHST
	ghst_config(-1);
#else
	// The byte decoders have no reset: zeros end whatever packet is open.
	uint16_t values[MAX_CHANNELS];
	uint8_t rssi, count;
	uint16_t n;
#if RC_PROTOCOL == RC_SUMD
	bool failsafe;
	auto zero = [&] { return sumd_decode(0, &rssi, &count, &n, values, MAX_CHANNELS, &failsafe) == SUMD_NOT_SYNCHRONISED; };
#else
	// A zero cannot open an ST24 packet, since that takes 0x55, so this result proves the decoder
	// is idle.
	auto zero = [&] { return st24_decode(0, &rssi, &count, &n, values, MAX_CHANNELS) == ST24_NOT_SYNCHRONISED; };
#endif
	bool idle = false;

	// The zero that closes an open packet returns a different code, so it takes at least one more
	// to see the idle result. The bound turns a decoder that never gets there into a reported
	// failure instead of a hang.
	for (int i = 0; i < 100 && !idle; i++) {
		idle = zero();
	}

	check(idle, "the decoder stays inside a packet after 100 zero bytes");
#endif
}

} // namespace

// libFuzzer calls this once, before the first input.
extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
	tav_fuzz::write_seeds_if_asked(*argc, *argv, make_seeds);
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	tav_fuzz::Reader in(data, size);
	// The range is 0 to MAX_CHANNELS + 7, so the decoder meets a caller with no room at all, one
	// with too little and one with more than it can fill.
	const uint16_t max = in.u8() % (MAX_CHANNELS + 8);
	const size_t chunk = in.u8();
	// From 0 to 25500 us per chunk. A header value of 51 or more exceeds the DSM frame gap;
	// smaller ones keep the chunks in one burst.
	const uint64_t step = in.u8() * 100ull;
	reset();

	// Exactly `max` entries: a write past them is caught.
	std::unique_ptr<uint16_t[]> values(new uint16_t[max]());
	uint16_t num = 0;
	[[maybe_unused]] uint64_t now = 1000000;   // the stream decoders use the time of arrival

	while (!in.empty()) {
		size_t n = chunk == 0 ? in.left() : chunk;
		const uint8_t *bytes = in.take(n);
		// The clock moves before the call, so all bytes of a chunk share one arrival time.
		now += step;
#if RC_PROTOCOL == RC_SBUS
		bool failsafe, frame_drop;
		unsigned drops;

		// The count is checked only after a true result, because only then has the decoder set it.
		if (sbus_parse(now, bytes, static_cast<unsigned>(n), values.get(), &num, &failsafe, &frame_drop, &drops, max)) {
			check(num <= max, "sbus: more channels than the caller has room for");
		}

#elif RC_PROTOCOL == RC_DSM
		bool eleven;
		unsigned drops;
		int8_t rssi;

		if (dsm_parse(now, bytes, static_cast<unsigned>(n), values.get(), &num, &eleven, &drops, &rssi, max)) {
			check(num <= max, "dsm: more channels than the caller has room for");
		}

#elif RC_PROTOCOL == RC_CRSF

		if (crsf_parse(now, bytes, static_cast<unsigned>(n), values.get(), &num, max)) {
			check(num <= max, "crsf: more channels than the caller has room for");
		}

#elif RC_PROTOCOL == RC_GHST
		int8_t rssi;

		if (ghst_parse(now, bytes, static_cast<unsigned>(n), values.get(), &rssi, &num, max)) {
			check(num <= max, "ghst: more channels than the caller has room for");
		}

#else

		// These decoders keep their own position in the packet, so the chunk size makes no
		// difference to them.
		for (size_t i = 0; i < n; i++) {
			uint8_t rssi, count;
#if RC_PROTOCOL == RC_SUMD
			bool failsafe;

			if (sumd_decode(bytes[i], &rssi, &count, &num, values.get(), max, &failsafe) == SUMD_PACKET_COMPLETE) {
				check(num <= max, "sumd: more channels than the caller has room for");
			}

#else

			// Other results, such as a finished GPS packet, leave num as it was, so there is
			// nothing to check.
			if (st24_decode(bytes[i], &rssi, &count, &num, values.get(), max) == ST24_PACKET_COMPLETE) {
				check(num <= max, "st24: more channels than the caller has room for");
			}

#endif
		}

#endif
	}

	return 0;
}
