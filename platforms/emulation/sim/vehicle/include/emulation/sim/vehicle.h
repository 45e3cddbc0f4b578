#pragma once

// The simulated vehicle of a board: a multirotor stepped at a fixed rate on
// the emulated clock, driven by the output timers' pulses (output i drives
// rotor i; `pwm_min`..`pwm_max` µs map to no..full command) and writing its
// motion into the world the chip and peer models measure. Without a vehicle
// the world is left alone.
//
// instance.conf: `vehicle = quad_x` chooses it; `vehicle.<key>` overrides
// mass, ixx, iyy, izz, hover_throttle, thrust_coefficient, max_rotor_speed,
// moment_ratio, motor_time_constant, drag_linear, drag_quadratic, pwm_min,
// pwm_max and rate_hz (at least 1000).
//
// Control interface, verb `vehicle`:
//   vehicle state                    true state (see below)
//   vehicle wind <n> <e> <d>         mean wind, m/s
//   vehicle gusts <sigma> [<tau>]    gust deviation m/s, correlation time s
//   vehicle push <n> <e> <d> <s> [<x> <y> <z>]
//                                    a force in N for s seconds, and a
//                                    moment in N m about the body axes

#include <emulation/sim/multirotor.h>

#include <functional>
#include <string>

namespace emu
{
namespace sim
{

struct VehicleConfig {
	bool present{false};
	MultirotorParams params{};
	float pwm_min_us{1000.f};
	float pwm_max_us{2000.f};
	uint32_t rate_hz{1000};
};

// Reads the vehicle keys through `get` (empty: not set). False with a
// message in `error` when a key is unknown, malformed or out of range.
bool vehicle_parse_config(const std::function<std::string(const std::string &)> &get, VehicleConfig *out,
			  std::string *error);

// Starts the vehicle at rest at the world's position and the current
// emulated time (none: stops it); the seed comes from the world's.
void vehicle_power_on(const VehicleConfig &config);
void vehicle_power_off();

struct VehicleTruth {
	bool present;
	uint64_t time_us;
	MultirotorState state;
};
VehicleTruth vehicle_truth();

void vehicle_set_wind(const Vector3f &mean);
void vehicle_set_gusts(float sigma, float correlation_time);
void vehicle_push(const Vector3f &force, float seconds, const Vector3f &moment = Vector3f{0.f, 0.f, 0.f});

// One line of the true state: "t=<us> pos=<n>,<e>,<d> vel=<n>,<e>,<d>
// q=<w>,<x>,<y>,<z> rates=<x>,<y>,<z> rotors=<r0>,..., ground=<0|1>".
std::string vehicle_truth_text();

// A finite number that is the whole of `text`.
bool vehicle_parse_float(const std::string &text, float *out);

// Adds the `vehicle` verb to the control interface.
void vehicle_register();

} // namespace sim
} // namespace emu
