// The multirotor rigid body. See emulation/sim/multirotor.h.

#include <emulation/sim/multirotor.h>

#include <math.h>

namespace emu
{
namespace sim
{
namespace
{

Vector3f add(const Vector3f &a, const Vector3f &b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }
Vector3f scale(const Vector3f &a, float k) { return {a.x * k, a.y * k, a.z * k}; }
Vector3f cross(const Vector3f &a, const Vector3f &b)
{
	return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}

// v turned from body to earth axes by q (inverse: the conjugate).
Vector3f rotate(const Quaternion &q, const Vector3f &v)
{
	const Vector3f u{q.x, q.y, q.z};
	const Vector3f t = scale(cross(u, v), 2.f);
	return add(add(v, scale(t, q.w)), cross(u, t));
}

Quaternion conjugate(const Quaternion &q) { return {q.w, -q.x, -q.y, -q.z}; }

Quaternion level_with_yaw(const Quaternion &q)
{
	const float yaw = atan2f(2.f * (q.w * q.z + q.x * q.y), 1.f - 2.f * (q.y * q.y + q.z * q.z));
	return {cosf(0.5f * yaw), 0.f, 0.f, sinf(0.5f * yaw)};
}

} // namespace

MultirotorParams quad_x_params()
{
	MultirotorParams p;
	p.rotor_count = 4;
	p.rotors[0] = {0.1414f, 0.1414f, 0.05f};
	p.rotors[1] = {-0.1414f, 0.1414f, -0.05f};
	p.rotors[2] = {-0.1414f, -0.1414f, 0.05f};
	p.rotors[3] = {0.1414f, -0.1414f, -0.05f};
	return p;
}

Multirotor::Multirotor(const MultirotorParams &params, uint64_t seed) : _params(params)
{
	if (_params.rotor_count > MAX_ROTORS) {
		_params.rotor_count = MAX_ROTORS;
	}

	_kt = _params.thrust_coefficient;

	if (!(_kt > 0.f) && _params.rotor_count > 0) {
		const float hover_speed = _params.hover_throttle * _params.max_rotor_speed;
		_kt = _params.mass * world::GRAVITY / (static_cast<float>(_params.rotor_count) * hover_speed * hover_speed);
	}

	reset(seed);
}

void Multirotor::reset(uint64_t seed)
{
	_state = MultirotorState{};
	_state.attitude = Quaternion{1.f, 0.f, 0.f, 0.f};
	_state.on_ground = true;
	_gust = Vector3f{0.f, 0.f, 0.f};
	_push_left = 0.f;
	_noise.reseed(seed);
}

void Multirotor::set_gusts(float sigma, float correlation_time)
{
	_gust_sigma = sigma > 0.f ? sigma : 0.f;
	_gust_time = correlation_time > 0.001f ? correlation_time : 0.001f;

	if (_gust_sigma == 0.f) {
		_gust = Vector3f{0.f, 0.f, 0.f};
	}
}

void Multirotor::push(const Vector3f &force, float seconds, const Vector3f &moment)
{
	_push = force;
	_push_moment = moment;
	_push_left = seconds > 0.f ? seconds : 0.f;
}

Vector3f Multirotor::wind() const { return add(_wind_mean, _gust); }

// First-order Gauss-Markov gusts: the stationary deviation is sigma.
void Multirotor::step_wind(float dt)
{
	if (_gust_sigma <= 0.f) {
		return;
	}

	const float a = expf(-dt / _gust_time);
	const float b = _gust_sigma * sqrtf(1.f - a * a);
	_gust.x = a * _gust.x + b * _noise.normal();
	_gust.y = a * _gust.y + b * _noise.normal();
	_gust.z = a * _gust.z + b * _noise.normal();
}

void Multirotor::step(float dt, const float *command, unsigned count)
{
	if (!(dt > 0.f)) {
		return;
	}

	step_wind(dt);

	// Rotors: the speed follows the command with the motor lag (exact for a
	// constant command over the step); thrust goes with the speed squared.
	const float lag = 1.f - expf(-dt / _params.motor_time_constant);
	Vector3f thrust_body{0.f, 0.f, 0.f};
	Vector3f torque{0.f, 0.f, 0.f};

	for (unsigned i = 0; i < _params.rotor_count; i++) {
		float u = i < count ? command[i] : 0.f;
		u = u > 1.f ? 1.f : (u > 0.f ? u : 0.f);   // NaN reads as 0
		float &speed = _state.rotor_speed[i];
		speed += (u * _params.max_rotor_speed - speed) * lag;
		const float t = _kt * speed * speed;
		const Rotor &r = _params.rotors[i];
		const Vector3f f{0.f, 0.f, -t};
		thrust_body.z -= t;
		torque = add(torque, cross(Vector3f{r.px, r.py, 0.f}, f));
		torque.z += r.moment_ratio * t;
	}

	// Forces in earth axes: gravity, thrust, drag against the air, the push.
	const Vector3f air = add(_state.velocity, scale(wind(), -1.f));
	const float airspeed = sqrtf(air.x * air.x + air.y * air.y + air.z * air.z);
	const Vector3f drag = scale(air, -(_params.drag_linear + _params.drag_quadratic * airspeed));
	Vector3f force = add(rotate(_state.attitude, thrust_body), drag);

	if (_push_left > 0.f) {
		force = add(force, _push);
		torque = add(torque, _push_moment);
		_push_left -= dt;
	}

	Vector3f accel = add(scale(force, 1.f / _params.mass), Vector3f{0.f, 0.f, world::GRAVITY});

	// Rotation: I dw/dt = torque - w x (I w) - damping w.
	const Vector3f &in = _params.inertia;
	const Vector3f w = _state.rates;
	const Vector3f iw{in.x * w.x, in.y * w.y, in.z * w.z};
	const Vector3f net = add(add(torque, scale(cross(w, iw), -1.f)), scale(w, -_params.rotation_damping));
	const Vector3f alpha{net.x / in.x, net.y / in.y, net.z / in.z};

	// On the ground, what does not lift it is held by the contact: no
	// motion, no rotation, standing level.
	if (_state.on_ground && accel.z >= 0.f) {
		_state.velocity = Vector3f{0.f, 0.f, 0.f};
		_state.rates = Vector3f{0.f, 0.f, 0.f};
		_state.acceleration = Vector3f{0.f, 0.f, 0.f};
		_state.position.z = 0.f;
		_state.attitude = level_with_yaw(_state.attitude);
		return;
	}

	// Semi-implicit Euler: velocities first, positions with the new ones.
	_state.rates = add(w, scale(alpha, dt));
	_state.velocity = add(_state.velocity, scale(accel, dt));
	_state.position = add(_state.position, scale(_state.velocity, dt));
	_state.acceleration = accel;
	_state.on_ground = false;

	const Quaternion &q = _state.attitude;
	const Vector3f r = scale(_state.rates, 0.5f * dt);
	Quaternion n{q.w - q.x * r.x - q.y * r.y - q.z * r.z, q.x + q.w * r.x + q.y * r.z - q.z * r.y,
		     q.y + q.w * r.y + q.z * r.x - q.x * r.z, q.z + q.w * r.z + q.x * r.y - q.y * r.x};
	const float norm = sqrtf(n.w * n.w + n.x * n.x + n.y * n.y + n.z * n.z);
	_state.attitude = Quaternion{n.w / norm, n.x / norm, n.y / norm, n.z / norm};

	// Touching down: it stops on the ground instead of sinking or bouncing.
	if (_state.position.z >= 0.f) {
		_state.position.z = 0.f;
		_state.on_ground = true;
		_state.velocity = Vector3f{0.f, 0.f, 0.f};
		_state.rates = Vector3f{0.f, 0.f, 0.f};
		_state.acceleration = Vector3f{0.f, 0.f, 0.f};
		_state.attitude = level_with_yaw(_state.attitude);
	}
}

Vector3f Multirotor::specific_force() const
{
	const Vector3f f = add(_state.acceleration, Vector3f{0.f, 0.f, -world::GRAVITY});
	return rotate(conjugate(_state.attitude), f);
}

} // namespace sim
} // namespace emu
