// The board's simulated vehicle. See emulation/sim/vehicle.h.

#include <emulation/sim/vehicle.h>

#include <emulation/chip/output_timers.h>
#include <emulation/clock.h>
#include <emulation/mask_guard.h>

#include <math.h>
#include <stdio.h>
#include <stdlib.h>

namespace emu
{
namespace sim
{
namespace
{

// Flies one simulated multirotor from the output timers' pulses. A clock event that rearms itself
// turns the last pulse of each output into a rotor command, steps the body and copies its motion
// into the world, where the sensor models read it. vehicle_parse_config builds the settings that
// vehicle_power_on hands to the single runner. Power, wind, gust, push and truth calls hold the
// mask guard while they touch that runner.
constexpr double EARTH_RADIUS_M = 6378137.0;
// A pulse older than this (the outputs stopped) commands nothing.
constexpr uint64_t PULSE_STALE_NS = 50000000;

// Either present with _event scheduled, or absent with it cancelled; start and stop change the two
// together.
class VehicleRunner
{
public:
	void start(const VehicleConfig &config)
	{
		// Cancelled first, so that no tick of the old schedule runs on the new config.
		clock_cancel(&_event);
		_config = config;

		if (!config.present) {
			_present = false;
			return;
		}

		// The body's position is in metres from here. Powering on again without a world reset
		// starts from the last published position.
		_origin = world::position();
		_body = Multirotor(config.params, world::seed() ^ 0x7e41c1e5ull);
		// Whole microseconds, rounded down: 3000 Hz gives 333 µs. rate_hz must not be zero; the
		// parser's range of 1000 to 100000 gives 1000 to 10 µs.
		_period_us = 1000000u / config.rate_hz;
		_present = true;
		// The world shows the new body at once, not one period later.
		publish();
		clock_schedule(&_event, now_us() + _period_us, on_tick, this);
	}

	// The world keeps the last published motion, and the body's last state stays readable.
	void stop()
	{
		clock_cancel(&_event);
		_present = false;
	}

	bool present() const { return _present; }
	Multirotor &body() { return _body; }

private:
	static void on_tick(void *arg)
	{
		VehicleRunner &self = *static_cast<VehicleRunner *>(arg);
		self.tick();
	}

	void tick()
	{
		float command[MAX_ROTORS];
		const unsigned n = _config.params.rotor_count;
		const uint64_t now_ns = now_us() * 1000;

		for (unsigned i = 0; i < n; i++) {
			command[i] = i < OUTPUT_CHANNELS ? command_of(i, now_ns) : 0.f;
		}

		_body.step(static_cast<float>(_period_us) * 1e-6f, command, n);
		publish();
		// Counts from the event's own due time, not from now, so that a late callback does not
		// shift the ticks after it.
		clock_schedule(&_event, _event.at_us + _period_us, on_tick, this);
	}

	// Linear from pwm_min (0) to pwm_max (1): with 1000 and 2000 µs, a 1700 µs pulse gives 0.7. A
	// width outside the two gives a value outside 0 to 1.
	float command_of(unsigned output, uint64_t now_ns) const
	{
		PulseRun run{};

		// The period is added so that a slow output does not go stale between its pulses; at 400
		// Hz the limit is 52.5 ms after the last start.
		if (!pulse_last(output, &run) || run.last_start_ns() + run.period_ns + PULSE_STALE_NS < now_ns) {
			return 0.f;
		}

		const float width_us = static_cast<float>(run.high_ns) / 1000.f;
		return (width_us - _config.pwm_min_us) / (_config.pwm_max_us - _config.pwm_min_us);
	}

	void publish()
	{
		const MultirotorState &s = _body.state();
		world::set_specific_force(_body.specific_force());
		world::set_angular_rate(s.rates);
		world::set_attitude(s.attitude);
		world::set_velocity_ned(s.velocity);
		// Metres become degrees on a sphere around the origin: 100 m north is about 0.0009 degrees
		// of latitude. A degree of longitude shrinks with the cosine of the latitude, so at 47
		// degrees 100 m east is about 0.0013.
		const double lat = _origin.lat_deg + (static_cast<double>(s.position.x) / EARTH_RADIUS_M) * (180.0 / M_PI);
		const double coslat = cos(_origin.lat_deg * (M_PI / 180.0));
		const double lon = _origin.lon_deg
				   + (static_cast<double>(s.position.y) / (EARTH_RADIUS_M * coslat)) * (180.0 / M_PI);
		// The body's z points down: -10 puts the vehicle 10 m above the origin.
		world::set_position(world::Geodetic{lat, lon, _origin.alt_m - s.position.z});
	}

