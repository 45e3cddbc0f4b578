#pragma once

// Inputs of the flight task tests: the estimate they publish and a step of
// the simulated clock.

#include <drivers/drv_hrt.h>
#include <emulation/clock.h>
#include <uORB/topics/vehicle_local_position.h>

#include <tav_test/module_command.h>

#include <cmath>

namespace task_test
{

constexpr uint64_t STEP_US = 20000;
constexpr float STEP_S = 0.02f;
constexpr uint64_t POSITION_TIMEOUT = 500000;

// A valid estimate at rest at (0, 0, z), heading 0, stamped now.
inline vehicle_local_position_s at_rest(float z = 0.f)
{
	vehicle_local_position_s p{};
	p.timestamp = p.timestamp_sample = hrt_absolute_time();
	p.xy_valid = p.z_valid = p.v_xy_valid = p.v_z_valid = true;
	p.z = z;
	p.heading_good_for_control = true;
	p.vxy_max = p.vz_max = INFINITY;
	p.hagl_min = p.hagl_max = NAN;
	p.dist_bottom = NAN;
	return p;
}

inline void publish(vehicle_local_position_s p)
{
	p.timestamp = p.timestamp_sample = hrt_absolute_time();
	tav_test::publish_record(ORB_ID(vehicle_local_position), p);
}

inline void step(uint64_t us = STEP_US) { emu::clock_advance(us); }

} // namespace task_test
