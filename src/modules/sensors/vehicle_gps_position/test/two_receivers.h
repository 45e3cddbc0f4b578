#pragma once

// Two receivers for the tests: A, and B about 20 m north and 10 m west of
// it and 3 m higher, each with its own velocity, and accuracy figures to
// give them.

#include <uORB/topics/sensor_gps.h>

#include <cmath>
#include <cstdint>

namespace two_receivers
{

struct Receiver {
	uint32_t device_id;
	int32_t lat;   // 1e-7 degrees
	int32_t lon;   // 1e-7 degrees
	int32_t alt;   // mm
	uint8_t satellites;
	float vel_n, vel_e, vel_d, vel;   // m/s
};

constexpr Receiver A{0x00A10001, 473977419, 85455938, 488000, 8, 1.0f, 2.0f, -0.5f, 2.2f};
constexpr Receiver B{0x00B20002, A.lat + 1800, A.lon - 1300, A.alt + 3000, 12, 1.6f, 1.4f, -0.2f, 2.1f};

struct Accuracy {
	float speed;  // m/s
	float hpos;   // m
	float vpos;   // m
};

constexpr Accuracy GOOD{0.5f, 1.f, 2.f};
constexpr Accuracy FAIR{1.f, 3.f, 4.f};
constexpr Accuracy POOR{20.f, 50.f, 80.f};

// Receiver `r`'s solution at time t (us), its sample taken 20 ms before.
inline sensor_gps_s solution(const Receiver &r, uint8_t fix_type, const Accuracy &acc, uint64_t t)
{
	sensor_gps_s gps{};
	gps.timestamp = t;
	gps.timestamp_sample = t - 20000;
	gps.device_id = r.device_id;
	gps.lat = r.lat;
	gps.lon = r.lon;
	gps.alt = r.alt;
	gps.fix_type = fix_type;
	gps.satellites_used = r.satellites;
	gps.s_variance_m_s = acc.speed;
	gps.eph = acc.hpos;
	gps.epv = acc.vpos;
	gps.hdop = 0.9f;
	gps.vdop = 1.3f;
	gps.vel_n_m_s = r.vel_n;
	gps.vel_e_m_s = r.vel_e;
	gps.vel_d_m_s = r.vel_d;
	gps.vel_m_s = r.vel;
	gps.vel_ned_valid = true;
	gps.heading = NAN;
	gps.heading_offset = NAN;
	gps.heading_accuracy = NAN;
	return gps;
}

// The point a fraction `weight_b` of the way from A to B; over 20 m the
// straight line in degrees and the great circle agree to far below 1e-7°.
struct Point {
	double lat;
	double lon;
	double alt;
};

inline Point between_a_and_b(double weight_b)
{
	return Point{A.lat + weight_b * (B.lat - A.lat), A.lon + weight_b * (B.lon - A.lon),
		     A.alt + weight_b * (B.alt - A.alt)};
}

} // namespace two_receivers
