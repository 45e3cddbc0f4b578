// One allocation by sequential desaturation (the multirotor default) and by
// the pseudo-inverse, for 4, 8 and 16 actuators, with a demand that needs
// desaturation.

#include "../ControlAllocationPseudoInverse.hpp"
#include "../ControlAllocationSequentialDesaturation.hpp"
#include "allocation_fixture.h"

#include <parameters/param.h>

#include <benchmark/benchmark.h>

namespace
{

template<class Method>
void allocate(benchmark::State &state)
{
	static const bool params_ready = (param_init(), true);
	(void)params_ready;

	const int n = (int)state.range(0);
	Method a;
	a.setNormalizeRPY(true);
	a.updateParameters();
	a.setEffectivenessMatrix(ring_effectiveness(n), ControlAllocation::ActuatorVector(),
				 ControlAllocation::ActuatorVector(), n, true);
	matrix::Vector<float, 6> c;
	c(0) = 0.6f;
	c(1) = -0.3f;
	c(2) = 0.4f;
	c(5) = -0.3f;
	a.setControlSetpoint(c);
	a.allocate(); // the inverse, once

	for (auto _ : state) {
		a.allocate();
		benchmark::DoNotOptimize(a.getActuatorSetpoint());
	}
}

BENCHMARK_TEMPLATE(allocate, ControlAllocationSequentialDesaturation)->Arg(4)->Arg(8)->Arg(16);
BENCHMARK_TEMPLATE(allocate, ControlAllocationPseudoInverse)->Arg(4)->Arg(8)->Arg(16);

} // namespace
