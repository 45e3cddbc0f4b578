// The PPM edge decoder under arbitrary capture sequences.
// Input: records of three bytes, [ticks since the last edge, 16 bits LE]
// [flags: bit 0 = an edge was lost before this one]. The captured counter is
// the running sum, wrapping at 16 bits as the timer's does. A frame the
// decoder accepts must have the locked channel count, within the buffer,
// and only channel values inside the valid range.

#include "../hrt_ppm.h"

#include <drivers/drv_hrt.h>

#include <emulation/sim/rc_frames.h>
#include <tav_test/started_timer.h>
#include <tav_test/fuzz.h>

namespace
{

using tav_fuzz::Bytes;
using tav_fuzz::check;

// The edges of `frames` frames of `us` as input records.
Bytes train(const std::vector<uint16_t> &us, unsigned frames, uint16_t separator_us = 400)
{
	Bytes b;
	uint64_t start = 10000, last = 0;

	for (unsigned f = 0; f < frames; f++) {
		for (uint64_t t : emu::sim::rc::ppm_frame_edges(start, us, separator_us)) {
			const uint16_t delta = static_cast<uint16_t>(t - last);
			b.insert(b.end(), {static_cast<uint8_t>(delta), static_cast<uint8_t>(delta >> 8), 0});
			last = t;
		}

		start += emu::sim::rc::ppm_frame_period(us, separator_us);
	}

	return b;
}

std::vector<Bytes> make_seeds()
{
	const std::vector<uint16_t> eight = {1000, 1100, 1200, 1300, 1400, 1500, 1600, 1700};
	std::vector<uint16_t> twenty(20, 1500);
	Bytes changing = train(eight, 6);
	const Bytes five = train({900, 2100, 1500, 1500, 1500}, 6);
	changing.insert(changing.end(), five.begin(), five.end());
	return {train(eight, 8), changing, train(twenty, 8, 300)};
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
	tav_fuzz::write_seeds_if_asked(*argc, *argv, make_seeds);
	// A started timer, for the time stamps of accepted frames.
	start_timer_on_fake_clock();
	fake_os::advance(1000);
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	tav_fuzz::Reader in(data, size);
	hrt_ppm_init();
	uint16_t count = 0;

	while (in.left() >= 3) {
		count = static_cast<uint16_t>(count + in.u16());
		const bool overflow = (in.u8() & 1) != 0;
		hrt_ppm_decode(count, overflow);
		check(ppm_decoded_channels <= PPM_MAX_CHANNELS, "ppm: more channels locked than the buffer holds");

		// The time stamp marks an accepted frame; cleared to see the next.
		if (ppm_last_valid_decode != 0) {
			ppm_last_valid_decode = 0;
			check(ppm_decoded_channels >= 5, "ppm: a frame of fewer than 5 channels accepted");

			for (unsigned i = 0; i < ppm_decoded_channels; i++) {
				check(ppm_buffer[i] >= 800 && ppm_buffer[i] <= 2200, "ppm: a channel value out of range accepted");
			}
		}
	}

	return 0;
}
