#pragma once

// A multirotor as a rigid body: six degrees of freedom with quaternion
// attitude, rotors at given positions with a spin direction, thrust and
// drag-torque coefficients and a first-order motor lag, linear and quadratic
// body drag, ground contact and wind with seeded gusts. It steps at a fixed
// period; every step depends only on the state, the commands and the seed,
// so a run repeats exactly.
//
// Axes: earth north-east-down, origin on the ground where the vehicle
// starts; body x forward, y right, z down.

#include <emulation/sim/world.h>

#include <stdint.h>

namespace emu
{
namespace sim
{

constexpr unsigned MAX_ROTORS = 8;

struct Rotor {
	float px;            // m, from the centre of gravity
	float py;
	float moment_ratio;  // drag torque per thrust (m); positive spins counter-clockwise seen from above
};

struct MultirotorParams {
	float mass{1.5f};                       // kg
	Vector3f inertia{0.03f, 0.03f, 0.05f};  // kg m^2, principal axes
	unsigned rotor_count{0};
	Rotor rotors[MAX_ROTORS]{};
	float max_rotor_speed{1000.f};          // rad/s at full command
	float thrust_coefficient{0.f};          // N/(rad/s)^2; 0: from hover_throttle
	float hover_throttle{0.5f};             // command that holds the vehicle in still air
	float motor_time_constant{0.03f};       // s
	float drag_linear{0.1f};                // N/(m/s)
	float drag_quadratic{0.05f};            // N/(m/s)^2
	float rotation_damping{0.002f};         // N m/(rad/s)
};

// The quad X of the board's default airframe: rotors at +-0.1414 m,
// front-right and rear-left counter-clockwise.
MultirotorParams quad_x_params();

struct MultirotorState {
	Vector3f position;      // m, NED from the start
	Vector3f velocity;      // m/s, NED
	Vector3f acceleration;  // m/s^2, NED, of the last step
	Quaternion attitude;    // body to NED
	Vector3f rates;         // rad/s, body
	float rotor_speed[MAX_ROTORS];  // rad/s
	bool on_ground;
};

class Multirotor
{
public:
	explicit Multirotor(const MultirotorParams &params = quad_x_params(), uint64_t seed = 0);

	// Back to rest on the ground at the origin, level, heading north.
	void reset(uint64_t seed);

	// Advances by `dt` seconds with the rotor commands `command[i]` in [0, 1].
	void step(float dt, const float *command, unsigned count);

	const MultirotorState &state() const { return _state; }
	const MultirotorParams &params() const { return _params; }
	float thrust_coefficient() const { return _kt; }

	// What an accelerometer fixed to the body feels, in body axes (m/s^2).
	Vector3f specific_force() const;

	// Mean wind (m/s, NED), the deviation of the gusts on each axis (m/s,
	// Gauss-Markov with `gust_time` s correlation) and a one-off push: a force
	// (N, NED) and a moment (N m, body axes: a blow that tips the vehicle) for
	// `seconds`. The air's drag acts at the centre of mass; only a push turns it.
	void set_wind(const Vector3f &mean) { _wind_mean = mean; }
	void set_gusts(float sigma, float correlation_time);
	void push(const Vector3f &force, float seconds, const Vector3f &moment = Vector3f{0.f, 0.f, 0.f});
	Vector3f wind() const;

private:
	void step_wind(float dt);

	MultirotorParams _params;
	float _kt{0.f};
	MultirotorState _state{};
	Vector3f _wind_mean{0.f, 0.f, 0.f};
	Vector3f _gust{0.f, 0.f, 0.f};
	float _gust_sigma{0.f};
	float _gust_time{1.f};
	Vector3f _push{0.f, 0.f, 0.f};
	Vector3f _push_moment{0.f, 0.f, 0.f};
	float _push_left{0.f};
	NoiseSource _noise;
};

} // namespace sim
} // namespace emu
