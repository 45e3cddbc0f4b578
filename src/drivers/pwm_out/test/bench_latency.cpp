// Latency from a gyro sample to the new pulse width of a motor: a board
// booted in-process on the real clock runs the rate controller, the control
// allocator and pwm_out on a quad X; each iteration publishes an angular
// velocity sample of alternating sign (as the sensors module would) and waits
// until the compare register of motor 1 in the timer model changes. The
// median and 99th percentile are reported as counters.

#include "quad_x.h"

#include <benchmark/benchmark.h>

#include <drivers/drv_hrt.h>
#include <emulation/board.h>
#include <tav_test/board_instance.h>
#include <emulation/chip/output_timers.h>
#include <emulation/clock.h>
#include <parameters/param.h>
#include <parameters/param_bus.h>
#include <tav_platform_common/tav_work_queue/WorkQueueManager.hpp>
#include <uORB/Publication.hpp>
#include <uORB/topics/actuator_armed.h>
#include <uORB/topics/vehicle_angular_velocity.h>
#include <uORB/topics/vehicle_control_mode.h>
#include <uORB/topics/vehicle_rates_setpoint.h>
#include <uORB/topics/vehicle_status.h>
#include <uORB/uORB.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

extern "C" int pwm_out_main(int argc, char *argv[]);
extern "C" int control_allocator_main(int argc, char *argv[]);
extern "C" int mc_rate_control_main(int argc, char *argv[]);

namespace
{

constexpr uint32_t TIM1_CCR3 = 0x3C;   // output 0: motor 1
constexpr uint32_t HOVER_US = 1400;    // half thrust gives about 1500 µs

int run(int (*main_fn)(int, char **), const char *name)
{
	char n[32], start[] = "start";
	snprintf(n, sizeof(n), "%s", name);
	char *argv[] = {n, start, nullptr};
	return main_fn(2, argv);
}

bool boot()
{
	// Shut down and removed as the program ends.
	static tav_test::BoardInstance board{"pwm_out_bench"};

	if (!board.write_script("echo rcS done\n") || board.boot(false, emu::BoardOptions::Clock::Real) != 0) {
		return false;
	}

	hrt_init();
	param_init();
	uorb_start();
	param_bus_init();
	tav::WorkQueueManagerStart();

	if (!set_quad_x_params()) {
		return false;
	}

	const bool started = run(control_allocator_main, "control_allocator") == 0
			     && run(mc_rate_control_main, "mc_rate_control") == 0 && run(pwm_out_main, "pwm_out") == 0;
	// The mixing output builds its functions only while disarmed: give
	// pwm_out its first cycles before arming.
	std::this_thread::sleep_for(std::chrono::milliseconds(500));
	return started;
}

void arm()
{
	// Kept for the whole run: the topics stay advertised.
	static uORB::Publication<actuator_armed_s> armed_pub{ORB_ID(actuator_armed)};
	static uORB::Publication<vehicle_control_mode_s> mode_pub{ORB_ID(vehicle_control_mode)};
	static uORB::Publication<vehicle_status_s> status_pub{ORB_ID(vehicle_status)};
	static uORB::Publication<vehicle_rates_setpoint_s> sp_pub{ORB_ID(vehicle_rates_setpoint)};

	actuator_armed_s a{};
	a.timestamp = hrt_absolute_time();
	a.armed = true;
	armed_pub.publish(a);

	vehicle_control_mode_s m{};
	m.timestamp = hrt_absolute_time();
	m.flag_armed = true;
	m.flag_control_rates_enabled = true;
	m.flag_control_attitude_enabled = true;
	mode_pub.publish(m);

	vehicle_status_s s{};
	s.timestamp = hrt_absolute_time();
	s.arming_state = vehicle_status_s::ARMING_STATE_ARMED;
	s.vehicle_type = vehicle_status_s::VEHICLE_TYPE_ROTARY_WING;
	status_pub.publish(s);

	vehicle_rates_setpoint_s sp{};
	sp.timestamp = hrt_absolute_time();
	sp.thrust_body[2] = -0.5f;
	sp_pub.publish(sp);
}

void BM_GyroToPulseWidth(benchmark::State &state)
{
	static const bool booted = boot();

	if (!booted) {
		state.SkipWithError("the board did not boot");
		return;
	}

	arm();
	static uORB::Publication<vehicle_angular_velocity_s> gyro_pub{ORB_ID(vehicle_angular_velocity)};
	vehicle_angular_velocity_s w{};

	// Until the motors hover (past the arming ramp, the driver on the
	// rate_ctrl queue), at most 10 s.
	for (int i = 0; i < 10000 && emu::output_timer_register(0, TIM1_CCR3) < HOVER_US; i++) {
		w.timestamp_sample = w.timestamp = hrt_absolute_time();
		gyro_pub.publish(w);
		std::this_thread::sleep_for(std::chrono::microseconds(1000));
	}

	std::vector<double> samples;
	samples.reserve(100000);
	float sign = 1.f;
	uint64_t missed = 0;

	for (auto _ : state) {
		const uint32_t before = emu::output_timer_register(0, TIM1_CCR3);
		sign = -sign;
		w.xyz[0] = 0.3f * sign;
		w.timestamp_sample = w.timestamp = hrt_absolute_time();
		const auto t0 = std::chrono::steady_clock::now();
		gyro_pub.publish(w);
		auto t1 = t0;
		bool changed = false;

		while (!changed && t1 - t0 < std::chrono::milliseconds(50)) {
			changed = emu::output_timer_register(0, TIM1_CCR3) != before;
			t1 = std::chrono::steady_clock::now();
		}

		if (changed) {
			samples.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());

		} else {
			missed++;
		}

		state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
		// The gyro runs at 1 kHz: leave the rest of the millisecond idle.
		std::this_thread::sleep_for(std::chrono::microseconds(500));
	}

	if (samples.empty()) {
		state.SkipWithError("no pulse width changed");
		return;
	}

	std::sort(samples.begin(), samples.end());
	state.counters["median_us"] = samples[samples.size() / 2];
	state.counters["p99_us"] = samples[std::min(samples.size() - 1, samples.size() * 99 / 100)];
	state.counters["missed"] = static_cast<double>(missed);
}

BENCHMARK(BM_GyroToPulseWidth)->UseManualTime()->Iterations(2000)->Unit(benchmark::kMicrosecond);

} // namespace