	VehicleConfig _config{};
	Multirotor _body{};
	world::Geodetic _origin{world::DEFAULT_POSITION};
	uint32_t _period_us{1000};
	bool _present{false};
	ClockEvent _event{};
};

VehicleRunner &runner()
{
	// Lives as long as the process: its clock event points at it.
	static VehicleRunner *const r = new VehicleRunner();
	return *r;
}

} // namespace

bool vehicle_parse_float(const std::string &text, float *out)
{
	char *end = nullptr;
	const float v = strtof(text.c_str(), &end);

	// The whole text must be a finite number: "2.5kg", "nan" and an overflow to infinity fail and
	// leave *out alone. Empty text needs its own test, as its end is already '\0' and it would
	// read as 0.
	if (text.empty() || *end != '\0' || !isfinite(v)) {
		return false;
	}

	*out = v;
	return true;
}

bool vehicle_parse_config(const std::function<std::string(const std::string &)> &get, VehicleConfig *out,
			  std::string *error)
{
	// Filled locally and copied to *out only on success, so a refused key leaves the caller's
	// config unchanged.
	VehicleConfig c;
	const std::string kind = get("vehicle");

	if (kind.empty() || kind == "none") {
		*out = c;
		return true;
	}

	if (kind != "quad_x") {
		*error = "vehicle: unknown kind '" + kind + "' (quad_x or none)";
		return false;
	}

	c.present = true;
	c.params = quad_x_params();
	// Held aside because the ratio belongs to each rotor, with a sign; it is spread over them
	// after the table is read.
	float moment_ratio = 0.05f;
	float rate = 1000.f;

	// Each row points into the local config; both limits are themselves allowed.
	struct Key {
		const char *name;
		float *value;
		float min;
		float max;
	};
	const Key keys[] = {
		{"mass", &c.params.mass, 0.01f, 1000.f},
		{"ixx", &c.params.inertia.x, 1e-6f, 1000.f},
		{"iyy", &c.params.inertia.y, 1e-6f, 1000.f},
		{"izz", &c.params.inertia.z, 1e-6f, 1000.f},
		{"hover_throttle", &c.params.hover_throttle, 0.05f, 0.95f},
		{"thrust_coefficient", &c.params.thrust_coefficient, 0.f, 1.f},
		{"max_rotor_speed", &c.params.max_rotor_speed, 1.f, 100000.f},
		{"moment_ratio", &moment_ratio, 0.f, 1.f},
		{"motor_time_constant", &c.params.motor_time_constant, 0.0001f, 10.f},
		{"drag_linear", &c.params.drag_linear, 0.f, 100.f},
		{"drag_quadratic", &c.params.drag_quadratic, 0.f, 100.f},
		{"pwm_min", &c.pwm_min_us, 0.f, 20000.f},
		{"pwm_max", &c.pwm_max_us, 0.f, 20000.f},
		{"rate_hz", &rate, 1000.f, 100000.f},
	};

	for (const Key &k : keys) {
		const std::string text = get(std::string("vehicle.") + k.name);

		if (text.empty()) {
			continue;
		}

		float v = 0.f;

		// NaN would slip through both comparisons, but vehicle_parse_float has already refused it.
		if (!vehicle_parse_float(text, &v) || v < k.min || v > k.max) {
			*error = std::string("vehicle.") + k.name + ": bad value '" + text + "'";
			return false;
		}

		*k.value = v;
	}

	// Keeps the divisor in command_of above zero.
	if (!(c.pwm_max_us > c.pwm_min_us)) {
		*error = "vehicle.pwm_max must be above vehicle.pwm_min";
		return false;
	}

	// Only the signs of quad_x_params survive; the size is replaced even when the key is missing,
	// then by 0.05.
	for (unsigned i = 0; i < c.params.rotor_count; i++) {
		Rotor &r = c.params.rotors[i];
		r.moment_ratio = r.moment_ratio > 0.f ? moment_ratio : -moment_ratio;
	}

	c.rate_hz = static_cast<uint32_t>(rate);
	*out = c;
	return true;
}

void vehicle_power_on(const VehicleConfig &config)
{
	MaskGuard guard;
	runner().start(config);
}

void vehicle_power_off()
{
	MaskGuard guard;
	runner().stop();
}

VehicleTruth vehicle_truth()
{
	// One guard spans presence, time and state, so they belong to the same moment.
	MaskGuard guard;
	return VehicleTruth{runner().present(), now_us(), runner().body().state()};
}

// Acts on the current body only; the next power-on with a vehicle builds a new one.
void vehicle_set_wind(const Vector3f &mean)
{
	MaskGuard guard;
	runner().body().set_wind(mean);
}

void vehicle_set_gusts(float sigma, float correlation_time)
{
	MaskGuard guard;
	runner().body().set_gusts(sigma, correlation_time);
}

void vehicle_push(const Vector3f &force, float seconds, const Vector3f &moment)
{
	MaskGuard guard;
	runner().body().push(force, seconds, moment);
}

std::string vehicle_truth_text()
{
	const VehicleTruth t = vehicle_truth();
	const MultirotorState &s = t.state;
	char buf[512];
	int n = snprintf(buf, sizeof(buf),
			 "t=%llu pos=%.4f,%.4f,%.4f vel=%.4f,%.4f,%.4f q=%.6f,%.6f,%.6f,%.6f rates=%.5f,%.5f,%.5f rotors=",
			 static_cast<unsigned long long>(t.time_us), (double)s.position.x, (double)s.position.y,
			 (double)s.position.z, (double)s.velocity.x, (double)s.velocity.y, (double)s.velocity.z,
			 (double)s.attitude.w, (double)s.attitude.x, (double)s.attitude.y, (double)s.attitude.z,
			 (double)s.rates.x, (double)s.rates.y, (double)s.rates.z);
	std::string out(buf, n > 0 ? static_cast<size_t>(n) : 0);
	const unsigned rotors = runner().body().params().rotor_count;

	for (unsigned i = 0; i < rotors; i++) {
		// buf can be reused, as out already holds its own copy of the first part.
		snprintf(buf, sizeof(buf), i == 0 ? "%.2f" : ",%.2f", (double)s.rotor_speed[i]);
		out += buf;
	}

	out += s.on_ground ? " ground=1" : " ground=0";
	return out;
}

} // namespace sim
} // namespace emu
