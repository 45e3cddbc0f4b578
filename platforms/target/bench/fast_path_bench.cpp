// The fast path of a multicopter on the board's processor: for every gyro
// sample the angular-velocity filtering (second-order low pass of the rates,
// derivative through its low pass), the rate controller, the control
// allocation (sequential desaturation) and the mixing to motor pulses (thrust
// curve, PWM range), for a quadcopter and an octocopter over one gyro
// sequence. The image runs bare on an emulated STM32F405; the host counts the
// processor's instructions between the calls of fast_path_mark(), one before
// each of the four stages of every measured sample and one after the last
// (tools/cross/fast_path_bench.py).

#include "gyro_sequence.h"

// ring_effectiveness(): rotors evenly spaced on a ring, spinning alternately.
#include <allocation_fixture.h>

#include <ControlAllocationSequentialDesaturation.hpp>
#include <lib/mixer_module/functions/FunctionMotors.hpp>
#include <lib/mixer_module/mixer_module.hpp>
#include <mathlib/math/filter/AlphaFilter.hpp>
#include <mathlib/math/filter/LowPassFilter2p.hpp>
#include <matrix/math.hpp>
#include <rate_control/RateControl.hpp>

#include <math.h>
#include <stdint.h>

extern "C" {
void semihosting_write(const char *text);
[[noreturn]] void semihosting_exit(int status);

// The host's counter splits the run at each call of this function.
__attribute__((noinline, used)) void fast_path_mark(void)
{
	__asm__ volatile("" ::: "memory");
}
}

namespace
{

using matrix::Vector3f;

constexpr float SAMPLE_RATE_HZ = 8000.f;
constexpr float DT_S = 1.f / SAMPLE_RATE_HZ;
constexpr float GYRO_CUTOFF_HZ = 40.f;   // IMU_GYRO_CUTOFF default
constexpr float DGYRO_CUTOFF_HZ = 30.f;  // IMU_DGYRO_CUTOFF default
constexpr float THRUST_FACTOR = 0.f;     // THR_MDL_FAC default
constexpr uint16_t PWM_MIN = 1000;
constexpr uint16_t PWM_MAX = 2000;

class FastPath
{
public:
	explicit FastPath(int motors) : _motors(motors)
	{
		for (int axis = 0; axis < 3; ++axis) {
			_rate_filter[axis].set_cutoff_frequency(SAMPLE_RATE_HZ, GYRO_CUTOFF_HZ);
			_accel_filter[axis].setCutoffFreq(SAMPLE_RATE_HZ, DGYRO_CUTOFF_HZ);
		}

		// MC_ROLLRATE_*, MC_PITCHRATE_*, MC_YAWRATE_* defaults.
		_rate_control.setGains(Vector3f(0.15f, 0.15f, 0.2f), Vector3f(0.2f, 0.2f, 0.1f), Vector3f(0.003f, 0.003f, 0.f));
		_rate_control.setIntegratorLimit(Vector3f(0.3f, 0.3f, 0.3f));
		_rate_control.setFeedForwardGain(Vector3f(0.f, 0.f, 0.f));

		_allocation.setNormalizeRPY(true);
		_allocation.setEffectivenessMatrix(ring_effectiveness(motors), ControlAllocation::ActuatorVector(),
						   ControlAllocation::ActuatorVector(), motors, true);
	}

	// With `marked`, fast_path_mark() runs before each stage.
	void step(const Vector3f &gyro, const Vector3f &rate_sp, float thrust, bool marked)
	{
		// Angular-velocity filtering.
		mark(marked);
		Vector3f rate;
		Vector3f rate_derivative;

		for (int axis = 0; axis < 3; ++axis) {
			const float derivative = (gyro(axis) - _gyro_prev(axis)) * SAMPLE_RATE_HZ;
			_gyro_prev(axis) = gyro(axis);
			rate_derivative(axis) = _accel_filter[axis].update(derivative);
			rate(axis) = _rate_filter[axis].apply(gyro(axis));
		}

		// Rate controller.
		mark(marked);
		const Vector3f torque = _rate_control.update(rate, rate_sp, rate_derivative, DT_S, true);

		// Allocation.
		mark(marked);
		matrix::Vector<float, ControlAllocation::NUM_AXES> control;
		control(0) = torque(0);
		control(1) = torque(1);
		control(2) = torque(2);
		control(5) = -thrust;
		_allocation.setControlSetpoint(control);
		_allocation.allocate();
		ControlAllocation::ActuatorVector actuator_sp = _allocation.getActuatorSetpoint();
		_allocation.clipActuatorSetpoint(actuator_sp);

		// Mixing: thrust curve and the PWM range of each motor output.
		mark(marked);
		float values[ControlAllocation::NUM_ACTUATORS];

		for (int i = 0; i < _motors; ++i) {
			values[i] = actuator_sp(i);
		}

		FunctionMotors::updateValues(0, THRUST_FACTOR, values, _motors);

		for (int i = 0; i < _motors; ++i) {
			_pulse_us[i] = MixingOutput::scaleToOutputRange(values[i], PWM_MIN, PWM_MAX);
		}
	}

	uint16_t pulse(int i) const { return _pulse_us[i]; }

private:
	static void mark(bool marked)
	{
		if (marked) {
			fast_path_mark();
		}
	}

	const int _motors;
	math::LowPassFilter2p<float> _rate_filter[3] {};
	AlphaFilter<float> _accel_filter[3] {};
	Vector3f _gyro_prev{};
	RateControl _rate_control{};
	ControlAllocationSequentialDesaturation _allocation{};
	volatile uint16_t _pulse_us[ControlAllocation::NUM_ACTUATORS] {};
};

// The pilot's rate demand: a roll and yaw step half-way through.
Vector3f rate_setpoint(int sample)
{
	return sample < GYRO_SEQUENCE_LENGTH / 2 ? Vector3f(0.f, 0.f, 0.f) : Vector3f(1.f, 0.f, -0.5f);
}

// The sequence once to settle the filters and the integrators, then once
// measured, with marks between the stages and one after the last sample.
uint32_t run(int motors)
{
	FastPath path(motors);

	for (int pass = 0; pass < 2; ++pass) {
		for (int i = 0; i < GYRO_SEQUENCE_LENGTH; ++i) {
			const Vector3f gyro(g_gyro_sequence[i][0], g_gyro_sequence[i][1], g_gyro_sequence[i][2]);
			path.step(gyro, rate_setpoint(i), 0.5f, pass == 1);
		}
	}

	fast_path_mark();

	uint32_t sum = 0;

	for (int i = 0; i < motors; ++i) {
		sum += path.pulse(i);
	}

	return sum;
}

bool pulses_plausible(uint32_t sum, int motors)
{
	return sum >= static_cast<uint32_t>(PWM_MIN) * static_cast<uint32_t>(motors)
	       && sum <= static_cast<uint32_t>(PWM_MAX) * static_cast<uint32_t>(motors);
}

} // namespace

int main()
{
	// Two marks back to back: the cost of a mark itself.
	fast_path_mark();
	fast_path_mark();

	const uint32_t quad = run(4);
	const uint32_t octo = run(8);

	if (!pulses_plausible(quad, 4) || !pulses_plausible(octo, 8)) {
		semihosting_write("fast path bench: motor pulses outside the PWM range\n");
		semihosting_exit(1);
	}

	semihosting_write("fast path bench: done\n");
	semihosting_exit(0);
}
