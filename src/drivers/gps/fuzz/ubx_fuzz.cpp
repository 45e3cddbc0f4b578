// The UBX frame parser of the GPS driver under arbitrary receiver output.
// Input: [mode: bits 0-2 the driver's UBX mode, bit 7 no satellite record]
// then the bytes the receiver sends, fed one at a time. Writes to the
// receiver are taken and dropped. The satellite record must never claim more
// satellites than it holds.

#include "../devices/ubx.h"

#include <emulation/sim/ubx_frames.h>
#include <tav_test/started_timer.h>
#include <tav_test/fuzz.h>

#include <memory>

namespace
{

using namespace emu::sim::gps;
using tav_fuzz::check;

int callback(GPSCallbackType type, void *data1, int data2, void *user)
{
	(void)data1;
	(void)user;
	return type == GPSCallbackType::writeDeviceData ? data2 : 0;
}

// A satellite list (NAV-SAT or NAV-SVINFO): an 8-byte header with the count
// at `count_at`, then 12 bytes per satellite.
Bytes satellites(uint8_t id, size_t count_at, uint8_t count)
{
	Bytes p(8 + 12u * count, 0);
	p[4] = 1;
	p[count_at] = count;

	for (uint8_t i = 0; i < count; i++) {
		p[8 + 12 * i] = i;
		p[8 + 12 * i + 1] = static_cast<uint8_t>(i + 1);
		p[8 + 12 * i + 2] = 40;
	}

	return ubx_frame(0x01, id, p);
}

Bytes with_mode(uint8_t mode, const std::vector<Bytes> &frames)
{
	Bytes b{mode};

	for (const Bytes &f : frames) {
		b.insert(b.end(), f.begin(), f.end());
	}

	return b;
}

std::vector<Bytes> make_seeds()
{
	Solution s;
	s.lat = 471234567;
	s.lon = 87654321;
	s.hmsl_mm = 488000;
	Bytes relposned(64, 0);
	relposned[0] = 1;
	put_u32(relposned, 60, 0x137);
	const Bytes text{'h', 'e', 'l', 'l', 'o'};
	return {
		with_mode(0, {mon_ver("SIM 1.00", "00190000", {"PROTVER=27.50", "MOD=ZED-F9P"}), ack(0x06, 0x8A, true),
			      nav_pvt(s, 1000), nav_dop(1000, 90, 130), nav_status(1000, 3, 1), mon_rf(1, 40, 3000, 20)}),
		with_mode(0, {satellites(0x35, 5, 3), satellites(0x30, 4, 2), ubx_frame(0x04, 0x01, text),
			      ubx_frame(0x01, 0x02, Bytes(28, 1)), ubx_frame(0x01, 0x12, Bytes(36, 2)),
			      ubx_frame(0x01, 0x21, Bytes(20, 3)), ubx_frame(0x01, 0x06, Bytes(52, 4))}),
		with_mode(1, {ubx_frame(0x01, 0x3C, relposned), nav_pvt(s, 2000), ack(0x06, 0x8A, false)}),
		with_mode(0x80, {satellites(0x35, 5, 40), mon_ver("ROM", "00080000", {}, false)}),
	};
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
	tav_fuzz::write_seeds_if_asked(*argc, *argv, make_seeds);
	start_timer_on_fake_clock();
	fake_os::advance(1000);
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	tav_fuzz::Reader in(data, size);
	const uint8_t mode = in.u8();
	sensor_gps_s gps{};
	std::unique_ptr<satellite_info_s> sats(mode & 0x80 ? nullptr : new satellite_info_s{});
	GPSDriverUBX driver(GPSHelper::Interface::UART, callback, nullptr, &gps, sats.get(), 7, 0.f, 57600,
			    static_cast<GPSDriverUBX::UBXMode>((mode & 7) % 6));

	while (!in.empty()) {
		driver.parseChar(in.u8());

		if (sats) {
			check(sats->count <= satellite_info_s::SAT_INFO_MAX_SATELLITES, "ubx: more satellites than the record holds");
		}
	}

	return 0;
}
