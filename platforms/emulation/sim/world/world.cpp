// The simulated world. See emulation/sim/world.h.

#include <emulation/sim/world.h>

#include <emulation/irq.h>
#include <emulation/mask_guard.h>

#include <math.h>
#include <stdlib.h>

namespace emu
{
namespace sim
{
namespace
{

// Holds the quantities that the sensor models sample in one state, and generates repeatable noise
// for them. Getters and setters copy single values under the mask guard. Pressure, heading and the
// field in board axes are not stored but worked out at each read from the altitude, attitude and
// earth field, so no setter has to refresh them. NoiseSource stands apart: it takes no lock and
// its stream belongs to whoever owns the object.
constexpr uint64_t DEFAULT_SEED = 0x5eed5eedu;
constexpr float DEFAULT_ACCEL_NOISE = 0.02f;    // m/s^2
constexpr float DEFAULT_GYRO_NOISE = 0.001f;    // rad/s
constexpr float DEFAULT_BARO_NOISE = 1.5f;      // Pa
constexpr float DEFAULT_MAG_NOISE = 0.001f;     // gauss

// These initialisers are both the values at start and those that reset() restores. The attitude is
// the identity: level, heading north.
struct State {
	Vector3f specific_force{0.f, 0.f, -world::GRAVITY};
	Vector3f angular_rate{0.f, 0.f, 0.f};
	float temperature{25.f};
	float accel_noise{DEFAULT_ACCEL_NOISE};
	float gyro_noise{DEFAULT_GYRO_NOISE};
	uint64_t seed{DEFAULT_SEED};
	world::Geodetic position{world::DEFAULT_POSITION};
	Vector3f velocity_ned{0.f, 0.f, 0.f};
	Quaternion attitude{1.f, 0.f, 0.f, 0.f};
	Vector3f earth_field{0.203f, 0.004f, 0.435f};
	float baro_noise{DEFAULT_BARO_NOISE};
	float mag_noise{DEFAULT_MAG_NOISE};
};

State g_state;

} // namespace

namespace world
{

// Noise streams already seeded are not rewound; their owners have to reseed them.
void reset()
{
	MaskGuard guard;
	g_state = State{};
}

Vector3f specific_force()
{
	MaskGuard guard;
	return g_state.specific_force;
}

Vector3f angular_rate()
{
	MaskGuard guard;
	return g_state.angular_rate;
}

float temperature()
{
	MaskGuard guard;
	return g_state.temperature;
}

// Guards one quantity only. A caller that changes several together holds its own MaskGuard around
// the calls, as vehicle_power_on does; the guards nest.
void set_specific_force(const Vector3f &f)
{
	MaskGuard guard;
	g_state.specific_force = f;
}

void set_angular_rate(const Vector3f &w)
{
	MaskGuard guard;
	g_state.angular_rate = w;
}

void set_temperature(float celsius)
{
	MaskGuard guard;
	g_state.temperature = celsius;
}

float accel_noise()
{
	MaskGuard guard;
	return g_state.accel_noise;
}

float gyro_noise()
{
	MaskGuard guard;
	return g_state.gyro_noise;
}

void set_noise(float accel_sigma, float gyro_sigma)
{
	MaskGuard guard;
	// A negative deviation counts as no noise.
	g_state.accel_noise = accel_sigma < 0.f ? 0.f : accel_sigma;
	g_state.gyro_noise = gyro_sigma < 0.f ? 0.f : gyro_sigma;
}

Geodetic position()
{
	MaskGuard guard;
	return g_state.position;
}

void set_position(const Geodetic &p)
{
	MaskGuard guard;
	g_state.position = p;
}

Vector3f velocity_ned()
{
	MaskGuard guard;
	return g_state.velocity_ned;
}

void set_velocity_ned(const Vector3f &v)
{
	MaskGuard guard;
	g_state.velocity_ned = v;
}

// Each number must be followed directly by its comma, the last by the end of the text:
// "47.1,8.7,488" passes, "47.1,8.7" and "47.1,8.7,488m" do not. *out is written only on success.
bool parse_position(const char *text, Geodetic *out)
{
	if (text == nullptr) {
		return false;
	}

	char *end = nullptr;
	const double lat = strtod(text, &end);

	if (end == text || *end != ',') {
		return false;
	}

	const char *p = end + 1;
	const double lon = strtod(p, &end);

	if (end == p || *end != ',') {
		return false;
	}

	p = end + 1;
	const double alt = strtod(p, &end);

	// Written as negated ranges so that "nan", which strtod accepts, is refused: its comparisons
	// are all false.
	if (end == p || *end != '\0' || !(lat >= -90.0 && lat <= 90.0) || !(lon >= -180.0 && lon <= 180.0)
	    || !(alt > -1000.0 && alt < 100000.0)) {
		return false;
	}

	*out = Geodetic{lat, lon, (float)alt};
	return true;
}

float altitude()
{
	MaskGuard guard;
	return g_state.position.alt_m;
}

// Standard atmosphere below 11 km: 288.15 K and 101325 Pa at sea level,
// 6.5 K per km lapse rate.
float pressure()
{
	const float h = altitude();
	// At 1000 m the base is 1 - 6.5 / 288.15 = 0.9774, and its power 0.887 gives about 89875 Pa.
	return 101325.f * powf(1.f - 0.0065f * h / 288.15f, 5.25588f);
}

float heading()
{
	const Quaternion q = attitude();
	// The yaw of the attitude, from -pi to pi. For a level turn of 90 degrees w = z = 0.7071,
	// which gives atan2(1, 0), or pi / 2.
	return atan2f(2.f * (q.w * q.z + q.x * q.y), 1.f - 2.f * (q.y * q.y + q.z * q.z));
}

Quaternion attitude()
{
	MaskGuard guard;
	return g_state.attitude;
}

void set_attitude(const Quaternion &q)
{
	MaskGuard guard;
	g_state.attitude = q;
}

Vector3f earth_field()
{
	MaskGuard guard;
	return g_state.earth_field;
}

Vector3f magnetic_field()
{
	// The transpose of the board-to-earth rotation takes the field into
	// board axes.
	const Vector3f v = earth_field();
	const Quaternion q = attitude();
	// Row and column of the board-to-earth matrix, valid for a unit quaternion only. The sums
	// below run down the columns, which is the transpose. Heading east, r10 = 1 and r01 = -1, so
	// the board's x gets the east component and its y the negated north one.
	const float r00 = 1.f - 2.f * (q.y * q.y + q.z * q.z);
	const float r01 = 2.f * (q.x * q.y - q.w * q.z);
	const float r02 = 2.f * (q.x * q.z + q.w * q.y);
	const float r10 = 2.f * (q.x * q.y + q.w * q.z);
	const float r11 = 1.f - 2.f * (q.x * q.x + q.z * q.z);
	const float r12 = 2.f * (q.y * q.z - q.w * q.x);
	const float r20 = 2.f * (q.x * q.z - q.w * q.y);
	const float r21 = 2.f * (q.y * q.z + q.w * q.x);
	const float r22 = 1.f - 2.f * (q.x * q.x + q.y * q.y);
	return {r00 * v.x + r10 * v.y + r20 * v.z, r01 * v.x + r11 * v.y + r21 * v.z, r02 * v.x + r12 * v.y + r22 * v.z};
}

// Latitude and longitude stay as they are.
void set_altitude(float metres)
{
	MaskGuard guard;
	g_state.position.alt_m = metres;
}

void set_heading(float radians)
{
	MaskGuard guard;
	// Half the angle, as quaternions need; any roll or pitch set before is lost.
	g_state.attitude = Quaternion{cosf(0.5f * radians), 0.f, 0.f, sinf(0.5f * radians)};
}

void set_earth_field(const Vector3f &ned)
{
	MaskGuard guard;
	g_state.earth_field = ned;
}

float baro_noise()
{
	MaskGuard guard;
	return g_state.baro_noise;
}

float mag_noise()
{
	MaskGuard guard;
	return g_state.mag_noise;
}

void set_baro_mag_noise(float baro_sigma, float mag_sigma)
{
	MaskGuard guard;
	g_state.baro_noise = baro_sigma < 0.f ? 0.f : baro_sigma;
	g_state.mag_noise = mag_sigma < 0.f ? 0.f : mag_sigma;
}

uint64_t seed()
{
	MaskGuard guard;
	return g_state.seed;
}

// Reaches only models that read the seed afterwards; running streams go on.
void set_seed(uint64_t seed)
{
	MaskGuard guard;
	g_state.seed = seed;
}

} // namespace world

void NoiseSource::reseed(uint64_t seed)
{
	_state = seed;
	// Otherwise the first normal() after a reseed would still come from the old stream.
	_has_spare = false;
	_spare = 0.f;
}

// splitmix64: every seed, zero included, gives a full-period stream.
uint64_t NoiseSource::next()
{
	// The state only counts in odd steps modulo 2^64, and the mixing works on a copy, so it cannot
	// shorten the period.
	uint64_t z = (_state += 0x9e3779b97f4a7c15ull);
	z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
	z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
	return z ^ (z >> 31);
}

float NoiseSource::uniform()
{
	// The top 24 bits fill a float's mantissa exactly.
	return static_cast<float>(next() >> 40) * (1.f / 16777216.f);
}

// Box-Muller: two uniforms give two independent normals; the second is kept.
float NoiseSource::normal()
{
	// Calls come in pairs: the first draws two uniforms, the second draws none.
	if (_has_spare) {
		_has_spare = false;
		return _spare;
	}

	const float u1 = 1.f - uniform();   // (0, 1]: the logarithm stays finite
	const float u2 = uniform();
	// The smallest u1 is 2^-24, so no sample lies further than about 5.77 from zero.
	const float r = sqrtf(-2.f * logf(u1));
	const float a = 6.2831853f * u2;
	_spare = r * sinf(a);
	_has_spare = true;
	return r * cosf(a);
}

} // namespace sim
} // namespace emu
