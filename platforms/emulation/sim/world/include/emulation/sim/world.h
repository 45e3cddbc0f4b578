#pragma once

// The simulated world the chip models measure: what an inertial sensor fixed
// to the board feels (specific force and angular rate in board axes), the
// board's temperature, the air pressure and magnetic field where it is, and
// the noise of the measurements.
//
// By default the vehicle is at rest and level on the ground: specific force
// (0, 0, -g), no rotation, 25 °C, small noise. Tests and the control
// interface change the quantities; models read them whenever they sample.
// Every call takes the interrupt-mask lock, which is how models (called
// from the bus under that lock) and setters stay consistent.

#include <stdint.h>

namespace emu
{
namespace sim
{

struct Vector3f {
	float x;
	float y;
	float z;
};

// Rotation from board axes to north-east-down, as a unit quaternion.
struct Quaternion {
	float w;
	float x;
	float y;
	float z;
};

namespace world
{

constexpr float GRAVITY = 9.80665f;   // m/s^2

// Back to the vehicle at rest with the default noise and seed.
void reset();

// Board axes: x forward, y right, z down. At rest the accelerometer feels
// the reaction to gravity, (0, 0, -g).
Vector3f specific_force();          // m/s^2
Vector3f angular_rate();            // rad/s
float temperature();                // degrees Celsius
void set_specific_force(const Vector3f &f);
void set_angular_rate(const Vector3f &w);
void set_temperature(float celsius);

// Standard deviations of the white noise on each axis of one sample.
float accel_noise();                // m/s^2
float gyro_noise();                 // rad/s
void set_noise(float accel_sigma, float gyro_sigma);

// Where the vehicle is: WGS-84 latitude and longitude (degrees) and the
// altitude above mean sea level (m), and its velocity over ground (m/s,
// north, east, down). By default at rest at DEFAULT_POSITION.
struct Geodetic {
	double lat_deg;
	double lon_deg;
	float alt_m;
};
constexpr Geodetic DEFAULT_POSITION{47.1234567, 8.7654321, 488.f};
Geodetic position();
void set_position(const Geodetic &p);
Vector3f velocity_ned();
void set_velocity_ned(const Vector3f &v);
// "<lat>,<lon>,<alt>" (degrees, degrees, metres) into a position; false if
// malformed or out of range.
bool parse_position(const char *text, Geodetic *out);

// Its altitude (that of position()) and its heading (yaw from north,
// level). Pressure follows the standard atmosphere at the
// altitude. The field is the earth's at the place, north-east-down; the
// board feels it turned by its attitude. By default heading north,
// with the field of a mid-latitude place, about 0.48 gauss dipping 65 deg.
float altitude();                   // m
float pressure();                   // Pa
float heading();                    // rad
Vector3f earth_field();             // gauss, north-east-down
Vector3f magnetic_field();          // gauss, board axes
void set_altitude(float metres);
// A level attitude turned by the heading.
void set_heading(float radians);
// The board's full attitude; the heading is its yaw, and the field in board
// axes is the earth field turned by it.
Quaternion attitude();
void set_attitude(const Quaternion &q);
void set_earth_field(const Vector3f &ned);

// Standard deviations of one barometer and one magnetometer sample.
float baro_noise();                 // Pa
float mag_noise();                  // gauss
void set_baro_mag_noise(float baro_sigma, float mag_sigma);

// The seed from which every model derives its noise stream; models that
// are reset after a change of seed repeat a run exactly.
uint64_t seed();
void set_seed(uint64_t seed);

} // namespace world

// A deterministic stream of normally distributed numbers. Each model keeps
// its own, seeded from the world's seed and a number of its own, so that
// models do not disturb each other's streams.
class NoiseSource
{
public:
	explicit NoiseSource(uint64_t seed = 0) { reseed(seed); }

	void reseed(uint64_t seed);

	// Uniform in [0, 1).
	float uniform();

	// Standard normal (mean 0, deviation 1).
	float normal();

private:
	uint64_t next();

	uint64_t _state{0};
	float _spare{0.f};
	bool _has_spare{false};
};

} // namespace sim
} // namespace emu
